// The cost of one save of a tracker.json with 20 recent and 200 pending records, beside what it is made of:
// the copy taken under the lock, the formatting alone, a plain write() of the same bytes, and the write with
// the flush and rename that keep the file whole. Compare the rows of one run with each other.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "fake_host.h"
#include "temp_folder.h"
#include "tracking/saved_file.h"

namespace {

using tracker::App;
using tracker::Saved;
using tracker::json::Value;

Value record(int i) {
  Value keys = Value::array();
  for (int k = 0; k < 30; ++k) keys.push_back("card-" + std::to_string((i * 31 + k) % 997));
  return Value{{"cardKeys", keys},
               {"deckName", "Ember Vanguard \xE2\x80\x94 ladder " + std::to_string(i % 7)},
               {"gameMatchId", "m-" + std::to_string(100000 + i)},
               {"playedAt", "2026-12-15T08:" + std::to_string(10 + i % 50) + ":00Z"},
               {"result", i % 3 == 0 ? Value(nullptr) : Value(i % 2 == 0 ? "win" : "loss")}};
}

struct Setup {
  tracker::testing::TempFolder scratch{"tracker-save-bench"};
  std::filesystem::path folder = scratch.path();
  std::shared_ptr<App> app;
  std::string text;

  Setup() {
    auto store = std::make_shared<tracker::testing::MemoryCredentialStore>();
    auto path = folder / "tracker.json";
    app = tracker::make_app(path, tracker::load_saved(path, *store), store);
    app->saved.token = "bench-token";
    app->saved.name = "Ada";
    app->saved.lastMatchAt = "2026-12-15T08:00:00Z";
    app->saved.lastResults = "WLWWL";
    app->saved.lastMatchId = "m-100219";
    for (int i = 0; i < 200; ++i) app->saved.pending.push_back(record(i));
    for (int i = 0; i < 20; ++i) app->saved.recent.push_back(record(1000 + i));
    tracker::save(*app);  // the token is in the store from here on; saves below only rewrite the file
    text = tracker::format_saved(app->saved);
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_Save(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) tracker::save(*s.app);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

// A save of exactly what is on disk already (the watcher's save in a cycle with nothing new) beside a save
// that writes: one changed member forces each BM_SaveChanged round to write the whole file.
void BM_SaveUnchanged(benchmark::State& state) {
  Setup& s = setup();
  tracker::save(*s.app);
  for (auto _ : state) tracker::save(*s.app);
}

void BM_SaveChanged(benchmark::State& state) {
  Setup& s = setup();
  long round = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(s.app->saved_mutex);
      s.app->saved.lastResults = "WLWWL" + std::to_string(++round % 2);
    }
    tracker::save(*s.app);
  }
}

void BM_CopyUnderTheLock(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    std::lock_guard lock(s.app->saved_mutex);
    Saved copy = s.app->saved;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_FormatOnly(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(tracker::format_saved(s.app->saved));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

void BM_PlainWrite(benchmark::State& state) {
  Setup& s = setup();
  auto path = s.folder / "plain.json";
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, s.text.data(), s.text.size()) != static_cast<ssize_t>(s.text.size()))
      std::abort();
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

void BM_WriteFlushRename(benchmark::State& state) {
  Setup& s = setup();
  auto path = s.folder / "renamed.json";
  for (auto _ : state) {
    std::string temp = path.string() + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0 || write(fd, s.text.data(), s.text.size()) != static_cast<ssize_t>(s.text.size()))
      std::abort();
    fsync(fd);
    close(fd);
    std::rename(temp.c_str(), path.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

// The same steps as a save, done here one after the other: what save adds on top of them is its own overhead.
void BM_StepsByHand(benchmark::State& state) {
  Setup& s = setup();
  auto path = s.folder / "by-hand.json";
  for (auto _ : state) {
    Saved copy;
    {
      std::lock_guard lock(s.app->saved_mutex);
      copy = s.app->saved;
    }
    std::string text = tracker::format_saved(copy);
    std::string temp = path.string() + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    fsync(fd);
    close(fd);
    std::rename(temp.c_str(), path.c_str());
  }
}

BENCHMARK(BM_Save);
BENCHMARK(BM_SaveUnchanged);
BENCHMARK(BM_SaveChanged);
BENCHMARK(BM_StepsByHand);
BENCHMARK(BM_CopyUnderTheLock);
BENCHMARK(BM_FormatOnly);
BENCHMARK(BM_PlainWrite);
BENCHMARK(BM_WriteFlushRename);

}  // namespace

BENCHMARK_MAIN();
