/*
 * Tests http_request against HttpTestServer over plain and TLS loopback connections. They cover
 * the request as it goes over the wire, body decoding, redirect rules, refusal of bad input before
 * connecting, trusted roots, proxy variables, time limits and the body cap. Each test builds its
 * own servers. TearDown resets the extra roots and time limits that tests change through
 * api::testing, so one test's settings do not carry into the next.
 */
#include "api/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>

#include "api/http_client_testing.h"
#include "http_test_server.h"

namespace tracker::api {
namespace {

using tracker::testing::HttpTestServer;
using tracker::testing::RecordedRequest;
using tracker::testing::Reply;
using tracker::testing::TlsCert;

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.user_agent = "Test/1";
  return r;
}

// A POST carrying a token header and a JSON body, which the redirect tests use to see what is kept
// or dropped.
HttpRequest post(std::string url, std::string body) {
  HttpRequest r = get(std::move(url));
  r.method = "POST";
  r.headers = {{"authorization", "Bearer secret"}, {"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    api::testing::set_extra_roots("");
    api::testing::set_time_limits(kDeadline, kConnectLimit);
  }
};

TEST_F(HttpClientTest, SendsTheCommonHeadersInOrder) {
  HttpTestServer server;
  auto reply = http_request(post(server.url("/api/x?y=1"), R"({"a":1})"));
  ASSERT_TRUE(reply.ok()) << reply.error_text();
  const std::string port = std::to_string(server.port());
  // Host comes from the URL and the caller's headers keep their order between Accept and
  // accept-encoding; Content-Length 7 is the size of {"a":1}.
  EXPECT_EQ(server.requests().at(0).raw,
            "POST /api/x?y=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                port +
                "\r\n"
                "User-Agent: Test/1\r\n"
                "Accept: */*\r\n"
                "authorization: Bearer secret\r\n"
                "Content-Type: application/json\r\n"
                "accept-encoding: gzip\r\n"
                "Content-Length: 7\r\n"
                "\r\n"
                R"({"a":1})");
}

TEST_F(HttpClientTest, InflatesGzipAndReadsChunkedReplies) {
  // 50,000 bytes, so the body arrives in many pieces.
  const std::string body(50'000, 'x');
  struct Case {
    bool gzip;
    bool chunked;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    HttpTestServer server;
    Reply r = Reply::json(200, body);
    r.gzip = c.gzip;
    r.chunked = c.chunked;
    server.push(r);
    auto reply = http_request(get(server.url("/")));
    ASSERT_TRUE(reply.ok()) << reply.error_text();
    EXPECT_TRUE(reply->body_read);
    EXPECT_EQ(reply->body, body) << "gzip " << c.gzip << " chunked " << c.chunked;
  }
}

// The bytes in the zlib format that HTTP calls "deflate".
std::string zlib_deflate(const std::string& bytes) {
  // compressBound gives the worst-case size; compress overwrites size with the real length, which
  // the resize then applies.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                     reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size())),
            Z_OK);
  out.resize(size);
  return out;
}

// The client offers only gzip. It inflates only when gzip, in any case or as x-gzip, is the one
// real coding (identity is skipped), and leaves any other coding, or gzip followed by another, as
// raw bytes.
TEST_F(HttpClientTest, InflatesOnlyTheGzipItOffers) {
  const std::string text = R"({"token":"t","name":"n"})";
  const std::string gzipped = tracker::testing::gzip(text);
  const std::string deflated = zlib_deflate(text);
  struct Case {
    std::string encoding;  // the Content-Encoding sent; empty for none
    std::string sent;      // the body as it goes over the wire
    std::string read;      // the body the client gives, when it reads one
    bool read_ok;
  };
  const Case cases[] = {
      {"gzip", gzipped, text, true},
      {"GZip", gzipped, text, true},
      {"x-gzip", gzipped, text, true},
      {"identity, gzip", gzipped, text, true},
      {"gzip", "", "", true},
      // Codings never offered, known to the library or not, are taken as the bytes they are.
      {"deflate", deflated, deflated, true},
      {"br", text, text, true},
      {"zstd", text, text, true},
      {"compress", text, text, true},
      {"x-squash", text, text, true},
      {"gzip, br", gzipped, gzipped, true},
      {"identity", text, text, true},
      // A gzip body that is not one, is cut short, or goes on past its end has no body to give.
      {"gzip", text, "", false},
      {"gzip", gzipped.substr(0, gzipped.size() - 4), "", false},
      {"gzip", gzipped + "x", "", false},
  };
  for (const auto& c : cases) {
    for (bool chunked : {false, true}) {
      HttpTestServer server;
      Reply r = Reply::json(200, c.sent);
      if (!c.encoding.empty()) r.headers.push_back({"Content-Encoding", c.encoding});
      r.chunked = chunked;
      server.push(r);
      auto reply = http_request(get(server.url("/")));
      ASSERT_TRUE(reply.ok()) << reply.error_text();
      // body_read and body_error exclude each other, while reply.ok() stays true because the
      // status and headers did arrive.
      EXPECT_EQ(reply->body_read, c.read_ok) << c.encoding << " chunked " << chunked;
      EXPECT_EQ(reply->body_error.has_value(), !c.read_ok) << c.encoding;
      EXPECT_EQ(reply->body, c.read) << c.encoding << " chunked " << chunked;
    }
  }
}

// A 301, 302 or 303 turns the POST into a GET with no body, no Content-Length and no
// authorization; Content-Type is still sent, as the expected text shows.
TEST_F(HttpClientTest, RedirectedPostBecomesGetWithoutBodyOrToken) {
  for (int status : {301, 302, 303}) {
    HttpTestServer server;
    server.push(Reply::redirect(status, "/next"));
    server.push(Reply::json(200, "done"));
    auto reply = http_request(post(server.url("/first"), R"({"a":1})"));
    ASSERT_TRUE(reply.ok()) << reply.error_text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "done");
    EXPECT_TRUE(reply->method_changed);
    EXPECT_EQ(reply->redirects, 1);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].raw,
              "GET /next HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nUser-Agent: Test/1\r\nAccept: */*\r\nContent-Type: application/json\r\n"
                  "accept-encoding: gzip\r\n\r\n")
        << status;
  }
}

// For a POST, a 307 or 308 is handed back as the final reply and is not followed.
TEST_F(HttpClientTest, PostIsNotFollowedOn307Or308) {
  for (int status : {307, 308}) {
    HttpTestServer server;
    server.push(Reply::redirect(status, "/elsewhere"));
    auto reply = http_request(post(server.url("/first"), "{}"));
    ASSERT_TRUE(reply.ok()) << reply.error_text();
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->redirects, 0);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// localhost and a different port make the target another host; the Host header names it, and
// authorization and Cookie are not sent there.
TEST_F(HttpClientTest, GetFollows307ToAnotherHostWithoutTheToken) {
  HttpTestServer target;
  HttpTestServer server;
  server.push(Reply::redirect(307, target.url("/there", "localhost")));
  HttpRequest request = get(server.url("/here"));
  request.headers = {{"authorization", "Bearer secret"}, {"Cookie", "a=b"}};
  auto reply = http_request(request);
  ASSERT_TRUE(reply.ok()) << reply.error_text();
  EXPECT_EQ(reply->status, 200);
  ASSERT_EQ(target.requests().size(), 1u);
  const RecordedRequest sent = target.requests()[0];
  EXPECT_EQ(sent.target, "/there");
  EXPECT_EQ(sent.header("Host"), "localhost:" + std::to_string(target.port())) << sent.raw;
  EXPECT_FALSE(sent.header("authorization"));
  EXPECT_FALSE(sent.header("Cookie"));
}

TEST_F(HttpClientTest, FollowsFourRedirectsAndFailsOnTheFifth) {
  struct Case {
    int redirects_offered;
    Reply last;
    bool ok;
  };
  Reply not_modified;
  not_modified.status = 304;
  // Four hops are allowed; any 3xx met at the fifth makes the request fail.
  const Case cases[] = {
      {4, Reply::json(200, "ok"), true},
      {5, Reply::json(200, "ok"), false},
      {4, not_modified, false},  // a 3xx after four redirects fails, Location or not
  };
  for (const auto& c : cases) {
    HttpTestServer server;
    for (int i = 0; i < c.redirects_offered; ++i)
      server.push(Reply::redirect(302, "/hop" + std::to_string(i)));
    server.push(c.last);
    auto reply = http_request(get(server.url("/start")));
    EXPECT_EQ(reply.ok(), c.ok) << c.redirects_offered << " then " << c.last.status;
    if (reply.ok()) {
      EXPECT_EQ(reply->redirects, 4);
    }
    // Whatever the case, no more than five requests reach the server.
    EXPECT_LE(server.requests().size(), 5u);
  }
}

// Statuses outside 301, 302, 303, 307 and 308, and a 302 with no Location, come back as the final
// reply.
TEST_F(HttpClientTest, OtherRedirectionStatusesAreFinal) {
  for (int status : {300, 304, 305, 306, 399}) {
    HttpTestServer server;
    server.push(Reply::redirect(status, "/next"));
    auto reply = http_request(get(server.url("/")));
    ASSERT_TRUE(reply.ok()) << status << ": " << reply.error_text();
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(server.requests().size(), 1u);
  }
  HttpTestServer server;
  Reply no_location;
  no_location.status = 302;
  server.push(no_location);
  auto reply = http_request(get(server.url("/")));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 302);
}

TEST_F(HttpClientTest, UnusableRedirectAddressIsATransportFailure) {
  // A malformed address, a non-HTTP scheme or a blank in the host fails the request after the
  // single first request.
  for (const char* location : {"http://[::1", "ftp://127.0.0.1/file", "http://exa mple.com/"}) {
    HttpTestServer server;
    server.push(Reply::redirect(302, location));
    EXPECT_FALSE(http_request(get(server.url("/"))).ok()) << location;
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(HttpClientTest, RefusesBadHeaderValuesAndAddressesBeforeConnecting) {
  HttpTestServer server;
  using namespace std::string_literals;
  // Covers CR and LF, bytes above 0x7F, DEL and an embedded NUL; the s suffix keeps the NUL inside
  // the string.
  for (const std::string& value : {"a\r\nX-Injected: 1"s, "a\nb"s, "caf\xc3\xa9"s, "\x7f"s, "nul\0x"s}) {
    HttpRequest request = get(server.url("/"));
    request.headers = {{"authorization", "Bearer " + value}};
    EXPECT_FALSE(http_request(request).ok());
  }
  HttpRequest agent = get(server.url("/"));
  agent.user_agent = "bad\r\n";
  EXPECT_FALSE(http_request(agent).ok());
  // Empty, relative, non-HTTP and unparsable addresses are refused as well.
  for (const std::string& url :
       {""s, "/api/tracker/me"s, "ftp://127.0.0.1/"s, "not an address"s, "file:///etc/passwd"s}) {
    EXPECT_FALSE(http_request(get(url)).ok()) << url;
  }
  // None of the refusals above opened a connection.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClientTest, TrustsOnlyTheBuiltInAndInjectedRoots) {
  HttpTestServer server(TlsCert::Good);
  // The test CA where OpenSSL and curl would look by default: never consulted.
  ::setenv("SSL_CERT_FILE", tracker::testing::test_ca_path().c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", tracker::testing::test_ca_path().c_str(), 1);
  // The test CA named by these variables is not used, so the TLS handshake fails before any
  // request is recorded.
  EXPECT_FALSE(http_request(get(server.url("/"))).ok());
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("CURL_CA_BUNDLE");
  EXPECT_TRUE(server.requests().empty());

  api::testing::set_extra_roots(tracker::testing::test_ca_pem());
  // With the CA injected, the certificate verifies for both the address and the name.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto reply = http_request(get(server.url("/secure", host)));
    ASSERT_TRUE(reply.ok()) << host << ": " << reply.error_text();
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpClientTest, RejectsACertificateForAnotherHost) {
  api::testing::set_extra_roots(tracker::testing::test_ca_pem());
  // The CA is trusted, but a certificate for another host is still refused.
  HttpTestServer server(TlsCert::WrongHost);
  EXPECT_FALSE(http_request(get(server.url("/"))).ok());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, IgnoresProxyVariables) {
  HttpTestServer decoy;
  HttpTestServer server;
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  // Points every proxy variable at the decoy and clears the exemptions, so only direct connections
  // reach server_.
  for (const char* name : names) ::setenv(name, decoy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  // The variables work: a libcurl handle left to its defaults goes to the decoy.
  {
    CURL* plain = curl_easy_init();
    const std::string probe = server.url("/probe");
    curl_easy_setopt(plain, CURLOPT_URL, probe.c_str());
    curl_easy_setopt(plain, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(plain, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(
        plain, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    curl_easy_perform(plain);
    curl_easy_cleanup(plain);
    ASSERT_EQ(decoy.connections(), 1);
  }

  // http_request goes straight to server_, and the decoy keeps its single connection from the
  // probe.
  auto reply = http_request(get(server.url("/direct")));
  for (const char* name : names) ::unsetenv(name);
  ASSERT_TRUE(reply.ok()) << reply.error_text();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(decoy.connections(), 1);
}

TEST_F(HttpClientTest, DeadlineCutsAStalledReply) {
  // A 300 ms overall deadline; the connect limit stays at its default.
  api::testing::set_time_limits(std::chrono::milliseconds(300), kConnectLimit);
  {
    HttpTestServer server;
    Reply r = Reply::json(200, std::string(1000, 'x'));
    // The head and the first bytes arrive and the body then stalls, so the reply is kept with
    // body_timed_out set.
    r.stall_after = 10;
    server.push(r);
    auto reply = http_request(get(server.url("/")));
    ASSERT_TRUE(reply.ok()) << reply.error_text();
    EXPECT_TRUE(reply->body_timed_out);
    EXPECT_TRUE(reply->body_error);
    EXPECT_FALSE(reply->body_read);
  }
  {
    HttpTestServer server;
    Reply r;
    // With no status line before the deadline, the whole request fails.
    r.delay_before_head = std::chrono::seconds(20);
    server.push(r);
    EXPECT_FALSE(http_request(get(server.url("/"))).ok());
  }
}

// A connection closed mid-body sets body_error but not body_timed_out.
TEST_F(HttpClientTest, ReportsAConnectionClosedMidBody) {
  HttpTestServer server;
  Reply r = Reply::json(200, R"({"token":"abc","name":"n"})");
  r.close_after = 5;
  server.push(r);
  auto reply = http_request(get(server.url("/")));
  ASSERT_TRUE(reply.ok()) << reply.error_text();
  EXPECT_EQ(reply->status, 200);
  ASSERT_TRUE(reply->body_error);
  EXPECT_FALSE(reply->body_timed_out);
  EXPECT_FALSE(reply->body_read);
}

TEST_F(HttpClientTest, CapsTheInflatedBody) {
  struct Case {
    std::size_t size;
    bool gzip;
    bool fits;
  };
  // The cap applies to the body after inflation: exactly kMaxReplyBody fits, and one byte more
  // fails, whether plain or gzip.
  for (const Case c : {Case{kMaxReplyBody, false, true}, Case{kMaxReplyBody + 1, false, false},
                       Case{kMaxReplyBody + 1, true, false}}) {
    HttpTestServer server;
    Reply r = Reply::json(200, std::string(c.size, '0'));
    r.gzip = c.gzip;
    server.push(r);
    auto reply = http_request(get(server.url("/")));
    ASSERT_TRUE(reply.ok()) << reply.error_text();
    EXPECT_EQ(reply->body_read, c.fits) << c.size << " gzip " << c.gzip;
    EXPECT_EQ(reply->body_error.has_value(), !c.fits);
    if (c.fits) {
      EXPECT_EQ(reply->body.size(), c.size);
    }
  }
}

// A body without a length grows as it comes; whatever size its first pieces have, its buffer never holds
// more than the cap.
TEST_F(HttpClientTest, NoBodyBufferPassesTheCap) {
  api::testing::set_extra_roots(tracker::testing::test_ca_pem());
  std::string body(kMaxReplyBody, 'x');
  // Puts a letter at every 4099th byte so that pieces stored out of order would fail the
  // comparison.
  for (std::size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::vector<std::size_t> first_chunks;
    bool gzip;
    TlsCert cert;
  };
  const Case cases[] = {
      {{16'284}, false, TlsCert::None},         {{}, false, TlsCert::None},  // 1,000 bytes each
      {{12'345, 54'321}, false, TlsCert::None}, {{3, 16'384}, false, TlsCert::None},
      {{16'284}, false, TlsCert::Good},         {{7, 333}, true, TlsCert::None},
  };
  for (const Case& c : cases) {
    HttpTestServer server(c.cert);
    Reply r = Reply::json(200, body);
    r.chunked = true;
    r.first_chunks = c.first_chunks;
    r.gzip = c.gzip;
    server.push(r);
    auto reply = http_request(get(server.url("/")));
    ASSERT_TRUE(reply.ok()) << reply.error_text();
    // Labels the failure messages, using "1000" when the server's default piece size is used.
    const std::string first = c.first_chunks.empty() ? "1000" : std::to_string(c.first_chunks[0]);
    ASSERT_TRUE(reply->body_read) << first << " " << reply->body_error.value_or("");
    EXPECT_TRUE(reply->body == body) << first;
    // Capacity, not just size, is checked, so any buffer growth beyond the cap fails even when the
    // content is right.
    EXPECT_LE(reply->body.capacity(), kMaxReplyBody) << first << " gzip " << c.gzip;
  }
}

TEST_F(HttpClientTest, LeavesAnUnwantedBodyUnread) {
  HttpTestServer server;
  Reply r = Reply::json(401, std::string(100, 'x'));
  r.stall_after = 0;  // a body that would never end
  server.push(r);
  HttpRequest request = get(server.url("/"));
  // The 401 body never ends, so returning at all shows it was left unread; no body_error is
  // reported either.
  request.wants_body = [](long status) { return status != 401; };
  auto reply = http_request(request);
  ASSERT_TRUE(reply.ok()) << reply.error_text();
  EXPECT_EQ(reply->status, 401);
  EXPECT_FALSE(reply->body_read);
  EXPECT_FALSE(reply->body_error);
}

}  // namespace
}  // namespace tracker::api
