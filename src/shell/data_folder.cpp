/*
 * Finds and creates the per-user data folder. That is XDG_DATA_HOME when it holds an absolute
 * path, otherwise the home folder's .local/share, each joined with the application identifier. The
 * home folder comes from HOME or else the user database. create_data_folder makes missing parents
 * with default modes and the folder itself with mode 0700, and accepts a folder that already
 * exists.
 */
#include "shell/data_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/identity.h"

namespace tracker::shell {

namespace {

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  // Unset, empty and relative values are all treated as absent, so the caller falls back to the
  // next source.
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

Result<std::filesystem::path> home_folder() {
  if (auto home = absolute_from_env("HOME")) return *home;
  // sysconf may report no limit (-1), giving a 16384-byte buffer. ERANGE doubles the buffer until
  // the entry fits.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // A home entry that is missing or not absolute is treated like none at all.
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return make_error("can't find the home folder: HOME is not set and the user database names none");
  }
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

Result<std::filesystem::path> app_data_folder() {
  if (auto data_home = absolute_from_env("XDG_DATA_HOME")) return *data_home / kAppIdentifier;
  auto home = home_folder();
  if (!home) return home.error();
  return *home / ".local" / "share" / kAppIdentifier;
}

Result<void> create_data_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // Parents are created with default modes; only the last folder gets 0700.
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) {
      return make_error("can't create the folder " + folder.parent_path().string() + ": " + ec.message());
    }
  }
  if (mkdir(folder.c_str(), 0700) == 0) {
    // mkdir is subject to the umask; the folder holds the user's state, so it gets exactly 0700.
    if (chmod(folder.c_str(), 0700) != 0) {
      return make_error("can't set the mode of the folder " + folder.string() + ": " + std::strerror(errno));
    }
    return {};
  }
  int err = errno;
  // An existing directory is accepted without changing its mode. stat follows symbolic links, so a
  // link to a directory also counts.
  if (err == EEXIST) {
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return make_error("can't create the folder " + folder.string() +
                      ": something that is not a folder is there");
  }
  return make_error("can't create the folder " + folder.string() + ": " + std::strerror(err));
}

}  // namespace tracker::shell
