// The game cache reader on a synthetic cache of 2,000 files (the newest a stats file of about 200 KB, the
// next a deck file of about 1 MB), against floors measured in the same run:
//   StatWalk  walking the same tree with stat alone;
//   Floor     StatWalk plus reading and parsing the two files the snapshot comes from.
// ReadCold parses anew every time (nothing kept); ReadUnchanged is a watcher cycle in which no file changed,
// learnt from change notification; ReadUnchangedWalking the same cycle by a reader that walks on every read
// (what runs where the file system does not report changes).
// The ratios at the end come from paired rounds (see paired_ratios). Then the safety net on a cache of about
// 21,000 folders (see safety_net_share): what one net costs against a stat walk of the same tree, and the
// share of a core the reader takes over an hour of watcher cycles, on a clock moved 5 s per cycle.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "game_cache_gen.h"
#include "json/json.h"
#include "tracking/game_cache.h"

namespace {

namespace fs = std::filesystem;
using namespace tracker;

struct Fixture {
  testing::TempFolder home;
  testing::SyntheticGameCache cache{home.path()};
  fs::path stats_path;
  fs::path deck_path;
  std::size_t stats_bytes = 0;
  std::size_t deck_bytes = 0;

  Fixture() {
    testing::SyntheticGameCache::Layout layout;
    layout.files = 1998;
    cache.populate(layout);
    testing::StatsFile stats;
    stats.last_match_played = "2026-03-05T07:04:09.1234567Z";
    stats.last_match_id = "match-81723";
    stats.results = "WLWWLWLLW";
    stats.active_deck = "deck-active";
    stats.min_bytes = 200 * 1024;
    stats_path =
        cache.write_stats("Solmere TCG", "a1/b2/stats.player.private.json", stats, testing::hours_ago(1));
    testing::DeckFile decks;
    decks.decks.push_back({"deck-active", "Emberfall Control", testing::card_keys(40, "ember")});
    decks.min_bytes = 1024 * 1024;
    deck_path = cache.write_decks("Solmere TCG", "a1/inventory.json", decks, testing::hours_ago(2));
    stats_bytes = fs::file_size(stats_path);
    deck_bytes = fs::file_size(deck_path);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// The bare walk: list every folder down to the same depth and stat every entry, keeping path and time.
void stat_walk(int fd, const fs::path& folder, int depth,
               std::vector<std::pair<fs::path, std::int64_t>>& out);

std::size_t walk_all(const fs::path& studio) {
  std::vector<std::pair<fs::path, std::int64_t>> files;
  for (const auto& entry : fs::directory_iterator(studio)) {
    const fs::path cache = entry.path() / "beamable" / "cache";
    int fd = ::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) stat_walk(fd, cache, 4, files);
  }
  return files.size();
}

void stat_walk(int fd, const fs::path& folder, int depth,
               std::vector<std::pair<fs::path, std::int64_t>>& out) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0) continue;
    if (S_ISDIR(st.st_mode) && depth > 0) {
      int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) stat_walk(sub, folder / e->d_name, depth - 1, out);
      continue;
    }
    out.emplace_back(folder / e->d_name, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
  }
  ::closedir(dir);
}

std::size_t walk_all() {
  return walk_all(fixture().cache.studio());
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void StatWalk(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(walk_all());
}

void Floor(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(walk_all());
    auto stats = json::parse(slurp(f.stats_path));
    auto decks = json::parse(slurp(f.deck_path));
    if (!stats || !decks) state.SkipWithError("the fixture does not parse");
    benchmark::DoNotOptimize(stats);
    benchmark::DoNotOptimize(decks);
  }
}

void ReadCold(benchmark::State& state) {
  const Fixture& f = fixture();
  GameCacheReader reader;
  for (auto _ : state) {
    state.PauseTiming();
    reader.forget();
    state.ResumeTiming();
    auto snapshot = reader.read(f.home.path());
    if (!snapshot || snapshot->deck_name != "Emberfall Control") state.SkipWithError("wrong snapshot");
    benchmark::DoNotOptimize(snapshot);
  }
}

void ReadUnchanged(benchmark::State& state) {
  const Fixture& f = fixture();
  GameCacheReader reader;
  (void)reader.read(f.home.path());
  for (auto _ : state) {
    auto snapshot = reader.read(f.home.path());
    if (!snapshot || snapshot->card_keys.size() != 40) state.SkipWithError("wrong snapshot");
    benchmark::DoNotOptimize(snapshot);
  }
}

void ReadUnchangedWalking(benchmark::State& state) {
  const Fixture& f = fixture();
  GameCacheReader reader(GameCacheReader::Detection::Walk);
  (void)reader.read(f.home.path());
  for (auto _ : state) {
    auto snapshot = reader.read(f.home.path());
    if (!snapshot || snapshot->card_keys.size() != 40) state.SkipWithError("wrong snapshot");
    benchmark::DoNotOptimize(snapshot);
  }
}

BENCHMARK(StatWalk)->Unit(benchmark::kMicrosecond);
BENCHMARK(Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadUnchangedWalking)->Unit(benchmark::kMicrosecond);

// The ratios come from rounds that run each case once in turn, so a machine whose load drifts during the run
// weighs on every case alike; each ratio is the median over the rounds.
double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void paired_ratios(int rounds) {
  const Fixture& f = fixture();
  GameCacheReader cold(GameCacheReader::Detection::Walk);
  GameCacheReader warm;
  GameCacheReader walking(GameCacheReader::Detection::Walk);
  (void)warm.read(f.home.path());
  (void)walking.read(f.home.path());
  std::vector<double> cold_vs_floor, unchanged_vs_walk, walking_vs_walk, floor_vs_walk;
  for (int i = 0; i < rounds; ++i) {
    const double walk = seconds_of([] { benchmark::DoNotOptimize(walk_all()); });
    const double floor = seconds_of([&] {
      benchmark::DoNotOptimize(walk_all());
      auto stats = json::parse(slurp(f.stats_path));
      auto decks = json::parse(slurp(f.deck_path));
      benchmark::DoNotOptimize(stats);
      benchmark::DoNotOptimize(decks);
    });
    cold.forget();
    const double read_cold = seconds_of([&] { benchmark::DoNotOptimize(cold.read(f.home.path())); });
    const double unchanged = seconds_of([&] { benchmark::DoNotOptimize(warm.read(f.home.path())); });
    const double unchanged_walking =
        seconds_of([&] { benchmark::DoNotOptimize(walking.read(f.home.path())); });
    cold_vs_floor.push_back(read_cold / floor);
    unchanged_vs_walk.push_back(unchanged / walk);
    walking_vs_walk.push_back(unchanged_walking / walk);
    floor_vs_walk.push_back(floor / walk);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("\ncache: 2000 files, stats file %zu bytes, deck file %zu bytes; medians of %d paired rounds\n",
              f.stats_bytes, f.deck_bytes, rounds);
  std::printf("read_game_cache, nothing kept / floor (stat walk + parse of the two files) = %.3f\n",
              median(cold_vs_floor));
  std::printf("read_game_cache, no file changed (change notification) / stat walk       = %.4f\n",
              median(unchanged_vs_walk));
  std::printf("read_game_cache, no file changed (walking every read) / stat walk        = %.3f\n",
              median(walking_vs_walk));
  std::printf("floor / stat walk                                                          = %.3f\n",
              median(floor_vs_walk));
}

std::chrono::nanoseconds thread_cpu() {
  struct timespec t {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

double cpu_seconds_of(const std::function<void()>& work) {
  const auto start = thread_cpu();
  work();
  return std::chrono::duration<double>(thread_cpu() - start).count();
}

std::size_t folders_below(const fs::path& studio) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(studio); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) ++n;
  }
  return n;
}

void safety_net_share() {
  using std::chrono::seconds;
  testing::TempFolder home;
  testing::SyntheticGameCache cache(home.path());
  testing::SyntheticGameCache::Layout layout;
  layout.files = 60000;
  layout.folders_per_level = 30;
  layout.bytes = 64;
  cache.populate(layout);
  (void)cache.write_typical("Emberfall Control", testing::card_keys(30, "ember"), 0);
  const std::size_t folders = folders_below(cache.studio());

  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  GameCacheReader reader(GameCacheReader::Detection::Notify,
                         {.now = [&] { return now; }, .thread_cpu = {}, .thread_waits = {}});
  (void)reader.read(home.path());  // the first net, with a cold tree
  std::vector<double> nets, walks, cycles;
  for (int i = 0; i < 5; ++i) {
    now += std::chrono::hours(10);  // past any interval: the next read is a net
    nets.push_back(cpu_seconds_of([&] { benchmark::DoNotOptimize(reader.read(home.path())); }));
    now += seconds(5);
    cycles.push_back(cpu_seconds_of([&] { benchmark::DoNotOptimize(reader.read(home.path())); }));
    walks.push_back(cpu_seconds_of([&] { benchmark::DoNotOptimize(walk_all(cache.studio())); }));
  }
  // An hour of watcher cycles, one every 5 s, from a net on.
  now += std::chrono::hours(10);
  const double hour = cpu_seconds_of([&] {
    for (int cycle = 0; cycle < 720; ++cycle, now += seconds(5))
      benchmark::DoNotOptimize(reader.read(home.path()));
  });
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double net = median(nets), walk = median(walks), cycle = median(cycles);
  std::printf("\nsafety net: %zu folders, %zu files; thread CPU time, medians of %zu rounds\n", folders,
              layout.files + 2, nets.size());
  std::printf("one safety net / stat walk of the tree                                     = %.2f\n",
              net / walk);
  std::printf("one cycle without changes / stat walk of the tree                          = %.5f\n",
              cycle / walk);
  std::printf("an hour of cycles, share of one core                                       = %.5f\n",
              hour / 3600.0);
  std::printf("the same with a net every minute (%.3f s each), share of one core           = %.5f\n", net,
              (net * 60 + cycle * (720 - 60)) / 3600.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  paired_ratios(41);
  safety_net_share();
  benchmark::Shutdown();
  return 0;
}
