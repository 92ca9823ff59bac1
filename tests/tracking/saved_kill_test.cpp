/*
 * Checks that tracker.json stays whole when the process writing it is killed at random moments.
 * Each of forty rounds spawns SAVE_BURST_PROGRAM on the scratch file and waits until the file
 * exists. It then sleeps up to 30 ms and sends SIGKILL. The file must then load as usable, carry
 * lastMatchAt, and never show a lower counter than the round before. Finally a fresh App's save
 * must leave tracker.json as the folder's only entry.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "saved_fixture.h"
#include "tracking/saved_file.h"

extern char** environ;

namespace tracker {
namespace {

using testing::MemoryCredentialStore;
using testing::ScratchFolder;

// Spawns the burst program with the file path as its only argument and this process's environment.
// It returns -1 when posix_spawn fails, which the caller's ASSERT_GT rejects.
pid_t start_burst(const std::filesystem::path& path) {
  std::string program = SAVE_BURST_PROGRAM;
  std::string file = path.string();
  char* argv[] = {program.data(), file.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// Polls every millisecond against the steady clock, so the kill never lands before the burst has
// created the file. Returns false once the limit has passed.
bool wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(KilledDuringSaves, FileIsAlwaysWholeAndNeverGoesBack) {
  ScratchFolder folder;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 30000);
  MemoryCredentialStore store;
  long last_round = -1;
  for (int round = 0; round < 40; ++round) {
    pid_t pid = start_burst(folder.file());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for_file(folder.file(), std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A burst that exited on its own would prove nothing about a kill, so the status must show
    // that a signal ended it.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the burst ended by itself: " << status;

    Loaded loaded = load_saved(folder.file(), store);
    ASSERT_TRUE(loaded.usable) << "round " << round;
    ASSERT_TRUE(loaded.saved.lastMatchAt);
    // Each run carries on from what the last one left: a copy taken earlier never replaced a later one.
    long counter = std::stol(*loaded.saved.lastMatchAt);
    EXPECT_GE(counter, last_round);
    EXPECT_FALSE(std::filesystem::exists(unusable_copy_path(folder.file())));
    last_round = counter;
  }
  EXPECT_GE(last_round, 0);

  // A killed save may leave its temporary file; the next process's first save clears them away.
  auto app =
      make_app(folder.file(), load_saved(folder.file(), store), std::make_shared<MemoryCredentialStore>());
  save(*app);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"tracker.json"});
}

}  // namespace
}  // namespace tracker
