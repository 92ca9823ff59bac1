#include "api/upload_drain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <thread>

#include "api/http_client_testing.h"
#include "linked_app.h"
#include "tracking/status.h"

namespace tracker::api {
namespace {

using tracker::testing::RecordedRequest;
using tracker::testing::Reply;
using tracker::testing::TlsCert;

const std::string kUnreachable = "Can't reach solmeretessark.com. Will retry.";

// Time as a test moves it.
struct TestClock {
  std::chrono::steady_clock::time_point steady =
      std::chrono::steady_clock::time_point() + std::chrono::hours(1000);
  std::chrono::system_clock::time_point system = std::chrono::system_clock::from_time_t(1'700'000'000);
  DrainClock drain() {
    return DrainClock{[this] { return steady; }, [this] { return system; }};
  }
  void advance(std::chrono::seconds by) {
    steady += by;
    system += by;
  }
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

class UploadDrainTest : public tracker::testing::LinkedApp {
 protected:
  void TearDown() override {
    api::testing::set_extra_roots("");
    LinkedApp::TearDown();
  }
  // An empty queue and status line, no file, and nothing remembered from earlier drains.
  void start_over() {
    {
      std::lock_guard lock(app_->saved_mutex);
      app_->saved.pending.clear();
    }
    app_->drain_memory.reset();
    std::filesystem::remove(folder_ / "tracker.json");
    set_status(host_, *app_, "");
  }
  void queue_three() {
    queue(R"({"gameMatchId":"a","result":"win"})");
    queue(R"({"gameMatchId":"b","result":null})");
    queue(R"({"gameMatchId":"c","result":"loss"})");
  }
  std::vector<std::string> sent_ids() {
    std::vector<std::string> ids;
    for (const auto& r : server_.requests()) ids.push_back(json::parse(r.body).value().at("gameMatchId"));
    return ids;
  }
  std::vector<std::string> pending_ids() {
    std::vector<std::string> ids;
    for (const auto& r : pending()) ids.push_back(r.at("gameMatchId"));
    return ids;
  }
};

TEST_F(UploadDrainTest, WithoutATokenNothingHappens) {
  queue_three();
  flush_pending(host_, app_);
  EXPECT_EQ(server_.connections(), 0);
  EXPECT_TRUE(host_.events().empty());
  EXPECT_EQ(pending().size(), 3u);
  EXPECT_FALSE(saved_file());
}

TEST_F(UploadDrainTest, AnEmptyQueueOnlySendsChanged) {
  link("tok");
  flush_pending(host_, app_);
  EXPECT_EQ(server_.connections(), 0);
  EXPECT_EQ(host_.events(), std::vector<std::string>{"changed"});
}

TEST_F(UploadDrainTest, UploadsOldestFirstAndSavesAfterEach) {
  link("tok");
  queue_three();
  server_.set_handler([this](const RecordedRequest&) {
    // Each upload finds the file holding what was left after the previous one.
    auto file = saved_file();
    const std::size_t left = file ? file->at("pending").size() : 3u;
    EXPECT_EQ(left + server_.requests().size(), 4u);
    return Reply::json(201, "");
  });
  flush_pending(host_, app_);
  EXPECT_EQ(sent_ids(), (std::vector<std::string>{"a", "b", "c"}));
  for (const auto& r : server_.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok");
  EXPECT_TRUE(pending().empty());
  ASSERT_TRUE(saved_file());
  EXPECT_TRUE(saved_file()->at("pending").empty());
  EXPECT_EQ(host_.events(), std::vector<std::string>{"changed"});
  EXPECT_EQ(token(), "tok");
}

TEST_F(UploadDrainTest, UnlinkedOnTheSecondOfThree) {
  link("tok");
  queue_three();
  server_.push(Reply::json(201, ""));
  server_.push(Reply::json(401, ""));
  flush_pending(host_, app_);
  EXPECT_EQ(sent_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(token());
  ASSERT_TRUE(
      settle_credentials(*app_, std::chrono::seconds(10)));  // the store is written off the caller's thread
  EXPECT_FALSE(store_->get());
  EXPECT_EQ(status(), "This PC was unlinked. Link it again to keep tracking.");
  ASSERT_TRUE(saved_file());
  EXPECT_EQ(saved_file()->at("pending").size(), 2u);
  EXPECT_EQ(host_.events(), std::vector<std::string>{"changed"});  // from the status line
}

TEST_F(UploadDrainTest, ARejectionTextedUnlinkedUnlinksToo) {
  link("tok");
  queue_three();
  server_.push(Reply::json(400, R"({"error":"unlinked"})"));
  flush_pending(host_, app_);
  EXPECT_FALSE(token());
  EXPECT_EQ(pending().size(), 3u);
}

TEST_F(UploadDrainTest, UnreachableKeepsTheQueueAndDoesNotSave) {
  link("tok");
  queue_three();
  {
    tracker::testing::HttpTestServer gone;
    ::setenv(kBaseUrlVariable, gone.url().c_str(), 1);
  }
  flush_pending(host_, app_);
  EXPECT_EQ(pending().size(), 3u);
  EXPECT_EQ(token(), "tok");
  EXPECT_EQ(status(), kUnreachable);
  EXPECT_FALSE(saved_file());

  // The next drain starts again with the same oldest match.
  ::setenv(kBaseUrlVariable, server_.url().c_str(), 1);
  flush_pending(host_, app_);
  EXPECT_EQ(sent_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(status(), kUnreachable);  // a later success leaves the text alone
}

TEST_F(UploadDrainTest, AServiceTextBeginningCantReachStopsLikeUnreachable) {
  link("tok");
  queue_three();
  server_.push(Reply::json(500, R"({"error":"Can't reach the database"})"));
  flush_pending(host_, app_);
  EXPECT_EQ(status(), "Can't reach the database");
  EXPECT_EQ(pending().size(), 3u);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(UploadDrainTest, ARejectedMatchIsReportedOnceAndDropped) {
  link("tok");
  queue_three();
  server_.push(Reply::json(409, R"({"message":"no"})"));
  server_.push(Reply::json(422, R"({"error":"Too many."})"));
  // A text that tries to forge a second report and clear the terminal (with ESC [ or its one-byte form,
  // U+009B) stays on its own line.
  server_.push(Reply::json(400, R"({"error":"bad\nupload rejected: \u001b[2Jforged\r\u009b2J"})"));
  ::testing::internal::CaptureStderr();
  flush_pending(host_, app_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "upload rejected: The server rejected the request.\nupload rejected: Too many.\n"
            "upload rejected: bad\\x0aupload rejected: \\x1b[2Jforged\\x0d\\xc2\\x9b2J\n");
  EXPECT_EQ(sent_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(status(), "");
}

TEST_F(UploadDrainTest, EachStatusThatSaysNotNowKeepsTheQueueAndEveryOtherDropsTheMatch) {
  struct Case {
    int status;
    bool kept;
  };
  std::vector<Case> cases;
  for (int status : {408, 425, 429, 502, 503, 504, 507, 511, 520, 521, 522, 523, 524, 530, 598, 599})
    cases.push_back({status, true});
  cases.push_back({500, true});  // for now: see the hour below
  for (int status : {400, 403, 404, 409, 410, 413, 422, 426, 501, 505, 508, 525, 597})
    cases.push_back({status, false});
  api::testing::set_extra_roots(tracker::testing::test_ca_pem());
  for (TlsCert cert : {TlsCert::None, TlsCert::Good}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.status) + (cert == TlsCert::Good ? " https" : " http"));
      tracker::testing::HttpTestServer server(cert);
      ::setenv(kBaseUrlVariable, server.url().c_str(), 1);
      start_over();
      link("tok");
      queue_three();
      server.push(Reply::json(201, ""));
      server.push(Reply::json(c.status, R"({"error":"Down for maintenance."})"));
      ::testing::internal::CaptureStderr();
      flush_pending(host_, app_);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(token(), "tok");
      if (!c.kept) {
        EXPECT_EQ(err, "upload rejected: Down for maintenance.\n");
        EXPECT_EQ(server.requests().size(), 3u);
        EXPECT_TRUE(pending().empty());
        EXPECT_EQ(status(), "");
        continue;
      }
      EXPECT_EQ(err, "");
      EXPECT_EQ(server.requests().size(), 2u);  // stopped at the second
      EXPECT_EQ(pending_ids(), (std::vector<std::string>{"b", "c"}));
      ASSERT_TRUE(saved_file());
      EXPECT_EQ(saved_file()->at("pending").size(), 2u);
      EXPECT_EQ(status(), kUnreachable);

      // The next drain starts again with the match that was kept.
      flush_pending(host_, app_);
      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), 4u);
      EXPECT_EQ(json::parse(requests[2].body).value().at("gameMatchId"), "b");
      EXPECT_TRUE(pending().empty());
    }
  }
}

// A service that fails on one match with 500 is given an hour of drains to recover; a match it still cannot
// take after that is rejected like any other, so that it does not hold the queue for good.
TEST_F(UploadDrainTest, A500KeepsTheMatchUntilItHasFailedOnEveryDrainForAnHour) {
  link("tok");
  queue_three();
  server_.set_handler([](const RecordedRequest& request) {
    if (json::parse(request.body).value().at("gameMatchId") == "a")
      return Reply::json(500, R"({"error":"Boom."})");
    return Reply::json(201, "");
  });
  TestClock clock;
  ::testing::internal::CaptureStderr();
  for (auto step : {std::chrono::seconds(0), std::chrono::seconds(1800), std::chrono::seconds(1799)}) {
    clock.advance(step);
    flush_pending(host_, app_, clock.drain());
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(status(), kUnreachable);
  }
  EXPECT_EQ(sent_ids(), (std::vector<std::string>{"a", "a", "a"}));
  EXPECT_FALSE(saved_file());              // nothing left the queue
  clock.advance(std::chrono::seconds(1));  // an hour after the first 500
  flush_pending(host_, app_, clock.drain());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "upload rejected: Boom.\n");
  EXPECT_EQ(sent_ids(), (std::vector<std::string>{"a", "a", "a", "a", "b", "c"}));
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(host_.events().back(), "changed");
}

// The hour counts 500s on every drain in a row, to the same match: any other answer begins it again.
TEST_F(UploadDrainTest, AnyOtherAnswerBeginsTheHourAgain) {
  for (int interruption : {503, 201}) {
    SCOPED_TRACE(interruption);
    tracker::testing::HttpTestServer server;
    ::setenv(kBaseUrlVariable, server.url().c_str(), 1);
    start_over();
    link("tok");
    queue(R"({"gameMatchId":"a"})");
    queue(R"({"gameMatchId":"a"})");  // the same record again, after an acceptance: an hour of its own
    TestClock clock;
    auto drain_with = [&](std::vector<int> statuses) {
      for (int status : statuses) server.push(Reply::json(status, ""));
      ::testing::internal::CaptureStderr();
      flush_pending(host_, app_, clock.drain());
      return ::testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(drain_with({500}), "");
    clock.advance(std::chrono::minutes(50));
    // A 503 stops this drain; after an acceptance it goes on to the second record.
    EXPECT_EQ(drain_with(interruption == 503 ? std::vector<int>{503} : std::vector<int>{201, 500}), "");
    if (interruption == 503) {
      EXPECT_EQ(drain_with({500}), "");  // the second run of 500s begins as the first ended
    }
    EXPECT_EQ(pending().size(), interruption == 201 ? 1u : 2u);
    clock.advance(std::chrono::seconds(59 * 60 + 59));  // 110 minutes after the first 500, less a second
    EXPECT_EQ(drain_with({500}), "");
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(drain_with({500, 500}), "upload rejected: The server rejected the request.\n");
    EXPECT_EQ(pending().size(), interruption == 201 ? 0u : 1u);
  }
}

// A busy or unavailable service that names a time to come back gets no upload before it, at most an hour on;
// the drains in between return at once.
TEST_F(UploadDrainTest, RetryAfterHoldsEveryUploadUntilTheTimeItNames) {
  using std::chrono::seconds;
  struct Case {
    int status;
    std::string retry_after;      // as sent, or
    std::optional<seconds> date;  // an HTTP date this far from now
    seconds wait;
  };
  const Case cases[] = {
      {503, "120", std::nullopt, seconds(120)},    {429, "45", std::nullopt, seconds(45)},
      {503, "86400", std::nullopt, seconds(3600)}, {429, "", seconds(300), seconds(300)},
      {503, "", seconds(5 * 3600), seconds(3600)}, {503, "", seconds(-300), seconds(0)},
      {503, "0", std::nullopt, seconds(0)},        {429, "later", std::nullopt, seconds(0)},
  };
  for (const Case& c : cases) {
    TestClock clock;
    const std::string retry_after = c.date ? http_date(clock.system + *c.date) : c.retry_after;
    SCOPED_TRACE(std::to_string(c.status) + " Retry-After: " + retry_after);
    tracker::testing::HttpTestServer server;
    ::setenv(kBaseUrlVariable, server.url().c_str(), 1);
    start_over();
    link("tok");
    queue_three();
    Reply busy = Reply::json(c.status, "");
    busy.headers = {{"Retry-After", retry_after}};
    server.push(busy);
    flush_pending(host_, app_, clock.drain());
    EXPECT_EQ(status(), kUnreachable);
    if (c.wait > seconds(0)) {
      clock.advance(c.wait - seconds(1));
      tracker::testing::FakeHost waiting;
      flush_pending(waiting, app_, clock.drain());
      EXPECT_EQ(server.requests().size(), 1u);
      EXPECT_TRUE(waiting.events().empty());
      clock.advance(seconds(1));
    }
    flush_pending(host_, app_, clock.drain());
    EXPECT_EQ(server.requests().size(), 4u);  // the kept match, then the other two
    EXPECT_TRUE(pending().empty());
  }
}

TEST_F(UploadDrainTest, ARedirectIsNotAnAcceptance) {
  for (int status_code : {307, 302}) {
    {
      std::lock_guard lock(app_->saved_mutex);
      app_->saved.pending.clear();
    }
    link("tok");
    queue_three();
    server_.push(Reply::redirect(status_code, "/elsewhere"));
    flush_pending(host_, app_);
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"a", "b", "c"})) << status_code;
    EXPECT_EQ(status(), kUnreachable) << status_code;
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);  // the 307 alone; the 302 and the GET it led to
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_FALSE(requests[2].header("authorization"));
}

TEST_F(UploadDrainTest, ASecondDrainReturnsAtOnce) {
  link("tok");
  queue_three();
  std::atomic<bool> release{false};
  server_.set_handler([&](const RecordedRequest&) {
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Reply::json(201, "");
  });
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    flush_pending(host_, app_);
    first_done = true;
  });
  ASSERT_TRUE(server_.wait_for_requests(1));
  tracker::testing::FakeHost other;
  flush_pending(other, app_);  // returns while the first drain waits on the service
  EXPECT_FALSE(first_done);
  EXPECT_TRUE(other.events().empty());
  release = true;
  first.join();
  EXPECT_EQ(sent_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(host_.events(), std::vector<std::string>{"changed"});

  // The lock was given back.
  queue(R"({"gameMatchId":"d"})");
  flush_pending(other, app_);
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(UploadDrainTest, ARelinkDuringTheDrainSurvivesItsUnlinkedReply) {
  link("old");
  queue_three();
  server_.set_handler([&](const RecordedRequest&) {
    link("new");  // the user links again while the upload is under way
    return Reply::json(401, "");
  });
  flush_pending(host_, app_);
  EXPECT_EQ(token(), "new");
  EXPECT_EQ(status(), "");
  EXPECT_EQ(pending().size(), 3u);
  EXPECT_EQ(server_.requests().at(0).header("authorization"), "Bearer old");
}

TEST(SameJson, NumbersMatchOnlyWithinTheirKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    json::Value a;
    json::Value b;
    bool same;
  };
  const Case cases[] = {
      {json::parse("1").value(), json::parse("1.0").value(), false},
      {json::parse("-1").value(), json::parse("-1.0").value(), false},
      {json::parse("1").value(), json::Value(1), true},  // unsigned and non-negative signed are one kind
      {json::parse("-3").value(), json::Value(-3), true},
      {json::parse("2.5").value(), json::Value(2.5), true},
      {json::Value(nan), json::Value(nan), false},
      {json::parse("true").value(), json::parse("1").value(), false},
      {json::parse("null").value(), json::parse("null").value(), true},
      {json::parse(R"({"a":[1,{"b":"x"}],"c":null})").value(),
       json::parse(R"({"c":null,"a":[1,{"b":"x"}]})").value(), true},
      {json::parse(R"({"a":[1,{"b":"x"}]})").value(), json::parse(R"({"a":[1,{"b":"y"}]})").value(), false},
      {json::parse(R"({"a":1})").value(), json::parse(R"({"a":1,"b":null})").value(), false},
      {json::parse(R"({"a":1})").value(), json::parse(R"({"a":1.0})").value(), false},
      {json::parse(R"([1,2])").value(), json::parse(R"([2,1])").value(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_json(c.a, c.b), c.same) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(same_json(c.b, c.a), c.same) << c.b.dump() << " vs " << c.a.dump();
  }
}

TEST_F(UploadDrainTest, DropUploadedRemovesOnlyAnEqualHead) {
  queue(R"({"gameMatchId":"a","n":1})");
  queue(R"({"gameMatchId":"a","n":1})");
  drop_uploaded(*app_, json::parse(R"({"gameMatchId":"a","n":1.0})").value());
  EXPECT_EQ(pending().size(), 2u);
  ASSERT_TRUE(saved_file());  // written even when nothing was removed
  drop_uploaded(*app_, json::parse(R"({"n":1,"gameMatchId":"a"})").value());
  EXPECT_EQ(pending().size(), 1u);  // the same record queued twice leaves one at a time
  EXPECT_EQ(saved_file()->at("pending").size(), 1u);
}

}  // namespace
}  // namespace tracker::api
