#pragma once
// What the game's local cache shows at one moment: the active deck, the last match's time and id, and the
// results string. The files belong to the game; we only ever read them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tracker {

struct GameSnapshot {
  std::optional<std::string> deck_name;
  std::vector<std::string> card_keys;
  std::optional<std::string> last_match_played;
  std::optional<std::string> last_match_id;
  std::optional<std::string> match_results;

  friend bool operator==(const GameSnapshot&, const GameSnapshot&) = default;
};

// One file found below a cache folder. `mtime` is the last-write time in nanoseconds since the epoch (a later
// time is greater); the other fields only identify the file's current contents for the parse cache.
struct CacheFile {
  std::filesystem::path path;
  std::int64_t mtime = 0;
  std::int64_t size = -1;  // -1: the entry's metadata could not be read
  std::int64_t ctime = 0;
  std::uint64_t inode = 0;
};

// Largest cache file we read; anything bigger is passed over as unreadable.
inline constexpr std::int64_t kMaxCacheFileBytes = 64LL * 1024 * 1024;
// Longest text a snapshot takes (a stat value, a deck item id, a deck name, a card key): a longer one is
// passed over like a value of the wrong type.
inline constexpr std::size_t kMaxSnapshotText = 4096;
// Most cards a deck description may list; one with more is passed over like a broken one.
inline constexpr std::size_t kMaxDeckCards = 1000;
// A cache file is read and parsed in pieces of this many bytes: a large one is never held whole.
inline constexpr std::size_t kCachePieceBytes = 64 * 1024;

// A snapshot and whether it shows the game's settled state: while the stats file is being written (or was
// changed a moment ago) the read may have met it half-written and taken an older file's stats instead.
struct CacheReading {
  std::optional<GameSnapshot> snapshot;
  bool settling = false;

  CacheReading() = default;
  CacheReading(std::optional<GameSnapshot> s) : snapshot(std::move(s)) {}  // NOLINT: a settled reading
};

// Appends every ".json" entry below `folder` (in listing order, depth first) to `files`; `depth` is the
// number of folder levels that may still be entered. Links are followed; a folder reached again (the same
// device and inode) is not walked again. Swallows every error.
void walk(const std::filesystem::path& folder, int depth, std::vector<CacheFile>& files);

// The root of the game's cache folders below a user profile folder: AppData/LocalLow/Brackwater Games.
std::filesystem::path game_cache_root(const std::filesystem::path& user_profile);

// Reads the cache below the user profile folder `user_profile`. Keeps the folders and file times the last
// walk found, kept in step by change notification, and what it parsed of the files the last read looked at
// (keyed by path, inode, size, modification and change time): a call in which nothing changed costs a couple
// of system calls, one in which a few files changed lists only their folders. The snapshot is always the one
// a fresh read gives, but for what no notification and no time stamp tells (a file written through a shared
// mapping): that is seen at the next safety net, a walk of every folder with everything parsed anew, which
// comes at least five minutes apart and further apart as it costs more, so that it takes at most half a
// thousandth of a core. Safe to call from several threads at once (one read runs at a time).
namespace detail {
struct Tree;
}

class GameCacheReader {
 public:
  // How a reader learns that the cache changed: from the kernel's change notification, with a walk of every
  // folder as the fallback (a folder that cannot be watched, a file system not known to report changes, an
  // overflow of the event queue) and at every safety net besides; or by walking every folder on every read.
  enum class Detection : std::uint8_t { Notify, Walk };

  // The time the reader goes by: the monotonic clock, the CPU time the calling thread has used, and how
  // many times it has had to wait (its voluntary context switches). Any left empty is the real one.
  struct Clocks {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::chrono::nanoseconds()> thread_cpu;
    std::function<std::int64_t()> thread_waits;
  };

  GameCacheReader();
  explicit GameCacheReader(Detection detection);
  GameCacheReader(Detection detection, Clocks clocks);
  // Reads the files in pieces of `piece_bytes` (small ones put every token across a piece's end).
  GameCacheReader(Detection detection, std::size_t piece_bytes);
  ~GameCacheReader();
  GameCacheReader(const GameCacheReader&) = delete;
  GameCacheReader& operator=(const GameCacheReader&) = delete;

  std::optional<GameSnapshot> read(const std::filesystem::path& user_profile);
  CacheReading look(const std::filesystem::path& user_profile);
  // Forgets everything parsed so far (the next read parses anew).
  void forget();

 private:
  struct Memo;
  CacheReading read_snapshot(const detail::Tree& tree);
  Memo* memo_;
};

// The snapshot of the cache below $USERPROFILE (taken literally: when it is unset there is no snapshot).
// Uses one reader shared by every thread of the process.
std::optional<GameSnapshot> read_game_cache();
CacheReading look_at_game_cache();

}  // namespace tracker
