/*
 * Installs a downloaded update package and builds the command lines for starting one.
 * classify_package names a package by its leading bytes, and the Windows helpers quote arguments
 * for NSIS and msiexec and pick an installer from a zip's entry names. On Linux,
 * install_linux_package writes an ELF package beside the running executable, renames it over it,
 * restarts it with the arguments current_linux_install_target read, and ends the process. Errors
 * come back as Result with the system's message.
 */
#include "main/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

extern char** environ;

namespace tracker {
namespace {

bool starts_with(std::string_view bytes, std::string_view prefix) {
  // substr clamps at the end, so input shorter than the prefix compares unequal rather than
  // throwing.
  return bytes.substr(0, prefix.size()) == prefix;
}

std::string system_text(int err) {
  // Takes an errno-style value; posix_spawn's return code is passed here directly because it is
  // not stored in errno.
  return std::generic_category().message(err);
}

// The temporary folder of one attempt: removed with what it holds unless released.
class PrivateFolder {
 public:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~PrivateFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Clearing the path after removing it keeps the destructor from removing anything a second time.
  void remove() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

Result<void> write_synced(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes the call fail if the name exists; the file starts 0700 and becomes 0755 only once
  // every byte is written.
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
  // fsync before close puts the contents on disk before the rename makes them the executable.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return make_error("could not finish " + path.string() + ": " + system_text(err));
  }
  if (::close(fd) != 0) return make_error("could not finish " + path.string() + ": " + system_text(errno));
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  // Syncing the folder makes the rename itself durable; a folder that cannot be opened is skipped
  // silently.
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
  // The child starts with no blocked signals and every signal at its default action, whatever this
  // process had set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return make_error("could not start " + executable.string() + ": " + system_text(rc));
  return {};
}

}  // namespace

PackageKind classify_package(std::string_view b) {
  using namespace std::string_view_literals;
  // Checked in order; the first matching prefix decides, and input matching none, empty input
  // included, is Unknown.
  if (starts_with(b, "MZ"sv)) return PackageKind::WindowsExe;
  if (starts_with(b, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return PackageKind::WindowsMsi;
  if (starts_with(b, "PK\x03\x04"sv) || starts_with(b, "PK\x05\x06"sv) || starts_with(b, "PK\x07\x08"sv) ||
      starts_with(b, "PK00PK\x03\x04"sv)) {
    return PackageKind::Zip;
  }
  if (starts_with(b,
                  "\x7F"
                  "ELF"sv))
    return PackageKind::Elf;
  return PackageKind::Unknown;
}

std::string quote_windows_argument(std::string_view arg) {
  // A non-empty argument with no space, tab, newline, vertical tab or quotation mark passes
  // unchanged; an empty one becomes "".
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, '\\');  // the closing quotation mark follows
      break;
    }
    if (arg[i] == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += arg[i];
  }
  out += '"';
  return out;
}

namespace {
std::string join_quoted(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += quote_windows_argument(a);
  }
  return out;
}
}  // namespace

std::string nsis_parameters(const std::vector<std::string>& program_args) {
  std::string out = "/P /UPDATE /R /ARGS";
  for (const auto& a : program_args) {
    out += ' ';
    out += quote_windows_argument(a);
  }
  return out;
}

std::string msiexec_path(const std::optional<std::string>& system_root) {
  if (!system_root) return "msiexec.exe";
  std::string root = *system_root;
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  return root + "\\System32\\msiexec.exe";
}

std::string msi_parameters(const std::string& package_path, const std::vector<std::string>& program_args) {
  std::string value;
  for (char c : join_quoted(program_args)) {
    // Each quotation mark of the joined arguments is doubled inside the quoted property value:
    // args {"a b"} join to "a b", giving LAUNCHAPPARGS="""a b""".
    if (c == '"') value += '"';
    value += c;
  }
  return "/i " + quote_windows_argument(package_path) + " /passive /promptrestart AUTOLAUNCHAPP=True " +
         "LAUNCHAPPARGS=\"" + value + "\"";
}

bool is_safe_zip_entry_name(std::string_view name) {
  // Rejects empty and absolute names, backslashes, colons and NUL bytes, then any segment that is
  // empty, . or ..; one trailing slash is allowed.
  if (name.empty() || name.front() == '/') return false;
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::string_view rest = name;
  if (rest.back() == '/') rest.remove_suffix(1);  // a folder entry
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<std::string> find_zip_installer(const std::vector<std::string>& entry_names) {
  for (const auto& name : entry_names) {
    // Entries are tried in order and the first match wins; folder entries and names under four
    // bytes are skipped, and SETUP.EXE matches too.
    if (name.size() < 4 || name.back() == '/') continue;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == ".exe" || ext == ".msi") return name;
  }
  return std::nullopt;
}

Result<LinuxInstallTarget> current_linux_install_target() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("could not find the running program: " + ec.message());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a read failure without end of file counts as an error.
  if (!in.eof() && in.fail()) return make_error("could not read the program's arguments");
  LinuxInstallTarget target;
  target.executable = exe;
  std::vector<std::string> all;
  std::size_t start = 0;
  // cmdline is NUL-separated with a trailing NUL: prog, NUL, --x, NUL splits into prog and --x
  // with no empty last entry, and argv[0] is then dropped.
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    all.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  if (!all.empty()) target.args.assign(all.begin() + 1, all.end());
  return target;
}

Result<void> install_linux_package(std::string_view package, const LinuxInstallTarget& target) {
  // Only an ELF package is accepted; anything else fails before the file system is touched.
  if (classify_package(package) != PackageKind::Elf) return make_error("invalid updater binary format");
  const std::filesystem::path folder = target.executable.parent_path();
  // Beside the executable, so the final rename stays on one file system and is atomic.
  std::string pattern = (folder / ".solmere-tessark-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return make_error("could not create a temporary folder in " + folder.string() + ": " +
                      system_text(errno));
  }
  PrivateFolder temp(pattern);  // mkdtemp makes it 0700
  const std::filesystem::path staged = temp.path() / target.executable.filename();
  // On any failure before the rename, the PrivateFolder destructor removes the folder and the
  // partial file.
  if (auto written = write_synced(staged, package); !written) return written;
  if (::rename(staged.c_str(), target.executable.c_str()) != 0) {
    return make_error("could not replace " + target.executable.string() + ": " + system_text(errno));
  }
  temp.remove();
  sync_folder(folder);

  // The new program is started only after the replacement is on disk; if it cannot start, the
  // error is returned with the executable already replaced.
  if (target.before_start) target.before_start();
  if (auto started = start_program(target.executable, target.args); !started) return started;
  // Buffered output is flushed because _exit skips stdio flushing.
  std::fflush(nullptr);
  if (target.exit_process) {
    target.exit_process(0);
  } else {
    ::_exit(0);
  }
  return {};
}

}  // namespace tracker
