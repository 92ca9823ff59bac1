/*
 * Checks the JSON writer in three ways: write_string against an escape model, write_compact and
 * write_pretty for layout and key order, and round trips through parse. expected_escape states the
 * escaping rule on its own. The first test can therefore compare the writer with it for each byte
 * below 0x80 instead of relying on hand-written literals. The round-trip tests compare parsed
 * trees rather than text, so any spelling the reader maps back to the same value and kind passes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"

namespace tracker::json {
namespace {

using namespace std::string_literals;

// The escape each byte below 0x80 gets in a string literal; bytes not listed stay as they are.
std::string expected_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      break;
  }
  if (c < 0x20) {
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
  }
  // Everything else passes through unchanged, including '/' and 0x7F.
  return std::string(1, static_cast<char>(c));
}

TEST(WriteString, EscapesExactlyTheBytesJsonRequires) {
  // Only single bytes below 0x80 are looped over, because a lone byte from 0x80 up is not complete
  // UTF-8. Those bytes are left to the non-UTF-8 test below.
  for (int c = 0; c < 0x80; ++c) {
    SCOPED_TRACE(c);
    const std::string text(1, static_cast<char>(c));
    const std::string expected = "\"" + expected_escape(static_cast<unsigned char>(c)) + "\"";
    std::string out;
    write_string(out, text);
    EXPECT_EQ(out, expected);
    // The tree writer agrees byte for byte, in both layouts.
    EXPECT_EQ(write_compact(Value(text)), expected);
    // A lone string has no nesting, so the pretty layout must be identical to the compact one.
    EXPECT_EQ(write_pretty(Value(text)), expected);
  }
}

TEST(WriteString, LeavesSlashDelAndNonAsciiAlone) {
  // The s suffix makes this a std::string that keeps the embedded \0 and the z after it. A plain
  // literal would end the text at the NUL. The hex escape \x1B stops at the following backslash.
  const std::string text = "a/b\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x1B\"\\\0z"s;
  const std::string expected = "\"a/b\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u001b\\\"\\\\\\u0000z\"";
  // Starting from a non-empty buffer checks that write_string appends rather than overwriting.
  std::string out = "prefix:";
  write_string(out, text);
  EXPECT_EQ(out, "prefix:" + expected);
  EXPECT_EQ(write_compact(Value(text)), expected);
}

TEST(Write, CompactHasNoWhiteSpaceAndSortedKeys) {
  // The input has spaces around every token and keys in the order b, a, c. The output drops all
  // spaces, sorts the keys to a, b, c and keeps the empty containers as {} and [].
  auto value = parse(R"({ "b" : [ 1 , -2 , 2.5 , true , null , "x" ] , "a" : { } , "c" : [ ] })");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(write_compact(*value), R"({"a":{},"b":[1,-2,2.5,true,null,"x"],"c":[]})");
}

TEST(Write, PrettyUsesTwoSpacesPerLevelAndNoFinalNewline) {
  auto value = parse(R"({"recent":[{"gameMatchId":"m1","cardKeys":["k1","k2"],"result":null}],
                         "pending":[],"name":"Ann \"A\"","nested":[[],{},[{}],{"e":[]}],"n":1.0})");
  ASSERT_TRUE(value.ok());
  // Keys come out sorted at each level, for example n, name, nested, pending, recent. An empty
  // container stays on one line. A non-empty one puts each element on its own line two spaces
  // deeper, and its closing bracket goes back to the parent's indent. 1.0 keeps its fractional
  // form.
  const std::string expected =
      "{\n"
      "  \"n\": 1.0,\n"
      "  \"name\": \"Ann \\\"A\\\"\",\n"
      "  \"nested\": [\n"
      "    [],\n"
      "    {},\n"
      "    [\n"
      "      {}\n"
      "    ],\n"
      "    {\n"
      "      \"e\": []\n"
      "    }\n"
      "  ],\n"
      "  \"pending\": [],\n"
      "  \"recent\": [\n"
      "    {\n"
      "      \"cardKeys\": [\n"
      "        \"k1\",\n"
      "        \"k2\"\n"
      "      ],\n"
      "      \"gameMatchId\": \"m1\",\n"
      "      \"result\": null\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(write_pretty(*value), expected);
  // Top-level empty containers and scalars contain no newline at all.
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  EXPECT_EQ(write_pretty(Value::object()), "{}");
  EXPECT_EQ(write_pretty(Value("s")), "\"s\"");
}

TEST(Write, NumbersReadBackAsTheSameValue) {
  // The list includes the largest unsigned 64-bit value, the smallest signed 64-bit value, the
  // smallest subnormal double and an integer too large for 64 bits, alongside ordinary fractions
  // and exponents.
  const std::vector<std::string> inputs = {
      "0",        "-1",  "18446744073709551615",          "-9223372036854775808", "0.1", "1e300", "-2.5e-300",
      "4.9e-324", "1.0", "123456789012345678901234567890"};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    auto first = parse(input);
    ASSERT_TRUE(first.ok());
    auto again = parse(write_compact(*first));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
    // The kind is compared as well as the value, so 1.0 must not come back as an integer.
    EXPECT_EQ(again->type(), first->type());
  }
}

TEST(Write, StringsThatAreNotUtf8DoNotThrow) {
  // Trees built elsewhere may hold bytes the reader would never produce: they are written with U+FFFD.
  const Value value = Value::array({"ok\xFF", Value{{"k\xC3", 1}}});
  std::string compact;
  EXPECT_NO_THROW(compact = write_compact(value));
  // Each invalid byte here becomes the three-byte encoding of U+FFFD. The rest of each string is
  // kept.
  EXPECT_EQ(compact, "[\"ok\xEF\xBF\xBD\",{\"k\xEF\xBF\xBD\":1}]");
  EXPECT_NO_THROW((void)write_pretty(value));
  // The replaced output must be text the reader accepts.
  EXPECT_TRUE(parse(compact).ok());
}

TEST(Write, TextsRoundTripThroughTheReader) {
  const std::vector<std::string> inputs = {
      R"({"a":"\u0000\u001f\"\\\/\b\f\n\r\t","b":"\ud83d\ude00\u00e9"})",
      R"([[[[]]],{"":{"":""}},-0.0,1e-7])",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    auto value = parse(input);
    ASSERT_TRUE(value.ok()) << value.error_text();
    auto compact = parse(write_compact(*value));
    auto pretty = parse(write_pretty(*value));
    ASSERT_TRUE(compact.ok());
    ASSERT_TRUE(pretty.ok());
    // Trees are compared, not text, because the writer need not reproduce the input's spelling;
    // for example, \/ comes back as a bare slash.
    EXPECT_EQ(*compact, *value);
    EXPECT_EQ(*pretty, *value);
  }
}

}  // namespace
}  // namespace tracker::json
