#include "tracking/game_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "json/json.h"

namespace tracker {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStudioFolder = "Brackwater Games";
constexpr int kCacheDepth = 4;
// A file modified this recently may still be in the middle of a write that keeps its size and time stamp, so
// what we parsed from it is not kept for the next read.
constexpr std::int64_t kSettleNanos = 2'000'000'000;

std::int64_t nanos(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

bool has_json_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

void fill_identity(CacheFile& file, const struct stat& st) {
  file.mtime = nanos(st.st_mtim);
  file.size = static_cast<std::int64_t>(st.st_size);
  file.ctime = nanos(st.st_ctim);
  file.inode = static_cast<std::uint64_t>(st.st_ino);
}

// Lists the folder open at `fd` (taken over and closed here).
void walk_fd(int fd, const fs::path& folder, int depth, std::vector<CacheFile>& files) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  const int dfd = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // The listing's entry type already tells real folders and plain files apart; only links, entries of an
    // unknown type and the files we collect (which need their time) are stat-ed.
    const unsigned char type = entry->d_type;
    if (type == DT_DIR && depth != 0) {
      int sub = ::openat(dfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) walk_fd(sub, folder / entry->d_name, depth - 1, files);
      continue;
    }
    const bool json = has_json_extension(name);
    if (!json && (type == DT_REG || type == DT_DIR)) continue;
    struct stat st {};
    const bool have = ::fstatat(dfd, entry->d_name, &st, 0) == 0;
    if (have && S_ISDIR(st.st_mode) && depth != 0) {
      int sub = ::openat(dfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) walk_fd(sub, folder / entry->d_name, depth - 1, files);
      continue;
    }
    if (!json) continue;
    CacheFile file;
    file.path = folder / entry->d_name;
    if (have) {
      fill_identity(file, st);
    } else if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A link we cannot follow: its own time orders it; it fails to open later.
      file.mtime = nanos(st.st_mtim);
    }
    files.push_back(std::move(file));
  }
  ::closedir(dir);
}

// The four stats the snapshot is made of; every other stat name plays no part.
enum StatIndex : std::size_t { kActiveDeck, kLastMatchPlayed, kLastMatchId, kResults, kStatCount };

std::optional<std::size_t> stat_index(const std::string& name) {
  if (name == "ActiveUserDeckItemId") return kActiveDeck;
  if (name == "lastMatchPlayedDateTime") return kLastMatchPlayed;
  if (name == "onboardingLastMatchId") return kLastMatchId;
  if (name == "onboardingResults") return kResults;
  return std::nullopt;
}

using StatsPart = std::array<std::optional<std::string>, kStatCount>;

// Deck item id -> the Config texts of the items with that id, in file order. The descriptions are parsed only
// for the active deck: a later usable item replaces an earlier one, so the last one that parses wins.
using DeckPart = std::unordered_map<std::string, std::vector<std::string>>;

struct Parsed {
  std::optional<StatsPart> stats;
  std::optional<DeckPart> deck;
};

std::string value_text(const json::Value& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  return json::write_compact(v);
}

std::optional<StatsPart> stats_part(const json::Value& root) {
  if (!root.is_object()) return std::nullopt;
  auto results = root.find("results");
  if (results == root.end() || !results->is_array() || results->empty()) return std::nullopt;
  StatsPart part;
  for (const auto& element : *results) {
    if (!element.is_object()) return std::nullopt;
    auto stats = element.find("stats");
    if (stats == element.end() || !stats->is_array()) return std::nullopt;
    for (const auto& pair : *stats) {
      if (!pair.is_object()) continue;
      auto k = pair.find("k");
      if (k == pair.end() || !k->is_string()) continue;
      auto v = pair.find("v");
      if (v == pair.end()) continue;
      auto index = stat_index(k->get_ref<const std::string&>());
      if (!index) continue;
      part[*index] = value_text(*v);
    }
  }
  if (!part[kLastMatchPlayed] && !part[kActiveDeck]) return std::nullopt;
  return part;
}

std::optional<DeckPart> deck_part(const json::Value& root) {
  if (!root.is_object()) return std::nullopt;
  auto items = root.find("items");
  if (items == root.end() || !items->is_array()) return std::nullopt;
  const json::Value* container = nullptr;
  for (const auto& element : *items) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id != element.end() && id->is_string() &&
        id->get_ref<const std::string&>() == "items.Deck.Web2Deck") {
      container = &element;
      break;
    }
  }
  if (container == nullptr) return std::nullopt;
  auto decks = container->find("items");
  if (decks == container->end() || !decks->is_array()) return std::nullopt;
  DeckPart part;
  for (const auto& item : *decks) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id == item.end()) continue;
    auto properties = item.find("properties");
    if (properties == item.end() || !properties->is_array() || properties->empty()) continue;
    const json::Value* config = nullptr;
    for (const auto& property : *properties) {
      if (!property.is_object()) continue;
      auto name = property.find("name");
      if (name != property.end() && name->is_string() && name->get_ref<const std::string&>() == "Config") {
        config = &property;
        break;
      }
    }
    if (config == nullptr) continue;
    auto value = config->find("value");
    if (value == config->end() || !value->is_string()) continue;
    part[value_text(*id)].push_back(value->get_ref<const std::string&>());
  }
  return part;
}

Parsed parse_cache_file(std::string_view text) {
  Parsed parsed;
  auto root = json::parse(text);
  if (!root) return parsed;
  parsed.stats = stats_part(*root);
  parsed.deck = deck_part(*root);
  return parsed;
}

struct Deck {
  std::string name;
  std::vector<std::string> card_keys;
};

std::optional<Deck> parse_deck_description(const std::string& text) {
  auto description = json::parse(text);
  if (!description) return std::nullopt;
  Deck deck;
  const json::Value& d = *description;
  if (!d.is_object()) return deck;
  if (auto name = d.find("DisplayName"); name != d.end() && name->is_string()) {
    deck.name = name->get_ref<const std::string&>();
  }
  if (auto cards = d.find("Cards"); cards != d.end() && cards->is_array()) {
    for (const auto& card : *cards) {
      if (!card.is_object()) continue;
      auto key = card.find("CardKey");
      if (key != card.end() && key->is_string()) deck.card_keys.push_back(key->get_ref<const std::string&>());
    }
  }
  return deck;
}

struct Opened {
  std::string text;
  CacheFile identity;   // as fstat saw the file before reading
  bool steady = false;  // unchanged while it was read
};

// Opens without blocking (a FIFO or device must not hang us) and reads only regular files up to the cap.
std::optional<Opened> read_cache_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  if (before.st_size > kMaxCacheFileBytes) return std::nullopt;
  Opened opened;
  fill_identity(opened.identity, before);
  std::string& text = opened.text;
  text.resize(static_cast<std::size_t>(before.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (text.size() > static_cast<std::size_t>(kMaxCacheFileBytes)) return std::nullopt;
      text.resize(std::min(text.size() * 2, static_cast<std::size_t>(kMaxCacheFileBytes) + 1));
    }
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > static_cast<std::size_t>(kMaxCacheFileBytes)) return std::nullopt;
  text.resize(used);
  struct stat after {};
  opened.steady = ::fstat(fd, &after) == 0 && nanos(after.st_mtim) == nanos(before.st_mtim) &&
                  nanos(after.st_ctim) == nanos(before.st_ctim) && after.st_size == before.st_size &&
                  static_cast<std::size_t>(after.st_size) == used;
  return opened;
}

bool same_contents(const CacheFile& a, const CacheFile& b) {
  return a.size >= 0 && a.size == b.size && a.mtime == b.mtime && a.ctime == b.ctime && a.inode == b.inode;
}

std::int64_t wall_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void walk(const fs::path& folder, int depth, std::vector<CacheFile>& files) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  walk_fd(fd, folder, depth, files);
}

fs::path game_cache_root(const fs::path& user_profile) {
  return user_profile / "AppData" / "LocalLow" / kStudioFolder;
}

struct GameCacheReader::Memo {
  struct Entry {
    CacheFile identity;
    std::shared_ptr<const Parsed> parsed;
    std::uint64_t last_used = 0;
  };
  std::mutex mutex;
  std::map<fs::path, Entry> entries;
  std::uint64_t generation = 0;
};

GameCacheReader::GameCacheReader() : memo_(new Memo) {}
GameCacheReader::~GameCacheReader() {
  delete memo_;
}

void GameCacheReader::forget() {
  std::lock_guard lock(memo_->mutex);
  memo_->entries.clear();
}

std::optional<GameSnapshot> GameCacheReader::read(const fs::path& user_profile) {
  const fs::path root = game_cache_root(user_profile);
  std::vector<CacheFile> files;
  {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return std::nullopt;
    }
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      walk(root / entry->d_name / "beamable" / "cache", kCacheDepth, files);
    }
    ::closedir(dir);
  }
  if (files.empty()) return std::nullopt;
  std::stable_sort(files.begin(), files.end(),
                   [](const CacheFile& a, const CacheFile& b) { return a.mtime > b.mtime; });

  std::uint64_t generation;
  {
    std::lock_guard lock(memo_->mutex);
    generation = ++memo_->generation;
  }
  const std::int64_t started = wall_nanos();

  std::shared_ptr<const Parsed> stats_from;
  std::shared_ptr<const Parsed> deck_from;
  for (const CacheFile& file : files) {
    if (stats_from && deck_from) break;
    std::shared_ptr<const Parsed> parsed;
    {
      std::lock_guard lock(memo_->mutex);
      auto it = memo_->entries.find(file.path);
      if (it != memo_->entries.end() && same_contents(it->second.identity, file)) {
        it->second.last_used = generation;
        parsed = it->second.parsed;
      }
    }
    if (!parsed) {
      auto opened = read_cache_file(file.path);
      if (!opened) continue;
      parsed = std::make_shared<const Parsed>(parse_cache_file(opened->text));
      if (opened->steady && started - opened->identity.mtime > kSettleNanos) {
        std::lock_guard lock(memo_->mutex);
        memo_->entries[file.path] = Memo::Entry{opened->identity, parsed, generation};
      }
    }
    if (!stats_from && parsed->stats) stats_from = parsed;
    if (!deck_from && parsed->deck) deck_from = parsed;
  }
  {
    // Keep only what the last two reads used, so the memo stays as small as the set of files read.
    std::lock_guard lock(memo_->mutex);
    std::erase_if(memo_->entries, [&](const auto& kv) { return kv.second.last_used + 1 < generation; });
  }
  if (!stats_from) return std::nullopt;

  const StatsPart& stats = *stats_from->stats;
  GameSnapshot snapshot;
  snapshot.last_match_played = stats[kLastMatchPlayed];
  snapshot.last_match_id = stats[kLastMatchId];
  snapshot.match_results = stats[kResults];
  if (stats[kActiveDeck] && deck_from) {
    auto it = deck_from->deck->find(*stats[kActiveDeck]);
    if (it != deck_from->deck->end()) {
      for (auto config = it->second.rbegin(); config != it->second.rend(); ++config) {
        auto deck = parse_deck_description(*config);
        if (!deck) continue;
        if (!deck->name.empty()) snapshot.deck_name = std::move(deck->name);
        snapshot.card_keys = std::move(deck->card_keys);
        break;
      }
    }
  }
  return snapshot;
}

std::optional<GameSnapshot> read_game_cache() {
  // Never destroyed: the watcher may still be reading while the process ends.
  static GameCacheReader* const reader = new GameCacheReader;
  const char* profile = std::getenv("USERPROFILE");
  if (profile == nullptr || *profile == '\0') return std::nullopt;
  return reader->read(fs::path(profile));
}

}  // namespace tracker
