/*
 * Drives the updater in-process: updater_loop and check_for_update receive an UpdaterEnv whose
 * callbacks record statuses, error lines, cleanups and exit codes instead of acting, while a local
 * HTTP server or a scripted client supplies the manifest and the package. The Updater fixture runs
 * one pass through run_once and checks which request targets the server saw and the program file
 * the pass left. The other suites test settings reading, the curl client on its own (size limit,
 * proxy, certificates, refused connections, reason phrases), the loop's timing on a fake clock,
 * and the order of status and download with a client that throws.
 */
#include "update/updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "http_test_server.h"
#include "update_test_fixtures.h"

namespace tracker {
namespace {

using testing::HttpTestServer;
using testing::MinisignKey;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Algorithm = MinisignKey::Algorithm;
using json::Value;

const std::string kManifestPath = "/download/tracker-latest.json";
// The installed program's content; expect_program_untouched compares against it byte for byte.
const std::string kOldProgram = "#!/bin/sh\nexit 0\n";
// Starts like an ELF file, so that only the signature stands between it and being installed.
const std::string kPackage = std::string(
                                 "\x7F"
                                 "ELF\x02\x01\x01\x00",
                                 8) +
                             std::string(1000, 'p');

// Builds a manifest with the given version and platforms object. The notes and pub_date fields are
// constant.
std::string platforms_manifest(const std::string& version, const Value& platforms) {
  return Value{
      {"version", version}, {"notes", "n"}, {"pub_date", "2026-12-01T10:00:00Z"}, {"platforms", platforms}}
      .dump();
}

class Updater : public ::testing::Test {
 protected:
  // Runs once for the suite. no_proxy keeps curl's requests to the local server away from any
  // proxy in the environment. Both keys are shared by every test and freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    ::setenv("no_proxy", "127.0.0.1", 1);
    key_ = new MinisignKey();
    other_ = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }

  // Each test starts with a small executable script at the program path, so a refused update can
  // be detected by comparing the file's bytes.
  void SetUp() override {
    std::filesystem::create_directory(dir / "app");
    write_file(program, kOldProgram);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
  }

  // The default signature text is used only by tests that never reach verification, such as those
  // whose package request fails.
  Value package_entry(const std::string& path, const std::string& signature = "c2ln") {
    return Value{{"url", server.url(path)}, {"signature", signature}};
  }

  // One pass of the loop, as the updater thread runs it, with everything it reaches recorded.
  void run_once(const HttpTestServer& at, const std::string& pubkey) {
    // Settings as the updater reads them: one manifest endpoint on the given server, the key under
    // test, and an install mode.
    UpdaterEnv env;
    env.settings = Value{{"endpoints", {at.url(kManifestPath)}},
                         {"pubkey", pubkey},
                         {"windows", {{"installMode", "passive"}}}};
    // Every offered version is compared against 0.1.4.
    env.current_version = "0.1.4";
    env.http = std::make_shared<CurlUpdateHttpClient>();
    env.set_status = [this](const std::string& text) { statuses.push_back(text); };
    env.before_exit = [this] { ++cleanups; };
    // Records the code instead of ending the test process.
    env.exit_process = [this](int code) { exit_codes.push_back(code); };
    // The install target is always the fixture's program path, whatever the test process's own
    // executable is.
    env.locate_program = [this]() -> Result<LinuxInstallTarget> {
      LinuxInstallTarget t;
      t.executable = program;
      return t;
    };
    // Returning false makes updater_loop return after this first attempt. UpdaterLoop relies on
    // the same rule to count attempts.
    env.sleep = [](std::chrono::nanoseconds) { return false; };
    env.error_line = [this](const std::string& line) { lines.push_back(line); };
    updater_loop(env);
  }
  // These overloads default to the fixture's server and the suite's main key.
  void run_once(const std::string& pubkey) { run_once(server, pubkey); }
  void run_once() { run_once(server, key_->pubkey_base64()); }

  // Checks each side of a refused or failed update: unchanged bytes, no extra file in app, no
  // cleanup and no exit.
  void expect_program_untouched() {
    EXPECT_EQ(read_file(program), kOldProgram);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir / "app"))
      names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"solmere-tessark-tracker"});
    EXPECT_EQ(cleanups, 0);
    EXPECT_TRUE(exit_codes.empty());
  }

  static MinisignKey* key_;
  static MinisignKey* other_;
  HttpTestServer server;
  // Must come before program, which is initialized from it.
  TempDir dir;
  std::filesystem::path program = dir / "app/solmere-tessark-tracker";
  std::vector<std::string> statuses;
  std::vector<std::string> lines;
  std::vector<int> exit_codes;
  int cleanups = 0;
};
MinisignKey* Updater::key_ = nullptr;
MinisignKey* Updater::other_ = nullptr;

using testing::answer;

// The 404 comes from the server having no route for the package path.
const char* const kNotFoundLine = "update check failed: `Download request failed with status: 404 Not Found`";

// A case with a status is newer than 0.1.4: it sets exactly one status, requests the package and
// fails with the 404 line. A case without a status only gets the manifest requested. The table
// shows that a leading v is ignored, that a prerelease ranks below its release, that a build
// suffix on the same version counts as newer, and that vv1.0.0 is shown with a single v.
TEST_F(Updater, OnlyAStrictlyGreaterVersionIsFetched) {
  struct Case {
    const char* offered;
    const char* status;  // nullptr: no update
  };
  const Case cases[] = {
      {"0.1.4", nullptr},
      {"v0.1.4", nullptr},
      {"0.1.4-beta", nullptr},
      {"0.1.3", nullptr},
      {"0.0.99+7", nullptr},
      {"0.1.4+1", "Updating to v0.1.4+1\u2026"},
      {"0.1.5-beta", "Updating to v0.1.5-beta\u2026"},
      {"v0.1.5", "Updating to v0.1.5\u2026"},
      {"vv1.0.0", "Updating to v1.0.0\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    HttpTestServer fresh;  // a server per case keeps each case's requests apart
    // The fixture's vectors persist between cases, so they are cleared for each case.
    statuses.clear();
    lines.clear();
    // The package route is missing: a found update ends at the download with the 404 line.
    fresh.route(kManifestPath,
                answer(200, platforms_manifest(
                                c.offered, {{"linux-x86_64-elf",
                                             {{"url", fresh.url("/tracker-new")}, {"signature", "c2ln"}}}})));
    run_once(fresh, key_->pubkey_base64());
    if (c.status) {
      EXPECT_EQ(statuses, std::vector<std::string>{c.status});
      EXPECT_EQ(fresh.targets(), (std::vector<std::string>{kManifestPath, "/tracker-new"}));
      EXPECT_EQ(lines, std::vector<std::string>{kNotFoundLine});
    } else {
      EXPECT_TRUE(statuses.empty());
      EXPECT_EQ(fresh.targets(), std::vector<std::string>{kManifestPath});
      EXPECT_TRUE(lines.empty());
    }
  }
}

// The package route is unset, so the second request fails with 404. Both requests still reach the
// server, so their headers can be checked.
TEST_F(Updater, RequestsCarryTheirOwnAcceptAndUserAgentAndNoToken) {
  server.route(kManifestPath,
               answer(200, platforms_manifest("0.1.5", {{"linux-x86_64", package_entry("/pkg")}})));
  run_once();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/pkg");
  EXPECT_EQ(reqs[1].header("Accept"), "application/octet-stream");
  for (auto& r : reqs) {
    // Both requests carry the same user agent, and neither may carry Authorization.
    EXPECT_EQ(r.header("User-Agent"), kUpdaterUserAgent);
    EXPECT_FALSE(r.header("Authorization"));
  }
}

// 204 means no update and writes nothing. Every other status, including a redirect, gives one
// failure line and sets no status. The server sees exactly one request per case, so no status is
// retried or followed.
TEST_F(Updater, ManifestStatuses) {
  const std::pair<int, const char*> cases[] = {
      {204, nullptr},
      {500, "update check failed: Could not fetch a valid release JSON from the remote"},
      {404, "update check failed: Could not fetch a valid release JSON from the remote"},
      {302, "update check failed: Could not fetch a valid release JSON from the remote"},
  };
  for (const auto& [status, line] : cases) {
    SCOPED_TRACE(status);
    lines.clear();
    // 204 is sent with an empty body. The others carry a newer version, which must not be acted
    // on.
    server.route(kManifestPath, answer(status, status == 204 ? "" : R"({"version":"9.9.9"})"));
    run_once();
    EXPECT_EQ(lines, line ? std::vector<std::string>{line} : std::vector<std::string>{});
    EXPECT_TRUE(statuses.empty());
  }
  EXPECT_EQ(server.targets().size(), std::size(cases));
  expect_program_untouched();
}

// The manifest is cut off inside platforms, and the failure line carries the JSON reader's
// position text.
TEST_F(Updater, ABodyThatIsNotAManifestFailsWithTheReadersText) {
  server.route(kManifestPath, answer(200, R"({"version": "0.1.5", "platforms": {)"));
  run_once();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("update check failed: ", 0), 0u);
  EXPECT_NE(lines[0].find(" at line 1 column"), std::string::npos) << lines[0];
  EXPECT_TRUE(statuses.empty());
}

// Neither linux key is present. With a newer version this fails with the list of keys tried. With
// an older version the platforms are never inspected, so no line appears and only the manifest is
// fetched each time.
TEST_F(Updater, PlatformKeysAreLookedUpOnlyForANewerVersion) {
  Value other_platforms = {{"windows-x86_64-nsis", package_entry("/win")},
                           {"darwin-aarch64", package_entry("/mac")}};
  server.route(kManifestPath, answer(200, platforms_manifest("0.1.5", other_platforms)));
  run_once();
  EXPECT_EQ(lines, std::vector<std::string>{"update check failed: None of the fallback platforms "
                                            "`linux-x86_64-elf, linux-x86_64` were found in the response "
                                            "`platforms` object"});
  EXPECT_TRUE(statuses.empty());

  lines.clear();
  server.route(kManifestPath, answer(200, platforms_manifest("0.1.3", other_platforms)));
  run_once();
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(server.targets(), (std::vector<std::string>{kManifestPath, kManifestPath}));
}

// linux-x86_64-elf is chosen even though linux-x86_64 comes first in the object. The second
// manifest has url and signature at the top level and no platforms, and that url is then used.
TEST_F(Updater, TheFirstPlatformKeyWins) {
  server.route(kManifestPath,
               answer(200, platforms_manifest("0.1.5", {{"linux-x86_64", package_entry("/plain")},
                                                        {"linux-x86_64-elf", package_entry("/kind")}})));
  run_once();
  EXPECT_EQ(server.targets(), (std::vector<std::string>{kManifestPath, "/kind"}));

  server.route(
      kManifestPath,
      answer(200, Value{{"version", "0.1.5"}, {"url", server.url("/top")}, {"signature", "c2ln"}}.dump()));
  run_once();
  EXPECT_EQ(server.targets().back(), "/top");
}

// The status set before the download stays after the 404 and is not put back.
TEST_F(Updater, APackageNotFoundKeepsTheStatus) {
  server.route(kManifestPath,
               answer(200, platforms_manifest("0.1.5", {{"linux-x86_64-elf", package_entry("/gone")}})));
  run_once();
  EXPECT_EQ(statuses, std::vector<std::string>{"Updating to v0.1.5\u2026"});
  EXPECT_EQ(lines, std::vector<std::string>{kNotFoundLine});
  expect_program_untouched();
}

// Each test here serves a package at /pkg that reaches signature or format checking.
class UpdaterSignature : public Updater, public ::testing::WithParamInterface<Algorithm> {
 protected:
  void serve(const std::string& package, const std::string& signature_base64) {
    server.route("/pkg", answer(200, package));
    server.route(kManifestPath,
                 answer(200, platforms_manifest(
                                 "0.1.5", {{"linux-x86_64-elf", package_entry("/pkg", signature_base64)}})));
  }
  // A refusal means the status was set, one failure line was written, the package was fetched
  // once, and the program was left alone.
  void expect_refused() {
    EXPECT_EQ(statuses, std::vector<std::string>{"Updating to v0.1.5\u2026"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("update check failed: ", 0), 0u);
    EXPECT_EQ(server.targets(), (std::vector<std::string>{kManifestPath, "/pkg"}));
    expect_program_untouched();
  }
};

// The signature is over kPackage, but the package is served with byte 500 changed.
TEST_P(UpdaterSignature, ATamperedByteIsRefused) {
  std::string tampered = kPackage;
  tampered[500] = 'q';
  serve(tampered, key_->sign_base64(kPackage, GetParam()));
  run_once();
  expect_refused();
  EXPECT_EQ(lines[0], "update check failed: signature verification failed");
}

// The signature is valid but made by other_, whose public key is not configured.
TEST_P(UpdaterSignature, AnotherKeysSignatureIsRefused) {
  serve(kPackage, other_->sign_base64(kPackage, GetParam()));
  run_once();
  expect_refused();
}

// Replaces the 11 characters of timestamp:1 in the signature file's trusted comment, then
// base64-encodes the whole file as the manifest carries it. The package signature is left intact,
// so only the comment's check can fail, as the expected line shows.
TEST_P(UpdaterSignature, AnEditedTrustedCommentIsRefused) {
  std::string file = key_->sign_file(kPackage, GetParam(), "timestamp:1 file:tracker");
  auto at = file.find("timestamp:1");
  file.replace(at, 11, "timestamp:9");
  serve(kPackage, encode_base64(file));
  run_once();
  expect_refused();
  EXPECT_EQ(lines[0], "update check failed: the trusted comment of the signature does not verify");
}

// The configured key is empty, so even key_'s signature is refused.
TEST_P(UpdaterSignature, NoConfiguredKeyRefusesEvenAGoodSignature) {
  serve(kPackage, key_->sign_base64(kPackage, GetParam()));
  run_once("");
  expect_refused();
}

// The first two bytes are replaced and the signature is made over the altered bytes. Since the
// signature is valid, the refusal comes from the format check.
TEST_P(UpdaterSignature, AVerifiedPackageOfAnotherKindIsNotInstalled) {
  std::string windows = "MZ" + kPackage.substr(2);
  serve(windows, key_->sign_base64(windows, GetParam()));
  run_once();
  expect_refused();
  EXPECT_EQ(lines[0], "update check failed: invalid updater binary format");
}

// Named the same way as the install suite: ED and Ed.
INSTANTIATE_TEST_SUITE_P(BothAlgorithms, UpdaterSignature,
                         ::testing::Values(Algorithm::Prehashed, Algorithm::Legacy),
                         [](const ::testing::TestParamInfo<Algorithm>& p) {
                           return p.param == Algorithm::Prehashed ? "ED" : "Ed";
                         });

// Each of these, a null value, an empty object, an empty endpoints list and a number as endpoint,
// makes check_for_update fail. read_updater_settings then shows where each field is read from,
// including windows.installMode.
TEST(UpdaterSettings, WithoutAManifestAddressTheAttemptFails) {
  for (const Value& settings :
       {Value(), Value::object(), Value{{"endpoints", Value::array()}, {"pubkey", "k"}},
        Value{{"endpoints", {1}}}}) {
    UpdaterEnv env;
    env.settings = settings;
    env.current_version = "0.1.4";
    env.http = std::make_shared<CurlUpdateHttpClient>();
    EXPECT_FALSE(check_for_update(env).ok()) << settings.dump();
  }
  auto read = read_updater_settings(
      Value{{"endpoints", {"https://a/x.json"}}, {"pubkey", "k"}, {"windows", {{"installMode", "passive"}}}});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->endpoints, std::vector<std::string>{"https://a/x.json"});
  EXPECT_EQ(read->pubkey, "k");
  EXPECT_EQ(read->install_mode, "passive");
}

// The 4096-byte body fails with a limit of 4095 and passes with 4096, so the limit is inclusive.
// announced sends its length up front, while unannounced is close-delimited, so its size is known
// only while reading, and the limit must hold there too.
TEST(UpdateHttp, ABodyAboveTheLimitIsAFailureNotAnAllocation) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  HttpTestServer server;
  testing::Reply announced = answer(200, std::string(4096, 'x'));
  testing::Reply unannounced = announced;
  unannounced.close_delimited = true;
  server.route("/announced", announced);
  server.route("/unannounced", unannounced);
  CurlUpdateHttpClient client;
  for (const char* path : {"/announced", "/unannounced"}) {
    SCOPED_TRACE(path);
    auto over = client.get(server.url(path), "application/octet-stream", 4095);
    ASSERT_FALSE(over.ok());
    EXPECT_NE(over.error_text().find("larger than the limit of 4095 bytes"), std::string::npos)
        << over.error_text();
    auto exact = client.get(server.url(path), "application/octet-stream", 4096);
    ASSERT_TRUE(exact.ok()) << exact.error_text();
    EXPECT_EQ(exact->body, std::string(4096, 'x'));
  }
}

// The host name cannot resolve, since .invalid is reserved, so a reply can only come from the
// proxy named in http_proxy. The proxy records the absolute URL it was asked for.
TEST(UpdateHttp, GoesThroughTheProxyOfTheEnvironment) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  HttpTestServer proxy;
  const std::string url = "http://updates.example.invalid/download/tracker-latest.json";
  proxy.route(url, answer(200, "{}"));
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  CurlUpdateHttpClient client;
  auto reply = client.get(url, "application/json", 100);
  ::unsetenv("http_proxy");
  // http_proxy was removed before any assertion, so a failure here does not leave it set for later
  // tests.
  ASSERT_TRUE(reply.ok()) << reply.error_text();
  EXPECT_EQ(reply->body, "{}");
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{url});  // the absolute form a proxy is asked with
}

// The test certificate names the right host, so only the untrusted CA can cause the refusal. The
// server records no request because the handshake never completed.
TEST(UpdateHttp, RefusesACertificateTheSystemDoesNotTrust) {
  HttpTestServer https(testing::TlsCert::Good);  // right host name, test CA outside the system store
  CurlUpdateHttpClient client;
  auto reply = client.get(https.url("/download/tracker-latest.json"), "application/json", 100);
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error_text().find("certificate"), std::string::npos) << reply.error_text();
  EXPECT_TRUE(https.requests().empty());
}

// The port comes from a server that is then destroyed, so a connection to it is expected to fail,
// and the error text is the client's own.
TEST(UpdateHttp, NoAnswerIsAnErrorWithTheClientsText) {
  int port;
  {
    HttpTestServer gone;  // a port that was just free and is closed again
    port = gone.port();
  }
  CurlUpdateHttpClient client;
  auto reply = client.get("http://127.0.0.1:" + std::to_string(port) + "/x", "application/json", 100);
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error_text().find("error sending request"), std::string::npos) << reply.error_text();
}

// The reason phrase is looked up by code in the standard table, not taken from the server. 203 +
// 400 = 603 has no standard phrase.
TEST_F(Updater, AFailedDownloadNamesTheStandardReasonPhrase) {
  const std::pair<int, const char*> cases[] = {
      {410, "410 Gone"},
      {500, "500 Internal Server Error"},
      {203 + 400, "603 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(status);
    lines.clear();
    server.route("/pkg", answer(status, "nope"));  // the server's own phrase is "Whatever"
    server.route(kManifestPath,
                 answer(200, platforms_manifest("0.1.5", {{"linux-x86_64-elf", package_entry("/pkg")}})));
    run_once();
    EXPECT_EQ(lines,
              std::vector<std::string>{std::string("update check failed: `Download request failed with "
                                                   "status: ") +
                                       text + "`"});
  }
}

// The loop over a fake clock: every attempt takes 250 s, and the next must begin 21,600 s after it ended.
class ClockedHttp : public UpdateHttpClient {
 public:
  // now is the test's clock, shared with its sleep callback, so it must outlive this client.
  explicit ClockedHttp(std::chrono::seconds& now) : now_(now) {}
  // Each call records its start time and advances the clock by 250 s. Calls 1, 3, 5 and so on
  // fail; the others answer 204.
  Result<UpdateHttpReply> get(const std::string&, const std::string&, std::size_t) override {
    starts.push_back(now_);
    now_ += std::chrono::seconds(250);
    if (starts.size() % 2) return make_error("connection refused");
    return UpdateHttpReply{204, ""};
  }
  std::vector<std::chrono::seconds> starts;

 private:
  std::chrono::seconds& now_;
};

// Traced: attempt 1 at 1000 fails and ends at 1250, and the sleep lasts 21600 s. Attempt 2 at
// 22850 gets 204 and ends at 23100, and a sleep follows. Attempt 3 at 44700 fails and ends at
// 44950. The third sleep returns false and the loop ends. So each sleep is 21600 s and starts when
// an attempt ends.
TEST(UpdaterLoop, FirstAttemptAtOnceThenSixHoursAfterEachEnded) {
  std::chrono::seconds now{1000};
  auto http = std::make_shared<ClockedHttp>(now);
  std::vector<std::chrono::seconds> sleeps_began;
  std::vector<std::string> lines;
  UpdaterEnv env;
  // The endpoint is never contacted, because ClockedHttp answers every request.
  env.settings = Value{{"endpoints", {"http://127.0.0.1:1/m.json"}}, {"pubkey", ""}};
  env.current_version = "0.1.4";
  env.http = http;
  env.error_line = [&](const std::string& line) { lines.push_back(line); };
  env.sleep = [&](std::chrono::nanoseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(21600));
    sleeps_began.push_back(now);
    now += std::chrono::duration_cast<std::chrono::seconds>(d);
    // Returns true for the first two sleeps only, which gives three attempts.
    return sleeps_began.size() < 3;
  };
  updater_loop(env);
  using std::chrono::seconds;
  EXPECT_EQ(http->starts, (std::vector<seconds>{seconds(1000), seconds(1000 + 250 + 21600),
                                                seconds(1000 + 2 * (250 + 21600))}));
  EXPECT_EQ(sleeps_began,
            (std::vector<seconds>{seconds(1250), seconds(1250 + 21850), seconds(1250 + 2 * 21850)}));
  // The failures of the first and third attempts were each one line; the 204 in between wrote nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{"update check failed: connection refused",
                                             "update check failed: connection refused"}));
}

// Answers from memory and notes how many status texts had been set when each request went out.
class ScriptedHttp : public UpdateHttpClient {
 public:
  // Keeps a reference to the test's status vector, which must outlive this client.
  explicit ScriptedHttp(const std::vector<std::string>& statuses) : statuses_(statuses) {}
  Result<UpdateHttpReply> get(const std::string& url, const std::string& accept,
                              std::size_t max_body) override {
    // statuses_before records how many statuses had been set when this request went out.
    requests.push_back({url, accept, max_body, statuses_.size()});
    // With throw_first, only the very first request throws, before any answer is given.
    if (throw_first && requests.size() == 1) throw std::runtime_error("boom");
    // Any JSON request gets a manifest offering 0.1.5 with package url pkg; every other request
    // gets 503.
    if (accept == "application/json") {
      return UpdateHttpReply{
          200, platforms_manifest("0.1.5", {{"linux-x86_64", {{"url", "pkg"}, {"signature", "x"}}}})};
    }
    return UpdateHttpReply{503, ""};
  }
  struct Request {
    std::string url;
    std::string accept;
    std::size_t max_body;
    std::size_t statuses_before;
  };
  std::vector<Request> requests;
  bool throw_first = false;

 private:
  const std::vector<std::string>& statuses_;
};

// Attempt 1 throws at the manifest request, which becomes one failure line, and the loop sleeps
// and goes on. Attempt 2 fetches the manifest, sets the status, then requests pkg, which gets 503.
// sleep returns false after the second attempt, so there are three requests in all.
TEST(UpdaterOrder, StatusIsSetBeforeThePackageIsRequestedAndAThrowDoesNotEndTheLoop) {
  std::vector<std::string> statuses;
  std::vector<std::string> lines;
  auto http = std::make_shared<ScriptedHttp>(statuses);
  http->throw_first = true;
  int attempts = 0;
  UpdaterEnv env;
  env.settings = Value{{"endpoints", {"manifest"}}, {"pubkey", ""}};
  env.current_version = "0.1.4";
  env.http = http;
  env.set_status = [&](const std::string& text) { statuses.push_back(text); };
  env.error_line = [&](const std::string& line) { lines.push_back(line); };
  env.sleep = [&](std::chrono::nanoseconds) { return ++attempts < 2; };
  updater_loop(env);

  ASSERT_EQ(http->requests.size(), 3u);
  // Index 1 is the second attempt's manifest request; index 0 is the one that threw.
  EXPECT_EQ(http->requests[1].url, "manifest");
  EXPECT_EQ(http->requests[1].max_body, kManifestLimit);
  EXPECT_EQ(http->requests[2].url, "pkg");
  // One status had been set before the package request went out.
  EXPECT_EQ(http->requests[2].statuses_before, 1u);
  EXPECT_EQ(http->requests[2].max_body, kPackageLimit);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "update check failed: boom",
                "update check failed: `Download request failed with status: 503 Service Unavailable`"}));
}

}  // namespace
}  // namespace tracker
