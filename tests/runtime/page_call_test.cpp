/*
 * Tests the argument readers of a page call: required_text accepts only a text and refuses a
 * missing key, null or a number with an error naming the key and the command, while optional_text
 * gives nullopt for a missing or null key, keeps an empty text and refuses other kinds. A call
 * whose arguments are null behaves as if every key were missing, and the not-found text names the
 * command.
 */
#include "runtime/page_call.h"

#include <gtest/gtest.h>

namespace {

using tracker::json::Value;
using namespace tracker::runtime;

TEST(PageCallArguments, RequiredAndOptionalTexts) {
  PageCall call{"answer",
                Value{{"gameMatchId", "m1"}, {"playedAt", Value()}, {"result", 3}, {"opponent", ""}},
                nullptr};
  EXPECT_EQ(required_text(call, "gameMatchId").value(), "m1");
  auto missing = required_text(call, "code");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error_text().find("code"), std::string::npos);
  EXPECT_NE(missing.error_text().find("answer"), std::string::npos);
  EXPECT_FALSE(required_text(call, "playedAt").ok()) << "null is not a text";
  EXPECT_FALSE(required_text(call, "result").ok());
  EXPECT_EQ(optional_text(call, "opponent").value(), std::optional<std::string>(""));
  EXPECT_EQ(optional_text(call, "playedAt").value(), std::nullopt);
  EXPECT_EQ(optional_text(call, "absent").value(), std::nullopt);
  auto wrong = optional_text(call, "result");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error_text().find("result"), std::string::npos);
  PageCall bare{"log", Value(), nullptr};
  EXPECT_FALSE(required_text(bare, "result").ok());
  EXPECT_EQ(optional_text(bare, "result").value(), std::nullopt);
  EXPECT_NE(command_not_found_text("Status").find("Status"), std::string::npos);
}

}  // namespace
