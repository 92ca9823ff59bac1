#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "saved_fixture.h"
#include "tracking/saved_file.h"

// A slow disk for this test program: once armed, the next fsync of a regular file waits until the test lets
// it go. Every such fsync is counted, so a test sees which saves reached the disk.
namespace slow_disk {

std::mutex mutex;
std::condition_variable changed;
bool armed = false;
bool held = false;
bool released = false;
int syncs = 0;

void arm() {
  std::lock_guard lock(mutex);
  armed = true;
  released = false;
}
bool wait_held() {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::seconds(10), [] { return held; });
}
void release() {
  std::lock_guard lock(mutex);
  released = true;
  changed.notify_all();
}
int count() {
  std::lock_guard lock(mutex);
  return syncs;
}

}  // namespace slow_disk

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::unique_lock lock(slow_disk::mutex);
    ++slow_disk::syncs;
    if (slow_disk::armed) {
      slow_disk::armed = false;
      slow_disk::held = true;
      slow_disk::changed.notify_all();
      slow_disk::changed.wait(lock, [] { return slow_disk::released; });
      slow_disk::held = false;
    }
  }
  return real(fd);
}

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

// Quit on a slow disk: the rewrite under way when Quit was chosen ends first, and that is all Quit waits for.
// Saves that begin after the choice, or that were still waiting for the one under way, write nothing and hold
// nothing up.
TEST(ConcurrentSaves, QuitWaitsOnlyForTheRewriteUnderWay) {
  ScratchFolder folder;
  auto store = std::make_shared<MemoryCredentialStore>();
  auto app = make_app(folder.file(), load_saved(folder.file(), *store), store);
  auto rename = [&](const char* name) {
    std::lock_guard lock(app->saved_mutex);
    app->saved.name = name;
  };
  rename("under way");
  slow_disk::arm();
  auto under_way = std::async(std::launch::async, [&] { save(*app); });
  ASSERT_TRUE(slow_disk::wait_held());
  const int syncs = slow_disk::count();
  rename("waiting");
  auto waiting = std::async(std::launch::async, [&] { save(*app); });

  stop_saves(*app);  // Quit is chosen
  rename("after the choice");
  auto after = std::async(std::launch::async, [&] { save(*app); });
  EXPECT_EQ(after.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a save begun after Quit waited for the disk";
  auto quit = std::async(std::launch::async, [&] { block_saves_for_exit(*app); });
  EXPECT_EQ(quit.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "Quit did not wait for the rewrite under way";

  slow_disk::release();
  ASSERT_EQ(quit.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  under_way.get();
  EXPECT_EQ(slow_disk::count(), syncs) << "a save after the one under way reached the disk";
  EXPECT_EQ(load_saved(folder.file(), *store).saved.name, "under way");
}

// A store held in the middle of taking a new link: Quit gives it its moment and returns once it holds the
// token.
TEST(ConcurrentSaves, QuitWaitsForTheStoreToTakeTheNewestToken) {
  ScratchFolder folder;
  auto store = std::make_shared<GatedStore>();
  auto app = make_app(folder.file(), load_saved(folder.file(), *store), store);
  {
    std::lock_guard lock(app->saved_mutex);
    set_token_locked(*app, "linked");
  }
  save(*app);
  ASSERT_TRUE(store->wait_entered());
  block_saves_for_exit(*app);
  auto finished = std::async(std::launch::async,
                             [&] { return finish_credentials_for_exit(*app, std::chrono::seconds(20)); });
  store->release();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(finished.get());
  EXPECT_EQ(store->get(), "linked");
}

}  // namespace
}  // namespace tracker
