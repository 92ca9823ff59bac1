/*
 * Escapes control bytes in text that may come from outside, then writes it and a newline to
 * standard error as one fwrite followed by a flush.
 */
#include "base/report.h"

#include <cstdio>

namespace tracker {

std::string escape_control_bytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Tab passes through unchanged, while every other byte below 0x20 and DEL become \xNN: ESC
    // (0x1B), for example, is written as \x1b.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      escape(byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080-U+009F: a terminal takes U+009B for a one-byte escape introducer, as it takes ESC [.
      escape(byte);
      // The ++i takes the continuation byte here, so the loop does not copy it a second time.
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  return out;
}

void report_line(std::string_view text) {
  std::string line = escape_control_bytes(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tracker
