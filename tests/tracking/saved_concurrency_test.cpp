#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "saved_fixture.h"
#include "tracking/saved_file.h"

namespace tracker {
namespace {

using testing::MemoryCredentialStore;
using testing::read_bytes;
using testing::ScratchFolder;

TEST(ConcurrentSaves, FileAlwaysParsesAndEndsWithTheLastState) {
  ScratchFolder folder;
  auto store = std::make_shared<MemoryCredentialStore>();
  auto app = make_app(folder.file(), load_saved(folder.file(), *store), store);
  save(*app);

  constexpr int kThreads = 6;
  constexpr int kSavesEach = 25;
  std::atomic<bool> writing{true};
  std::atomic<int> bad_reads{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    MemoryCredentialStore reader_store;
    while (writing) {
      Loaded loaded = load_saved(folder.file(), reader_store);
      if (!loaded.usable) ++bad_reads;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kSavesEach; ++i) {
        {
          std::lock_guard lock(app->saved_mutex);
          app->saved.pending.push_back(json::Value{{"thread", t}, {"i", i}});
          app->saved.lastMatchAt = std::to_string(t) + "-" + std::to_string(i);
          if (app->saved.recent.size() > 20) app->saved.recent.pop_back();
          app->saved.recent.insert(app->saved.recent.begin(), json::Value{{"gameMatchId", t * 1000 + i}});
        }
        save(*app);
      }
    });
  }
  for (auto& w : writers) w.join();
  writing = false;
  reader.join();

  EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads";
  Saved final_state;
  {
    std::lock_guard lock(app->saved_mutex);
    final_state = app->saved;
  }
  EXPECT_EQ(final_state.pending.size(), static_cast<std::size_t>(kThreads * kSavesEach));
  EXPECT_EQ(read_bytes(folder.file()), format_saved(final_state));
}

// A store whose writes wait until the test lets them go, to hold a save in the middle of its work.
class GatedStore : public MemoryCredentialStore {
 public:
  Result<void> store(const std::string& token) override {
    {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return MemoryCredentialStore::store(token);
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// The end of the process never waits for the credential store: a store write held in the middle does not
// hold up a save or the block for exit, and nothing is written after the block.
TEST(ConcurrentSaves, BlockingForExitDoesNotWaitForTheStore) {
  ScratchFolder folder;
  auto store = std::make_shared<GatedStore>();
  auto app = make_app(folder.file(), load_saved(folder.file(), *store), store);
  app->saved.token = "linked";
  app->saved.name = "under way";
  save(*app);
  ASSERT_TRUE(store->wait_entered());

  auto blocked = std::async(std::launch::async, [&] { block_saves_for_exit(*app); });
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto written = read_bytes(folder.file());
  ASSERT_TRUE(written);
  EXPECT_NE(written->find("under way"), std::string::npos);
  app->saved.name = "after the block";
  save(*app);
  EXPECT_EQ(read_bytes(folder.file()), written);
  store->release();
}

}  // namespace
}  // namespace tracker
