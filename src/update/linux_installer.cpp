#include "update/linux_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "update/elf_check.h"
#include "update/package_kind.h"

extern char** environ;

namespace tracker {
namespace {

// The arguments as main receives them. glibc hands argc and argv to the constructors of the program, after
// the dynamic loader has taken away its own arguments when it was started as `ld.so program ...`, which
// /proc/self/cmdline still shows.
const std::vector<std::string>* g_program_args = nullptr;

__attribute__((constructor)) void capture_program_args(int argc, char** argv, char**) {
  if (argc < 1 || argv == nullptr) return;
  try {
    g_program_args = new std::vector<std::string>(argv + 1, argv + argc);
  } catch (...) {
    g_program_args = nullptr;
  }
}

std::string system_text(int err) {
  return std::generic_category().message(err);
}

// The private folder of one attempt, locked while this process uses it so that no other attempt takes it
// for a leftover; removed with what it holds unless kept.
class PrivateFolder {
 public:
  PrivateFolder(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  ~PrivateFolder() {
    std::error_code ec;
    if (!path_.empty() && !keep_) std::filesystem::remove_all(path_, ec);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  int lock_fd_ = -1;
  bool keep_ = false;
};

Result<void> write_synced(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return make_error("could not create " + path.string() + ": " + system_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return make_error("could not write " + path.string() + ": " + system_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return make_error("could not finish " + path.string() + ": " + system_text(err));
  }
  if (::close(fd) != 0) return make_error("could not finish " + path.string() + ": " + system_text(errno));
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

Result<void> start_program(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text;
  argv_text.push_back(executable.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Descriptors this process holds (sockets, files with locks on them) must not live on in the new program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // glibc reports a failed exec (wrong format, missing interpreter) as the result of posix_spawn.
  int rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return make_error("could not start " + executable.string() + ": " + system_text(rc));
  return {};
}

struct Mapping {
  unsigned major = 0;
  unsigned minor = 0;
  std::uint64_t inode = 0;
  std::string path;
};

// The line of /proc/self/maps whose range holds `address`.
std::optional<Mapping> mapping_of(std::uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::uintmax_t start = 0;
    std::uintmax_t end = 0;
    std::uintmax_t inode = 0;
    unsigned major = 0;
    unsigned minor = 0;
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%jx-%jx %*s %*x %x:%x %ju %n", &start, &end, &major, &minor, &inode,
                    &path_at) < 5) {
      continue;
    }
    if (address < start || address >= end) continue;
    Mapping m;
    m.major = major;
    m.minor = minor;
    m.inode = inode;
    if (path_at > 0 && static_cast<std::size_t>(path_at) <= line.size()) m.path = line.substr(path_at);
    return m;
  }
  return std::nullopt;
}

std::vector<std::string> arguments_from_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> all;
  std::size_t start = 0;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    all.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  if (all.empty()) return {};
  return {all.begin() + 1, all.end()};
}

}  // namespace

Result<LinuxInstallTarget> current_linux_install_target() {
  auto mapping = mapping_of(reinterpret_cast<std::uintptr_t>(&current_linux_install_target));
  if (!mapping || mapping->inode == 0 || mapping->path.empty() || mapping->path.front() != '/')
    return make_error("could not find the running program's file");
  struct stat st {};
  if (::stat(mapping->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || major(st.st_dev) != mapping->major ||
      minor(st.st_dev) != mapping->minor || static_cast<std::uint64_t>(st.st_ino) != mapping->inode) {
    return make_error("the running program's file " + mapping->path +
                      " was replaced or removed while it runs; not updating it");
  }
  LinuxInstallTarget target;
  target.executable = mapping->path;
  target.args = g_program_args ? *g_program_args : arguments_from_cmdline();
  return target;
}

void remove_stale_update_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kUpdateFolderPrefix)) continue;
    std::error_code type_ec;
    if (!entry.is_directory(type_ec) || entry.is_symlink(type_ec)) continue;
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // An attempt under way holds its folder's lock for as long as it uses the folder; a dead one holds none.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code remove_ec;
      std::filesystem::remove_all(entry.path(), remove_ec);
    }
    ::close(fd);
  }
}

bool same_content(std::string_view bytes, const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size != bytes.size()) return false;
  std::ifstream in(file, std::ios::binary);
  char buffer[65536];
  std::size_t at = 0;
  while (in && at < bytes.size()) {
    in.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, bytes.size() - at)));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0 || std::memcmp(buffer, bytes.data() + at, got) != 0) return false;
    at += got;
  }
  return at == bytes.size();
}

Result<void> install_linux_package(std::string_view package, const LinuxInstallTarget& target) {
  if (classify_package(package) != PackageKind::Elf) return make_error("invalid updater binary format");
  if (auto runnable = check_runnable_here(package); !runnable) return runnable;

  const std::filesystem::path folder = target.executable.parent_path();
  // Beside the executable, so the renames stay on one file system and are atomic.
  std::string pattern = (folder / (std::string(kUpdateFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return make_error("could not create a temporary folder in " + folder.string() + ": " +
                      system_text(errno));
  }
  int lock_fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Another attempt took it for a leftover in the moment between; it is gone or going.
    ::close(lock_fd);
    lock_fd = -1;
  }
  PrivateFolder temp(pattern, lock_fd);  // mkdtemp makes it 0700
  if (lock_fd < 0) return make_error("could not hold the temporary folder " + pattern);

  const std::filesystem::path staged = temp.path() / target.executable.filename();
  const std::filesystem::path previous = temp.path() / "previous";
  if (auto written = write_synced(staged, package); !written) return written;
  // The running program's file stays reachable until the new one has started, so that a start that fails
  // can put it back.
  if (::link(target.executable.c_str(), previous.c_str()) != 0) {
    return make_error("could not replace " + target.executable.string() +
                      ": could not keep the running program: " + system_text(errno));
  }
  if (::rename(staged.c_str(), target.executable.c_str()) != 0) {
    return make_error("could not replace " + target.executable.string() + ": " + system_text(errno));
  }
  sync_folder(folder);

  if (target.before_start) target.before_start();
  auto started = start_program(target.executable, target.args);
  if (!started) {
    std::string error = started.error_text();
    if (::rename(previous.c_str(), target.executable.c_str()) != 0) {
      // The old program must not be lost with the folder.
      temp.keep();
      error += "; the previous program could not be put back and is kept as " + previous.string() + ": " +
               system_text(errno);
    }
    sync_folder(folder);
    if (target.after_failed_start) target.after_failed_start();
    return make_error(error);
  }
  std::fflush(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(temp.path(), ec);
  if (target.exit_process) {
    target.exit_process(0);
  } else {
    ::_exit(0);
  }
  return {};
}

}  // namespace tracker
