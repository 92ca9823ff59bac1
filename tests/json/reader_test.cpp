/*
 * Tests the JSON reader from two sides: parse(), which returns a whole Value tree or an error, and
 * PullReader, which hands out one event per next() and also offers peek(), read_value(),
 * skip_value(), check_value() and finish(). bad_cases() pins each error's exact text, including
 * its line and column. The pull tests replay that table through pull_error() and must get the same
 * text the tree reader gives. transcript() records everything a PullReader reports for a text, so
 * a reading fed in small pieces by PieceSource can be compared, string for string, with a reading
 * of the whole text. Separate tests cover number kinds and range, depth limits, positions, and
 * limits on string length.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"

namespace tracker::json {
namespace {

using namespace std::string_literals;

// One text that must parse, and the Value it must compare equal to.
struct GoodCase {
  std::string input;
  Value expected;
};

TEST(Parse, AcceptsValidTexts) {
  // Underflow is not an error: "1e-400" becomes 0.0, while the overflowing "1e309" in bad_cases()
  // is refused. The duplicate-key cases show the later member replacing the earlier one even when
  // their kinds differ.
  const std::vector<GoodCase> cases = {
      {"{}", Value::object()},
      {"[]", Value::array()},
      {" \t\r\n[1, 2]\r\n ", Value::array({1, 2})},
      {"null", nullptr},
      {"true", true},
      {"false", false},
      {"\"\"", ""},
      {"[[[]],{}]", Value::array({Value::array({Value::array()}), Value::object()})},
      {R"({"b":1,"a":{"c":[true,false,null]}})", Value{{"a", {{"c", {true, false, nullptr}}}}, {"b", 1}}},
      // A repeated member keeps its last value, whatever the kinds.
      {R"({"a":1,"b":2,"a":3})", Value{{"a", 3}, {"b", 2}}},
      {R"({"a":[1,2],"a":{"x":null}})", Value{{"a", {{"x", nullptr}}}}},
      {R"({"a":{"x":1},"a":"s"})", Value{{"a", "s"}}},
      // Escapes, surrogate pairs and raw UTF-8 of every length.
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\ud83d\ude00")", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("\u0000")", "\0"s},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"",
       "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"\"\x7F\"", "\x7F"},
      {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = parse(c.input);
    // ASSERT_TRUE returns from the whole test at the first text that fails to parse, so later
    // cases are not run until it passes.
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_EQ(*result, c.expected);
  }
}

// Which accessor a parsed number must answer to, and so which field of NumberCase is compared.
enum class Kind { Unsigned, Signed, Float };

// Only the field that matches kind is checked; the others stay zero. For example {"-42",
// Kind::Signed, 0, -42} compares only i.
struct NumberCase {
  std::string input;
  Kind kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// A literal with no fraction or exponent stays an integer when it fits: unsigned if not negative
// and at most 2^64-1, signed if negative and at least -2^63, otherwise a double.
// "18446744073709551616" is one past the unsigned maximum and so becomes a double. "-0" is a
// signed integer zero, while "-0.0" is a double with its sign bit set.
TEST(Parse, NumbersKeepIntegersWhereTheyFit) {
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
  const std::vector<NumberCase> cases = {
      {"0", Kind::Unsigned, 0},
      {"-0", Kind::Signed, 0, 0},
      {"42", Kind::Unsigned, 42},
      {"-42", Kind::Signed, 0, -42},
      {"18446744073709551615", Kind::Unsigned, kU64Max},
      {"18446744073709551616", Kind::Float, 0, 0, 18446744073709551616.0},
      {"9223372036854775808", Kind::Unsigned, 9223372036854775808ULL},
      {"-9223372036854775808", Kind::Signed, 0, kI64Min},
      {"-9223372036854775809", Kind::Float, 0, 0, -9223372036854775809.0},
      {"1.5", Kind::Float, 0, 0, 1.5},
      {"-0.0", Kind::Float, 0, 0, -0.0},
      {"1e2", Kind::Float, 0, 0, 100.0},
      {"1E+2", Kind::Float, 0, 0, 100.0},
      {"25e-1", Kind::Float, 0, 0, 2.5},
      {"1.7976931348623157e308", Kind::Float, 0, 0, std::numeric_limits<double>::max()},
      {"4.9e-324", Kind::Float, 0, 0, std::numeric_limits<double>::denorm_min()},
      {"0.1", Kind::Float, 0, 0, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = parse(c.input);
    ASSERT_TRUE(result.ok()) << result.error_text();
    switch (c.kind) {
      case Kind::Unsigned:
        ASSERT_TRUE(result->is_number_unsigned());
        EXPECT_EQ(result->get<std::uint64_t>(), c.u);
        break;
      case Kind::Signed:
        // A signed result is one that is an integer but not unsigned, so "-0" must not be reported
        // as unsigned even though its value is zero.
        ASSERT_TRUE(result->is_number_integer() && !result->is_number_unsigned());
        EXPECT_EQ(result->get<std::int64_t>(), c.i);
        break;
      case Kind::Float:
        ASSERT_TRUE(result->is_number_float());
        EXPECT_EQ(result->get<double>(), c.d);
        // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared on its own to tell
        // "-0.0" from "0".
        EXPECT_EQ(std::signbit(result->get<double>()), std::signbit(c.d));
        break;
    }
  }
}

// One text that must fail, and the full error text it must produce.
struct BadCase {
  std::string input;
  std::string error;
};

// Every error, with its position: the column counts the bytes of the line read up to and including the byte
// at which the error was found, or all of them at the end of the text.
const std::vector<BadCase>& bad_cases() {
  // Built once as a function-local static and shared by RejectsWithExactText, by the PullReader
  // replay and by piece_cases(). Some readings of the table: an empty text errs at column 0.
  // Whitespace such as form feed, and non-ASCII bytes, are not skipped before a value. In "{}{}"
  // the error is at the second brace, column 3. "tru" runs out at column 3, while "trux" fails at
  // the x, column 4. "1." ends in EOF, but "[1.]" fails at the bracket. A range error such as
  // "1e309" points at the literal's last byte, column 5.
  static const std::vector<BadCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\r\n", "EOF while parsing a value at line 3 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"\xC2\xA0"
       "1",
       "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]\xFF", "trailing characters at line 1 column 4"},
      {"nullx", "trailing characters at line 1 column 5"},
      {"]", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1])", "expected `,` or `}` at line 1 column 7"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"[fals]", "expected ident at line 1 column 6"},
      {"True", "expected value at line 1 column 1"},
      // Numbers.
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"-.5", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"1e309", "number out of range at line 1 column 5"},
      {"[-1.5e400]", "number out of range at line 1 column 9"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      // Strings.
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\U0041")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\x1F\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\0\""s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      // Bytes that are not UTF-8 inside strings; outside strings they are simply unexpected.
      {"\"\x80\"", "invalid UTF-8 at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid UTF-8 at line 1 column 2"},
      {"\"\xC1\xBF\"", "invalid UTF-8 at line 1 column 2"},
      {"\"\xE0\x80\xAF\"", "invalid UTF-8 at line 1 column 3"},
      {"\"\xF0\x8F\xBF\xBF\"", "invalid UTF-8 at line 1 column 3"},
      {"\"\xF5\x80\x80\x80\"", "invalid UTF-8 at line 1 column 2"},
      {"\"\xFF\"", "invalid UTF-8 at line 1 column 2"},
      {"\"\xC3\"", "invalid UTF-8 at line 1 column 3"},
      {"\"\xE2\x82x\"", "invalid UTF-8 at line 1 column 4"},
      {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xBF\xBF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"{\"k\xFF\":1}", "invalid UTF-8 at line 1 column 4"},
      // Positions over several lines, with LF and CRLF line ends.
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"[1,\r\n2,\r\n]", "trailing comma at line 3 column 1"},
      {"[\n\n", "EOF while parsing a list at line 3 column 0"},
      {"{\"a\":\n\"\xC3\xA9\xC3\xA9\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 6"},
  };
  return cases;
}

TEST(Parse, RejectsWithExactText) {
  for (const auto& c : bad_cases()) {
    SCOPED_TRACE(c.input);
    auto result = parse(c.input);
    // gtest builds the streamed message only when the assertion fails, so write_compact(*result)
    // runs only when parse unexpectedly succeeded, and it shows what was read.
    ASSERT_FALSE(result.ok()) << write_compact(*result);
    EXPECT_EQ(result.error_text(), c.error);
  }
}

TEST(Parse, LongStringsFindEveryByteThatNeedsCareWhereverItStands) {
  // Plain bytes are scanned several at a time: a byte that matters must be found at any offset.
  for (std::size_t at = 0; at < 20; ++at) {
    // The loop runs offsets 0 to 19 with 20 plain bytes after, so the special byte lands at every
    // alignment inside a multi-byte scan.
    SCOPED_TRACE(at);
    const std::string before(at, 'a');
    const std::string after(20, 'b');
    // Shared by the first three checks: for at = 3 the control byte is the fifth byte of the line,
    // column 5.
    const std::size_t column = at + 2;  // the opening quote, then `at` plain bytes
    EXPECT_EQ(parse("\"" + before + "\x01" + after + "\"").error_text(),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(column));
    EXPECT_EQ(parse("\"" + before + "\x1F" + after + "\"").error_text(),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(column));
    EXPECT_EQ(parse("\"" + before + "\xFF" + after + "\"").error_text(),
              "invalid UTF-8 at line 1 column " + std::to_string(column));
    // An unescaped quote closes the string early, so the first plain 'b' after it is a trailing
    // character one column further on. With at = 0 the quotes are at columns 1 and 2, and the 'b'
    // is at column 3.
    EXPECT_EQ(parse("\"" + before + "\"" + after + "\"").error_text(),
              "trailing characters at line 1 column " + std::to_string(column + 1));
    EXPECT_EQ(*parse("\"" + before + "\\n" + after + "\""), before + "\n" + after);
    EXPECT_EQ(*parse("\"" + before + "\xC3\xA9" + after + "\""), before + "\xC3\xA9" + after);
    EXPECT_EQ(*parse("\"" + before + "\x7F " + after + "\""), before + "\x7F " + after);
  }
}

// Returns `levels` opening brackets followed by as many closing ones, so 3 gives "[[[]]]". The
// innermost array is empty and every level counts toward the depth.
std::string nested_arrays(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Each level adds the five bytes {"k": and the innermost value is 1, so 2 gives {"k":{"k":1}}.
// This is why the 128th object opens at byte 5 * 127 + 1.
std::string nested_objects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"k\":";
  text += "1";
  text += std::string(levels, '}');
  return text;
}

// 127 levels parse and the 128th fails, with the column pointing at the opening bracket of the
// level that goes over the limit.
TEST(Parse, ReadsOneHundredTwentySevenLevelsAndNoMore) {
  EXPECT_TRUE(parse(nested_arrays(127)).ok());
  EXPECT_TRUE(parse(nested_objects(127)).ok());
  EXPECT_EQ(parse(nested_arrays(128)).error_text(), "recursion limit exceeded at line 1 column 128");
  // The 128th object opens at byte 5 * 127 + 1.
  EXPECT_EQ(parse(nested_objects(128)).error_text(), "recursion limit exceeded at line 1 column 636");
  // A deep text with an error further on stops at the depth first.
  EXPECT_EQ(parse(std::string(100000, '[')).error_text(), "recursion limit exceeded at line 1 column 128");
}

// Reads the whole text as events, then finish(): the first error, or "" when the text is valid.
std::string pull_error(const std::string& text, std::vector<Event>* events = nullptr) {
  // depth counts Begin minus End events, so the loop stops once the top value closes. A scalar at
  // the top ends the loop after a single event. finish() then reads whatever follows, which is
  // where errors such as "trailing characters" in "{} x" come from. When the text is broken, the
  // first failing call, whether next() or finish(), supplies the returned text.
  PullReader reader(text);
  int depth = 0;
  do {
    auto event = reader.next();
    if (!event.ok()) return event.error_text();
    if (event->kind == EventKind::BeginArray || event->kind == EventKind::BeginObject) ++depth;
    if (event->kind == EventKind::EndArray || event->kind == EventKind::EndObject) --depth;
    if (events != nullptr) events->push_back(*event);
  } while (depth > 0);
  auto done = reader.finish();
  return done.ok() ? "" : done.error_text();
}

// The tree reader and the pull reader must report the same text at the same position for every
// entry of bad_cases(), and the same depth limit.
TEST(PullReader, MeetsEveryErrorAsTheTreeReaderDoes) {
  for (const auto& c : bad_cases()) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(pull_error(c.input), c.error);
  }
  EXPECT_EQ(pull_error(nested_arrays(127)), "");
  EXPECT_EQ(pull_error(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
}

// One short token per event, used to compare event streams as strings. Numbers go through
// Value::dump(), so an integer prints without a decimal point.
std::string render(const Event& e) {
  switch (e.kind) {
    case EventKind::BeginObject:
      return "{";
    case EventKind::EndObject:
      return "}";
    case EventKind::BeginArray:
      return "[";
    case EventKind::EndArray:
      return "]";
    case EventKind::Key:
      return "key:" + e.text;
    case EventKind::String:
      return "str:" + e.text;
    case EventKind::Number:
      return "num:" + e.number.dump();
    case EventKind::Boolean:
      return e.boolean ? "true" : "false";
    case EventKind::Null:
      return "null";
  }
  // Reached only if kind holds a value that is not a named enumerator. The function still needs a
  // return after a switch over an enum.
  return "?";
}

// Unlike parse(), the event stream keeps a repeated key: "b" appears twice, with each of its
// values. Indexes 3, 8 and 9 of events are the numbers 1, -2 and 2.5, so they check the
// integer-or-float kind of each event.
TEST(PullReader, HandsOutEventsInReadingOrderWithEveryKey) {
  const std::string text = R"({"b":[1,"x\n",true,false,null,-2,2.5],"a":{},"b":[]})";
  std::vector<Event> events;
  ASSERT_EQ(pull_error(text, &events), "");
  std::vector<std::string> got;
  for (const auto& e : events) got.push_back(render(e));
  const std::vector<std::string> expected = {"{",     "key:b", "[",      "num:1",   "str:x\n", "true",
                                             "false", "null",  "num:-2", "num:2.5", "]",       "key:a",
                                             "{",     "}",     "key:b",  "[",       "]",       "}"};
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(events[3].number.is_number_unsigned());
  EXPECT_TRUE(events[8].number.is_number_integer());
  EXPECT_TRUE(events[9].number.is_number_float());
}

TEST(PullReader, PositionStandsAfterTheTokenTakenOrOnTheTokenPeeked) {
  PullReader reader(R"({"token" : 5, "list": ["a","b","c"]})");
  ASSERT_EQ(reader.next()->kind, EventKind::BeginObject);
  auto key = reader.next();
  ASSERT_EQ(key->text, "token");
  EXPECT_EQ(reader.position().column, 8u);  // just past the key's closing quote: the colon is not read yet
  auto five = reader.next();
  ASSERT_EQ(five->kind, EventKind::Number);
  // After next() takes the 5, position() is that digit, column 12. error_here() appends " at line
  // L column C" for that position to its message.
  EXPECT_EQ(reader.error_here("invalid type: " + describe(*five) + ", expected a string").text,
            "invalid type: integer `5`, expected a string at line 1 column 12");
  ASSERT_EQ(reader.next()->text, "list");
  ASSERT_EQ(reader.next()->kind, EventKind::BeginArray);
  // Column 23 is the '[' just taken. The text runs `, "list": ` from column 13, which puts the
  // bracket at 23.
  EXPECT_EQ(reader.position().column, 23u);
  ASSERT_EQ(reader.next()->text, "a");
  ASSERT_EQ(reader.next()->text, "b");
  // The last string taken, "b", ends at column 30. Peeking skips the comma and moves the position
  // onto the opening quote of "c" at column 32 without consuming anything.
  auto kind = reader.peek();
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(*kind, EventKind::String);
  EXPECT_EQ(*reader.peek(), EventKind::String);  // peeking twice takes nothing
  EXPECT_EQ(reader.error_here("trailing characters").text, "trailing characters at line 1 column 32");
  ASSERT_EQ(reader.next()->text, "c");
  // After "c" is taken, the position is its closing quote, column 34. The peek that follows moves
  // it onto the ']' at 35.
  EXPECT_EQ(reader.position().column, 34u);
  ASSERT_EQ(*reader.peek(), EventKind::EndArray);
  EXPECT_EQ(reader.position().column, 35u);
  ASSERT_EQ(reader.next()->kind, EventKind::EndArray);
  ASSERT_EQ(reader.next()->kind, EventKind::EndObject);
  EXPECT_EQ(reader.position().column, 36u);
  EXPECT_TRUE(reader.finish().ok());
}

TEST(PullReader, PositionCountsLines) {
  PullReader reader("[\n  1,\r\n  22\n]");
  ASSERT_TRUE(reader.next().ok());
  EXPECT_EQ(reader.position().line, 1u);
  EXPECT_EQ(reader.position().column, 1u);
  ASSERT_TRUE(reader.next().ok());
  ASSERT_TRUE(reader.next().ok());
  EXPECT_EQ(reader.position().line, 3u);
  EXPECT_EQ(reader.position().column, 4u);
  EXPECT_EQ(reader.error_here("oops").text, "oops at line 3 column 4");
}

// read_value() builds a whole Value from the reader's place, and the later "x" wins as in parse().
// skip_value() passes over the nested array, escape included, and leaves the reader at the next
// key.
TEST(PullReader, ReadsAndSkipsWholeValuesInsideTheStream) {
  PullReader reader(R"({"a":{"x":1,"x":[2]},"skip":[{"deep":[1,2,{"q":"\u00e9"}]}],"b":"end"})");
  ASSERT_EQ(reader.next()->kind, EventKind::BeginObject);
  ASSERT_EQ(reader.next()->text, "a");
  auto a = reader.read_value();
  ASSERT_TRUE(a.ok()) << a.error_text();
  EXPECT_EQ(*a, (Value{{"x", Value::array({2})}}));
  ASSERT_EQ(reader.next()->text, "skip");
  ASSERT_TRUE(reader.skip_value().ok());
  ASSERT_EQ(reader.next()->text, "b");
  EXPECT_EQ(*reader.read_value(), "end");
  ASSERT_EQ(reader.next()->kind, EventKind::EndObject);
  EXPECT_TRUE(reader.finish().ok());
}

// Called before any event, read_value() takes the whole top value, so finish() only has the
// trailing space left to check.
TEST(PullReader, ReadValueAtTheTopReadsTheWholeText) {
  PullReader reader(R"( {"a":1,"a":2} )");
  auto value = reader.read_value();
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, (Value{{"a", 2}}));
  EXPECT_TRUE(reader.finish().ok());
}

// Skipping still checks the grammar, escapes, UTF-8 and depth. In the last case the enclosing
// object is level 1, so the 127th array is level 128. Its bracket sits at column 5 + 127 = 132,
// after the five bytes of {"x":.
TEST(PullReader, SkippedValuesMustStillBeValid) {
  const std::vector<BadCase> cases = {
      {R"({"x":[1,2,]})", "trailing comma at line 1 column 11"},
      {R"({"x":"\ud800"})", "unexpected end of hex escape at line 1 column 13"},
      {"{\"x\":\"\xC3(\"}", "invalid UTF-8 at line 1 column 8"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":{"y" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {"{\"x\":" + nested_arrays(127) + "}", "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    PullReader reader(c.input);
    // The first next() takes the '{' and the second takes the key "x", which leaves the reader
    // just before the value to be skipped.
    ASSERT_TRUE(reader.next().ok());
    ASSERT_TRUE(reader.next().ok());
    auto skipped = reader.skip_value();
    ASSERT_FALSE(skipped.ok());
    EXPECT_EQ(skipped.error_text(), c.error);
  }
}

TEST(PullReader, ASkippedNumberIsHeldToTheGrammarOnly) {
  // What the tree reader refuses for its magnitude alone passes where the value is thrown away; a malformed
  // number does not.
  const std::pair<std::string, std::string> cases[] = {
      {"1e999", ""},
      {"-1.5e400", ""},
      {"1" + std::string(400, '0'), ""},
      {"[1e999,{\"a\":-1e999}]", ""},
      {"1e", "invalid number at line 1 column 8"},
      {"01", "invalid number at line 1 column 7"},
  };
  for (const auto& [number, error] : cases) {
    SCOPED_TRACE(number);
    const std::string text = "{\"x\":" + number + "}";
    // The tree reader refuses every one of these texts, including the ones a skip lets through.
    EXPECT_FALSE(parse(text).ok());
    {
      PullReader reader(text);
      ASSERT_TRUE(reader.next().ok());
      ASSERT_TRUE(reader.next().ok());
      auto skipped = reader.skip_value();
      EXPECT_EQ(skipped.ok() ? "" : skipped.error_text(), error);
    }
    {
      // What finish() reads past is skipped in the same way.
      PullReader reader(text);
      ASSERT_TRUE(reader.next().ok());
      // Only the '{' has been taken, so finish() must skip the whole member, number included,
      // before it checks for the end of the text.
      auto done = reader.finish();
      EXPECT_EQ(done.ok() ? "" : done.error_text(), error);
    }
  }
  // Read as an event, the number must still fit.
  PullReader reader("[1e999]");
  ASSERT_TRUE(reader.next().ok());
  // Column 6 is the last digit of 1e999, where the range check of an event's number fails.
  EXPECT_EQ(reader.next().error_text(), "number out of range at line 1 column 6");
}

// finish() reads past any values and closing brackets still open and then requires the end of the
// text. An unclosed list reports EOF at its last byte, and a second top value reports trailing
// characters at its first byte.
TEST(PullReader, FinishReadsWhatWasLeftAndThenTheEnd) {
  {
    PullReader reader("[1, 2");
    ASSERT_TRUE(reader.next().ok());
    EXPECT_EQ(reader.finish().error_text(), "EOF while parsing a list at line 1 column 5");
  }
  {
    PullReader reader("[1, {\"a\": [true]}] \n ");
    ASSERT_TRUE(reader.next().ok());
    EXPECT_TRUE(reader.finish().ok());
  }
  {
    PullReader reader("\"a\" \"b\"");
    ASSERT_TRUE(reader.next().ok());
    EXPECT_EQ(reader.finish().error_text(), "trailing characters at line 1 column 5");
  }
}

// After an error every later call repeats the same text and the position stays put. "[1 x" fails
// at the x, column 4.
TEST(PullReader, ErrorsStickAndNothingFollowsTheValue) {
  PullReader broken("[1 x");
  ASSERT_TRUE(broken.next().ok());
  ASSERT_TRUE(broken.next().ok());
  EXPECT_EQ(broken.next().error_text(), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(broken.peek().error_text(), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(broken.read_value().error_text(), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(broken.finish().error_text(), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(broken.position().column, 4u);

  // Asking past a complete value fails that call only; the text itself is still fine.
  PullReader done("7 ");
  ASSERT_TRUE(done.next().ok());
  // Asking for another event after the top value has ended fails that call alone. finish() on the
  // same reader still succeeds, because the text itself is complete.
  EXPECT_EQ(done.next().error_text(), "EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(done.peek().error_text(), "EOF while parsing a value at line 1 column 2");
  EXPECT_TRUE(done.finish().ok());

  PullReader more("7 8");
  ASSERT_TRUE(more.next().ok());
  // Peeking past the top value runs into the '8' as trailing characters, and finish() then reports
  // the same text.
  EXPECT_EQ(more.peek().error_text(), "trailing characters at line 1 column 3");
  EXPECT_EQ(more.finish().error_text(), "trailing characters at line 1 column 3");
}

TEST(PullReader, ReadValueWantsAValue) {
  PullReader reader("[]");
  ASSERT_TRUE(reader.next().ok());
  // The next token is ']', which cannot begin a value, so read_value() fails at column 2.
  EXPECT_EQ(reader.read_value().error_text(), "expected value at line 1 column 2");
}

TEST(PullReader, DepthLimitCanBeLowered) {
  // The second constructor argument lowers the depth limit. With 1, the inner '[' at column 2 goes
  // over it, whether it is met through next() or through read_value().
  PullReader reader("[[1]]", 1);
  ASSERT_TRUE(reader.next().ok());
  EXPECT_EQ(reader.next().error_text(), "recursion limit exceeded at line 1 column 2");
  PullReader tree("[[1]]", 1);
  ASSERT_TRUE(tree.next().ok());
  EXPECT_EQ(tree.read_value().error_text(), "recursion limit exceeded at line 1 column 2");
}

struct DescribeCase {
  std::string input;
  std::string expected;
};

// describe() names an event for error messages. "2e0" is a floating-point number even though its
// value is whole, and it is shown as "2.0". A string is shown in quotes with its escapes written
// back.
TEST(Describe, NamesWhatATypedReaderMet) {
  const std::vector<DescribeCase> cases = {
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"2e0", "floating point `2.0`"},
      {"-0.25", "floating point `-0.25`"},
      {"\"x\"", "string \"x\""},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"null", "null"},
      {"{}", "map"},
      {"[]", "sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    PullReader reader(c.input);
    auto event = reader.next();
    ASSERT_TRUE(event.ok()) << event.error_text();
    EXPECT_EQ(describe(*event), c.expected);
  }
}

// Hands out a text at most `step` bytes per read, as a file or pipe may.
class PieceSource : public Source {
 public:
  // Hands out `text` from the start, at most `step` bytes per read() call.
  PieceSource(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  std::size_t read(char* buffer, std::size_t size) override {
    // Returns the smallest of the room offered, the step and the bytes left, and 0 once the text
    // is used up. For a 10-byte text with step 3 and a 16-byte buffer, successive calls return 3,
    // 3, 3, 1 and then 0.
    const std::size_t n = std::min({size, step_, text_.size() - at_});
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t step_;
  // Count of bytes already handed out; read() starts copying at this offset.
  std::size_t at_ = 0;
};

// A reader of the whole text (piece 0), or of the text in pieces of `piece` bytes read `step` at a time.
struct Reading {
  // source is declared before reader, so reader is destroyed first and never outlives the source
  // it was given. With piece 0 no source is made.
  std::unique_ptr<PieceSource> source;
  std::unique_ptr<PullReader> reader;

  Reading(const std::string& text, std::size_t piece, std::size_t step) {
    if (piece == 0) {
      reader = std::make_unique<PullReader>(text);
    } else {
      source = std::make_unique<PieceSource>(text, step);
      reader = std::make_unique<PullReader>(*source, piece);
    }
  }
};

std::string at(const PullReader& reader) {
  // Formats the reader's position as "@line:column", the form transcript() uses.
  const Position pos = reader.position();
  return "@" + std::to_string(pos.line) + ":" + std::to_string(pos.column);
}

// Everything a reader tells of a text, in three readings: every event with the position after it, then
// finish(); the whole value read at once; the whole value skipped.
std::string transcript(const std::string& text, std::size_t piece, std::size_t step) {
  // Each of the three readings starts from a new Reading, because reading moves a reader on. In
  // the first reading a peek before every next() records where peeking leaves the position. For
  // "7" the transcript begins "@1:1num:7@1:1 ". The loop ends at the first failing next(), which
  // even a valid text reaches when it asks past its top value. The 10000 cap bounds the loop if
  // that failure never comes.
  std::string out;
  {
    Reading r(text, piece, step);
    for (int i = 0; i < 10000; ++i) {
      auto kind = r.reader->peek();
      if (kind.ok()) out += at(*r.reader);
      auto event = r.reader->next();
      if (!event.ok()) {
        out += "error:" + event.error_text() + at(*r.reader);
        break;
      }
      out += render(*event) + at(*r.reader) + " ";
    }
    auto done = r.reader->finish();
    out += done.ok() ? " finish" : " finish:" + done.error_text();
  }
  {
    Reading r(text, piece, step);
    auto value = r.reader->read_value();
    out += value.ok() ? " value:" + value->dump() : " value:" + value.error_text();
    auto done = r.reader->finish();
    out += done.ok() ? " finish" : " finish:" + done.error_text();
  }
  {
    Reading r(text, piece, step);
    auto skipped = r.reader->skip_value();
    out += skipped.ok() ? " skipped" : " skipped:" + skipped.error_text();
  }
  return out;
}

// Tokens of every kind, and broken ones, to be cut at every place a piece can end.
std::vector<std::string> piece_cases() {
  // Valid tokens of every kind, plus every broken input from bad_cases(), so the error texts are
  // also compared across piece boundaries.
  std::vector<std::string> cases = {
      R"("plain text")",
      R"("esc \" \\ \/ \b \f \n \r \t end")",
      R"("\u0041\u00e9\u20AC\ud83d\ude00")",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 mixed \xC3\xA9\"",
      "-0",
      "12345678901234567890123",
      "-12.5e-3",
      "1E+2",
      "18446744073709551615",
      "-9223372036854775808",
      "0.1",
      "true",
      "false",
      "null",
      R"({"k\u00e9y":[1,"two",{"x":null,"y":true}],"z":-1.5})",
      "[\n  1,\r\n  \"a\"\n]",
      "  {\"a\" :\t[ ]\n}  ",
  };
  for (const auto& c : bad_cases()) cases.push_back(c.input);
  return cases;
}

TEST(PullReaderInPieces, TellsWhatTheWholeTextTellsWhereverThePiecesEnd) {
  for (const std::string& token : piece_cases()) {
    for (std::size_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 16u}) {
      // Padding in front moves every byte of the token past every end of a piece; a line feed of it also
      // moves the line count over a piece's end.
      for (std::size_t pad = 0; pad < piece + 2; ++pad) {
        // Spaces come first and line feeds after: pad 5 gives two spaces and three line feeds.
        // Because pad goes up to piece + 1, each token starts at every offset within a piece.
        const std::string padded = std::string(pad / 2, ' ') + std::string(pad - pad / 2, '\n') + token;
        const std::string whole = transcript(padded, 0, 0);
        // A step equal to the piece fills the reader's buffer on each read. A step of 1 makes
        // every read return less than was asked.
        for (std::size_t step : {piece, std::size_t{1}}) {
          SCOPED_TRACE(testing::PrintToString(padded) + " piece " + std::to_string(piece) + " step " +
                       std::to_string(step));
          EXPECT_EQ(transcript(padded, piece, step), whole);
        }
      }
    }
  }
}

// Number literals longer than any that is converted as it stands, read in small pieces: the same double (or
// the same error) as the whole literal gives.
TEST(PullReaderInPieces, LongNumbersConvertAsTheWholeLiteralDoes) {
  // 1200 zeros make these literals much longer than ordinary short numbers, and each must give the
  // same double or error whether read whole or in 7-byte pieces.
  const std::string zeros(1200, '0');
  const std::vector<std::string> cases = {
      "1" + zeros,                                     // beyond a double
      "-1" + zeros + "e-1190",                         // back in range
      "0." + zeros + "1",                              // below the smallest double
      "0." + zeros + "1e1205",                         // a long way back up
      "9007199254740993" + zeros + "e-1200",           // a tie, rounded to even
      "9007199254740993" + zeros + "1e-1201",          // just above the tie
      "1." + std::string(3000, '3'),                   // more digits than matter
      "-" + std::string(1500, '9') + "e-1490",         // rounding carried all the way
      "123" + zeros + "e-99999999999999999999999",     // an exponent longer than any number
      "0.0000" + zeros + "e+99999999999999999999999",  // zero times anything
      "4.9" + zeros + "e-324",                         // the smallest double
      "2."
      "470328229206232720882843964341106861825299013071623822127928412503377536351043759326499181808179961898"
      "982823477228588654633283551779698981993873980053909390631503565951557022639229085839244910518443593180"
      "284993653615250031937045767824921936562366986365848075700158576926990370631192827955855133292783433840"
      "935197801553124659726357957462276646527282722005637400648549997709659947045402082816622623785739345073"
      "633900796776193057750674017632467360096895134053553745851666113422376667860416215968046191446729184030"
      "053005753084904876539171138659164623952491262365388187963623937328042389101867234849766823508986338858"
      "792562830275599565752445550725518931369083625477918694866799496832404970582102851318545139621383772282"
      "6145437693412532098591327667236328125e-324",
  };
  for (const std::string& literal : cases) {
    // Each literal is read once at the top and once inside an array, where a ']' rather than the
    // end of the text ends the number.
    for (const std::string& text : {literal, "[" + literal + "]"}) {
      SCOPED_TRACE(text.substr(0, 40));
      const auto whole = parse(text);
      Reading r(text, 7, 7);
      const auto pieces = r.reader->read_value();
      // Both readings must agree on success. The message shows the error of whichever reading
      // failed.
      ASSERT_EQ(pieces.ok(), whole.ok()) << (whole.ok() ? pieces.error_text() : whole.error_text());
      if (!whole.ok()) {
        EXPECT_EQ(pieces.error_text(), whole.error_text());
        continue;
      }
      EXPECT_EQ(*pieces, *whole);
      // Unwraps the bracketed form, so the sign bit of the double itself can be compared, which
      // EXPECT_EQ on Values may not tell apart.
      const Value& a = pieces->is_array() ? (*pieces)[0] : *pieces;
      const Value& b = whole->is_array() ? (*whole)[0] : *whole;
      ASSERT_TRUE(a.is_number_float());
      EXPECT_EQ(std::signbit(a.get<double>()), std::signbit(b.get<double>()));
    }
  }
}

// Literals far longer than the digits any double needs, whose exponent takes most of their length back: each
// is judged by the number it stands for, by the reader of the whole text and by the reader of pieces alike.
TEST(PullReaderInPieces, VeryLongNumbersAreJudgedByWhatTheyStandFor) {
  // Each literal carries 150,000 zeros whose exponent brings it back to a small magnitude. Range
  // is judged by the value the literal stands for, not by its length or by its exponent alone.
  const std::string zeros(150'000, '0');
  struct Case {
    std::string literal;
    bool in_range;
    double value;  // when in range
  };
  const Case cases[] = {
      {"1" + zeros + "e-149000", false, 0},      // 1e1000
      {"-1" + zeros + "e-149000", false, 0},     // -1e1000
      {"0." + zeros + "1e100400", true, 0.0},    // 1e-49601
      {"-0." + zeros + "1e100400", true, -0.0},  // -1e-49601
      {"1" + zeros + "e-150000", true, 1.0},     // back to one
      {"0." + zeros + "1e150001", true, 1.0},    // up to one
      {"1" + zeros + "e-149692", true, 1e308},   // the largest power of ten a double holds
      {"1" + zeros + "e-149691", false, 0},      // one beyond it
      {"1" + zeros + zeros, false, 0},           // 1e300000, no exponent
      {"0." + zeros + zeros + "1", true, 0.0},   // 1e-300001
      {"0." + zeros + "1e-99999999999999999999", true, 0.0},
      {"1" + zeros + "e99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // Piece 0 reads the whole string, and 7 and 4096 feed the same literal in pieces. The reader
    // of whole text must agree, checked after this loop.
    for (std::size_t piece : {0u, 7u, 4096u}) {
      SCOPED_TRACE(c.literal.substr(0, 12) + "..." + c.literal.substr(c.literal.size() - 12) + " piece " +
                   std::to_string(piece));
      Reading r(c.literal, piece, piece);
      const auto value = r.reader->read_value();
      ASSERT_EQ(value.ok(), c.in_range) << (value.ok() ? value->dump() : value.error_text());
      if (!c.in_range) {
        EXPECT_EQ(value.error_text(),
                  "number out of range at line 1 column " + std::to_string(c.literal.size()));
        continue;
      }
      ASSERT_TRUE(value->is_number_float());
      EXPECT_EQ(value->get<double>(), c.value);
      EXPECT_EQ(std::signbit(value->get<double>()), std::signbit(c.value));
    }
    const auto whole = parse(c.literal);
    EXPECT_EQ(whole.ok(), c.in_range);
  }
}

// A value checked rather than skipped is held to every rule of the tree reader, its numbers' range included,
// and leaves the reader where skipping would.
TEST(PullReader, ACheckedValueMeetsEveryRuleOfTheTreeReader) {
  const std::string zeros(2'000, '0');
  const std::string cases[] = {
      "1e999",
      "-1.5e400",
      "1" + std::string(400, '0'),
      "[1,{\"a\":-1e999}]",
      "1e-999",
      "[0.5,-7,18446744073709551615,-9223372036854775809]",
      "1" + zeros + "e-2000",
      "1" + zeros,
      "{\"a\":[\"x\",true,null]}",
      "1e",
      "[1,]",
      "\"\\q\"",
      nested_arrays(126),
      nested_arrays(127),
  };
  for (const std::string& value : cases) {
    // The value is followed by "y":2, so a successful check must leave the reader right where the
    // next key starts.
    const std::string text = "{\"x\":" + value + ",\"y\":2}";
    const auto tree = parse(text);
    // Each text is read whole (piece 0) and in 5-byte pieces.
    for (std::size_t piece : {0u, 5u}) {
      SCOPED_TRACE(value.substr(0, 40) + " piece " + std::to_string(piece));
      Reading r(text, piece, piece);
      ASSERT_TRUE(r.reader->next().ok());
      ASSERT_TRUE(r.reader->next().ok());
      // Unlike skip_value(), check_value() also converts numbers, so the magnitude-only cases that
      // a skip lets through must fail here just as in parse(). nested_arrays(127) inside the
      // object is one level too deep.
      auto checked = r.reader->check_value();
      // Success must match the tree reader on the same text, and on failure the error texts must
      // match too.
      ASSERT_EQ(checked.ok(), tree.ok()) << (tree.ok() ? checked.error_text() : tree.error_text());
      if (!tree.ok()) {
        EXPECT_EQ(checked.error_text(), tree.error_text());
        continue;
      }
      auto key = r.reader->next();
      ASSERT_TRUE(key.ok()) << key.error_text();
      EXPECT_EQ(key->text, "y");
      EXPECT_TRUE(r.reader->finish().ok());
    }
  }
}

// A limit on the text of a key or string: within it the text is the whole text, beyond it nothing is kept
// and reading goes on after the string, whole or in pieces.
TEST(PullReaderInPieces, TextsBeyondALimitAreCheckedButNotKept) {
  // next(limit) caps the text of a key or string, counted in unescaped bytes. Within the cap, cut
  // is false and text holds the whole string. Beyond it, cut is true, text is empty, and the
  // reader still ends up after the closing quote.
  struct LimitCase {
    std::string text;
    std::size_t limit;
    bool cut;
    std::string kept;
  };
  const std::string long_text(5000, 'x');
  const std::vector<LimitCase> cases = {
      {R"(["abcd",1])", 4, false, "abcd"},
      {R"(["abcde",1])", 4, true, ""},
      // The limit counts unescaped bytes: six escaped bytes stand for three.
      {R"(["\u00e9\n",1])", 3, false, "\xC3\xA9\n"},
      {R"(["\u00e9\n",1])", 2, true, ""},
      {"[\"\xF0\x9F\x98\x80\",1]", 3, true, ""},
      {"[\"" + long_text + "\",1]", 4096, true, ""},
      {"[\"" + long_text + "\",1]", 5000, false, long_text},
      {R"({"a long key":1})", 5, true, ""},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {0u, 1u, 3u, 64u}) {
      SCOPED_TRACE(c.text.substr(0, 30) + " piece " + std::to_string(piece));
      Reading r(c.text, piece, piece);
      ASSERT_TRUE(r.reader->next().ok());
      // The first next() took the '[' or '{'. This call meets the string or key under the limit,
      // and the number after it must still come out as the next event.
      auto event = r.reader->next(c.limit);
      ASSERT_TRUE(event.ok()) << event.error_text();
      EXPECT_EQ(event->cut, c.cut);
      EXPECT_EQ(event->text, c.kept);
      auto rest = r.reader->next();
      ASSERT_TRUE(rest.ok()) << rest.error_text();
      EXPECT_EQ(rest->kind, EventKind::Number);
      EXPECT_TRUE(r.reader->finish().ok());
    }
  }
  // A broken string beyond the limit is still an error, at the same place.
  const std::string broken = "[\"" + long_text + "\xC3(\"]";
  for (std::size_t piece : {0u, 5u}) {
    Reading r(broken, piece, piece);
    ASSERT_TRUE(r.reader->next().ok());
    auto event = r.reader->next(10);
    ASSERT_FALSE(event.ok());
    EXPECT_EQ(event.error_text(), "invalid UTF-8 at line 1 column 5004");
  }
}

}  // namespace
}  // namespace tracker::json
