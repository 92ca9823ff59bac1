#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "fake_host.h"
#include "saved_fixture.h"
#include "tracking/saved_file.h"

namespace tracker {
namespace {

using testing::MemoryCredentialStore;
using testing::ScratchFolder;
using testing::write_bytes;

// A pending list whose one element nests arrays so that the whole file has `levels` levels.
std::string nested_file(int levels) {
  int inner = levels - 2;  // the top-level object and the pending array
  // For 128 levels, inner is 126, giving 126 opening and 126 closing brackets inside pending. The
  // object, the pending array and 126 nested arrays then make 128.
  return R"({"pending": [)" + std::string(static_cast<std::size_t>(inner), '[') +
         std::string(static_cast<std::size_t>(inner), ']') + R"(], "recent": []})";
}

// Turns a case description into a gtest parameter name by replacing each character that is not a
// letter or digit with an underscore, so "128 levels" becomes "128_levels". isalnum gets an
// unsigned char so that bytes above 127 are valid input.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* c = info.param.what; *c != '\0'; ++c) {
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  }
  return name;
}

// The smallest usable file, with both lists present and empty; several unusable cases add bytes
// before or after it.
const std::string kValid = R"({"pending": [], "recent": []})";

struct Unusable {
  const char* what;
  std::string bytes;
};

class UnusableFile : public ::testing::TestWithParam<Unusable> {};

TEST_P(UnusableFile, LoadsTheEmptyState) {
  ScratchFolder folder;
  write_bytes(folder.file(), GetParam().bytes);
  MemoryCredentialStore store;
  // The store is seeded so that an empty token afterwards cannot be explained by an empty store.
  store.set("store-token");
  Loaded loaded = load_saved(folder.file(), store);
  EXPECT_TRUE(loaded.unusable);
  EXPECT_FALSE(loaded.usable);
  const Saved& s = loaded.saved;
  EXPECT_FALSE(s.token);  // not even the store's entry: the file was not usable
  EXPECT_FALSE(s.name);
  EXPECT_FALSE(s.lastMatchAt);
  EXPECT_FALSE(s.lastResults);
  EXPECT_FALSE(s.lastMatchId);
  EXPECT_TRUE(s.pending.empty());
  EXPECT_TRUE(s.recent.empty());
}

// The loader must reject each of these rather than keep whatever it managed to parse. The cases
// cover bytes around the value, depth, repeated members, wrong member types, missing or mistyped
// lists, letter case in names, array forms of the wrong length or with a non-string in a string
// slot, top-level non-objects, truncation, invalid UTF-8 and a skipped member that is not JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableFile,
    ::testing::Values(
        Unusable{"empty", ""}, Unusable{"white space only", " \t\r\n"},
        Unusable{"byte-order mark", "\xEF\xBB\xBF" + kValid}, Unusable{"trailing text", kValid + " x"},
        Unusable{"a second value", kValid + "{}"}, Unusable{"128 levels", nested_file(128)},
        Unusable{"repeated member", R"({"name": "a", "name": "b", "pending": [], "recent": []})"},
        Unusable{"repeated list", R"({"pending": [], "pending": [], "recent": []})"},
        Unusable{"name is a number", R"({"name": 5, "pending": [], "recent": []})"},
        Unusable{"token is a boolean", R"({"token": true, "pending": [], "recent": []})"},
        Unusable{"lastMatchId is an object", R"({"lastMatchId": {}, "pending": [], "recent": []})"},
        Unusable{"recent missing", R"({"token": "t", "name": "n", "pending": [{"a": 1}]})"},
        Unusable{"pending null", R"({"pending": null, "recent": []})"},
        Unusable{"recent an object", R"({"pending": [], "recent": {}})"},
        Unusable{"member names match letter case", R"({"Pending": [], "recent": []})"},
        Unusable{"array form of six", R"([null, null, null, null, null, []])"},
        Unusable{"array form of eight", R"([null, null, null, null, null, [], [], null])"},
        Unusable{"array form with a number text", R"([null, 5, null, null, null, [], []])"},
        Unusable{"top-level string", R"("tracker")"}, Unusable{"top-level null", "null"},
        Unusable{"cut short", R"({"pending": [], "recent": [)"},
        Unusable{"invalid UTF-8 in a string", "{\"name\": \"\xC3\x28\", \"pending\": [], \"recent\": []}"},
        Unusable{"invalid UTF-8 outside strings", "{\"pending\": [], \"recent\": []}\xFF"},
        Unusable{"skipped member that is not JSON", R"({"extra": [1,], "pending": [], "recent": []})"}),
    case_name<Unusable>);

// Both a missing file and an unusable one give usable false, so only the unusable flag tells the
// two apart.
TEST(LoadSaved, MissingFileIsTheEmptyStateButNotUnusable) {
  ScratchFolder folder;
  MemoryCredentialStore store;
  Loaded loaded = load_saved(folder.file(), store);
  EXPECT_FALSE(loaded.unusable);
  EXPECT_FALSE(loaded.usable);
  EXPECT_TRUE(loaded.saved.pending.empty());
  EXPECT_FALSE(loaded.saved.token);
}

// Members may come in any order. An unknown member may appear twice with different kinds and is
// still skipped, while a repeated known member makes the file unusable. A null lastMatchId loads
// as absent.
TEST(LoadSaved, ObjectFormInAnyOrderWithOtherMembersSkipped) {
  ScratchFolder folder;
  write_bytes(folder.file(), R"( {
    "recent": [{"gameMatchId": "m1", "result": "win"}],
    "future": {"deep": [1, 2, {"x": null}]},
    "lastMatchId": null,
    "name": "Ada",
    "pending": [5, "text", {"b": 1, "a": 2}, null, [true]],
    "lastMatchAt": "2026-01-02T03:04:05Z",
    "future": 7,
    "lastResults": "WLW"
  } )");
  MemoryCredentialStore store;
  Loaded loaded = load_saved(folder.file(), store);
  ASSERT_TRUE(loaded.usable);
  const Saved& s = loaded.saved;
  EXPECT_FALSE(s.token);
  EXPECT_EQ(s.name, "Ada");
  EXPECT_EQ(s.lastMatchAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(s.lastResults, "WLW");
  EXPECT_FALSE(s.lastMatchId);
  EXPECT_EQ(json::Value(s.pending), json::Value::parse(R"([5, "text", {"a": 2, "b": 1}, null, [true]])"));
  EXPECT_EQ(json::Value(s.recent), json::Value::parse(R"([{"gameMatchId": "m1", "result": "win"}])"));
}

// In the array form the positions are token, name, lastMatchAt, lastResults, lastMatchId, pending
// and recent. Here the first string becomes the token.
TEST(LoadSaved, ArrayFormOfSeven) {
  ScratchFolder folder;
  write_bytes(folder.file(), R"(["tok", "Ada", null, "W", "id-9", [{"p": 1}], []])");
  MemoryCredentialStore store;
  Loaded loaded = load_saved(folder.file(), store);
  ASSERT_TRUE(loaded.usable);
  EXPECT_EQ(loaded.saved.token, "tok");
  EXPECT_EQ(loaded.saved.name, "Ada");
  EXPECT_FALSE(loaded.saved.lastMatchAt);
  EXPECT_EQ(loaded.saved.lastResults, "W");
  EXPECT_EQ(loaded.saved.lastMatchId, "id-9");
  ASSERT_EQ(loaded.saved.pending.size(), 1u);
  EXPECT_TRUE(loaded.saved.recent.empty());
}

// 127 levels is accepted. Together with the 128-level unusable case, this pins the depth limit
// from both sides.
TEST(LoadSaved, HundredTwentySevenLevelsLoad) {
  ScratchFolder folder;
  write_bytes(folder.file(), nested_file(127));
  MemoryCredentialStore store;
  Loaded loaded = load_saved(folder.file(), store);
  EXPECT_TRUE(loaded.usable);
  EXPECT_EQ(loaded.saved.pending.size(), 1u);
}

// One row of the token rule. file_token is spliced verbatim before the lists, so it must end with
// a comma or be empty.
struct TokenCase {
  const char* what;
  const char* file_token;            // the member as written in the file
  std::optional<std::string> entry;  // the store's entry
  bool store_fails;
  std::optional<std::string> expected;  // the loaded token
};

class TokenSource : public ::testing::TestWithParam<TokenCase> {};

// store_known must be true exactly when the store did not fail, whether or not it held an entry.
TEST_P(TokenSource, StoreEntryFirstThenTheFileString) {
  const TokenCase& c = GetParam();
  ScratchFolder folder;
  write_bytes(folder.file(), std::string("{") + c.file_token + R"("pending": [], "recent": []})");
  MemoryCredentialStore store;
  store.set(c.entry);
  store.set_failing(c.store_fails);
  Loaded loaded = load_saved(folder.file(), store);
  ASSERT_TRUE(loaded.usable);
  EXPECT_EQ(loaded.saved.token, c.expected);
  EXPECT_EQ(loaded.store_known, !c.store_fails);
}

// A store entry beats the file whatever the file says, and an empty string still counts as a link.
// The file's string is used only when the store has no entry or fails. tokenEraseOwed true keeps
// the entry from becoming the token, while false or a non-boolean value leaves the entry in force.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenSource,
    ::testing::Values(
        TokenCase{"entry wins over the file", R"("token": "file",)", "store", false, "store"},
        TokenCase{"entry with a null member", R"("token": null,)", "store", false, "store"},
        TokenCase{"no entry: the file string", R"("token": "file",)", std::nullopt, false, "file"},
        TokenCase{"no entry: an empty string is linked", R"("token": "",)", std::nullopt, false, ""},
        TokenCase{"no entry, null", R"("token": null,)", std::nullopt, false, std::nullopt},
        TokenCase{"no entry, missing", "", std::nullopt, false, std::nullopt},
        TokenCase{"store fails: the file string", R"("token": "file",)", "store", true, "file"},
        TokenCase{"store fails, no string", "", "store", true, std::nullopt},
        TokenCase{"an owed erase: the entry is not the token", R"("tokenEraseOwed": true,)", "store", false,
                  std::nullopt},
        TokenCase{"an owed erase of false counts for nothing", R"("tokenEraseOwed": false,)", "store", false,
                  "store"},
        TokenCase{"an owed erase of another kind is skipped", R"("tokenEraseOwed": [1],)", "store", false,
                  "store"}),
    case_name<TokenCase>);

}  // namespace
}  // namespace tracker
