// What reading the game cache costs in memory, as allocated bytes counted by this program's own operator new:
//   a 60 MiB stats file (the stats the snapshot needs, then a filler stat whose value is tiny arrays): the
//   peak during the read against the file's size, beside the peak of parsing the same text into a generic
//   tree; a cache of 20,000 small files: what the reader still holds after a read, per file.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "game_cache_gen.h"
#include "json/json.h"
#include "tracking/game_cache.h"

namespace {

std::atomic<long long> current_bytes{0};
std::atomic<long long> peak_bytes{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const long long now = current_bytes += static_cast<long long>(::malloc_usable_size(p));
  long long peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  current_bytes -= static_cast<long long>(::malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  return counted(n);
}
void* operator new[](std::size_t n) {
  return counted(n);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}

namespace {

namespace fs = std::filesystem;
using namespace tracker;

// Peak bytes allocated while `work` runs, above what was allocated when it began.
template <class F>
long long peak_during(F&& work) {
  const long long base = current_bytes.load();
  peak_bytes = base;
  work();
  return peak_bytes.load() - base;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void LargeFile(benchmark::State& state) {
  testing::TempFolder home;
  testing::SyntheticGameCache cache(home.path());
  std::string text = R"({"results":[{"stats":[{"k":"lastMatchPlayedDateTime","v":"2026-03-05T07:04:09Z"},)"
                     R"({"k":"ActiveUserDeckItemId","v":"d1"},{"k":"filler","v":[)";
  const std::size_t target = 60u << 20;
  text.reserve(target + 16);
  while (text.size() < target) text += "[],";
  text += "[]]}]}]}";
  const fs::path path = cache.write("Solmere TCG", "stats.json", text, testing::hours_ago(1));
  cache.write_decks("Solmere TCG", "decks.json", {.decks = {{"d1", "Embers", testing::card_keys(30)}}},
                    testing::hours_ago(2));
  const double size = static_cast<double>(text.size());
  text = std::string();

  long long reader_peak = 0;
  long long tree_peak = 0;
  for (auto _ : state) {
    GameCacheReader reader;
    reader_peak = peak_during([&] {
      auto snapshot = reader.read(home.path());
      if (!snapshot || snapshot->card_keys.size() != 30) state.SkipWithError("wrong snapshot");
    });
    tree_peak = peak_during([&] {
      auto tree = json::parse(slurp(path));
      benchmark::DoNotOptimize(tree);
    });
  }
  state.counters["file_MiB"] = size / (1 << 20);
  state.counters["read_peak_MiB"] = static_cast<double>(reader_peak) / (1 << 20);
  state.counters["read_peak_per_file_byte"] = static_cast<double>(reader_peak) / size;
  state.counters["tree_peak_per_file_byte"] = static_cast<double>(tree_peak) / size;
  std::printf(
      "\n60 MiB stats file: read peak / file size = %.3f; generic tree parse peak / file size = %.3f\n",
      static_cast<double>(reader_peak) / size, static_cast<double>(tree_peak) / size);
}

void ManyFiles(benchmark::State& state) {
  testing::TempFolder home;
  testing::SyntheticGameCache cache(home.path());
  const std::size_t files = 20000;
  cache.populate({.files = files});
  auto typical = cache.write_typical("Embers", testing::card_keys(30), 0);
  (void)typical;
  long long held = 0;
  for (auto _ : state) {
    const long long before = current_bytes.load();
    auto* reader = new GameCacheReader;
    auto snapshot = reader->read(home.path());
    if (!snapshot || snapshot->deck_name != "Embers") state.SkipWithError("wrong snapshot");
    snapshot.reset();
    held = current_bytes.load() - before;
    delete reader;
  }
  state.counters["held_bytes_per_file"] = static_cast<double>(held) / static_cast<double>(files);
  std::printf("\n20,000 files: held by the reader after a read = %.1f bytes per file\n",
              static_cast<double>(held) / static_cast<double>(files));
}

BENCHMARK(LargeFile)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ManyFiles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
