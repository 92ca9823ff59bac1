#pragma once
// Starting a verified update package. The Windows installer command lines are pure functions (kept so that a
// Windows build starts its installers with arguments that cannot be re-split or extended); the Linux build
// replaces its own executable and starts the new one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.h"

namespace tracker {

enum class PackageKind { WindowsExe, WindowsMsi, Zip, Elf, Unknown };

// By the first bytes: "MZ"; D0 CF 11 E0 A1 B1 1A E1; "PK" with 03 04, 05 06 or 07 08, or "PK00PK" 03 04;
// 7F "ELF".
PackageKind classify_package(std::string_view bytes);

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged: left bare when it
// has no blank, tab, newline or quotation mark and is not empty; else enclosed in quotation marks, with each
// quotation mark escaped by a backslash and the backslashes before a quotation mark (or before the closing
// one) doubled.
std::string quote_windows_argument(std::string_view arg);

// The NSIS installer's parameters: /P /UPDATE /R /ARGS and then the program's arguments, each quoted.
std::string nsis_parameters(const std::vector<std::string>& program_args);

// msiexec.exe under %SYSTEMROOT%\System32, or plain "msiexec.exe" without SYSTEMROOT.
std::string msiexec_path(const std::optional<std::string>& system_root);

// /i "<package>" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="<args>". The value of
// LAUNCHAPPARGS is the arguments, each quoted for the Windows command line and joined by blanks, with every
// quotation mark in it doubled as Windows Installer reads a quoted property value, so that no argument can
// end the value early and add properties of its own.
std::string msi_parameters(const std::string& package_path, const std::vector<std::string>& program_args);

// Whether an entry name of a ZIP archive stays inside the folder it is unpacked into: a relative path of
// forward-slash segments, none of them empty, "." only, or "..", no backslash, no drive letter or other
// colon, no NUL. (A name ending in "/" names a folder and is allowed.)
bool is_safe_zip_entry_name(std::string_view name);

// The first entry ending in ".exe" or ".msi" (any case) among the entries in archive order, if any.
std::optional<std::string> find_zip_installer(const std::vector<std::string>& entry_names);

// Where and how the Linux build installs itself.
struct LinuxInstallTarget {
  std::filesystem::path executable;  // the running program (resolved /proc/self/exe)
  std::vector<std::string> args;     // its own arguments, without the program path
  // Runs after the new executable is in place and before it is started: keeps tracker.json whole.
  std::function<void()> before_start;
  // Ends this process once the new one runs; never returns in the program.
  std::function<void(int)> exit_process;
};

// The running program's executable path and arguments, from /proc/self.
Result<LinuxInstallTarget> current_linux_install_target();

// Replaces the executable with the package (an ELF file, else "invalid updater binary format") and starts it:
// the package goes to a private folder (0700) beside the executable, is synced and made 0755 and then renamed
// over the executable; the new program gets the same arguments, descriptors 0 to 2 only and default signal
// handling; then exit_process(0). Returns only on failure (the temporary folder removed).
Result<void> install_linux_package(std::string_view package, const LinuxInstallTarget& target);

}  // namespace tracker
