#pragma once
// One-line reports on standard error.
//
// Texts in a report often come from outside (a service's error text, a manifest's version or address), so
// every control byte is printed escaped: a report can neither forge a second line nor send a terminal escape.

#include <string>
#include <string_view>

namespace tracker {

// text with every byte below 0x20 other than tab, the byte 0x7F and both bytes of each UTF-8 C1 control
// (U+0080-U+009F) written as "\xNN" (two lower-case hex digits); every other byte, other UTF-8 sequences
// included, stays as it is.
std::string escape_control_bytes(std::string_view text);

// Writes escape_control_bytes(text) and one newline to standard error in a single write, then flushes.
void report_line(std::string_view text);

}  // namespace tracker
