/*
 * Parses and orders semantic versions. parse_semver splits off the build metadata at the first
 * "+", then the pre-release at the first "-", then the three dotted numbers, checking each part
 * with the helpers in the anonymous namespace. compare_semver ranks two parsed values field by
 * field and uses identifier-list comparison for the pre-release and build parts. text() writes a
 * value back in normal form, so leading "v"s are not kept.
 */
#include "update/semver.h"

#include <charconv>

namespace tracker {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Rejects empty or non-digit text and a leading zero ("0" passes, "01" fails); from_chars then
// reports values above the 64-bit range, such as "18446744073709551616", as too large.
Result<std::uint64_t> parse_number(std::string_view part, const char* what) {
  if (!is_digits(part)) return make_error(std::string("invalid ") + what + " version number");
  if (part.size() > 1 && part[0] == '0')
    return make_error(std::string("leading zero in ") + what + " version");
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || ptr != part.data() + part.size()) {
    return make_error(std::string(what) + " version number is too large");
  }
  return value;
}

// Splits dot-separated identifiers; every identifier must be non-empty and of [0-9A-Za-z-].
Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool numeric_no_leading_zero,
                                                   const char* what) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    // A leading, trailing or doubled dot yields an empty identifier and so an error, as does an
    // empty text, which is how "1.2.3-" fails.
    std::size_t dot = text.find('.', start);
    std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return make_error(std::string("empty identifier in ") + what);
    for (char c : id) {
      if (!is_identifier_char(c)) return make_error(std::string("unexpected character in ") + what);
    }
    // Only pre-release identifiers made of digits alone are held to no leading zero: "alpha.01"
    // fails, while "alpha.0a" and the build metadata "001" pass.
    if (numeric_no_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return make_error(std::string("leading zero in numeric ") + what + " identifier");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int compare_numeric_text(std::string_view a, std::string_view b) {
  // Digits only, of any length: strip leading zeros (build metadata may carry them), then longer is larger.
  auto strip = [](std::string_view s) {
    std::size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  // Example: "007" against "7" strips to "7" and "7", which are equal in value, so the spellings
  // decide and "7" ranks first; "000" strips to "0", keeping one digit.
  std::string_view x = strip(a);
  std::string_view y = strip(b);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  // Equal in value: the shorter spelling ranks first, so that the order stays total.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int compare_identifier(const std::string& a, const std::string& b) {
  bool an = is_digits(a);
  bool bn = is_digits(b);
  if (an && bn) return compare_numeric_text(a, b);
  if (an != bn) return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Compares pairwise up to the shorter list; if all those agree, the shorter list ranks first, so
// "alpha" is below "alpha.1".
int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  auto join = [&out](char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    out += lead;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) out += '.';
      out += ids[i];
    }
  };
  join('-', pre);
  join('+', build);
  return out;
}

Result<SemVer> parse_semver(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (text.empty()) return make_error("empty string, expected a semver version");

  std::string_view build_text;
  bool has_build = false;
  // Build metadata is cut off before the pre-release so that a "-" inside it, as in
  // "1.2.3+build-5", does not start a pre-release.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    build_text = text.substr(plus + 1);
    text = text.substr(0, plus);
    has_build = true;
  }
  std::string_view pre_text;
  bool has_pre = false;
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre_text = text.substr(dash + 1);
    text = text.substr(0, dash);
    has_pre = true;
  }

  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if (i < 2) {
      if (dot == std::string_view::npos) return make_error("unexpected end of input while parsing version");
      parts[i] = text.substr(0, dot);
      text.remove_prefix(dot + 1);
    } else {
      if (dot != std::string_view::npos)
        return make_error("unexpected character '.' after patch version number");
      parts[i] = text;
    }
  }

  SemVer v;
  static const char* const kNames[3] = {"major", "minor", "patch"};
  // Each number goes through parse_number, so the caller sees the error of the first bad field,
  // named from kNames.
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = parse_number(parts[i], kNames[i]);
    if (!n) return n.error();
    *fields[i] = *n;
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre_text, true, "pre-release");
    if (!ids) return ids.error();
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build_text, false, "build metadata");
    if (!ids) return ids.error();
    v.build = std::move(*ids);
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // With equal numbers, having no pre-release ranks above having one: 1.0.0 is above 1.0.0-rc.1.
  // When both lists are empty, compare_lists returns 0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_lists(a.pre, b.pre); c != 0) return c;
  // Build metadata decides last and, unlike the pre-release, its absence ranks lower: 1.0.0 is
  // below 1.0.0+5.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_lists(a.build, b.build);
}

}  // namespace tracker
