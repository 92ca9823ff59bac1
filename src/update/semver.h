#pragma once
// Semantic versions as the update manifest writes them, and the order that decides whether an offered version
// is newer than the running one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.h"

namespace tracker {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"

  // The normal form: "1.2.3", "1.2.3-beta.1", "1.2.3+build.5".
  std::string text() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; any number of leading "v" characters is dropped first.
Result<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as a ranks below, equal to or above b. Major, minor and patch numerically; then
// the pre-release by the usual precedence (none ranks above any); when those are equal, the build metadata in
// the same manner, except that a version without build metadata ranks below one with it (so a rebuild is
// newer).
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace tracker
