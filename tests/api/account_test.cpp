/*
 * Tests refresh_me, request_link and link_followup against the loopback server set up by
 * LinkedApp. They check which request each one sends and which account state it keeps. They also
 * check that a failed reply, or a token replaced while a request is in flight, leaves the saved
 * state and the file alone. The legendaries helpers take legendaries_mutex, as the App's own
 * threads would.
 */
#include "api/account.h"

#include <gtest/gtest.h>

#include "linked_app.h"

namespace tracker::api {
namespace {

using tracker::testing::RecordedRequest;
using tracker::testing::Reply;

// Mixes the object form and the two-element array form of a legendary in one list.
const char* kMe = R"({"name":"Player","legendaries":[{"key":"k1","name":"Aster"},["k2","Brine"]]})";

class AccountTest : public tracker::testing::LinkedApp {
 protected:
  // Returns a copy taken under the lock, so the test never reads the list while the App changes
  // it.
  std::vector<Legendary> legendaries() {
    std::lock_guard lock(app_->legendaries_mutex);
    return app_->legendaries;
  }
  void set_legendaries(std::vector<Legendary> list) {
    std::lock_guard lock(app_->legendaries_mutex);
    app_->legendaries = std::move(list);
  }
};

// One refresh sends a single GET with the token as a Bearer credential, keeps the name and the
// list, writes tracker.json and raises no host event.
TEST_F(AccountTest, RefreshKeepsTheAccountNameAndLegendaries) {
  link("tok");
  server_.push(Reply::json(200, kMe));
  refresh_me(*app_);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/api/tracker/me");
  EXPECT_EQ(server_.requests()[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(name(), "Player");
  const auto list = legendaries();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].key, "k2");
  EXPECT_EQ(list[1].name, "Brine");
  ASSERT_TRUE(saved_file());
  EXPECT_EQ(saved_file()->at("name"), "Player");
  EXPECT_TRUE(host_.events().empty());

  // An empty list empties it.
  server_.push(Reply::json(200, R"({"name":"Player","legendaries":[]})"));
  // A second refresh replaces the list rather than merging with it.
  refresh_me(*app_);
  EXPECT_TRUE(legendaries().empty());
}

// The name comes after the 200,000 entries in the body, so a kept name shows that reading goes on
// past the cap.
TEST_F(AccountTest, AHugeListKeepsItsFirstThousandLegendaries) {
  std::string body = R"({"name":"Player","legendaries":[)";
  for (int i = 0; i < 200'000; ++i) {
    if (i > 0) body += ',';
    body += R"({"key":"k)" + std::to_string(i) + R"(","name":"Legendary )" + std::to_string(i) + R"("})";
  }
  body += "]}";
  link("tok");
  server_.push(Reply::json(200, body));
  refresh_me(*app_);
  const auto list = legendaries();
  ASSERT_EQ(list.size(), kMaxLegendaries);
  EXPECT_EQ(list.front().key, "k0");
  EXPECT_EQ(list.back().key, "k999");
  EXPECT_EQ(list.back().name, "Legendary 999");
  EXPECT_EQ(name(), "Player");
}

// With no token linked, refresh_me opens no connection and writes no file.
TEST_F(AccountTest, RefreshWithoutATokenAsksNothing) {
  refresh_me(*app_);
  EXPECT_EQ(server_.connections(), 0);
  EXPECT_FALSE(saved_file());
}

// Each round links again and seeds one old legendary, then checks the same outcome for a 401, a
// 500, a 503, a 200 without legendaries and a 200 whose body is cut short.
TEST_F(AccountTest, EveryFailedRefreshChangesNothing) {
  Reply torn = Reply::json(200, kMe);
  torn.close_after = 10;
  for (const Reply& reply : {Reply::json(401, ""), Reply::json(500, R"({"error":"x"})"), Reply::json(503, ""),
                             Reply::json(200, R"({"name":"n"})"), torn}) {
    link("tok");
    set_legendaries({{"old", "Old"}});
    server_.push(reply);
    refresh_me(*app_);
    EXPECT_EQ(token(), "tok") << reply.status;  // a 401 here does not unlink
    EXPECT_FALSE(name());
    EXPECT_EQ(legendaries().size(), 1u);
    EXPECT_EQ(status(), "");
  }
  // No round of the loop writes tracker.json.
  EXPECT_FALSE(saved_file());
}

// The handler relinks while the request made with "old" is being answered, so the reply belongs to
// a token that is no longer current and is dropped.
TEST_F(AccountTest, ALateReplyForAnotherTokenIsNotKept) {
  link("old");
  server_.set_handler([&](const RecordedRequest&) {
    link("new");
    return Reply::json(200, kMe);
  });
  refresh_me(*app_);
  EXPECT_FALSE(name());
  EXPECT_TRUE(legendaries().empty());
  EXPECT_EQ(token(), "new");
}

// request_link sends the code as a JSON body with no authorization header. A 400 passes the
// service's error text through, a 401 reads as "unlinked", and nothing is stored.
TEST_F(AccountTest, RequestLinkReturnsTheLinkOrTheText) {
  server_.push(Reply::json(200, R"({"token":"T","name":"Player"})"));
  auto linked = request_link("abc 123");
  ASSERT_TRUE(linked.ok()) << linked.error_text();
  EXPECT_EQ(linked->token, "T");
  EXPECT_EQ(server_.requests().at(0).body, R"({"code":"abc 123"})");
  EXPECT_FALSE(server_.requests().at(0).header("authorization"));

  server_.push(Reply::json(400, R"({"error":"That code is not valid."})"));
  EXPECT_EQ(request_link("x").error_text(), "That code is not valid.");
  server_.push(Reply::json(401, ""));
  EXPECT_EQ(request_link("x").error_text(), "unlinked");
  // A busy service has not judged the code: the user is told to come back, in the service's words when it
  // has any, else as when it cannot be reached.
  for (int status : {429, 503, 511, 522}) {
    server_.push(Reply::json(status, R"({"error":"Too many attempts, try again in a minute"})"));
    EXPECT_EQ(request_link("x").error_text(), "Too many attempts, try again in a minute") << status;
    server_.push(Reply::json(status, "<html>Slow down</html>"));
    EXPECT_EQ(request_link("x").error_text(), "Can't reach solmeretessark.com. Will retry.") << status;
  }
  EXPECT_FALSE(token());
  EXPECT_FALSE(saved_file());
}

// Each round uses its own server and points the base URL at it. Both the 200 and the 500 reply to
// the account fetch are followed by the POST of the queued match, which drains the queue.
TEST_F(AccountTest, FollowupFetchesThenDrainsEvenWhenTheFetchFails) {
  for (const Reply& me : {Reply::json(200, kMe), Reply::json(500, "")}) {
    tracker::testing::HttpTestServer server;
    ::setenv(kBaseUrlVariable, server.url().c_str(), 1);
    link("tok");
    queue(R"({"gameMatchId":"m-1"})");
    server.push(me);
    // This reply answers the POST of the queued record.
    server.push(Reply::json(201, ""));
    link_followup(host_, app_);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << me.status;
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /api/tracker/me");
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /api/tracker/matches");
    EXPECT_TRUE(pending().empty());
  }
  // The name comes from the first round; the 500 in the second round leaves it as it was.
  EXPECT_EQ(name(), "Player");
}

}  // namespace
}  // namespace tracker::api
