// The whole service link against the stand-in service: link, account, uploads, a revoked token.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "api/account.h"
#include "api/upload_drain.h"
#include "linked_app.h"

// Passed to posix_spawn so the child gets this process's environment.
extern char** environ;

namespace tracker::api {
namespace {

class Standin {
 public:
  // Runs the Python script at TRACKER_STANDIN with a port file, an uploads log and one link code,
  // then polls the port file every 10 ms, up to 1000 times, until it holds a port number.
  explicit Standin(const std::filesystem::path& folder) : port_file_(folder / "standin.port") {
    const std::string script = TRACKER_STANDIN;
    const std::string port_file = port_file_.string();
    const std::string uploads = (folder / "uploads.jsonl").string();
    std::vector<std::string> args = {"/usr/bin/python3", script,  "--port-file", port_file,
                                     "--uploads",        uploads, "--code",      "LINK-1=tok-1:Player One"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // On a failed spawn pid_ stays -1, so the wait loop is skipped, the destructor kills nothing
    // and port() stays 0, which the test asserts against.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      std::ifstream in(port_file_);
      if (in >> port_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Standin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Not copyable, so only one object ever signals and reaps the child.
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path port_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class StandinTest : public tracker::testing::LinkedApp {};

TEST_F(StandinTest, LinkFetchUploadAndRevoke) {
  Standin standin(folder_);
  // A port of 0 means the port file was never read.
  ASSERT_GT(standin.port(), 0) << "the stand-in did not start";
  ::setenv(kBaseUrlVariable, standin.url().c_str(), 1);

  // An unknown code is rejected with the service's own words.
  EXPECT_EQ(request_link("WRONG").error_text(), "That link code is not valid.");
  auto linked = request_link("LINK-1");
  ASSERT_TRUE(linked.ok()) << linked.error_text();
  EXPECT_EQ(linked->token, "tok-1");
  EXPECT_EQ(linked->name, "Player One");
  EXPECT_EQ(request_link("LINK-1").error_text(), "That link code is not valid.");  // once only

  link(linked->token);
  queue(R"({"gameMatchId":"m-1","result":"win"})");
  queue(R"({"gameMatchId":"m-2","result":null})");
  // Takes the linked token through the account fetch and the queue drain.
  link_followup(host_, app_);
  EXPECT_EQ(name(), "Player One");
  {
    std::lock_guard lock(app_->legendaries_mutex);
    // The count the script's account reply gives for this code.
    EXPECT_EQ(app_->legendaries.size(), 3u);
  }
  EXPECT_TRUE(pending().empty());

  std::ifstream log(folder_ / "uploads.jsonl");
  std::vector<json::Value> uploads;
  // The script logs each upload as one JSON line holding its authorization header and body.
  for (std::string line; std::getline(log, line);) uploads.push_back(json::parse(line).value());
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].at("authorization"), "Bearer tok-1");
  EXPECT_EQ(uploads[0].at("body"), json::parse(R"({"gameMatchId":"m-1","result":"win"})").value());
  EXPECT_EQ(uploads[1].at("body").at("gameMatchId"), "m-2");

  // The service revokes the token: the next upload unlinks the PC and keeps the match.
  HttpRequest revoke;
  revoke.method = "POST";
  revoke.url = standin.url() + "/_standin/revoke";
  revoke.user_agent = "test";
  // Sent straight through http_request, outside the client's requests.
  ASSERT_TRUE(http_request(revoke).ok());
  queue(R"({"gameMatchId":"m-3"})");
  flush_pending(host_, app_);
  EXPECT_FALSE(token());
  // The match stays queued after the unlink.
  EXPECT_EQ(pending().size(), 1u);
  EXPECT_EQ(status(), "This PC was unlinked. Link it again to keep tracking.");
}

}  // namespace
}  // namespace tracker::api
