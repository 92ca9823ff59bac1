#include "tracking/game_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
// Change notification can miss what it was never told (a link re-pointed further up, a file written through
// a mapping): a full walk now and then keeps such a miss short.
constexpr std::chrono::seconds kWalkAtLeastEvery{60};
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

}  // namespace

namespace detail {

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

// Change notification for the folders of the tree. A folder's own watch reports its entries being added,
// removed, renamed, written or touched; a file reached through a link and a folder collected as a file (at
// the last level) get a watch of their own, since their times change without an event in the folder that
// lists them. The tree counts as watched only when every watch could be added on a file system known to
// report changes.
class Watches {
 public:
  enum class Kind : std::uint8_t { Folder, Entry, Structure };
  struct Target {
    Kind kind;
    std::int32_t folder;  // Folder: the folder itself; Entry: the folder that lists the entry
  };
  static constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                         IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

  Watches() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), complete_(fd_ >= 0) {}
  ~Watches() {
    if (fd_ >= 0) ::close(fd_);
  }
  Watches(const Watches&) = delete;
  Watches& operator=(const Watches&) = delete;

  bool complete() const { return complete_; }
  void give_up() { complete_ = false; }

  // The folder open at `fd`.
  void add(int fd, Kind kind, std::int32_t folder) { add_at(fd, nullptr, kind, folder); }
  // The entry `name` of the folder open at `dfd`, following links.
  void add(int dfd, const char* name, Kind kind, std::int32_t folder) { add_at(dfd, name, kind, folder); }

  enum class News : std::uint8_t { None, Folders, Everything };
  // Takes every event queued since the last call: the folders to list again, or that only a walk will do.
  News take(std::vector<std::int32_t>& folders) {
    if (!complete_) return News::Everything;
    News news = News::None;
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) return News::Everything;
        auto it = targets_.find(event->wd);
        if (it == targets_.end()) continue;
        for (const Target& target : it->second) {
          const bool gone = event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT);
          if (target.kind == Kind::Structure || (target.kind == Kind::Folder && gone))
            return News::Everything;
          folders.push_back(target.folder);
          news = News::Folders;
        }
      }
    }
    return news;
  }

 private:
  void add_at(int dfd, const char* name, Kind kind, std::int32_t folder) {
    if (!complete_) return;
    // The folder's descriptor names it, so no path is put together for the watch.
    char path[64];
    if (name == nullptr) {
      std::snprintf(path, sizeof path, "/proc/self/fd/%d", dfd);
    } else if (std::snprintf(path, sizeof path, "/proc/self/fd/%d/", dfd) > 0) {
      std::string full = path;
      full += name;
      add_path(full.c_str(), kind, folder);
      return;
    }
    add_path(path, kind, folder);
  }
  void add_path(const char* path, Kind kind, std::int32_t folder) {
    struct statfs fs {};
    if (::statfs(path, &fs) != 0 || !reports_changes(fs.f_type)) {
      complete_ = false;
      return;
    }
    const int wd = ::inotify_add_watch(fd_, path, kMask);
    if (wd < 0) {
      complete_ = false;
      return;
    }
    targets_[wd].push_back(Target{kind, folder});
  }
  // Local file systems whose changes all pass through this kernel; network and user-space file systems may
  // change without telling it.
  static bool reports_changes(decltype(statfs::f_type) type) {
    switch (static_cast<unsigned long>(type)) {
      case 0xEF53:      // ext2, ext3, ext4
      case 0x58465342:  // xfs
      case 0x9123683E:  // btrfs
      case 0x01021994:  // tmpfs
      case 0xF2F52010:  // f2fs
      case 0x52654973:  // reiserfs
      case 0x3153464A:  // jfs
      case 0x2FC12FC1:  // zfs
      case 0x794C7630:  // overlayfs
      case 0x4D44:      // vfat
      case 0x2011BAB0:  // exfat
      case 0x7366746E:  // ntfs3
      case 0x5346544E:  // ntfs
        return true;
      default:
        return false;
    }
  }

  int fd_;
  bool complete_;
  std::unordered_map<int, std::vector<Target>> targets_;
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

}  // namespace detail

namespace {

using detail::FileEntry;
using detail::Folder;
using detail::Item;
using detail::Tree;
using detail::Watches;

void fill_identity(FileEntry& file, const struct stat& st) {
  file.mtime = nanos(st.st_mtim);
  file.size = static_cast<std::int64_t>(st.st_size);
  file.ctime = nanos(st.st_ctim);
  file.inode = static_cast<std::uint64_t>(st.st_ino);
}

void list_folder(int fd, std::int32_t index, Tree& tree, Watches* watches);

// Opens the subfolder `name` of the folder at `dfd` and walks it, unless it was walked already. Returns
// the new folder's index, or -1.
std::int32_t enter(int dfd, const char* name, std::int32_t parent, int depth, Tree& tree, Watches* watches) {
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
  // Watched before it is listed, so that a change during the listing is reported too.
  if (watches) watches->add(sub, Watches::Kind::Folder, index);
  list_folder(sub, index, tree, watches);
  return index;
}

// Lists the folder open at `fd` (taken over and closed here) into tree.folders[index], walking its
// subfolders as they come.
void list_folder(int fd, std::int32_t index, Tree& tree, Watches* watches) {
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
      item.folder = enter(dfd, entry->d_name, index, depth - 1, tree, watches);
      if (item.folder >= 0) items.push_back(std::move(item));
      continue;
    }
    const bool json = has_json_extension(name);
    if (!json && (type == DT_REG || type == DT_DIR)) continue;
    struct stat st {};
    const bool have = ::fstatat(dfd, entry->d_name, &st, 0) == 0;
    if (have && S_ISDIR(st.st_mode) && depth != 0) {
      Item item;
      item.folder = enter(dfd, entry->d_name, index, depth - 1, tree, watches);
      if (item.folder >= 0) items.push_back(std::move(item));
      continue;
    }
    if (!json) continue;
    if (watches && (type != DT_REG || !have || !S_ISREG(st.st_mode))) {
      // Its time may change without an event in this folder (a link's target, a folder's contents); one
      // that cannot be followed may start resolving at any time.
      if (have) {
        watches->add(dfd, entry->d_name, Watches::Kind::Entry, index);
      } else {
        watches->give_up();
      }
    }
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
void walk_top(const std::string& path, int depth, Tree& tree, Watches* watches) {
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
  if (watches) watches->add(fd, Watches::Kind::Folder, index);
  list_folder(fd, index, tree, watches);
}

// Lists a watched folder again after events in it. Only its files may have changed: when its subfolders or
// the entries that need watches of their own are not what they were, it returns false and only a walk will
// do.
bool relist(Tree& tree, std::int32_t index) {
  const std::string path = tree.path_of(index);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  Folder& folder = tree.folders[static_cast<std::size_t>(index)];
  std::unordered_map<std::string_view, std::int32_t> subfolders;
  for (const Item& item : folder.items) {
    if (item.folder >= 0) {
      subfolders.emplace(tree.folders[static_cast<std::size_t>(item.folder)].name, item.folder);
    } else if (item.file.size < 0 || item.file.name.empty()) {
      ::closedir(dir);
      return false;
    }
  }
  const int dfd = ::dirfd(dir);
  bool same = true;
  std::size_t matched = 0;
  std::vector<Item> items;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const unsigned char type = entry->d_type;
    const bool json = has_json_extension(name);
    if (type == DT_DIR && folder.depth != 0) {
      auto it = subfolders.find(name);
      struct stat st {};
      if (it == subfolders.end() || ::fstatat(dfd, entry->d_name, &st, 0) != 0 ||
          st.st_ino != tree.folders[static_cast<std::size_t>(it->second)].ino ||
          st.st_dev != tree.folders[static_cast<std::size_t>(it->second)].dev) {
        same = false;
        break;
      }
      Item item;
      item.folder = it->second;
      items.push_back(std::move(item));
      ++matched;
      continue;
    }
    if (type != DT_REG) {
      if (!json && type == DT_DIR) continue;
      same = false;  // a link or an entry of unknown type: a walk judges it
      break;
    }
    if (!json) continue;
    struct stat st {};
    Item item;
    item.file.name = entry->d_name;
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      same = false;
      break;
    }
    fill_identity(item.file, st);
    items.push_back(std::move(item));
  }
  ::closedir(dir);
  if (!same || matched != subfolders.size()) return false;
  folder.items = std::move(items);
  return true;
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
  Pull(json::Source& source, std::size_t piece_bytes) : reader_(source, piece_bytes) {}

  json::EventKind peek() { return must(reader_.peek()); }
  json::Event next() { return must(reader_.next()); }
  void skip() { must(reader_.skip_value()); }
  void finish() { must(reader_.finish()); }
  // The next event; a key or string longer than any text a snapshot takes is only checked, and comes with an
  // empty text (which matches no name or value looked for).
  json::Event next_short() { return must(reader_.next(kMaxSnapshotText)); }
  // After BeginObject: the next member's name, or nothing at the object's end.
  std::optional<std::string> key() {
    json::Event event = next_short();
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
    json::Event event = next_short();
    if (event.cut) return std::nullopt;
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
      json::Event event = must(reader_.next(kBudget));
      spent += 8 + event.text.size();
      if (spent > kBudget || event.cut) over = true;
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
        index = stat_index(in.next_short().text);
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
              is_config = in.next_short().text == "Config";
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
          is_container = in.next_short().text == "items.Deck.Web2Deck";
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

Parsed parse_cache_file(json::Source& source, std::size_t piece_bytes) {
  try {
    Pull in(source, piece_bytes);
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

// An open cache file as the pull reader takes it: piece by piece, never more than the cap.
class FileSource : public json::Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}

  std::size_t read(char* buffer, std::size_t size) override {
    if (failed_ || over_) return 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        return 0;
      }
      total_ += static_cast<std::size_t>(n);
      if (total_ > static_cast<std::size_t>(kMaxCacheFileBytes)) {
        over_ = true;
        return 0;
      }
      return static_cast<std::size_t>(n);
    }
  }
  // Reads on to the end keeping nothing, as when the reader stopped at an error: whether the file could be
  // read whole, how long it was and whether it went past the cap are known only then.
  void drain() {
    char sink[16384];
    while (read(sink, sizeof sink) != 0) {
    }
  }
  bool usable() const { return !failed_ && !over_; }
  std::size_t total() const { return total_; }

 private:
  int fd_;
  std::size_t total_ = 0;
  bool failed_ = false;
  bool over_ = false;
};

struct Opened {
  Parsed parsed;
  FileEntry identity;   // as fstat saw the file before reading
  bool steady = false;  // unchanged while it was read
  std::size_t bytes = 0;
};

// Opens without blocking (a FIFO or device must not hang us) and reads only regular files up to the cap,
// parsing as the pieces come in.
std::optional<Opened> read_cache_file(const std::string& path, std::size_t piece_bytes) {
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
  FileSource source(fd);
  opened.parsed = parse_cache_file(source, piece_bytes);
  if (!opened.parsed.valid) source.drain();
  if (!source.usable()) return std::nullopt;
  opened.bytes = source.total();
  struct stat after {};
  opened.steady = ::fstat(fd, &after) == 0 && nanos(after.st_mtim) == nanos(before.st_mtim) &&
                  nanos(after.st_ctim) == nanos(before.st_ctim) && after.st_size == before.st_size &&
                  static_cast<std::size_t>(after.st_size) == opened.bytes;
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
  walk_top(folder.string(), depth, tree, nullptr);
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
  Memo(Detection d, std::size_t piece) : detection(d), piece_bytes(piece) {}

  std::mutex mutex;
  const Detection detection;
  const std::size_t piece_bytes;
  // Only the files the last read looked at (the newest few, up to the ones the parts came from).
  std::unordered_map<std::string, Entry> entries;

  // The cache as the last walk found it, kept in step by change notification while every folder of it is
  // watched. Without watches (or after an overflow) every read walks.
  std::string root;
  dev_t root_dev = 0;
  ino_t root_ino = 0;
  std::optional<Tree> tree;
  std::unique_ptr<Watches> watches;
  std::chrono::steady_clock::time_point walked;
  // After a walk whose watches could not all be added, walks go without watches until then.
  std::chrono::steady_clock::time_point notify_again;
  std::optional<CacheReading> last;
};

GameCacheReader::GameCacheReader() : GameCacheReader(Detection::Notify) {}
GameCacheReader::GameCacheReader(Detection detection) : GameCacheReader(detection, kCachePieceBytes) {}
GameCacheReader::GameCacheReader(Detection detection, std::size_t piece_bytes)
    : memo_(new Memo(detection, piece_bytes)) {}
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

namespace {

// Walks the whole cache anew below the studio folder `root` (already open at `fd`, taken over here).
Tree walk_cache(int fd, const std::string& root, Watches* watches) {
  Tree tree;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    if (watches) watches->give_up();
    return tree;
  }
  if (watches) watches->add(::dirfd(dir), Watches::Kind::Structure, -1);
  std::string base = root;
  base += '/';
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    std::string path = base + entry->d_name;
    if (watches) {
      // The folders between an entry and its cache folder: one appearing or going changes what is walked.
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        watches->add(::dirfd(dir), entry->d_name, Watches::Kind::Structure, -1);
        if (::stat((path + "/beamable").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          int beamable = ::open((path + "/beamable").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (beamable >= 0) {
            watches->add(beamable, Watches::Kind::Structure, -1);
            ::close(beamable);
          }
        }
      }
    }
    walk_top(path + "/beamable/cache", kCacheDepth, tree, watches);
  }
  ::closedir(dir);
  return tree;
}

}  // namespace

std::optional<GameSnapshot> GameCacheReader::read(const fs::path& user_profile) {
  return look(user_profile).snapshot;
}

CacheReading GameCacheReader::look(const fs::path& user_profile) {
  // One read at a time: a second caller waits for at most one read, and the memo needs no finer locking.
  std::lock_guard lock(memo_->mutex);
  Memo& m = *memo_;
  const std::string root = game_cache_root(user_profile).string();
  const auto now = std::chrono::steady_clock::now();

  // What changed since the last read: nothing (the last reading stands), some folders (listed again), or
  // more than that (a walk, as when nothing is watched, and every minute in any case).
  bool walk = !m.tree || !m.watches || root != m.root || now - m.walked >= kWalkAtLeastEvery;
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
    m.tree.reset();
    m.watches.reset();
    m.last.reset();
    m.root = root;
    m.walked = now;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return {};
    }
    m.root_dev = st.st_dev;
    m.root_ino = st.st_ino;
    if (m.detection == Detection::Notify && now >= m.notify_again) m.watches = std::make_unique<Watches>();
    m.tree = walk_cache(fd, root, m.watches.get());
    if (m.watches && !m.watches->complete()) {
      m.watches.reset();
      m.notify_again = now + kWalkAtLeastEvery;
    }
  }
  m.last = read_snapshot(*m.tree);
  // Unwatched, the next read walks anew: the folders need not be kept meanwhile.
  if (!m.watches) m.tree.reset();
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
