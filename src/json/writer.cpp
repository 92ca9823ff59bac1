// The writer uses the value tree's own serialiser: its escapes, when told to leave non-ASCII alone, are
// exactly the saved file's (the tests pin every byte below 0x80), and with the replace handler a string that
// is not UTF-8 is written with U+FFFD in place of the bad bytes instead of throwing.

#include <array>
#include <charconv>
#include <cmath>

#include "json/json.h"

namespace tracker::json {

namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

std::string format_double(double d) {
  // Shortest text that reads back as the same double, in plain decimal notation, with a ".0" when it would
  // otherwise look like an integer.
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  std::array<char, 400> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), d, std::chars_format::fixed);
  if (result.ec != std::errc()) return std::to_string(d);
  std::string text(buffer.data(), result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

void append_debug_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string write_compact(const Value& value) {
  return value.dump(-1, ' ', false, kReplace);
}

std::string write_pretty(const Value& value) {
  return value.dump(2, ' ', false, kReplace);
}

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = run; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(run, end);
  out.push_back('"');
}

std::string describe(const Event& event) {
  std::string out;
  switch (event.kind) {
    case EventKind::Number:
      if (event.number.is_number_unsigned()) {
        out = "integer `" + std::to_string(event.number.get<std::uint64_t>()) + "`";
      } else if (event.number.is_number_integer()) {
        out = "integer `" + std::to_string(event.number.get<std::int64_t>()) + "`";
      } else if (event.number.is_number_float()) {
        out = "floating point `" + format_double(event.number.get<double>()) + "`";
      } else {
        out = "number";
      }
      break;
    case EventKind::String:
    case EventKind::Key:
      out = "string ";
      append_debug_string(out, event.text);
      break;
    case EventKind::Boolean:
      out = event.boolean ? "boolean `true`" : "boolean `false`";
      break;
    case EventKind::Null:
      out = "null";
      break;
    case EventKind::BeginObject:
      out = "map";
      break;
    case EventKind::BeginArray:
      out = "sequence";
      break;
    case EventKind::EndObject:
      out = "end of map";
      break;
    case EventKind::EndArray:
      out = "end of sequence";
      break;
  }
  return out;
}

}  // namespace tracker::json
