#include "tracking/game_cache_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "tracking/game_cache.h"

namespace tracker {

namespace detail {

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

bool has_json_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

// Local file systems whose changes all pass through this kernel; network and user-space file systems may
// change without telling it.
bool reports_changes(decltype(statfs::f_type) type) {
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

}  // namespace

Watches::Watches() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), complete_(fd_ >= 0) {}

Watches::~Watches() {
  if (fd_ >= 0) ::close(fd_);
}

Watches::News Watches::take(std::vector<std::int32_t>& folders) {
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
        if (target.kind == Kind::Structure || (target.kind == Kind::Folder && gone)) return News::Everything;
        folders.push_back(target.folder);
        news = News::Folders;
      }
    }
  }
  return news;
}

void Watches::add_at(int dfd, const char* name, Kind kind, std::int32_t folder) {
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

void Watches::add_path(const char* path, Kind kind, std::int32_t folder) {
  struct statfs fs {};
  if (::statfs(path, &fs) != 0 || !reports_changes(fs.f_type)) {
    complete_ = false;
    return;
  }
  const int wd = ::inotify_add_watch(fd_, path, kWatchMask);
  if (wd < 0) {
    complete_ = false;
    return;
  }
  targets_[wd].push_back(Target{kind, folder});
}

void fill_identity(FileEntry& file, const struct stat& st) {
  file.mtime = nanos(st.st_mtim);
  file.size = static_cast<std::int64_t>(st.st_size);
  file.ctime = nanos(st.st_ctim);
  file.inode = static_cast<std::uint64_t>(st.st_ino);
}

namespace {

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

}  // namespace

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

void collect(const Tree& tree, std::int32_t index, std::vector<Found>& out) {
  for (const Item& item : tree.folders[static_cast<std::size_t>(index)].items) {
    if (item.folder >= 0) {
      collect(tree, item.folder, out);
    } else {
      out.push_back(Found{index, &item.file});
    }
  }
}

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

}  // namespace detail

void walk(const std::filesystem::path& folder, int depth, std::vector<CacheFile>& files) {
  detail::Tree tree;
  detail::walk_top(folder.string(), depth, tree, nullptr);
  if (tree.tops.empty()) return;
  std::vector<detail::Found> found;
  detail::collect(tree, tree.tops.front(), found);
  for (const detail::Found& f : found) {
    CacheFile file;
    file.path = std::filesystem::path(tree.path_of(f.folder)) / f.file->name;
    file.mtime = f.file->mtime;
    file.size = f.file->size;
    file.ctime = f.file->ctime;
    file.inode = f.file->inode;
    files.push_back(std::move(file));
  }
}

}  // namespace tracker
