#pragma once
// The update manifest: the JSON object that names the newest published version and where its packages are.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.h"
#include "update/semver.h"

namespace tracker {

struct PackageRef {
  std::string url;
  std::string signature;  // Base64 of the package's whole Minisign signature file
};

struct UpdateManifest {
  SemVer version;                       // from `version`, else `name`; leading "v"s dropped
  std::optional<std::string> notes;     // read, not used
  std::optional<std::string> pub_date;  // checked as an RFC 3339 time when present
  // `platforms` when the manifest has it; else the top-level `url` and `signature` serve for every platform.
  std::optional<std::map<std::string, PackageRef>> platforms;
  std::optional<PackageRef> everywhere;
};

// Reads the body of a manifest reply. Other keys are ignored.
Result<UpdateManifest> parse_update_manifest(std::string_view body);

// The package for the first of `keys` the manifest names, or the "None of the fallback platforms" error.
Result<PackageRef> select_package(const UpdateManifest& manifest, const std::vector<std::string>& keys);

// "<target>-<arch>-<kind>" then "<target>-<arch>".
std::vector<std::string> platform_keys(std::string_view target, std::string_view arch, std::string_view kind);

// RFC 3339 date-time ("2026-01-02T03:04:05Z", "...05.123+01:00"), with the calendar checked.
bool is_rfc3339_time(std::string_view text);

}  // namespace tracker
