#pragma once
// What kind of installer a verified update package is, by its first bytes.

#include <string_view>

namespace tracker {

enum class PackageKind { WindowsExe, WindowsMsi, Zip, Elf, Unknown };

// "MZ"; D0 CF 11 E0 A1 B1 1A E1; "PK" with 03 04, 05 06 or 07 08, or "PK00PK" 03 04; 7F "ELF".
PackageKind classify_package(std::string_view bytes);

}  // namespace tracker
