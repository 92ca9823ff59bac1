/*
 * Checks that tracker::http_reason_phrase gives the standard phrase for assigned HTTP status
 * codes, and an empty string for unassigned, zero, negative or out-of-range codes.
 */
#include "base/http_reason.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpReasonPhrase, StandardPhrasesAndNoneForOtherCodes) {
  const std::pair<long, const char*> cases[] = {
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {500, "Internal Server Error"},
      {511, "Network Authentication Required"},
      {299, ""},
      {0, ""},
      {-1, ""},
      {999, ""},
  };
  // The status is streamed into the failure message, so a mismatch names its code.
  for (const auto& [status, phrase] : cases) EXPECT_EQ(tracker::http_reason_phrase(status), phrase) << status;
}

}  // namespace
