#pragma once
// The folders and files below the game's cache folders, as a walk finds them, and the change notification
// that keeps them in step between walks. Only the game-cache reader uses this.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tracker::detail {

// Folder levels walked below each cache folder.
inline constexpr int kCacheDepth = 4;

inline std::int64_t nanos(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

// Each file keeps only its name; a path is put together only for the few files that are opened. The other
// fields identify the file's current contents.
struct FileEntry {
  std::string name;
  std::int64_t mtime = 0;
  std::int64_t size = -1;  // -1: the entry's metadata could not be read
  std::int64_t ctime = 0;
  std::uint64_t inode = 0;
};

void fill_identity(FileEntry& file, const struct stat& st);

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

  Watches();
  ~Watches();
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
  News take(std::vector<std::int32_t>& folders);

 private:
  void add_at(int dfd, const char* name, Kind kind, std::int32_t folder);
  void add_path(const char* path, Kind kind, std::int32_t folder);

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

// Walks the cache folder at `path` (depth levels below it) into the tree as one more top folder.
void walk_top(const std::string& path, int depth, Tree& tree, Watches* watches);

// Walks the whole cache anew below the studio folder `root` (already open at `fd`, taken over here).
Tree walk_cache(int fd, const std::string& root, Watches* watches);

// Lists a watched folder again after events in it. Only its files may have changed: when its subfolders or
// the entries that need watches of their own are not what they were, it returns false and only a walk will
// do.
bool relist(Tree& tree, std::int32_t index);

// One collected file: where it stands and what the listing said of it.
struct Found {
  std::int32_t folder;
  const FileEntry* file;
};

// The tree's files depth first in listing order: a subfolder's files stand where the subfolder stands.
void collect(const Tree& tree, std::int32_t index, std::vector<Found>& out);

}  // namespace tracker::detail
