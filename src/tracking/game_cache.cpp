#include "tracking/game_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "json/json.h"

namespace tracker {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStudioFolder = "Brackwater Games";
constexpr int kCacheDepth = 4;
// A file modified this recently may still be in the middle of a write (one that may even keep its size and
// time stamp): what we parsed from it is not kept for the next read, and stats taken from it, or from an
// older file while it fails to parse, do not count yet.
constexpr std::int64_t kSettleNanos = 2'000'000'000;

std::int64_t nanos(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

bool has_json_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

// The folders and files below the cache folders, as one walk found them. Each file keeps only its name; a
// path is put together only for the few files that are opened.
struct FileEntry {
  std::string name;
  std::int64_t mtime = 0;
  std::int64_t size = -1;  // -1: the entry's metadata could not be read
  std::int64_t ctime = 0;
  std::uint64_t inode = 0;
};

struct Item {
  std::int32_t folder = -1;  // >= 0: a subfolder that was walked (index into Tree::folders)
  FileEntry file;
};

struct Folder {
  std::int32_t parent = -1;  // -1: a cache folder, whose name is its whole path
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  int depth = 0;            // folder levels that may still be entered below it
  std::vector<Item> items;  // in listing order
};

struct Tree {
  std::vector<Folder> folders;
  std::vector<std::int32_t> tops;  // the cache folders that could be listed, in root listing order
  // Every folder already walked: a folder reached again (through a link, say) is not walked twice, so links
  // back to a folder's own ancestors cannot multiply the walk.
  std::set<std::pair<dev_t, ino_t>> seen;

  std::string path_of(std::int32_t folder) const {
    const Folder& f = folders[static_cast<std::size_t>(folder)];
    if (f.parent < 0) return f.name;
    std::string path = path_of(f.parent);
    path += '/';
    path += f.name;
    return path;
  }
};

void fill_identity(FileEntry& file, const struct stat& st) {
  file.mtime = nanos(st.st_mtim);
  file.size = static_cast<std::int64_t>(st.st_size);
  file.ctime = nanos(st.st_ctim);
  file.inode = static_cast<std::uint64_t>(st.st_ino);
}

void list_folder(int fd, std::int32_t index, Tree& tree);

// Opens the subfolder `name` of the folder at `dfd` and walks it, unless it was walked already. Returns
// the new folder's index, or -1.
std::int32_t enter(int dfd, const char* name, std::int32_t parent, int depth, Tree& tree) {
  int sub = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sub < 0) return -1;
  struct stat st {};
  if (::fstat(sub, &st) != 0 || !tree.seen.emplace(st.st_dev, st.st_ino).second) {
    ::close(sub);
    return -1;
  }
  const auto index = static_cast<std::int32_t>(tree.folders.size());
  Folder folder;
  folder.parent = parent;
  folder.name = name;
  folder.dev = st.st_dev;
  folder.ino = st.st_ino;
  folder.depth = depth;
  tree.folders.push_back(std::move(folder));
  list_folder(sub, index, tree);
  return index;
}

// Lists the folder open at `fd` (taken over and closed here) into tree.folders[index], walking its
// subfolders as they come.
void list_folder(int fd, std::int32_t index, Tree& tree) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  const int dfd = ::dirfd(dir);
  const int depth = tree.folders[static_cast<std::size_t>(index)].depth;
  std::vector<Item> items;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // The listing's entry type already tells real folders and plain files apart; only links, entries of an
    // unknown type and the files we collect (which need their time) are stat-ed.
    const unsigned char type = entry->d_type;
    if (type == DT_DIR && depth != 0) {
      Item item;
      item.folder = enter(dfd, entry->d_name, index, depth - 1, tree);
      if (item.folder >= 0) items.push_back(std::move(item));
      continue;
    }
    const bool json = has_json_extension(name);
    if (!json && (type == DT_REG || type == DT_DIR)) continue;
    struct stat st {};
    const bool have = ::fstatat(dfd, entry->d_name, &st, 0) == 0;
    if (have && S_ISDIR(st.st_mode) && depth != 0) {
      Item item;
      item.folder = enter(dfd, entry->d_name, index, depth - 1, tree);
      if (item.folder >= 0) items.push_back(std::move(item));
      continue;
    }
    if (!json) continue;
    Item item;
    item.file.name = entry->d_name;
    if (have) {
      fill_identity(item.file, st);
    } else if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A link we cannot follow: its own time orders it; it fails to open later.
      item.file.mtime = nanos(st.st_mtim);
    }
    items.push_back(std::move(item));
  }
  ::closedir(dir);
  tree.folders[static_cast<std::size_t>(index)].items = std::move(items);
}

// Walks the cache folder at `path` (depth levels below it) into the tree as one more top folder.
void walk_top(const std::string& path, int depth, Tree& tree) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !tree.seen.emplace(st.st_dev, st.st_ino).second) {
    ::close(fd);
    return;
  }
  const auto index = static_cast<std::int32_t>(tree.folders.size());
  Folder folder;
  folder.name = path;
  folder.dev = st.st_dev;
  folder.ino = st.st_ino;
  folder.depth = depth;
  tree.folders.push_back(std::move(folder));
  tree.tops.push_back(index);
  list_folder(fd, index, tree);
}

// One collected file: where it stands and what the listing said of it.
struct Found {
  std::int32_t folder;
  const FileEntry* file;
};

// The tree's files depth first in listing order: a subfolder's files stand where the subfolder stands.
void collect(const Tree& tree, std::int32_t index, std::vector<Found>& out) {
  for (const Item& item : tree.folders[static_cast<std::size_t>(index)].items) {
    if (item.folder >= 0) {
      collect(tree, item.folder, out);
    } else {
      out.push_back(Found{index, &item.file});
    }
  }
}

// The four stats the snapshot is made of; every other stat name plays no part.
enum StatIndex : std::size_t { kActiveDeck, kLastMatchPlayed, kLastMatchId, kResults, kStatCount };
constexpr std::size_t kNoStat = kStatCount;

std::size_t stat_index(std::string_view name) {
  if (name == "ActiveUserDeckItemId") return kActiveDeck;
  if (name == "lastMatchPlayedDateTime") return kLastMatchPlayed;
  if (name == "onboardingLastMatchId") return kLastMatchId;
  if (name == "onboardingResults") return kResults;
  return kNoStat;
}

using StatsPart = std::array<std::optional<std::string>, kStatCount>;

struct Deck {
  std::string name;
  std::vector<std::string> card_keys;
};

// Deck item id -> the last usable deck of that id.
using DeckPart = std::unordered_map<std::string, Deck>;

struct Parsed {
  bool valid = false;  // one JSON text
  std::optional<StatsPart> stats;
  std::optional<DeckPart> deck;
};

// Thrown when the text stops being valid JSON: the whole file (or deck description) then gives nothing.
struct Unparsable {};

// The files are read event by event, keeping only the members the snapshot is made of; everything else is
// checked and dropped without being built.
class Pull {
 public:
  explicit Pull(std::string_view text) : reader_(text) {}

  json::EventKind peek() { return must(reader_.peek()); }
  json::Event next() { return must(reader_.next()); }
  void skip() { must(reader_.skip_value()); }
  void finish() { must(reader_.finish()); }
  // After BeginObject: the next member's name, or nothing at the object's end.
  std::optional<std::string> key() {
    json::Event event = next();
    if (event.kind == json::EventKind::EndObject) return std::nullopt;
    return std::move(event.text);
  }
  // After BeginArray: whether another element follows (the end is taken).
  bool element() {
    if (peek() == json::EventKind::EndArray) {
      next();
      return false;
    }
    return true;
  }
  // A string value no longer than the limit; anything else is taken and dropped.
  std::optional<std::string> short_string() {
    if (peek() != json::EventKind::String) {
      skip();
      return std::nullopt;
    }
    json::Event event = next();
    if (event.text.size() > kMaxSnapshotText) return std::nullopt;
    return std::move(event.text);
  }
  // The value's text as the snapshot holds it: a string as it is, anything else as compact JSON. Nothing
  // when that text would be longer than the limit; a large value is never built whole.
  std::optional<std::string> value_text() {
    const json::EventKind kind = peek();
    if (kind == json::EventKind::String) return short_string();
    std::optional<json::Value> value = bounded_value();
    if (!value) return std::nullopt;
    std::string text = json::write_compact(*value);
    if (text.size() > kMaxSnapshotText) return std::nullopt;
    return text;
  }

 private:
  template <class T>
  T must(Result<T> result) {
    if (!result) throw Unparsable{};
    return std::move(result.value());
  }
  void must(Result<void> result) {
    if (!result) throw Unparsable{};
  }

  // The next value as a tree while it stays small; past that, the rest is only checked.
  std::optional<json::Value> bounded_value() {
    constexpr std::size_t kBudget = 4 * kMaxSnapshotText;
    std::size_t spent = 0;
    json::Value top;
    std::vector<json::Value*> open;
    std::string pending_key;
    bool over = false;
    int depth = 0;
    do {
      json::Event event = next();
      spent += 8 + event.text.size();
      if (spent > kBudget) over = true;
      using K = json::EventKind;
      if (event.kind == K::EndObject || event.kind == K::EndArray) {
        --depth;
        if (!over) open.pop_back();
        continue;
      }
      if (event.kind == K::Key) {
        pending_key = std::move(event.text);
        continue;
      }
      if (event.kind == K::BeginObject || event.kind == K::BeginArray) ++depth;
      if (over) continue;
      json::Value made;
      switch (event.kind) {
        case K::BeginObject:
          made = json::Value::object();
          break;
        case K::BeginArray:
          made = json::Value::array();
          break;
        case K::String:
          made = std::move(event.text);
          break;
        case K::Number:
          made = std::move(event.number);
          break;
        case K::Boolean:
          made = event.boolean;
          break;
        default:
          made = nullptr;
          break;
      }
      json::Value* slot;
      if (open.empty()) {
        top = std::move(made);
        slot = &top;
      } else if (open.back()->is_array()) {
        open.back()->push_back(std::move(made));
        slot = &open.back()->back();
      } else {
        json::Value& member = (*open.back())[pending_key];
        member = std::move(made);
        slot = &member;
      }
      if (event.kind == K::BeginObject || event.kind == K::BeginArray) open.push_back(slot);
    } while (depth > 0);
    if (over) return std::nullopt;
    return top;
  }

  json::PullReader reader_;
};

// One element of a `stats` array: its stat, when it names one of ours and has a usable value.
std::optional<std::pair<std::size_t, std::string>> stat_pair(Pull& in) {
  if (in.peek() != json::EventKind::BeginObject) {
    in.skip();
    return std::nullopt;
  }
  in.next();
  std::size_t index = kNoStat;  // kNoStat also while `k` is missing or not a string
  bool have_value = false;
  std::optional<std::string> value;  // nothing while `v` is missing or too long
  while (auto name = in.key()) {
    if (*name == "k") {
      if (in.peek() == json::EventKind::String) {
        index = stat_index(in.next().text);
      } else {
        in.skip();
        index = kNoStat;
      }
    } else if (*name == "v") {
      have_value = true;
      value = in.value_text();
    } else {
      in.skip();
    }
  }
  if (index == kNoStat || !have_value || !value) return std::nullopt;
  return std::make_pair(index, std::move(*value));
}

// The root's `results`: nothing when it gives no stats part.
std::optional<StatsPart> results_member(Pull& in) {
  if (in.peek() != json::EventKind::BeginArray) {
    in.skip();
    return std::nullopt;
  }
  in.next();
  StatsPart part;
  bool usable = true;
  std::size_t elements = 0;
  while (in.element()) {
    ++elements;
    if (in.peek() != json::EventKind::BeginObject) {
      in.skip();
      usable = false;
      continue;
    }
    in.next();
    // Only the element's last `stats` member counts, so its pairs are applied at the element's end.
    std::optional<std::vector<std::pair<std::size_t, std::string>>> pairs;
    while (auto name = in.key()) {
      if (*name != "stats") {
        in.skip();
        continue;
      }
      if (in.peek() != json::EventKind::BeginArray) {
        in.skip();
        pairs.reset();
        continue;
      }
      in.next();
      pairs.emplace();
      while (in.element()) {
        if (auto pair = stat_pair(in)) pairs->push_back(std::move(*pair));
      }
    }
    if (!pairs) usable = false;
    if (!usable) continue;
    for (auto& [index, value] : *pairs) part[index] = std::move(value);
  }
  if (!usable || elements == 0) return std::nullopt;
  if (!part[kLastMatchPlayed] && !part[kActiveDeck]) return std::nullopt;
  return part;
}

// A deck description (the text of a "Config" property): nothing when it is unusable.
std::optional<Deck> deck_description(std::string_view text) {
  try {
    Pull in(text);
    Deck deck;
    if (in.peek() != json::EventKind::BeginObject) {
      in.skip();
      in.finish();
      return deck;
    }
    in.next();
    while (auto name = in.key()) {
      if (*name == "DisplayName") {
        deck.name = in.short_string().value_or(std::string());
      } else if (*name == "Cards") {
        deck.card_keys.clear();
        if (in.peek() != json::EventKind::BeginArray) {
          in.skip();
          continue;
        }
        in.next();
        while (in.element()) {
          if (in.peek() != json::EventKind::BeginObject) {
            in.skip();
            continue;
          }
          in.next();
          std::optional<std::string> key;
          while (auto member = in.key()) {
            if (*member == "CardKey") {
              key = in.short_string();
            } else {
              in.skip();
            }
          }
          if (!key) continue;
          // Larger than any deck the game builds: such a description is passed over like a broken one.
          if (deck.card_keys.size() == kMaxDeckCards) return std::nullopt;
          deck.card_keys.push_back(std::move(*key));
        }
      } else {
        in.skip();
      }
    }
    in.finish();
    return deck;
  } catch (const Unparsable&) {
    return std::nullopt;
  }
}

// One element of the deck container's `items`.
void deck_item(Pull& in, DeckPart& part) {
  if (in.peek() != json::EventKind::BeginObject) {
    in.skip();
    return;
  }
  in.next();
  bool have_id = false;
  std::optional<std::string> id;  // nothing while missing or too long
  // The first "Config" property's value: nothing when the properties give none; a non-string value makes
  // the item unusable.
  std::optional<std::optional<std::string>> config;
  while (auto name = in.key()) {
    if (*name == "id") {
      have_id = true;
      id = in.value_text();
    } else if (*name == "properties") {
      config.reset();
      if (in.peek() != json::EventKind::BeginArray) {
        in.skip();
        continue;
      }
      in.next();
      while (in.element()) {
        if (config || in.peek() != json::EventKind::BeginObject) {
          in.skip();
          continue;
        }
        in.next();
        bool is_config = false;
        bool have_value = false;
        std::optional<std::string> value;
        while (auto member = in.key()) {
          if (*member == "name") {
            if (in.peek() == json::EventKind::String) {
              is_config = in.next().text == "Config";
            } else {
              in.skip();
              is_config = false;
            }
          } else if (*member == "value") {
            have_value = true;
            if (in.peek() == json::EventKind::String) {
              value = std::move(in.next().text);
            } else {
              in.skip();
              value.reset();
            }
          } else {
            in.skip();
          }
        }
        if (is_config) config = have_value ? std::move(value) : std::nullopt;
      }
    } else {
      in.skip();
    }
  }
  if (!have_id || !id || !config || !*config) return;
  if (auto deck = deck_description(**config)) part[std::move(*id)] = std::move(*deck);
}

// The root's `items`: nothing when it gives no deck part.
std::optional<DeckPart> items_member(Pull& in) {
  if (in.peek() != json::EventKind::BeginArray) {
    in.skip();
    return std::nullopt;
  }
  in.next();
  std::optional<DeckPart> found;
  bool container_met = false;
  while (in.element()) {
    if (container_met || in.peek() != json::EventKind::BeginObject) {
      in.skip();
      continue;
    }
    in.next();
    // The element's last `id` and last `items` count, in whichever order they stand.
    std::optional<bool> is_container;
    std::optional<DeckPart> decks;
    while (auto name = in.key()) {
      if (*name == "id") {
        if (in.peek() == json::EventKind::String) {
          is_container = in.next().text == "items.Deck.Web2Deck";
        } else {
          in.skip();
          is_container = false;
        }
      } else if (*name == "items") {
        decks.reset();
        if (in.peek() != json::EventKind::BeginArray) {
          in.skip();
          continue;
        }
        in.next();
        decks.emplace();
        while (in.element()) deck_item(in, *decks);
      } else {
        in.skip();
      }
    }
    if (is_container == true) {
      container_met = true;
      found = std::move(decks);
    }
  }
  return found;
}

Parsed parse_cache_file(std::string_view text) {
  try {
    Pull in(text);
    Parsed parsed;
    if (in.peek() != json::EventKind::BeginObject) {
      in.skip();
      in.finish();
      parsed.valid = true;
      return parsed;
    }
    in.next();
    while (auto name = in.key()) {
      if (*name == "results") {
        parsed.stats = results_member(in);
      } else if (*name == "items") {
        parsed.deck = items_member(in);
      } else {
        in.skip();
      }
    }
    in.finish();
    parsed.valid = true;
    return parsed;
  } catch (const Unparsable&) {
    return Parsed{};
  }
}

struct Opened {
  std::string text;
  FileEntry identity;   // as fstat saw the file before reading
  bool steady = false;  // unchanged while it was read
};

// Opens without blocking (a FIFO or device must not hang us) and reads only regular files up to the cap.
std::optional<Opened> read_cache_file(const std::string& path) {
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

}  // namespace

void walk(const fs::path& folder, int depth, std::vector<CacheFile>& files) {
  Tree tree;
  walk_top(folder.string(), depth, tree);
  if (tree.tops.empty()) return;
  std::vector<Found> found;
  collect(tree, tree.tops.front(), found);
  for (const Found& f : found) {
    CacheFile file;
    file.path = fs::path(tree.path_of(f.folder)) / f.file->name;
    file.mtime = f.file->mtime;
    file.size = f.file->size;
    file.ctime = f.file->ctime;
    file.inode = f.file->inode;
    files.push_back(std::move(file));
  }
}

fs::path game_cache_root(const fs::path& user_profile) {
  return user_profile / "AppData" / "LocalLow" / kStudioFolder;
}

struct GameCacheReader::Memo {
  struct Entry {
    FileEntry identity;
    std::shared_ptr<const Parsed> parsed;
  };
  std::mutex mutex;
  // Only the files the last read looked at (the newest few, up to the ones the parts came from).
  std::unordered_map<std::string, Entry> entries;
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
  return look(user_profile).snapshot;
}

CacheReading GameCacheReader::look(const fs::path& user_profile) {
  // One read at a time: a second caller waits for at most one read, and the memo needs no finer locking.
  std::lock_guard lock(memo_->mutex);
  const fs::path root = game_cache_root(user_profile);
  Tree tree;
  {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return {};
    }
    std::string base = root.string();
    base += '/';
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      walk_top(base + entry->d_name + "/beamable/cache", kCacheDepth, tree);
    }
    ::closedir(dir);
  }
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
    if (auto it = memo_->entries.find(path);
        it != memo_->entries.end() && same_contents(it->second.identity, *file.file)) {
      parsed = it->second.parsed;
      kept.emplace(std::move(path), std::move(it->second));
    } else {
      auto opened = read_cache_file(path);
      if (!opened) continue;
      bytes_read += opened->text.size();
      Parsed fresh = parse_cache_file(opened->text);
      // A file that is being written (or was a moment ago) may be caught half-way: when it is, or may be,
      // where the stats come from, what this read found is not the game's settled state.
      const bool changing = !opened->steady || recently_changed(opened->identity.mtime, started);
      if (changing && !stats_from && (fresh.stats || !fresh.valid)) reading.settling = true;
      parsed = std::make_shared<const Parsed>(std::move(fresh));
      opened->text = std::string();
      if (!changing) kept.emplace(std::move(path), Memo::Entry{opened->identity, parsed});
    }
    if (!stats_from && parsed->stats) stats_from = parsed;
    if (!deck_from && parsed->deck) deck_from = parsed;
  }
  memo_->entries = std::move(kept);
  tree = Tree{};
  files = {};
  // Freed blocks of a large read would otherwise stay with the process.
  if (bytes_read > kLargeReadBytes) ::malloc_trim(0);
  if (!stats_from) return reading;

  const StatsPart& stats = *stats_from->stats;
  GameSnapshot snapshot;
  snapshot.last_match_played = stats[kLastMatchPlayed];
  snapshot.last_match_id = stats[kLastMatchId];
  snapshot.match_results = stats[kResults];
  if (stats[kActiveDeck] && deck_from) {
    auto it = deck_from->deck->find(*stats[kActiveDeck]);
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
