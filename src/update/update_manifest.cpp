/*
 * Reads the update manifest JSON into an UpdateManifest and picks the package for this platform.
 * parse_update_manifest reads the version, the optional notes and the publication time. It then
 * reads either the `platforms` map or the top-level `url` and `signature`, with optional_text and
 * read_package turning type and presence faults into messages. select_package walks the caller's
 * platform keys over the result. is_rfc3339_time only validates pub_date; it converts nothing.
 */
#include "update/update_manifest.h"

#include "json/json.h"

namespace tracker {
namespace {

// Names a JSON value's type for error messages and adds the value itself for scalars; a string's
// dump keeps its quotes.
std::string type_name(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::Value::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::Value::value_t::string:
      return "string " + v.dump();
    case json::Value::value_t::array:
      return "sequence";
    case json::Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<std::optional<std::string>> optional_text(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  // A null member counts as missing, so `"notes": null` reads as no notes.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return make_error("invalid type: " + type_name(*it) + ", expected a string for `" + key + "`");
  }
  return std::optional<std::string>(it->get<std::string>());
}

Result<PackageRef> read_package(const json::Value& obj, const std::string& where) {
  PackageRef ref;
  // Both members are required; a missing one gives, for example, "missing field `url` in platform
  // `linux-x86_64`".
  for (auto [key, field] : {std::pair{"url", &ref.url}, std::pair{"signature", &ref.signature}}) {
    auto text = optional_text(obj, key);
    if (!text) return make_error(text.error_text() + " in " + where);
    if (!text->has_value()) return make_error(std::string("missing field `") + key + "` in " + where);
    *field = std::move(**text);
  }
  return ref;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // The length is checked first, so a short text fails instead of reading past its end.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool is_rfc3339_time(std::string_view s) {
  int year, month, day, hour, minute, second;
  // 20 characters is the shortest valid form: nineteen for the date and time plus one for "Z". The
  // year is read before the size check because digits bounds its own reads.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day)) {
    return false;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return false;
  }
  // The month is range-checked before days_in_month is called, so kDays is never indexed outside
  // 0..11; February 29 passes only in leap years, such as 2000 but not 1900.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (hour > 23 || minute > 59 || second > 60) return false;  // 60: a leap second
  std::size_t i = 19;
  // An optional fraction needs at least one digit after its dot.
  if (s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i >= s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  int oh, om;
  // An offset is exactly six characters: the sign, two digits, ':' and two digits. Example:
  // "...05.123+01:00" has its fraction end at 23, a '+' there, and a total length of 29.
  return i + 6 == s.size() && digits(s, i + 1, 2, oh) && s[i + 3] == ':' && digits(s, i + 4, 2, om) &&
         oh <= 23 && om <= 59;
}

Result<UpdateManifest> parse_update_manifest(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return parsed.error();
  const json::Value& root = *parsed;
  if (!root.is_object())
    return make_error("invalid type: " + type_name(root) + ", expected a release manifest");

  UpdateManifest m;
  auto version = optional_text(root, "version");
  if (!version) return version.error();
  // `name` is consulted only when `version` is absent or null; a `version` of the wrong type is an
  // error at once.
  if (!version->has_value()) {
    version = optional_text(root, "name");
    if (!version) return version.error();
  }
  if (!version->has_value()) return make_error("missing field `version`");
  auto semver = parse_semver(**version);
  if (!semver) return make_error("invalid version `" + **version + "`: " + semver.error_text());
  m.version = std::move(*semver);

  auto notes = optional_text(root, "notes");
  if (!notes) return notes.error();
  m.notes = std::move(*notes);

  auto pub_date = optional_text(root, "pub_date");
  if (!pub_date) return pub_date.error();
  if (pub_date->has_value() && !is_rfc3339_time(**pub_date)) {
    return make_error("invalid value for `pub_date`: `" + **pub_date + "` is not an RFC 3339 date-time");
  }
  m.pub_date = std::move(*pub_date);

  auto platforms = root.find("platforms");
  // A null `platforms` is treated like an absent one and falls back to the top-level package.
  if (platforms != root.end() && !platforms->is_null()) {
    if (!platforms->is_object()) {
      return make_error("invalid type: " + type_name(*platforms) + ", expected a map for `platforms`");
    }
    std::map<std::string, PackageRef> refs;
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      std::string where = "platform `" + it.key() + "`";
      if (!it->is_object())
        return make_error("invalid type: " + type_name(*it) + ", expected a map for " + where);
      auto ref = read_package(*it, where);
      if (!ref) return ref.error();
      refs.emplace(it.key(), std::move(*ref));
    }
    m.platforms = std::move(refs);
  } else {
    auto ref = read_package(root, "the manifest (it has no `platforms`)");
    if (!ref) return ref.error();
    m.everywhere = std::move(*ref);
  }
  return m;
}

// With a `platforms` map, the first key the map contains wins, so "linux-x86_64-elf" beats
// "linux-x86_64"; without a map, everywhere answers the first key. An empty key list always
// reaches the error, which then names no tried keys.
Result<PackageRef> select_package(const UpdateManifest& manifest, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (manifest.platforms) {
      auto it = manifest.platforms->find(key);
      if (it != manifest.platforms->end()) return it->second;
    } else if (manifest.everywhere) {
      return *manifest.everywhere;
    }
  }
  std::string tried;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) tried += ", ";
    tried += keys[i];
  }
  return make_error("None of the fallback platforms `" + tried +
                    "` were found in the response `platforms` object");
}

std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                       std::string_view kind) {
  // Example: ("linux", "x86_64", "elf") gives "linux-x86_64-elf", then "linux-x86_64".
  std::string base = std::string(target) + "-" + std::string(arch);
  return {base + "-" + std::string(kind), base};
}

}  // namespace tracker
