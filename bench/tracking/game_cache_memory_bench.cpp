// What reading the game cache costs in memory, as allocated bytes counted by this program's own operator new:
//   a 60 MiB stats file (the stats the snapshot needs, then a filler stat whose value is tiny arrays, or one
//   long string): the peak during the read against the members the snapshot keeps, against reading the
//   same file whole into memory and against the file's size, beside the peak of parsing the same text into
//   a generic tree; and the resident memory the read leaves behind;
//   a cache of 20,000 small files: what the reader still holds after a read, per file.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <unistd.h>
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

long long resident_bytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<long long>(resident) * ::sysconf(_SC_PAGESIZE);
}

// What the snapshot keeps of the cache: its texts.
double kept_bytes(const GameSnapshot& s) {
  std::size_t n = 0;
  for (const auto* t : {&s.deck_name, &s.last_match_played, &s.last_match_id, &s.match_results})
    n += t->has_value() ? (*t)->size() : 0;
  for (const auto& key : s.card_keys) n += key.size();
  return static_cast<double>(n);
}

void LargeFile(benchmark::State& state) {
  const bool long_string = state.range(0) == 1;
  testing::TempFolder home;
  testing::SyntheticGameCache cache(home.path());
  std::string text = R"({"results":[{"stats":[{"k":"lastMatchPlayedDateTime","v":"2026-03-05T07:04:09Z"},)"
                     R"({"k":"ActiveUserDeckItemId","v":"d1"},{"k":"filler","v":)";
  const std::size_t target = 60u << 20;
  text.reserve(target + 16);
  if (long_string) {
    text += '"';
    text.append(target - text.size(), 'x');
    text += "\"}]}]}";
  } else {
    text += '[';
    while (text.size() < target) text += "[],";
    text += "[]]}]}]}";
  }
  const fs::path path = cache.write("Solmere TCG", "stats.json", text, testing::hours_ago(1));
  cache.write_decks("Solmere TCG", "decks.json", {.decks = {{"d1", "Embers", testing::card_keys(30)}}},
                    testing::hours_ago(2));
  const double size = static_cast<double>(text.size());
  text = std::string();

  long long reader_peak = 0;
  long long whole_peak = 0;
  long long tree_peak = 0;
  long long resident_left = 0;
  double kept = 0;
  for (auto _ : state) {
    GameCacheReader reader;
    // What earlier rounds freed is handed back first, so that only this read shows.
    ::malloc_trim(0);
    const long long resident_before = resident_bytes();
    reader_peak = peak_during([&] {
      auto snapshot = reader.read(home.path());
      if (!snapshot || snapshot->card_keys.size() != 30) {
        state.SkipWithError("wrong snapshot");
        return;
      }
      kept = kept_bytes(*snapshot);
    });
    resident_left = resident_bytes() - resident_before;
    // The file read whole into memory, as a reader that parses a text at once must first do.
    whole_peak = peak_during([&] {
      auto whole = slurp(path);
      benchmark::DoNotOptimize(whole);
    });
    if (!long_string) {
      tree_peak = peak_during([&] {
        auto tree = json::parse(slurp(path));
        benchmark::DoNotOptimize(tree);
      });
    }
  }
  const auto peak = static_cast<double>(reader_peak);
  state.counters["file_MiB"] = size / (1 << 20);
  state.counters["kept_bytes"] = kept;
  state.counters["read_peak_KiB"] = peak / 1024;
  state.counters["read_peak_per_kept_byte"] = peak / kept;
  state.counters["read_peak_per_whole_read"] = peak / static_cast<double>(whole_peak);
  state.counters["read_peak_per_file_byte"] = peak / size;
  state.counters["resident_left_per_file_byte"] = static_cast<double>(resident_left) / size;
  std::printf(
      "\n60 MiB stats file (%s): read peak %.1f KiB, the snapshot keeps %.0f bytes; read peak / kept = "
      "%.1f, / piece of %zu KiB = %.2f, / whole-file read = %.5f, / file size = %.5f; resident memory "
      "left by the read / file size = %.5f",
      long_string ? "one long string" : "tiny arrays", peak / 1024, kept, peak / kept,
      kCachePieceBytes / 1024, peak / static_cast<double>(kCachePieceBytes),
      peak / static_cast<double>(whole_peak), peak / size, static_cast<double>(resident_left) / size);
  if (!long_string)
    std::printf("; generic tree parse peak / file size = %.3f", static_cast<double>(tree_peak) / size);
  std::printf("\n");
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

BENCHMARK(LargeFile)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ManyFiles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
