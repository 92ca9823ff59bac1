/*
 * Tests escape_control_bytes and report_line. escape_control_bytes turns C0 controls other than
 * tab, DEL, and the two-byte UTF-8 C1 controls into \xNN escapes. Other bytes are left as they
 * are.
 */
#include "base/report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(EscapeControlBytes, EscapesEveryControlCharacterButTab) {
  const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"a\tb", "a\tb"},
      {"two\nlines", "two\\x0alines"},
      {"cr\r", "cr\\x0d"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"\x1f", "\\x1f"},
      {" ~", " ~"},
      {"caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6"},
      {"\x80\xff", "\x80\xff"},
      {"back\\slash", "back\\slash"},
      // The C1 controls, U+0080-U+009F, by both their bytes; their neighbours stay.
      {"\xc2\x9b"
       "2Jcleared",
       "\\xc2\\x9b"
       "2Jcleared"},
      {"\xc2\x80|\xc2\x85|\xc2\x9f", "\\xc2\\x80|\\xc2\\x85|\\xc2\\x9f"},
      {"\xc2\x7f\xc2\xa0\xc2\xa9", "\xc2\\x7f\xc2\xa0\xc2\xa9"},
      {"\xc5\x9b \xe2\x80\x9b", "\xc5\x9b \xe2\x80\x9b"},  // 0x9B inside other characters
      {"end\xc2", "end\xc2"},
  };
  for (const Case& c : cases) EXPECT_EQ(tracker::escape_control_bytes(c.in), c.out) << c.in;
}

TEST(ReportLine, WritesOneEscapedLine) {
  // Standard error is captured so the exact bytes written can be compared, including the one
  // trailing newline.
  testing::internal::CaptureStderr();
  // The embedded newline would start a second, forged report line, and the BEL-ended escape
  // sequence would reach the terminal; both come out escaped.
  tracker::report_line("upload rejected: e\nupload rejected: forged\x1b]0;x\x07");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "upload rejected: e\\x0aupload rejected: forged\\x1b]0;x\\x07\n");
}

}  // namespace
