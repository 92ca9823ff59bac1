#include "tracking/game_cache.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "tracking/game_cache_file.h"
#include "tracking/game_cache_tree.h"

namespace tracker {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStudioFolder = "Brackwater Games";
// Change notification can miss what it was never told (a link re-pointed further up), and a file written
// through a shared mapping keeps its time stamps: a safety net now and then walks every folder and parses the
// newest files anew. Its interval grows with its own cost (a net costs what the one before it did, give or
// take): with its CPU time, so that it takes at most half a thousandth of a core however large the cache, and
// with the times it had to wait, for the disk mostly. Once the kernel has let the folders go cold, reading
// them again wakes the thread about once a folder: ten seconds apart for each such wait keeps the net under
// a tenth of a wake-up a second.
constexpr std::chrono::minutes kSafetyNetAtLeastEvery{5};
constexpr int kSafetyNetShare = 2000;  // the interval is at least this many times the net's CPU time
constexpr std::chrono::seconds kSafetyNetPerWait{10};
// After watches could not all be added, walks go without them this long before watching is tried again.
constexpr std::chrono::seconds kWatchAgainAfter{60};
// A file modified this recently may still be in the middle of a write (one that may even keep its size and
// time stamp): what we parsed from it is not kept for the next read, and stats taken from it, or from an
// older file while it fails to parse, do not count yet.
constexpr std::int64_t kSettleNanos = 2'000'000'000;

using detail::collect;
using detail::FileEntry;
using detail::Found;
using detail::Parsed;
using detail::read_cache_file;
using detail::relist;
using detail::StatsPart;
using detail::Tree;
using detail::walk_cache;
using detail::Watches;

bool same_contents(const FileEntry& a, const FileEntry& b) {
  return a.size >= 0 && a.size == b.size && a.mtime == b.mtime && a.ctime == b.ctime && a.inode == b.inode;
}

std::int64_t wall_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool recently_changed(std::int64_t mtime, std::int64_t now) {
  return mtime > now - kSettleNanos && mtime < now + kSettleNanos;
}

// Files read in one call beyond this many bytes leave freed memory worth handing back.
constexpr std::size_t kLargeReadBytes = 4 * 1024 * 1024;

std::chrono::nanoseconds thread_cpu_time() {
  struct timespec t {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::nanoseconds(detail::nanos(t));
}

std::int64_t thread_waits() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return usage.ru_nvcsw;
}

GameCacheReader::Clocks real_where_unset(GameCacheReader::Clocks clocks) {
  if (!clocks.now) clocks.now = [] { return std::chrono::steady_clock::now(); };
  if (!clocks.thread_cpu) clocks.thread_cpu = thread_cpu_time;
  if (!clocks.thread_waits) clocks.thread_waits = thread_waits;
  return clocks;
}

}  // namespace

fs::path game_cache_root(const fs::path& user_profile) {
  return user_profile / "AppData" / "LocalLow" / kStudioFolder;
}

struct GameCacheReader::Memo {
  struct Entry {
    FileEntry identity;
    std::shared_ptr<const Parsed> parsed;
  };
  Memo(Detection d, std::size_t piece, Clocks c)
      : detection(d), piece_bytes(piece), clocks(real_where_unset(std::move(c))) {}

  std::mutex mutex;
  const Detection detection;
  const std::size_t piece_bytes;
  const Clocks clocks;
  // Only the files the last read looked at (the newest few, up to the ones the parts came from).
  std::unordered_map<std::string, Entry> entries;

  // The cache as the last walk found it, kept in step by change notification while every folder of it is
  // watched. Without watches (or after an overflow) every read walks.
  std::string root;
  dev_t root_dev = 0;
  ino_t root_ino = 0;
  std::optional<Tree> tree;
  std::unique_ptr<Watches> watches;
  // When the last safety net was cast (none yet: the first read is one), and how long until the next.
  std::optional<std::chrono::steady_clock::time_point> net_cast;
  std::chrono::nanoseconds net_every = kSafetyNetAtLeastEvery;
  // After a walk whose watches could not all be added, walks go without watches until then.
  std::chrono::steady_clock::time_point notify_again;
  std::optional<CacheReading> last;
};

GameCacheReader::GameCacheReader() : GameCacheReader(Detection::Notify) {}
GameCacheReader::GameCacheReader(Detection detection) : GameCacheReader(detection, kCachePieceBytes) {}
GameCacheReader::GameCacheReader(Detection detection, std::size_t piece_bytes)
    : memo_(new Memo(detection, piece_bytes, {})) {}
GameCacheReader::GameCacheReader(Detection detection, Clocks clocks)
    : memo_(new Memo(detection, kCachePieceBytes, std::move(clocks))) {}
GameCacheReader::~GameCacheReader() {
  delete memo_;
}

void GameCacheReader::forget() {
  std::lock_guard lock(memo_->mutex);
  memo_->entries.clear();
  memo_->tree.reset();
  memo_->watches.reset();
  memo_->last.reset();
}

std::optional<GameSnapshot> GameCacheReader::read(const fs::path& user_profile) {
  return look(user_profile).snapshot;
}

CacheReading GameCacheReader::look(const fs::path& user_profile) {
  // One read at a time: a second caller waits for at most one read, and the memo needs no finer locking.
  std::lock_guard lock(memo_->mutex);
  Memo& m = *memo_;
  const std::string root = game_cache_root(user_profile).string();
  const auto now = m.clocks.now();
  const bool net = !m.net_cast || now - *m.net_cast >= m.net_every;
  const std::chrono::nanoseconds cpu_before = net ? m.clocks.thread_cpu() : std::chrono::nanoseconds{};
  const std::int64_t waits_before = net ? m.clocks.thread_waits() : 0;
  // Nothing parsed before is taken on trust by the safety net.
  if (net) m.entries.clear();

  // What changed since the last read: nothing (the last reading stands), some folders (listed again), or
  // more than that (a walk, as when nothing is watched, and at the safety net in any case).
  bool walk = !m.tree || !m.watches || root != m.root || net;
  if (!walk) {
    struct stat st {};
    walk = ::stat(root.c_str(), &st) != 0 || st.st_dev != m.root_dev || st.st_ino != m.root_ino;
  }
  std::vector<std::int32_t> changed;
  if (!walk) walk = m.watches->take(changed) == Watches::News::Everything;
  if (!walk && changed.empty() && m.last && !m.last->settling) return *m.last;
  if (!walk) {
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (std::int32_t folder : changed) {
      if (!relist(*m.tree, folder)) {
        walk = true;
        break;
      }
    }
  }
  if (walk) {
    // Watches all in place on the same root stay for the walk, which keeps what it still needs of them.
    std::unique_ptr<Watches> kept;
    if (m.watches && m.watches->complete() && root == m.root) kept = std::move(m.watches);
    m.tree.reset();
    m.watches.reset();
    m.last.reset();
    m.root = root;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return {};
    }
    m.root_dev = st.st_dev;
    m.root_ino = st.st_ino;
    if (kept) {
      m.watches = std::move(kept);
      m.watches->begin_rewalk();
    } else if (m.detection == Detection::Notify && now >= m.notify_again) {
      m.watches = std::make_unique<Watches>();
    }
    m.tree = walk_cache(fd, root, m.watches.get());
    if (m.watches && !m.watches->complete()) {
      m.watches.reset();
      m.notify_again = now + kWatchAgainAfter;
    } else if (m.watches) {
      m.watches->end_rewalk();
    }
  }
  m.last = read_snapshot(*m.tree);
  // Unwatched, the next read walks anew: the folders need not be kept meanwhile.
  if (!m.watches) m.tree.reset();
  if (net) {
    m.net_cast = now;
    const std::int64_t waits = std::max<std::int64_t>(0, m.clocks.thread_waits() - waits_before);
    m.net_every = std::max<std::chrono::nanoseconds>({kSafetyNetAtLeastEvery,
                                                      (m.clocks.thread_cpu() - cpu_before) * kSafetyNetShare,
                                                      kSafetyNetPerWait * waits});
  }
  return *m.last;
}

CacheReading GameCacheReader::read_snapshot(const Tree& tree) {
  Memo& m = *memo_;
  std::vector<Found> files;
  for (std::int32_t top : tree.tops) collect(tree, top, files);
  if (files.empty()) return {};
  std::stable_sort(files.begin(), files.end(),
                   [](const Found& a, const Found& b) { return a.file->mtime > b.file->mtime; });

  const std::int64_t started = wall_nanos();
  CacheReading reading;
  std::size_t bytes_read = 0;
  std::unordered_map<std::string, Memo::Entry> kept;
  std::shared_ptr<const Parsed> stats_from;
  std::shared_ptr<const Parsed> deck_from;
  for (const Found& file : files) {
    if (stats_from && deck_from) break;
    std::string path = tree.path_of(file.folder);
    path += '/';
    path += file.file->name;
    std::shared_ptr<const Parsed> parsed;
    if (auto it = m.entries.find(path);
        it != m.entries.end() && same_contents(it->second.identity, *file.file)) {
      parsed = it->second.parsed;
      kept.emplace(std::move(path), std::move(it->second));
    } else {
      auto opened = read_cache_file(path, m.piece_bytes);
      if (!opened) continue;
      bytes_read += opened->bytes;
      Parsed fresh = std::move(opened->parsed);
      // A file that is being written (or was a moment ago) may be caught half-way: when it is, or may be,
      // where the stats come from, what this read found is not the game's settled state.
      const bool changing = !opened->steady || recently_changed(opened->identity.mtime, started);
      if (changing && !stats_from && (fresh.stats || !fresh.valid)) reading.settling = true;
      parsed = std::make_shared<const Parsed>(std::move(fresh));
      if (!changing) kept.emplace(std::move(path), Memo::Entry{opened->identity, parsed});
    }
    if (!stats_from && parsed->stats) stats_from = parsed;
    if (!deck_from && parsed->deck) deck_from = parsed;
  }
  m.entries = std::move(kept);
  files = {};
  // Freed blocks of a large read would otherwise stay with the process.
  if (bytes_read > kLargeReadBytes) ::malloc_trim(0);
  if (!stats_from) return reading;

  const StatsPart& stats = *stats_from->stats;
  GameSnapshot snapshot;
  snapshot.last_match_played = stats[detail::kLastMatchPlayed];
  snapshot.last_match_id = stats[detail::kLastMatchId];
  snapshot.match_results = stats[detail::kResults];
  if (stats[detail::kActiveDeck] && deck_from) {
    auto it = deck_from->deck->find(*stats[detail::kActiveDeck]);
    if (it != deck_from->deck->end()) {
      if (!it->second.name.empty()) snapshot.deck_name = it->second.name;
      snapshot.card_keys = it->second.card_keys;
    }
  }
  reading.snapshot = std::move(snapshot);
  return reading;
}

namespace {

GameCacheReader& shared_reader() {
  // Never destroyed: the watcher may still be reading while the process ends.
  static GameCacheReader* const reader = new GameCacheReader;
  return *reader;
}

}  // namespace

CacheReading look_at_game_cache() {
  const char* profile = std::getenv("USERPROFILE");
  if (profile == nullptr || *profile == '\0') return {};
  return shared_reader().look(fs::path(profile));
}

std::optional<GameSnapshot> read_game_cache() {
  return look_at_game_cache().snapshot;
}

}  // namespace tracker
