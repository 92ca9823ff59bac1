#pragma once
// Installing a verified update package on Linux: the package replaces the running program's file and the new
// program is started with the same arguments. A failure at any step leaves a runnable program in place.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.h"

namespace tracker {

// The prefix of an attempt's private folder beside the program.
inline constexpr std::string_view kUpdateFolderPrefix = ".solmere-tessark-update-";

// Where and how the Linux build installs itself.
struct LinuxInstallTarget {
  std::filesystem::path executable;  // the running program's own file
  std::vector<std::string> args;     // its own arguments, without the program path
  // Runs after the new executable is in place and before it is started: keeps tracker.json whole.
  std::function<void()> before_start;
  // Undoes before_start when the new program could not be started and this one goes on.
  std::function<void()> after_failed_start;
  // Ends this process once the new one runs; never returns in the program.
  std::function<void(int)> exit_process;
};

// The file that holds the running program's own code, found from the mapping of that code (not from
// /proc/self/exe, which names the dynamic loader when the program was started through it), with the
// arguments the program was started with. Refused when that path is no longer the mapped file (replaced or
// removed while running) or is not a regular file.
Result<LinuxInstallTarget> current_linux_install_target();

// Removes the private folders of earlier attempts in `folder` (an attempt that was killed leaves one, with a
// partial file in it); a folder that a live attempt holds stays. Failures are passed over.
void remove_stale_update_folders(const std::filesystem::path& folder);

// Whether `bytes` are exactly the content of the file.
bool same_content(std::string_view bytes, const std::filesystem::path& file);

// Replaces the executable with the package and starts it. The package must be an ELF program for this
// machine (else "invalid updater binary format", or what check_runnable_here finds). It is staged in a
// private folder (0700, held with a lock while in use) beside the executable, synced and made 0755; the
// running program's file is kept in that folder by a hard link; the package is renamed over the executable;
// before_start runs; the new program is started with the same arguments, descriptors 0 to 2 only and default
// signal handling; then exit_process(0). If it cannot be started, the kept file is renamed back and
// after_failed_start runs. Returns only on failure, with the private folder removed.
Result<void> install_linux_package(std::string_view package, const LinuxInstallTarget& target);

}  // namespace tracker
