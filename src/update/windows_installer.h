#pragma once
// The command lines of the Windows installers (NSIS, Windows Installer, an installer inside a ZIP archive).
// Pure functions, so that a Windows build starts its installers with arguments that cannot be re-split or
// extended; the Linux program does not link them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tracker {

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged: left bare when it
// has no blank, tab, newline or quotation mark and is not empty; else enclosed in quotation marks, with each
// quotation mark escaped by a backslash and the backslashes before a quotation mark (or before the closing
// one) doubled.
std::string quote_windows_argument(std::string_view arg);

// The NSIS installer's parameters: /P /UPDATE /R /ARGS and then the program's arguments, each quoted.
std::string nsis_parameters(const std::vector<std::string>& program_args);

// msiexec.exe under %SYSTEMROOT%\System32, or plain "msiexec.exe" when SYSTEMROOT is missing or names no
// folder (empty).
std::string msiexec_path(const std::optional<std::string>& system_root);

// /i "<package>" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="<args>". The value of
// LAUNCHAPPARGS is the arguments, each quoted for the Windows command line and joined by blanks, with every
// quotation mark in it doubled as Windows Installer reads a quoted property value, so that no argument can
// end the value early and add properties of its own.
std::string msi_parameters(const std::string& package_path, const std::vector<std::string>& program_args);

// Whether an entry name of a ZIP archive names a file inside the folder it is unpacked into, on Windows as
// well: a relative path of forward-slash segments, none of them empty, "." or ".."; no backslash, colon
// (drive letters, alternate streams), NUL or other control byte, none of < > " | ? *; no segment ending in
// a dot or a blank, and no device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension,
// in any case). A name ending in "/" names a folder and is allowed.
bool is_safe_zip_entry_name(std::string_view name);

// The first entry with a safe name ending in ".exe" or ".msi" (any case), in archive order, if any.
std::optional<std::string> find_zip_installer(const std::vector<std::string>& entry_names);

}  // namespace tracker
