/*
 * Sorts a package by its leading bytes, testing the fixed signatures in turn and returning the
 * first match; empty or shorter input matches none and yields Unknown.
 */
#include "update/package_kind.h"

namespace tracker {

PackageKind classify_package(std::string_view b) {
  using namespace std::string_view_literals;
  if (b.starts_with("MZ"sv)) return PackageKind::WindowsExe;
  if (b.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return PackageKind::WindowsMsi;
  if (b.starts_with("PK\x03\x04"sv) || b.starts_with("PK\x05\x06"sv) || b.starts_with("PK\x07\x08"sv) ||
      b.starts_with("PK00PK\x03\x04"sv)) {
    return PackageKind::Zip;
  }
  if (b.starts_with("\x7F"
                    "ELF"sv))
    return PackageKind::Elf;
  return PackageKind::Unknown;
}

}  // namespace tracker
