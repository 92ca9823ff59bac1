/*
 * Exercises the service client's three requests (account fetch, link and match upload) against a
 * local test server that hands out queued replies and records the raw bytes of every request. The
 * fixture points the base-URL variable at its own server in SetUp, and TearDown clears the
 * variable and restores the default time limits, so each test starts from the same state. Each
 * request, including a followed redirect, takes the next pushed reply. Tests pin the exact wire
 * text, how each status and body become an error text, Retry-After parsing, transport failures,
 * deadlines and redirect handling.
 */
#include "api/service_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "api/http_client_testing.h"
#include "http_test_server.h"

namespace tracker::api {
namespace {

using tracker::testing::HttpTestServer;
using tracker::testing::Reply;

// Compared verbatim, so it must match the client's text byte for byte.
const std::string kUnreachable = "Can't reach solmeretessark.com. Will retry.";

class ServiceClientTest : public ::testing::Test {
 protected:
  // Tests that need another base call point_at again; TearDown undoes either.
  void SetUp() override { point_at(server_.url()); }
  void TearDown() override {
    ::unsetenv(kBaseUrlVariable);
    // StalledReplyIsCutByTheDeadline shortens the deadline, so it is put back after every test.
    api::testing::set_time_limits(kDeadline, kConnectLimit);
  }
  // The final 1 overwrites any value already set, so a later call replaces the base chosen in
  // SetUp.
  static void point_at(const std::string& url) { ::setenv(kBaseUrlVariable, url.c_str(), 1); }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  // The error text of each of the three requests, given the same reply to each.
  std::vector<std::string> texts_for(const Reply& reply) {
    // One reply per request below, taken in the order the requests are sent.
    server_.push(reply);
    server_.push(reply);
    server_.push(reply);
    std::vector<std::string> texts;
    auto me = fetch_me("tok");
    // A success is recorded as "ok", so one vector comparison covers both outcomes.
    texts.push_back(me ? "ok" : me.error_text());
    auto linked = link_request("CODE");
    texts.push_back(linked ? "ok" : linked.error_text());
    // An empty object is enough, since only the error text is checked.
    auto uploaded = upload_match("tok", json::Value::object());
    texts.push_back(uploaded ? "ok" : uploaded.error_text());
    return texts;
  }

  HttpTestServer server_;
};

TEST(BaseUrl, FollowsTheVariableAndDropsTrailingSlashes) {
  // Trailing slashes go, repeated ones too, but surrounding spaces stay; a lone slash leaves an
  // empty base, and a value that is not valid UTF-8 falls back to the built-in base.
  const std::pair<const char*, std::string> cases[] = {
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"http://127.0.0.1:9///", "http://127.0.0.1:9"},
      {"http://h/base/", "http://h/base"},
      {" http://h ", " http://h "},
      {"/", ""},
      {"", ""},
      {"http://h/caf\xc3\xa9", "http://h/caf\xc3\xa9"},
      {"http://h/\xff", "https://solmeretessark.com"},
      {"http://h/\xed\xa0\x80", "https://solmeretessark.com"},  // an encoded surrogate is not valid UTF-8
  };
  for (const auto& [value, expected] : cases) {
    ::setenv(kBaseUrlVariable, value, 1);
    EXPECT_EQ(base_url(), expected) << value;
  }
  ::unsetenv(kBaseUrlVariable);
  // With the variable unset, the built-in base is used.
  EXPECT_EQ(base_url(), "https://solmeretessark.com");
}

TEST_F(ServiceClientTest, AccountRequestOnTheWire) {
  server_.push(Reply::json(200, R"({"name":"Player","legendaries":[{"key":"k","name":"K"}]})"));
  // The token is sent exactly as given, so the header carries two spaces after "Bearer".
  auto me = fetch_me(" tok en ");
  ASSERT_TRUE(me.ok()) << me.error_text();
  EXPECT_EQ(me->name, "Player");
  ASSERT_EQ(me->legendaries.size(), 1u);
  // The whole request is compared byte for byte, which fixes header order, the lower-case names
  // and the absence of a body on this GET.
  EXPECT_EQ(server_.requests().at(0).raw,
            "GET /api/tracker/me HTTP/1.1\r\n"
            "Host: " +
                host() +
                "\r\n"
                "User-Agent: SolmereTessarkTracker/0.1.4\r\n"
                "Accept: */*\r\n"
                "authorization: Bearer  tok en \r\n"
                "accept-encoding: gzip\r\n"
                "\r\n");
}

TEST_F(ServiceClientTest, LinkRequestSendsTheCodeAsTyped) {
  // The trailing slashes of the base are dropped and its path prefixes the request path.
  point_at(server_.url("/base///"));
  server_.push(Reply::json(200, R"({"token":"T1","name":"Player"})"));
  // Quotes, a backslash, a two-byte UTF-8 letter and a tab, to check the escaping of the JSON
  // body.
  const std::string code = " ab-12 \"q\"\\\xc3\xa9\t";
  auto linked = link_request(code);
  ASSERT_TRUE(linked.ok()) << linked.error_text();
  EXPECT_EQ(linked->token, "T1");
  EXPECT_EQ(linked->name, "Player");
  // Quotes and backslash are escaped and the tab becomes \t, while the UTF-8 bytes pass through
  // raw.
  const std::string body = "{\"code\":\" ab-12 \\\"q\\\"\\\\\xc3\xa9\\t\"}";
  // Content-Length is taken from the expected body, so it counts bytes: the accented letter adds
  // two.
  EXPECT_EQ(server_.requests().at(0).raw,
            "POST /base/api/tracker/link HTTP/1.1\r\n"
            "Host: " +
                host() +
                "\r\n"
                "User-Agent: SolmereTessarkTracker/0.1.4\r\n"
                "Accept: */*\r\n"
                "Content-Type: application/json\r\n"
                "accept-encoding: gzip\r\n"
                "Content-Length: " +
                std::to_string(body.size()) +
                "\r\n"
                "\r\n" +
                body);
}

TEST_F(ServiceClientTest, UploadSendsTheRecordCompactWithSortedKeys) {
  // A 201 whose body is not JSON still counts as accepted, so the upload's reply body is not
  // parsed.
  server_.push(Reply::json(201, "not even JSON"));
  auto record =
      json::parse(R"({"result":null,"playedAt":"2026-01-02T03:04:05Z","gameMatchId":"m-1",)"
                  R"("deckName":"D\u00e9 \"x\"\n/","cardKeys":["b","a"],"opponentChampionKey":null})");
  ASSERT_TRUE(record.ok());
  auto uploaded = upload_match("secret", *record);
  ASSERT_TRUE(uploaded.ok()) << uploaded.error_text();
  const std::string body =
      "{\"cardKeys\":[\"b\",\"a\"],\"deckName\":\"D\xc3\xa9 \\\"x\\\"\\n/\",\"gameMatchId\":\"m-1\","
      "\"opponentChampionKey\":null,\"playedAt\":\"2026-01-02T03:04:05Z\",\"result\":null}";
  EXPECT_EQ(server_.requests().at(0).raw,
            "POST /api/tracker/matches HTTP/1.1\r\n"
            "Host: " +
                host() +
                "\r\n"
                "User-Agent: SolmereTessarkTracker/0.1.4\r\n"
                "Accept: */*\r\n"
                "authorization: Bearer secret\r\n"
                "Content-Type: application/json\r\n"
                "accept-encoding: gzip\r\n"
                "Content-Length: " +
                std::to_string(body.size()) +
                "\r\n"
                "\r\n" +
                body);
}

TEST_F(ServiceClientTest, A401IsUnlinkedForAllThreeWithoutReadingTheBody) {
  Reply reply = Reply::json(401, R"({"error":"something else"})");
  // The body comes 300 ms after the head; a 401 is judged on the status alone, so each request has
  // returned before then.
  reply.delay_before_body = std::chrono::milliseconds(300);
  EXPECT_EQ(texts_for(reply), std::vector<std::string>(3, "unlinked"));
  // The server finds every client gone by the time the body is due.
  for (int i = 0; i < 500 && server_.abandoned_replies() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // One abandoned reply for each of the three requests.
  EXPECT_EQ(server_.abandoned_replies(), 3);
}

TEST_F(ServiceClientTest, RejectionTexts) {
  const std::string rejected = "The server rejected the request.";
  // A top-level string member "error" gives the text, even when it is empty; any other body gives
  // the fallback.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"That code has expired."})", "That code has expired."},
      {R"({"error":""})", ""},
      {R"({"error":"a","error":"b"})", "b"},
      {R"({"detail":"x","error":"unlinked"})", "unlinked"},
      {R"({"error":5})", rejected},
      {R"({"error":null})", rejected},
      {R"(["error"])", rejected},
      {R"({"error":"x"} {})", rejected},
      {"Internal Server Error", rejected},
      {"", rejected},
      // Only the top-level member counts, and the last one when it is repeated.
      {R"({"error":"a","error":5})", rejected},
      {R"({"error":5,"error":"b"})", "b"},
      {R"({"error":{"error":"inner"}})", rejected},
      {R"({"detail":{"error":"inner"}})", rejected},
      {R"([{"error":"inner"}])", rejected},
      // The whole body must read as one JSON value, numbers within a double's range wherever they stand.
      {R"({"limit":1e999,"error":"Too big.","x":[-1e400]})", rejected},
      {R"({"error":"x","n":1e999})", rejected},
      {R"({"error":"unlinked","n":1e999})", rejected},
      {R"({"n":[{"m":-1e400}],"error":"x"})", rejected},
      {R"({"error":"x","n":1e-999,"m":-1e-400})", "x"},  // too small is zero, not an error
      {R"({"error":"x","n":[18446744073709551616,1.7976931348623157e308]})", "x"},
      {R"({"error":1e999,"error":"b"})", rejected},
      {R"({"error":"x","y":[1,]})", rejected},
      {R"({"error":"x")", rejected},
      {R"({"error":"x","d":)" + std::string(126, '[') + std::string(126, ']') + "}", "x"},  // 127 levels
      {R"({"error":"x","d":)" + std::string(127, '[') + std::string(127, ']') + "}", rejected},
      {R"({"error":"\u001b[2Jsecond\nline"})", "\x1b[2Jsecond\nline"},
  };
  for (const auto& [body, text] : cases) {
    // None of these is a not-now status, so each body is read and judged.
    for (int status : {400, 422, 500}) {
      EXPECT_EQ(texts_for(Reply::json(status, body)), std::vector<std::string>(3, text)) << status << body;
    }
  }
  // A gzip-encoded rejection is decompressed before its error member is read.
  Reply gzipped = Reply::json(400, R"({"error":"Slow down."})");
  gzipped.gzip = true;
  EXPECT_EQ(texts_for(gzipped), std::vector<std::string>(3, "Slow down."));
}

// The rule a rejection's text follows, read off the value tree: the whole body as one JSON value, then its
// string member `error`.
std::string by_the_whole_body(const std::string& body) {
  // The reference: any body json::parse refuses gives kRejected, so api_error_message must refuse
  // the same bodies.
  auto value = json::parse(body);
  if (value && value->is_object()) {
    auto error = value->find("error");
    // find looks only at top-level members, so an "error" nested deeper never counts.
    if (error != value->end() && error->is_string()) return error->get<std::string>();
  }
  return kRejected;
}

TEST(RejectionText, FollowsTheWholeBodyRuleWhateverTheBodyHolds) {
  // 126 nested arrays as a member are 127 levels, the most RejectionTexts accepts; wrapped once
  // more they are one too many.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string values[] = {
      "1",
      "-0.5",
      "1e999",
      "-1e400",
      "1e-999",
      "18446744073709551616",
      "\"s\"",
      "\"\\ud800\"",
      "null",
      "[1,2]",
      "{\"error\":\"inner\"}",
      "{}",
      "[",
      "tru",
      "01",
      "1.",
      "\"\xc3(\"",
      deep,
      "[" + deep + "]",
  };
  // Error values of every kind: three strings, a number, null, an out-of-range number and an
  // array.
  const std::string errors[] = {"\"x\"", "\"unlinked\"", "\"\"", "5", "null", "1e999", "[\"x\"]"};
  // api_error_message is called directly on a reply marked as read, without any network.
  HttpReply reply;
  reply.status = 400;
  reply.body_read = true;
  int bodies = 0;
  for (const std::string& e : errors) {
    for (const std::string& a : values) {
      for (const std::string& b : values) {
        // Seven shapes per pair: error first, error last, repeated in either order, a value after
        // the object, an array and a bare value.
        for (const std::string& body : {
                 "{\"error\":" + e + ",\"a\":" + a + ",\"b\":" + b + "}",
                 "{\"a\":" + a + ",\"error\":" + e + "}",
                 "{\"error\":" + a + ",\"error\":" + e + ",\"b\":" + b + "}",
                 "{\"error\":" + e + ",\"error\":" + a + "}",
                 "{\"a\":{\"b\":" + b + "},\"error\":" + e + "} " + a,
                 "[" + e + "," + a + "]",
                 a,
             }) {
          reply.body = body;
          EXPECT_EQ(api_error_message(reply), by_the_whole_body(body)) << body;
          ++bodies;
        }
      }
    }
  }
  // 7 error values, 19 × 19 value pairs and 7 shapes give 17689 bodies; the bound shows the loops
  // ran.
  EXPECT_GT(bodies, 2000);
}

TEST_F(ServiceClientTest, ARejectionOfSixteenMebibytesGivesItsError) {
  // The shape that would build millions of empty objects in a tree.
  std::string body = R"({"error":"e","x":[)";
  while (body.size() < kMaxReplyBody - 8) body += "{},";
  body += "{}]}";
  // The loop stops within 8 bytes of the cap, each step adds 3 and the closing "{}]}" adds 4, so
  // the body ends at most 1 byte short of kMaxReplyBody.
  ASSERT_LE(body.size(), kMaxReplyBody);
  // A 500 is judged, so the body is read in full and all three give "e".
  EXPECT_EQ(texts_for(Reply::json(500, body)), std::vector<std::string>(3, "e"));
}

// The statuses taken as "not now"; the neighbour list in the next test holds the nearby codes that
// still count as a judgement.
const int kNotNow[] = {408, 425, 429, 502, 503, 504, 507, 511, 520, 521, 522, 523, 524, 530, 598, 599};

// A service that says "not now" has judged nothing: the account and the upload take it for an absent service
// without reading the body; the link, which the user is waiting on, shows the service's own words when the
// body has them.
TEST_F(ServiceClientTest, NotNowStatusesAreUnreachableButTheLinkKeepsTheServicesWords) {
  // Account and upload give the unreachable text; the link, second, shows the service's own error.
  const std::vector<std::string> with_words{kUnreachable, "Try again in a minute.", kUnreachable};
  for (int status : kNotNow) {
    EXPECT_EQ(texts_for(Reply::json(status, R"({"error":"Try again in a minute."})")), with_words) << status;
    // Without a usable error string, the link falls back to the unreachable text as well.
    for (const char* body :
         {"", "<html>Bad gateway</html>", R"({"error":5})", R"({"error":"x","n":1e999})"}) {
      EXPECT_EQ(texts_for(Reply::json(status, body)), std::vector<std::string>(3, kUnreachable))
          << status << body;
    }
  }
  for (int status : {429, 522}) {
    Reply reply = Reply::json(status, R"({"error":"Try again in a minute."})");
    reply.headers = {{"Retry-After", "120"}};
    // With the body held back, account and upload must return on the head alone; each of the two
    // rounds abandons two replies.
    reply.delay_before_body = std::chrono::milliseconds(300);
    EXPECT_EQ(texts_for(reply), with_words) << status;
  }
  for (int i = 0; i < 1000 && server_.abandoned_replies() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_.abandoned_replies(), 4);  // two of the three requests, twice
  // Their neighbours still judge the request.
  for (int status :
       {400, 407, 409, 424, 426, 428, 430, 500, 501, 505, 506, 508, 510, 512, 519, 525, 529, 531, 597}) {
    // The status is checked directly as well as through the text over the wire.
    EXPECT_FALSE(is_not_now(status)) << status;
    EXPECT_EQ(texts_for(Reply::json(status, R"({"error":"No."})")), std::vector<std::string>(3, "No."))
        << status;
  }
}

TEST(RetryAfter, AsksForAWaitOfAtMostAnHour) {
  using std::chrono::seconds;
  // Wed, 21 Oct 2015 07:28:00 GMT, 90 seconds on.
  const auto now = std::chrono::system_clock::from_time_t(1'445'412'480 - 90);
  // Delta seconds are capped at 3600 and all three date forms are measured from now, with a past
  // date giving zero; negatives, fractions, trailing text and words give no wait.
  const std::pair<std::string, std::optional<seconds>> cases[] = {
      {"120", seconds(120)},
      {"0", seconds(0)},
      {" 30\t", seconds(30)},
      {"3600", seconds(3600)},
      {"3601", seconds(3600)},
      {"99999999999999999999999999", seconds(3600)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", seconds(90)},      // the usual form
      {"Wednesday, 21-Oct-15 07:28:00 GMT", seconds(90)},  // the obsolete RFC 850 form
      {"Wed Oct 21 07:28:00 2015", seconds(90)},           // asctime's
      {"Wed, 21 Oct 2015 07:00:00 GMT", seconds(0)},       // already past
      {"Thu, 22 Oct 2015 07:28:00 GMT", seconds(3600)},    // a day on
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"12abc", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& [value, wait] : cases) EXPECT_EQ(retry_after_delay(value, now), wait) << value;
}

TEST_F(ServiceClientTest, TransportFailuresNameTheBuiltInHost) {
  // A port that nothing listens on.
  std::string closed;
  {
    // The server is destroyed with the block, leaving its URL on a port nothing answers.
    HttpTestServer gone;
    closed = gone.url();
  }
  // A closed port, a bare slash, an empty base and a non-HTTP scheme all give the unreachable
  // text.
  for (const std::string& base :
       {closed, std::string("/"), std::string(""), std::string("ftp://127.0.0.1")}) {
    point_at(base);
    EXPECT_EQ(fetch_me("tok").error_text(), kUnreachable) << base;
    EXPECT_EQ(link_request("CODE").error_text(), kUnreachable) << base;
    EXPECT_EQ(upload_match("tok", json::Value::object()).error_text(), kUnreachable) << base;
  }
  // A token no header can carry never leaves the machine.
  point_at(server_.url());
  // CR LF in a token would split the header.
  EXPECT_EQ(fetch_me("tok\r\nX: y").error_text(), kUnreachable);
  EXPECT_EQ(upload_match("t\xc3\xa9", json::Value::object()).error_text(), kUnreachable);
  // Neither request connected, so both tokens were refused before sending.
  EXPECT_EQ(server_.connections(), 0);
}

TEST_F(ServiceClientTest, UnreadableSuccessBodies) {
  Reply torn = Reply::json(200, R"({"token":"t","name":"n"})");
  // The reply is cut short, so the JSON ends part-way.
  torn.close_after = 4;
  server_.push(torn);
  auto linked = link_request("C");
  ASSERT_FALSE(linked.ok());
  // The reader's prefix is kept, but no position is given for a torn body.
  EXPECT_EQ(linked.error_text().rfind("Failed to read JSON: ", 0), 0u) << linked.error_text();
  EXPECT_EQ(linked.error_text().find(" at line "), std::string::npos) << linked.error_text();

  // One byte past kMaxReplyBody, refused by size with the limit named in MiB.
  server_.push(Reply::json(200, std::string(kMaxReplyBody + 1, ' ')));
  EXPECT_EQ(link_request("C").error_text(), "Failed to read JSON: the reply is larger than 16 MiB");

  // An array where an object is expected is reported with its line and column.
  server_.push(Reply::json(200, R"(["t"])"));
  EXPECT_EQ(
      link_request("C").error_text(),
      "Failed to read JSON: invalid length 1, expected struct Linked with 2 elements at line 1 column 5");

  Reply gzipped = Reply::json(200, R"({"token":"t","name":"n"})");
  gzipped.gzip = true;
  // Gzip and chunked transfer together still decode to an accepted link.
  gzipped.chunked = true;
  server_.push(gzipped);
  EXPECT_TRUE(link_request("C").ok());
}

TEST_F(ServiceClientTest, StalledReplyIsCutByTheDeadline) {
  // A 300 ms deadline, which TearDown restores.
  api::testing::set_time_limits(std::chrono::milliseconds(300), kConnectLimit);
  Reply stalled = Reply::json(200, R"({"name":"n","legendaries":[]})");
  stalled.stall_after = 3;
  server_.push(stalled);
  // A time-out while reading is reported on its own, without the reader's prefix.
  EXPECT_EQ(fetch_me("tok").error_text(), "timed out reading the reply");

  Reply silent;
  // No head for 30 seconds: a stall before any reply counts as unreachable, unlike a stall while
  // reading.
  silent.delay_before_head = std::chrono::seconds(30);
  server_.push(silent);
  EXPECT_EQ(fetch_me("tok").error_text(), kUnreachable);
}

TEST_F(ServiceClientTest, UploadIsAcceptedOnlyByA2xxToThePostItself) {
  struct Case {
    std::vector<Reply> replies;
    bool accepted;
    std::size_t requests;
  };
  Reply stalled_ok = Reply::json(200, "{}");
  stalled_ok.stall_after = 0;  // the body of an accepted upload is never read
  // 307 and 308 would re-send the POST and are not followed, nor are 300 and 304; 301, 302 and 303
  // are followed as a GET, and no reply to that GET, even a 200, accepts the upload.
  const Case cases[] = {
      {{Reply::json(201, "")}, true, 1},
      {{stalled_ok}, true, 1},
      {{Reply::redirect(307, "/api/tracker/matches2")}, false, 1},
      {{Reply::redirect(308, "/api/tracker/matches2")}, false, 1},
      {{Reply::redirect(300, "/x")}, false, 1},
      {{Reply::redirect(304, "/x")}, false, 1},
      {{Reply::redirect(302, "/landing"), Reply::json(200, "")}, false, 2},
      {{Reply::redirect(303, "/landing"), Reply::json(200, "")}, false, 2},
      {{Reply::redirect(302, "/landing"), Reply::json(401, "")}, false, 2},
      {{Reply::redirect(301, "/landing"), Reply::json(404, R"({"error":"gone"})")}, false, 2},
  };
  for (const auto& c : cases) {
    HttpTestServer server;
    point_at(server.url());
    for (const auto& r : c.replies) server.push(r);
    auto uploaded = upload_match("secret", json::parse(R"({"gameMatchId":"m-1"})").value());
    EXPECT_EQ(uploaded.ok(), c.accepted) << c.replies[0].status;
    if (!c.accepted) {
      EXPECT_EQ(uploaded.error_text(), kUnreachable);
    }
    const auto requests = server.requests();
    // The count tells whether a redirect was followed.
    ASSERT_EQ(requests.size(), c.requests) << c.replies[0].status;
    if (c.requests == 2) {
      // Re-sent as a GET on the same host, with neither body nor token.
      EXPECT_EQ(requests[1].raw, "GET /landing HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                     "\r\nUser-Agent: SolmereTessarkTracker/0.1.4\r\nAccept: */*\r\n"
                                     "Content-Type: application/json\r\naccept-encoding: gzip\r\n\r\n");
    }
  }
}

}  // namespace
}  // namespace tracker::api
