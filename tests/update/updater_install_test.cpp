// A whole update in a process of its own: the runner (standing in for the program) finds a newer version on
// the manifest server, verifies the package with the configured key, replaces its own executable, starts the
// new one with its arguments and ends with exit code 0.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "http_test_server.h"
#include "json/json.h"
#include "update_test_fixtures.h"

// Runs the update runner as a real child process against a local manifest server and checks what
// it leaves behind: its exit code, its stdout and stderr captured in files, the bytes at the
// program's path, the app folder's contents, and a marker file that the started program writes.
// Each test copies the runner into a fresh temporary folder, serves a manifest and package through
// publish, then calls run_program, which goes through run_child. Afterwards, wait_for_file and
// wait_for_text poll, because the new program keeps running after the runner has exited. The
// parameterized tests run once per signing algorithm.
extern char** environ;

namespace tracker {
namespace {

using testing::HttpTestServer;
using testing::MinisignKey;
using testing::read_file;
using testing::TempDir;
using Algorithm = MinisignKey::Algorithm;

// Outcome of a child process. Only a normal exit gives a code, so a comparison against a number
// fails on a signal or a timeout.
struct Exit {
  std::optional<int> code;  // nullopt: killed or did not end in time
};

// Starts `argv` with extra environment entries, its output in files; waits at most 30 s.
Exit run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
               const std::filesystem::path& out, const std::filesystem::path& err) {
  // Extra entries go in front of the inherited environment. Pointers are taken only after each
  // vector is complete, because growing a vector moves its strings, and a short string's data
  // moves with it.
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The copies give posix_spawn the non-const char pointers it takes, and the trailing null entry
  // ends each array.
  std::vector<std::string> argv_text(argv);
  std::vector<char*> args;
  for (auto& a : argv_text) args.push_back(a.data());
  args.push_back(nullptr);

  // Descriptors 1 and 2 are opened on the given files, truncated and with mode 0600, before the
  // child starts. Descriptor 0 is inherited.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // This is posix_spawn, not posix_spawnp, so args[0] must be a path; no PATH search happens.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure through its return value, not through errno.
  if (rc != 0) {
    ADD_FAILURE() << "could not start " << argv[0];
    return {};
  }
  // Polls without blocking: 600 rounds of 50 ms make the 30 s limit. A child ended by a signal
  // yields an empty code.
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) return {WEXITSTATUS(status)};
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // This is reached only after the kill and the blocking waitpid, which reaps the child so that
  // none outlives the test.
  ADD_FAILURE() << "the updater did not end in time";
  return {};
}

// Polls until the file holds exactly text, for up to 600 × 50 ms = 30 s. Shorter or longer content
// keeps it waiting.
bool wait_for_text(const std::filesystem::path& path, const std::string& text) {
  for (int i = 0; i < 600; ++i) {
    if (read_file(path) == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits up to 200 × 50 ms = 10 s for the path to appear. It checks existence only, so the caller
// reads the content afterwards.
bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

using testing::answer;

// The parameter is the algorithm the published package is signed with.
class UpdaterInstall : public ::testing::TestWithParam<Algorithm> {
 protected:
  // Installs a copy of the built runner as the program under app, with mode 0755 so that it can be
  // executed. Each test then replaces or checks this copy.
  void SetUp() override {
    std::filesystem::create_directory(dir / "app");
    std::filesystem::copy_file(UPDATE_TEST_RUNNER, program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
  }

  // The manifest offers v0.1.5 under the linux-x86_64-elf key and points its url back at this
  // server, so one server answers both the manifest request and the package request.
  void publish(const std::string& package, const std::string& signature_base64) {
    server.route("/packages/tracker-0.1.5", answer(200, package));
    json::Value manifest = {
        {"version", "v0.1.5"},
        {"pub_date", "2026-12-14T12:00:00Z"},
        {"platforms",
         {{"linux-x86_64-elf",
           {{"url", server.url("/packages/tracker-0.1.5")}, {"signature", signature_base64}}}}}};
    server.route("/download/tracker-latest.json", answer(200, manifest.dump()));
  }

  Exit run_program(const std::vector<std::string>& before = {}) {
    std::vector<std::string> argv = before;
    for (const std::string& a : {program.string(), server.url("/download/tracker-latest.json"),
                                 key.pubkey_base64(), std::string("--hidden"), std::string("two words")}) {
      argv.push_back(a);
    }
    return run_child(argv,
                     {"TRACKER_UPDATE_TEST_MARKER=" + marker.string(),
                      "TRACKER_UPDATE_TEST_CLEANUP=" + cleanup.string(), "no_proxy=127.0.0.1"},
                     dir / "out", dir / "err");
  }

  // Lists the names in app. Directory order is unspecified, but the tests expect exactly one name,
  // which shows that no extra file stayed next to the program.
  std::vector<std::string> app_folder() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir / "app"))
      names.push_back(e.path().filename());
    return names;
  }

  // Declared before program, marker and cleanup because members are initialized in declaration
  // order, and those paths are built from dir.
  TempDir dir;
  MinisignKey key;
  HttpTestServer server;
  std::filesystem::path program = dir / "app/solmere-tessark-tracker";
  // Written by the program the update starts; its absence means nothing was started.
  std::filesystem::path marker = dir / "started";
  // Passed to the child for its cleanup step; the file's existence shows that the step ran.
  std::filesystem::path cleanup = dir / "cleanup";
};

TEST_P(UpdaterInstall, InstallsStartsTheNewProgramAndEndsWithZero) {
  std::string package = read_file(UPDATE_TEST_TARGET);
  publish(package, key.sign_base64(package, GetParam()));

  Exit exit = run_program();
  ASSERT_EQ(exit.code, std::optional<int>(0)) << read_file(dir / "err");
  // The status line ends with U+2026, written as UTF-8.
  EXPECT_EQ(read_file(dir / "out"), "status: Updating to v0.1.5\u2026\n");
  EXPECT_EQ(read_file(dir / "err"), "");

  // The runner has already exited with 0. The new program writes the marker on its own, so this
  // polls.
  ASSERT_TRUE(wait_for_file(marker)) << "the new program did not run";
  // The marker must say that the cleanup ran before the start, that only descriptors 0, 1 and 2
  // were open, and that the arguments after the program path came through in order, with two words
  // still one argument.
  EXPECT_EQ(read_file(marker),
            "cleanup-before-start=yes\nfds=0,1,2\narg=" + server.url("/download/tracker-latest.json") +
                "\narg=" + key.pubkey_base64() + "\narg=--hidden\narg=two words\n");
  EXPECT_EQ(read_file(program), package);
  EXPECT_EQ(app_folder(), std::vector<std::string>{"solmere-tessark-tracker"});
}

TEST_P(UpdaterInstall, ATamperedPackageIsNeitherSavedNorStarted) {
  std::string package = read_file(UPDATE_TEST_TARGET);
  // The signature covers the original bytes. The middle byte is then flipped with 0x20, so the
  // served package no longer matches it.
  std::string signature = key.sign_base64(package, GetParam());
  package[package.size() / 2] = static_cast<char>(package[package.size() / 2] ^ 0x20);
  publish(package, signature);

  Exit exit = run_program();
  EXPECT_EQ(exit.code, std::optional<int>(3));  // the loop came back: the process did not end
  EXPECT_EQ(read_file(dir / "out"), "status: Updating to v0.1.5\u2026\n");
  EXPECT_EQ(read_file(dir / "err"), "update check failed: signature verification failed\n");
  // The program's file still holds the runner's bytes, so nothing was written over it.
  EXPECT_EQ(read_file(program), read_file(UPDATE_TEST_RUNNER));
  EXPECT_EQ(app_folder(), std::vector<std::string>{"solmere-tessark-tracker"});
  EXPECT_FALSE(std::filesystem::exists(cleanup));
  // Gives any program that was started 200 ms to write the marker before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_P(UpdaterInstall, TheInstalledProgramOfferedTheSameUpdateDoesNotInstallItAgain) {
  // The manifest's version is above the one built into the package, so the new program is offered itself.
  std::string package = read_file(UPDATE_TEST_RUNNER) + std::string("\0rebuilt", 8);
  // The package is the runner plus an 8-byte trailer. The string needs the explicit length because
  // the trailer starts with a null byte. The package differs from the installed file yet still
  // runs as the runner.
  publish(package, key.sign_base64(package, GetParam()));

  Exit exit = run_program();
  ASSERT_EQ(exit.code, std::optional<int>(0)) << read_file(dir / "err");
  // The new program's own first attempt finds its own bytes, puts the status back and goes on running.
  const std::string both = "status: Updating to v0.1.5\u2026\nstatus: Updating to v0.1.5\u2026\nstatus: \n";
  // The first two status lines come from the runner and from the new program, and the last, an
  // empty status, from the new program. The new program writes after the runner has exited, so
  // this polls.
  ASSERT_TRUE(wait_for_text(dir / "out", both)) << read_file(dir / "out");
  EXPECT_EQ(read_file(dir / "err"), "");
  EXPECT_EQ(read_file(program), package);
  EXPECT_EQ(app_folder(), std::vector<std::string>{"solmere-tessark-tracker"});
  const auto paths = server.targets();
  // Two package downloads: one by the runner and one by the installed program, which then installs
  // nothing.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/packages/tracker-0.1.5"), 2);
}

TEST_P(UpdaterInstall, APackageForAnotherMachineChangesNothing) {
  std::string package = read_file(UPDATE_TEST_TARGET);
  const std::uint16_t aarch64 = 183;
  // Overwrites the two-byte ELF machine field at offset 18 with 183 in host byte order. The
  // package is signed afterwards, so only the machine check can refuse it.
  std::memcpy(package.data() + 18, &aarch64, 2);
  publish(package, key.sign_base64(package, GetParam()));

  Exit exit = run_program();
  EXPECT_EQ(exit.code, std::optional<int>(3));
  EXPECT_EQ(read_file(dir / "err"),
            "update check failed: the update is not a program for this machine: it is built for ELF machine "
            "183, this one is 62\n");
  EXPECT_EQ(read_file(program), read_file(UPDATE_TEST_RUNNER));
  EXPECT_EQ(app_folder(), std::vector<std::string>{"solmere-tessark-tracker"});
  // No cleanup ran, so the update never got as far as replacing the program.
  EXPECT_FALSE(std::filesystem::exists(cleanup));
}

using UpdaterInstallOnce = UpdaterInstall;

// Starting the loader with the program as its argument makes the loader the process's executable
// in the kernel's view. The replaced program together with the unchanged loader bytes shows that
// the update wrote to the program's path. This test runs once, with the Prehashed algorithm only.
TEST_F(UpdaterInstallOnce, StartedThroughTheDynamicLoaderItReplacesItsOwnFile) {
  const std::filesystem::path loader = "/lib64/ld-linux-x86-64.so.2";
  const std::string loader_bytes = read_file(loader);
  std::string package = read_file(UPDATE_TEST_TARGET);
  publish(package, key.sign_base64(package, Algorithm::Prehashed));

  Exit exit = run_program({loader.string()});
  ASSERT_EQ(exit.code, std::optional<int>(0)) << read_file(dir / "err");
  ASSERT_TRUE(wait_for_file(marker)) << "the new program did not run";
  EXPECT_EQ(read_file(marker),
            "cleanup-before-start=yes\nfds=0,1,2\narg=" + server.url("/download/tracker-latest.json") +
                "\narg=" + key.pubkey_base64() + "\narg=--hidden\narg=two words\n");
  EXPECT_EQ(read_file(program), package);
  EXPECT_EQ(read_file(loader), loader_bytes);
}

TEST_F(UpdaterInstallOnce, AProgramFileReplacedWhileItRunsIsNotUpdated) {
  std::string package = read_file(UPDATE_TEST_TARGET);
  publish(package, key.sign_base64(package, Algorithm::Prehashed));
  // Someone else's copy lands on the program's path while the old one runs.
  const std::string theirs = read_file(UPDATE_TEST_RUNNER) + "theirs";
  // The hook owns copies of what it uses: it runs on the server's thread.
  server.on_request([theirs, folder = dir.path(), target = program](const testing::RecordedRequest& request) {
    // Only the manifest request triggers the swap, so it happens before the package is fetched,
    // and the later package request leaves theirs in place.
    if (request.target != "/download/tracker-latest.json") return;
    // The file is written next to the target and then renamed over it, so the path switches to the
    // new file in one step while the running program's own file is left as it was.
    testing::write_file(folder / "theirs", theirs);
    std::filesystem::rename(folder / "theirs", target);
  });

  Exit exit = run_program();
  EXPECT_EQ(exit.code, std::optional<int>(3));
  const std::string err = read_file(dir / "err");
  // rfind at position 0 tests that err starts with this text; the rest of the message is checked
  // only for its phrase.
  EXPECT_EQ(err.rfind("update check failed: the running program's file " + program.string(), 0), 0u) << err;
  EXPECT_NE(err.find("was replaced or removed while it runs"), std::string::npos) << err;
  // Their copy survives, because the updater wrote nothing over it.
  EXPECT_EQ(read_file(program), theirs);
  EXPECT_FALSE(std::filesystem::exists(cleanup));
}

// Only the version field is served, with a newline and an escape sequence inside it, so the
// attempt fails at version parsing. Printed raw, the text would read as a second failure line
// followed by a terminal command.
TEST_F(UpdaterInstallOnce, ControlBytesFromTheServiceStayOnOneEscapedLine) {
  server.route("/download/tracker-latest.json",
               answer(200, json::Value{{"version", "0.1.5\nupdate check failed: forged\x1b[2J"}}.dump()));
  Exit exit = run_program();
  EXPECT_EQ(exit.code, std::optional<int>(3));
  const std::string err = read_file(dir / "err");
  // Exactly one newline, because the embedded one must come out as the four characters \x0a.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(
      err.rfind("update check failed: invalid version `0.1.5\\x0aupdate check failed: forged\\x1b[2J`", 0),
      0u)
      << err;
}

// Runs every UpdaterInstall test once per algorithm. The name generator gives the suffixes ED and
// Ed, which differ, so the two instances get distinct names.
INSTANTIATE_TEST_SUITE_P(BothAlgorithms, UpdaterInstall,
                         ::testing::Values(Algorithm::Prehashed, Algorithm::Legacy),
                         [](const ::testing::TestParamInfo<Algorithm>& p) {
                           return p.param == Algorithm::Prehashed ? "ED" : "Ed";
                         });

}  // namespace
}  // namespace tracker
