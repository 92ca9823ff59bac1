/*
 * Tests parse_linked and parse_me. Both accept either an object or a positional array of two
 * elements, and both report errors with the prefix "Failed to read JSON:" and a line and column.
 * parse_me keeps at most kMaxLegendaries entries but still checks the rest of the list as JSON.
 * Error texts are compared in full, so any change to the reader's wording breaks these tests.
 */
#include "api/records.h"

#include <gtest/gtest.h>

namespace tracker::api {
namespace {

struct LinkedCase {
  std::string body;
  std::string token_or_error;  // the token when `ok`, else the whole error text
  bool ok;
};

TEST(LinkedReader, ReadsBothFormsAndReportsErrorsInReadingOrder) {
  const std::string prefix = "Failed to read JSON: ";
  // Columns point at the character where reading stopped: {"Token":"t","name":"n"} is 24
  // characters long, and the missing token is reported at column 24, the closing brace.
  const LinkedCase cases[] = {
      {R"({"token":"t","name":"n"})", "t", true},
      {R"( {"name":"n","extra":[1,{"a":null}],"x":5,"token":"t"} )"
       "\r\n\t",
       "t", true},
      {R"(["t","n"])", "t", true},
      // A member nobody reads is checked for its form only, not for what its number would come to.
      {R"({"token":"t","expires":1e999,"name":"n","x":[-1e400]})", "t", true},
      {R"({"token":"","name":""})", "", true},
      {R"({"Token":"t","name":"n"})", prefix + "missing field `token` at line 1 column 24", false},
      // `token` is reported first even when both are missing.
      {R"({})", prefix + "missing field `token` at line 1 column 2", false},
      {R"({"name":"n"})", prefix + "missing field `token` at line 1 column 12", false},
      {R"({"token":"t"})", prefix + "missing field `name` at line 1 column 13", false},
      {R"({"token":"a","token":"b","name":"n"})", prefix + "duplicate field `token` at line 1 column 20",
       false},
      // The type of the first `token` is met before its repetition.
      {R"({"token":5,"token":"b"})",
       prefix + "invalid type: integer `5`, expected a string at line 1 column 10", false},
      {"{\n  \"token\": 5,\n  \"name\": \"n\"}",
       prefix + "invalid type: integer `5`, expected a string at line 2 column 12", false},
      {R"({"token":"t","name":{}})", prefix + "invalid type: map, expected a string at line 1 column 21",
       false},
      {R"(["t"])", prefix + "invalid length 1, expected struct Linked with 2 elements at line 1 column 5",
       false},
      {R"([])", prefix + "invalid length 0, expected struct Linked with 2 elements at line 1 column 2",
       false},
      {R"(["t","n","x"])", prefix + "trailing characters at line 1 column 10", false},
      {R"(5)", prefix + "invalid type: integer `5`, expected struct Linked at line 1 column 1", false},
      {R"("x")", prefix + "invalid type: string \"x\", expected struct Linked at line 1 column 3", false},
      {R"(null)", prefix + "invalid type: null, expected struct Linked at line 1 column 4", false},
      {R"({"token":"t","name":"n"}x)", prefix + "trailing characters at line 1 column 25", false},
      {"", prefix + "EOF while parsing a value at line 1 column 0", false},
      {"   ", prefix + "EOF while parsing a value at line 1 column 3", false},
  };
  for (const auto& c : cases) {
    auto linked = parse_linked(c.body);
    if (c.ok) {
      ASSERT_TRUE(linked.ok()) << c.body << ": " << linked.error_text();
      EXPECT_EQ(linked->token, c.token_or_error);
      // Only the case with an empty name lacks "n" in its body, so the expected name is "" there.
      EXPECT_EQ(linked->name, c.body.find("\"n\"") != std::string::npos ? "n" : "");
    } else {
      ASSERT_FALSE(linked.ok()) << c.body;
      EXPECT_EQ(linked.error_text(), c.token_or_error) << c.body;
    }
  }
}

TEST(LinkedReader, NestingStopsAt128Levels) {
  auto nested = [](int arrays) {
    return R"({"x":)" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + R"(,"token":"t","name":"n"})";
  };
  // The record is the first level: 126 arrays inside it make 127 levels, 127 make 128.
  EXPECT_TRUE(parse_linked(nested(126)).ok());
  auto deep = parse_linked(nested(127));
  ASSERT_FALSE(deep.ok());
  // Only the prefix is compared, because the column depends on where the limit is reached.
  EXPECT_EQ(deep.error_text().rfind("Failed to read JSON: recursion limit exceeded at line 1 column ", 0), 0u)
      << deep.error_text();
}

TEST(MeReader, ReadsLegendariesInEitherForm) {
  // Member order does not matter, and the unknown "art" member is ignored.
  auto me =
      parse_me(R"({"legendaries":[{"name":"Aster","key":"k1","art":null},["k2","Brine"]],"name":"Player"})");
  ASSERT_TRUE(me.ok()) << me.error_text();
  EXPECT_EQ(me->name, "Player");
  ASSERT_EQ(me->legendaries.size(), 2u);
  EXPECT_EQ(me->legendaries[0].key, "k1");
  EXPECT_EQ(me->legendaries[0].name, "Aster");
  EXPECT_EQ(me->legendaries[1].key, "k2");
  EXPECT_EQ(me->legendaries[1].name, "Brine");

  // In array form, the name comes first and the list second.
  auto empty = parse_me(R"(["Player",[]])");
  ASSERT_TRUE(empty.ok()) << empty.error_text();
  EXPECT_TRUE(empty->legendaries.empty());
}

TEST(MeReader, ReportsWhatIsWrong) {
  const std::string prefix = "Failed to read JSON: ";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"n"})", prefix + "missing field `legendaries` at line 1 column 12"},
      {R"({"name":"n","legendaries":{}})",
       prefix + "invalid type: map, expected a sequence at line 1 column 27"},
      {R"({"name":"n","legendaries":[5]})",
       prefix + "invalid type: integer `5`, expected struct Legendary at line 1 column 28"},
      {R"({"name":"n","legendaries":[{"key":"k"}]})", prefix + "missing field `name` at line 1 column 38"},
      {R"({"name":"n","legendaries":[["k"]]})",
       prefix + "invalid length 1, expected struct Legendary with 2 elements at line 1 column 32"},
      {R"(["n"])", prefix + "invalid length 1, expected struct Me with 2 elements at line 1 column 5"},
      {R"(true)", prefix + "invalid type: boolean `true`, expected struct Me at line 1 column 4"},
  };
  for (const auto& [body, text] : cases) {
    auto me = parse_me(body);
    ASSERT_FALSE(me.ok()) << body;
    EXPECT_EQ(me.error_text(), text) << body;
  }
}

// A list of `count` Legendaries "k0", "k1", ... in object form.
std::string legendary_list(std::size_t count) {
  std::string list = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) list += ',';
    list += R"({"key":"k)" + std::to_string(i) + R"(","name":"N"})";
  }
  return list + "]";
}

TEST(MeReader, KeepsTheFirstThousandLegendariesAndReadsPastTheRest) {
  struct Case {
    std::string list;
    std::size_t kept;
  };
  // A list of exactly the cap.
  const std::string thousand = legendary_list(kMaxLegendaries);
  const Case cases[] = {
      {thousand, kMaxLegendaries},
      {legendary_list(200'000), kMaxLegendaries},
      // Past the cap an entry is only read, so it need not be a Legendary at all.
      {thousand.substr(0, thousand.size() - 1) + R"(,5,{"x":1e999},["k"]])", kMaxLegendaries},
      {legendary_list(kMaxLegendaries - 1), kMaxLegendaries - 1},
  };
  for (const auto& c : cases) {
    for (const std::string& body :
         {R"({"name":"n","legendaries":)" + c.list + "}", R"(["n",)" + c.list + "]"}) {
      auto me = parse_me(body);
      ASSERT_TRUE(me.ok()) << me.error_text();
      ASSERT_EQ(me->legendaries.size(), c.kept);
      // The kept entries are the first ones, in order.
      for (std::size_t i = 0; i < c.kept; ++i) ASSERT_EQ(me->legendaries[i].key, "k" + std::to_string(i));
    }
  }
  // It must still be JSON, and the reply must still end where it should.
  const std::string broken = thousand.substr(0, thousand.size() - 1) + ",[1,]]";
  // An entry past the cap with a trailing comma still fails, so skipped entries are checked for
  // syntax.
  EXPECT_EQ(parse_me(R"({"name":"n","legendaries":)" + broken + "}")
                .error_text()
                .rfind("Failed to read JSON: trailing comma at line 1 column ", 0),
            0u);
  // Text after the closing brace makes the whole reply fail.
  EXPECT_FALSE(parse_me(R"({"name":"n","legendaries":)" + thousand + "} x").ok());
}

}  // namespace
}  // namespace tracker::api
