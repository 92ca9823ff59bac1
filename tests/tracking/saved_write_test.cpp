/*
 * Tests save on tracker.json end to end. It covers the exact pretty-printed object form of the
 * seven members, private file mode, and moving an unusable file to a free or oldest side name
 * before replacing it. It also covers writing through symbolic links, failures that leave the
 * earlier file in place, blocking saves for exit, and handing the token from the file to a
 * credential store written on its own thread. Finally it checks that a write is skipped when
 * neither the bytes nor the file on disk changed. Most cases build an App with load_app, call save
 * directly and wait on settle_credentials.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fake_host.h"
#include "saved_fixture.h"
#include "tracking/saved_file.h"
#include "tracking/status.h"

namespace tracker {
namespace {

using testing::eventually;
using testing::FakeHost;
using testing::MemoryCredentialStore;
using testing::read_bytes;
using testing::ScratchFolder;
using testing::write_bytes;

// Exact bytes for a fresh state: two-space indentation, the seven members in a fixed order with
// nulls and empty lists, and no newline after the closing brace.
const char* const kEmptyState = R"({
  "token": null,
  "name": null,
  "lastMatchAt": null,
  "lastResults": null,
  "lastMatchId": null,
  "pending": [],
  "recent": []
})";

// Loads with the store's answer and hands the same store to the App, so the App starts from what
// load_saved saw.
std::shared_ptr<App> load_app(const std::filesystem::path& path,
                              std::shared_ptr<MemoryCredentialStore> store) {
  Loaded loaded = load_saved(path, *store);
  return make_app(path, std::move(loaded), std::move(store));
}

// Sorted so comparisons do not depend on directory order; tests use it to show that no temporary
// or side file was left.
std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A first save with nothing loaded writes kEmptyState and leaves only tracker.json, so no
// temporary file survives a successful save.
TEST(Save, EmptyStateIsWrittenExactly) {
  ScratchFolder folder;
  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  save(*app);
  EXPECT_EQ(read_bytes(folder.file()), kEmptyState);
  EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"tracker.json"});
}

TEST(Save, NestedValuesKeysAndEscapesAreWrittenExactly) {
  ScratchFolder folder;
  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  app->saved.token = "secret-link-token";
  app->saved.name = "Ada \"Q\" \\ / \xC3\xA9\b\f\r\t\n\x01\x1f";
  app->saved.lastMatchAt = "2026-01-02T03:04:05Z";
  app->saved.lastMatchId = "m";
  // The expected output shows object keys sorted ("a" before "b", "cardKeys" before "z"). Empty
  // arrays and objects print as [] and {}, and each element of a non-empty one sits on its own
  // line, two spaces deeper.
  app->saved.pending = {5, "x", json::Value::parse(R"({"b": [1, {}], "a": "s"})"), json::Value::array(),
                        json::Value::object()};
  app->saved.recent = {json::Value::parse(R"({"z": null, "cardKeys": ["k1", "k2"]})")};
  save(*app);
  EXPECT_EQ(read_bytes(folder.file()), R"({
  "token": null,
  "name": "Ada \"Q\" \\ / )"
                                       "\xC3\xA9"
                                       R"(\b\f\r\t\n\u0001\u001f",
  "lastMatchAt": "2026-01-02T03:04:05Z",
  "lastResults": null,
  "lastMatchId": "m",
  "pending": [
    5,
    "x",
    {
      "a": "s",
      "b": [
        1,
        {}
      ]
    },
    [],
    {}
  ],
  "recent": [
    {
      "cardKeys": [
        "k1",
        "k2"
      ],
      "z": null
    }
  ]
})");
}

// Same mapping as the load tests' case name helper, but taking the description directly: every
// non-alphanumeric character becomes an underscore.
std::string case_name(const char* what) {
  std::string name;
  for (const char* c = what; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

// A file as found on disk, and the exact bytes that the first save after loading it must produce.
struct Rewrite {
  const char* what;
  const char* before;
  const char* after;
};

class RewriteOfALoadedFile : public ::testing::TestWithParam<Rewrite> {};

// Loading then saving rewrites any accepted file in the object form: unknown members are dropped
// and an array form gets member names.
TEST_P(RewriteOfALoadedFile, IsTheObjectFormOfTheSevenMembers) {
  ScratchFolder folder;
  write_bytes(folder.file(), GetParam().before);
  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  save(*app);
  // A token in the file stays there until the store holds it, which the credential thread sees to.
  ASSERT_TRUE(settle_credentials(*app, std::chrono::seconds(10)));
  EXPECT_EQ(read_bytes(folder.file()), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Cases, RewriteOfALoadedFile,
                         ::testing::Values(Rewrite{"other members vanish",
                                                   R"({"recent": [], "extra": {"a": 1}, "name": "n",
                                                       "pending": [1, "two"], "zzz": null})",
                                                   R"({
  "token": null,
  "name": "n",
  "lastMatchAt": null,
  "lastResults": null,
  "lastMatchId": null,
  "pending": [
    1,
    "two"
  ],
  "recent": []
})"},
                                           Rewrite{"array form",
                                                   R"(["file-token", null, "t", "LW", null, [], [{}]])",
                                                   R"({
  "token": null,
  "name": null,
  "lastMatchAt": "t",
  "lastResults": "LW",
  "lastMatchId": null,
  "pending": [],
  "recent": [
    {}
  ]
})"}));

// The file starts with every permission bit and the umask is 0, so a mode of 0600 can only come
// from save setting it. The umask is restored before any assertion can end the test early.
TEST(Save, FileIsPrivateWhateverTheUmask) {
  ScratchFolder folder;
  write_bytes(folder.file(), R"({"pending": [], "recent": []})");
  std::filesystem::permissions(folder.file(), std::filesystem::perms::all);
  mode_t old_mask = umask(0);
  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  save(*app);
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat(folder.file().c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so those must
  // be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A valid object followed by trailing text, so it loads as unusable and its bytes must survive
// under a side name.
const char* const kUnusable = "{\"pending\": [], \"recent\": [] trailing";

// Which side names are occupied before the save, and the name the unusable bytes must land under.
struct SideFile {
  const char* what;
  std::vector<std::string> taken;  // side-file names already there: "f:NAME" a file, "d:NAME" a folder
  const char* expected;            // where the unusable bytes go
};

class UnusableFile : public ::testing::TestWithParam<SideFile> {};

// The unusable bytes go to tracker.json.unusable, else .1, .2 and so on, skipping a name held by
// either a file or a folder. Older side files keep their contents. After the first replacing save,
// later saves touch only tracker.json.
TEST_P(UnusableFile, IsKeptBesideUnderTheFirstFreeNameByTheSaveThatReplacesIt) {
  ScratchFolder folder;
  for (const std::string& taken : GetParam().taken) {
    const auto path = folder.path() / taken.substr(2);
    // The first character chooses folder or file and the name starts after the two-character
    // prefix, so "d:tracker.json.unusable" creates that folder.
    if (taken[0] == 'd') {
      std::filesystem::create_directory(path);
    } else {
      write_bytes(path, "older copy " + taken);
    }
  }
  write_bytes(folder.file(), kUnusable);

  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  app->saved.name = "after";
  save(*app);
  EXPECT_EQ(read_bytes(folder.path() / GetParam().expected), kUnusable);
  for (const std::string& taken : GetParam().taken) {
    if (taken[0] == 'f') {
      EXPECT_EQ(read_bytes(folder.path() / taken.substr(2)), "older copy " + taken);
    }
  }
  // The replacement written alongside the side copy must itself load as usable.
  ASSERT_TRUE(load_saved(folder.file(), *std::make_shared<MemoryCredentialStore>()).usable);

  // Later saves replace only tracker.json.
  const auto entries = folder_entries(folder.path());
  app->saved.name = "later";
  save(*app);
  EXPECT_EQ(folder_entries(folder.path()), entries);
  EXPECT_EQ(read_bytes(folder.path() / GetParam().expected), kUnusable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableFile,
    ::testing::Values(SideFile{"first", {}, "tracker.json.unusable"},
                      SideFile{"older side file", {"f:tracker.json.unusable"}, "tracker.json.unusable.1"},
                      SideFile{"folder at the name", {"d:tracker.json.unusable"}, "tracker.json.unusable.1"},
                      SideFile{"two taken",
                               {"f:tracker.json.unusable", "f:tracker.json.unusable.1"},
                               "tracker.json.unusable.2"}),
    [](const ::testing::TestParamInfo<SideFile>& param) { return case_name(param.param.what); });

// Sets access and modification times to whole seconds. An ASSERT in this void helper ends only the
// helper, and the calling test goes on.
void set_mtime(const std::filesystem::path& path, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Files numbered 0 to 999 get times that repeat every seven seconds, then number 500 is made a
// minute older than all others. The save must therefore overwrite exactly that one and leave 0 and
// 999 alone.
TEST(Save, UnusableFileWithEverySideNameTakenReplacesTheOldestSideFile) {
  ScratchFolder folder;
  constexpr std::time_t kTime = 1'700'000'000;
  for (unsigned n = 0; n <= 999; ++n) {
    write_bytes(unusable_copy_path(folder.file(), n), std::to_string(n));
    // n % 7 gives times from kTime to kTime+6, so several files share each time; for example 0, 7
    // and 14 all get kTime.
    set_mtime(unusable_copy_path(folder.file(), n), kTime + n % 7);
  }
  set_mtime(unusable_copy_path(folder.file(), 500), kTime - 60);
  write_bytes(folder.file(), kUnusable);
  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  app->saved.name = "kept";
  save(*app);
  EXPECT_EQ(load_saved(folder.file(), *std::make_shared<MemoryCredentialStore>()).saved.name, "kept");
  EXPECT_EQ(read_bytes(unusable_copy_path(folder.file(), 500)), kUnusable);
  EXPECT_EQ(read_bytes(unusable_copy_path(folder.file(), 0)), "0");
  EXPECT_EQ(read_bytes(unusable_copy_path(folder.file(), 999)), "999");

  // A later run that again finds an unusable file: the oldest is now another one (the first of the
  // oldest time, 0), and its save lands as well.
  write_bytes(folder.file(), kUnusable + std::string(" again"));
  auto later = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  later->saved.name = "later";
  save(*later);
  EXPECT_EQ(load_saved(folder.file(), *std::make_shared<MemoryCredentialStore>()).saved.name, "later");
  EXPECT_EQ(read_bytes(unusable_copy_path(folder.file(), 0)), kUnusable + std::string(" again"));
  EXPECT_EQ(read_bytes(unusable_copy_path(folder.file(), 500)), kUnusable);
}

// With a folder at every side name the unusable bytes have nowhere to go, so the save writes
// nothing and tracker.json keeps them. The in-memory change is not lost: a later save, once a name
// is free, both moves the copy aside and writes the state.
TEST(Save, UnusableFileWithOnlyFoldersAtTheSideNamesIsNeitherReplacedNorLost) {
  ScratchFolder folder;
  for (unsigned n = 0; n <= 999; ++n) std::filesystem::create_directory(unusable_copy_path(folder.file(), n));
  write_bytes(folder.file(), kUnusable);
  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  app->saved.name = "dropped";
  save(*app);
  EXPECT_EQ(read_bytes(folder.file()), kUnusable);

  // One name freed: the next save goes through.
  std::filesystem::remove(unusable_copy_path(folder.file(), 500));
  save(*app);
  EXPECT_EQ(read_bytes(unusable_copy_path(folder.file(), 500)), kUnusable);
  EXPECT_EQ(load_saved(folder.file(), *std::make_shared<MemoryCredentialStore>()).saved.name, "dropped");
}

// ---- a tracker.json that is a symbolic link
// ------------------------------------------------------------------------

struct Linked {
  const char* what;
  // Name in the folder -> what the link holds ("/..." stands for the folder's own absolute path, "^/..." for
  // a way out of the folder and back into it).
  std::vector<std::pair<std::string, std::string>> links;
  const char* target;        // the file the links lead to
  const char* target_bytes;  // what it holds before the save; null: missing
};

// Each case builds links ending at a target inside dotfiles and checks two saves in a row through
// them.
class LinkedFile : public ::testing::TestWithParam<Linked> {};

TEST_P(LinkedFile, StaysALinkAndItsTargetIsWritten) {
  ScratchFolder folder;
  std::filesystem::create_directories(folder.path() / "dotfiles" / "inner");
  const auto target = folder.path() / GetParam().target;
  if (GetParam().target_bytes) write_bytes(target, GetParam().target_bytes);
  for (const auto& [name, to] : GetParam().links) {
    std::string text = to;
    // A leading "/" becomes the folder's absolute path, and "^/" becomes "../" plus the folder's
    // own name. So "^/dotfiles/tracker.json" leaves the folder and comes back into it.
    if (text.starts_with("/")) text = (folder.path() / text.substr(1)).string();
    if (text.starts_with("^/")) text = "../" + folder.path().filename().string() + text.substr(1);
    std::filesystem::create_symlink(text, folder.path() / name);
  }
  // Taken once the links exist, so the later comparison shows that the save added nothing and left
  // the links in place.
  const auto links_before = folder_entries(folder.path());

  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  for (const char* name : {"first", "second"}) {
    {
      std::lock_guard lock(app->saved_mutex);
      app->saved.name = name;
    }
    save(*app);
    // The save must write through the link to its target and not replace tracker.json with a
    // regular file.
    ASSERT_TRUE(std::filesystem::is_symlink(folder.file())) << name;
    EXPECT_EQ(folder_entries(folder.path()), links_before) << "nothing beside the links but the folder";
    std::lock_guard lock(app->saved_mutex);
    // The target must hold exactly what format_saved gives for the current state; holding
    // saved_mutex keeps that state steady while it is formatted.
    EXPECT_EQ(read_bytes(target), format_saved(app->saved));
  }
  // An unusable target is kept beside itself.
  const bool unusable = GetParam().target_bytes == kUnusable;
  EXPECT_EQ(read_bytes(target.string() + ".unusable"),
            unusable ? std::optional<std::string>(kUnusable) : std::nullopt);
  // Loading through the link again yields the second name, so the link still leads to the written
  // target.
  EXPECT_EQ(load_saved(folder.file(), *std::make_shared<MemoryCredentialStore>()).saved.name, "second");
}

// In "up from a linked folder", via/.. is resolved after following via, so it leads to dotfiles.
// Joining the text alone would point back at the link itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkedFile,
    ::testing::Values(
        Linked{"relative", {{"tracker.json", "dotfiles/tracker.json"}}, "dotfiles/tracker.json", kEmptyState},
        Linked{
            "absolute", {{"tracker.json", "/dotfiles/tracker.json"}}, "dotfiles/tracker.json", kEmptyState},
        Linked{"through a second link",
               {{"hop", "dotfiles/tracker.json"}, {"tracker.json", "hop"}},
               "dotfiles/tracker.json",
               kEmptyState},
        Linked{"up and down again",
               {{"tracker.json", "^/dotfiles/tracker.json"}},
               "dotfiles/tracker.json",
               kEmptyState},
        Linked{"up from a linked folder",
               {{"via", "dotfiles/inner"}, {"tracker.json", "via/../tracker.json"}},
               "dotfiles/tracker.json",
               kEmptyState},
        Linked{"to a missing file",
               {{"tracker.json", "dotfiles/tracker.json"}},
               "dotfiles/tracker.json",
               nullptr},
        Linked{"to an unusable file",
               {{"tracker.json", "dotfiles/tracker.json"}},
               "dotfiles/tracker.json",
               kUnusable}),
    [](const ::testing::TestParamInfo<Linked>& param) { return case_name(param.param.what); });

// Neither a missing file nor a usable one produces a side copy, across two separate loads and
// saves.
TEST(Save, UsableOrMissingFileLeavesNoSideCopy) {
  ScratchFolder folder;
  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  save(*app);
  auto again = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  save(*again);
  EXPECT_FALSE(std::filesystem::exists(unusable_copy_path(folder.file())));
}

// The path's parent is a regular file, so every write fails. The two saves must leave memory, the
// status, the host events and stderr as they were, and leave the blocking file's bytes unchanged.
TEST(Save, FailedRewriteChangesNothingAndReportsNothing) {
  ScratchFolder folder;
  write_bytes(folder.path() / "not-a-folder", "x");
  const std::filesystem::path path = folder.path() / "not-a-folder" / "tracker.json";
  auto app = load_app(path, std::make_shared<MemoryCredentialStore>());
  FakeHost host;
  // A status is set first, and the host is cleared afterwards, so any event or status change seen
  // later could only come from save.
  set_status(host, *app, "Match recorded.");
  host.clear();
  app->saved.name = "kept";
  app->saved.pending = {1, 2};

  ::testing::internal::CaptureStderr();
  save(*app);
  save(*app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(app->saved.name, "kept");
  EXPECT_EQ(app->saved.pending.size(), 2u);
  EXPECT_EQ(status_text(*app), "Match recorded.");
  EXPECT_TRUE(host.events().empty());
  EXPECT_EQ(read_bytes(folder.path() / "not-a-folder"), "x");
}

// A full disk, as the file-size limit: the write of the new copy fails half way.
TEST(Save, FullDiskLeavesTheEarlierCompleteFile) {
  ScratchFolder folder;
  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  app->saved.name = "small";
  save(*app);
  const auto before = read_bytes(folder.file());

  // Two hundred entries of about a hundred bytes each make the new file far larger than the
  // 4096-byte limit below, so the write fails part way.
  app->saved.pending.assign(200, json::Value{{"deckName", std::string(100, 'd')}});
  struct sigaction ignore {};
  struct sigaction old_action {};
  // SIGXFSZ is ignored so that passing the size limit fails the write instead of ending the test
  // process. The old handler and limit are restored right after the save.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  save(*app);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);

  // The earlier complete file is still in place and no partial temporary file is left beside it.
  EXPECT_EQ(read_bytes(folder.file()), before);
  EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"tracker.json"});
  save(*app);  // room again: the next save writes it all
  EXPECT_EQ(load_saved(folder.file(), *std::make_shared<MemoryCredentialStore>()).saved.pending.size(), 200u);
}

// After block_saves_for_exit a save writes nothing, even though the name has changed.
TEST(Save, BlockedForExitWritesNothingMore) {
  ScratchFolder folder;
  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  save(*app);
  block_saves_for_exit(*app);
  app->saved.name = "too late";
  save(*app);
  EXPECT_EQ(read_bytes(folder.file()), kEmptyState);
}

// unblock_saves runs a save only when one was refused while blocked. The first unblock leaves the
// file alone; the second writes the state recorded during the block.
TEST(Save, UnblockedAfterAnExitThatDidNotHappenTheRefusedSaveRuns) {
  ScratchFolder folder;
  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  save(*app);
  block_saves_for_exit(*app);
  unblock_saves(*app);  // nothing was refused
  EXPECT_EQ(read_bytes(folder.file()), kEmptyState);

  block_saves_for_exit(*app);
  app->saved.name = "recorded while blocked";
  save(*app);
  EXPECT_EQ(read_bytes(folder.file()), kEmptyState);
  unblock_saves(*app);
  EXPECT_EQ(load_saved(folder.file(), *std::make_shared<MemoryCredentialStore>()).saved.name,
            "recorded while blocked");
  app->saved.name = "after";
  save(*app);
  EXPECT_EQ(load_saved(folder.file(), *std::make_shared<MemoryCredentialStore>()).saved.name, "after");
}

// ---- the token and the credential store
// ------------------------------------------------------------------------

const char* const kFileWithToken = R"({"token": "file-token-1234", "pending": [], "recent": []})";
constexpr auto kLongWait = std::chrono::seconds(10);

// The store is written on a thread of its own: wait until it has nothing left to try.
void settle(App& app) {
  ASSERT_TRUE(settle_credentials(app, kLongWait));
}

// Reads the token member as the file holds it; a missing file, a null token and any non-string all
// give nullopt.
std::optional<std::string> file_token(const std::filesystem::path& path) {
  auto text = read_bytes(path);
  if (!text) return std::nullopt;
  auto value = json::Value::parse(*text);
  if (!value["token"].is_string()) return std::nullopt;
  return value["token"].get<std::string>();
}

// The first save hands the file's token to the store, after which the file drops it. Later saves
// leave the store alone, one write in all, and a fresh load gets the token back from the store.
TEST(SaveToken, StringInTheFileMovesToTheStoreOnce) {
  ScratchFolder folder;
  write_bytes(folder.file(), kFileWithToken);
  auto store = std::make_shared<MemoryCredentialStore>();
  auto app = load_app(folder.file(), store);
  save(*app);
  settle(*app);
  EXPECT_EQ(store->get(), "file-token-1234");
  ASSERT_TRUE(
      eventually([&] { return read_bytes(folder.file())->find("file-token-1234") == std::string::npos; }));
  save(*app);
  save(*app);
  settle(*app);
  EXPECT_EQ(store->writes(), 1);
  EXPECT_EQ(load_app(folder.file(), store)->saved.token, "file-token-1234");
}

// Two saves per change show that repeated saves of the same token cost no store write. There is
// one write for the link, one for the unlink and none for the initial empty state.
TEST(SaveToken, LinkAndUnlinkWriteTheStoreOnlyWhenTheTokenChanges) {
  ScratchFolder folder;
  auto store = std::make_shared<MemoryCredentialStore>();
  auto app = load_app(folder.file(), store);
  save(*app);
  settle(*app);
  EXPECT_EQ(store->writes(), 0);
  app->saved.token = "linked";
  save(*app);
  save(*app);
  settle(*app);
  EXPECT_EQ(store->get(), "linked");
  app->saved.token.reset();
  save(*app);
  save(*app);
  settle(*app);
  EXPECT_EQ(store->get(), std::nullopt);
  EXPECT_EQ(store->writes(), 2);
}

// An unusable file starts the App unlinked although the store held an entry, and the first save
// clears that entry.
TEST(SaveToken, UnusableFileLosesTheLink) {
  ScratchFolder folder;
  write_bytes(folder.file(), R"({"name": 5, "pending": [], "recent": []})");
  auto store = std::make_shared<MemoryCredentialStore>();
  store->set("store-token");
  auto app = load_app(folder.file(), store);
  save(*app);
  settle(*app);
  EXPECT_EQ(store->get(), std::nullopt);
}

// The store cannot be asked at start: the token is unknown, not absent. Pauses after a failure are short
// here; `pause` long ones stand for "not again before a minute".
struct Outage {
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<App> app;
  ScratchFolder folder;

  // Writes the file, seeds the store and makes it fail before load_saved, so the App starts with
  // the store unknown. Both pauses after a failure take the given length.
  Outage(const char* file, std::optional<std::string> entry,
         std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
    write_bytes(folder.file(), file);
    store->set(std::move(entry));
    store->set_failing(true);
    CredentialTiming timing;
    timing.first_pause = pause;
    timing.longest_pause = pause;
    app = make_app(folder.file(), load_saved(folder.file(), *store), store, timing);
  }
  std::string file_text() { return *read_bytes(folder.file()); }
};

TEST(SaveToken, UnreachableStoreIsNeverClearedAndAFileTokenStaysInTheFileUntilTheStoreHoldsIt) {
  Outage outage(kFileWithToken, std::nullopt);
  EXPECT_EQ(outage.app->saved.token, "file-token-1234");
  save(*outage.app);
  save(*outage.app);
  // While the store fails no write reaches it, and the token survives both in memory and in the
  // file.
  settle(*outage.app);
  EXPECT_EQ(outage.store->writes(), 0);
  EXPECT_EQ(outage.app->saved.token, "file-token-1234");  // still linked in memory
  EXPECT_EQ(file_token(outage.folder.file()), "file-token-1234") << "a restart now must not lose the link";

  // Once the store answers (after the pause, with no save needed) it gets the token and the file drops it.
  outage.store->set_failing(false);
  ASSERT_TRUE(eventually([&] { return file_token(outage.folder.file()) == std::nullopt; }));
  EXPECT_EQ(outage.store->get(), "file-token-1234");
  EXPECT_NE(outage.file_text().find(R"("token": null)"), std::string::npos);
}

// Once the token differs from the file's string, the next save drops that string even though the
// store is still unreachable.
TEST(SaveToken, FileTokenGoesFromTheFileWhenTheTokenChanges) {
  Outage unlinked(kFileWithToken, std::nullopt);
  unlinked.app->saved.token.reset();
  save(*unlinked.app);
  EXPECT_EQ(file_token(unlinked.folder.file()), std::nullopt);
  Outage relinked(kFileWithToken, std::nullopt);
  relinked.app->saved.token = "new-link";
  save(*relinked.app);
  EXPECT_EQ(relinked.file_text().find("new-link"), std::string::npos)
      << "a new token never goes into the file";
  EXPECT_EQ(file_token(relinked.folder.file()), std::nullopt);
}

// An entry the store could not report at start becomes the App's token when the store answers,
// with no write back to the store.
TEST(SaveToken, StoreThatAnswersLaterGivesItsEntry) {
  Outage outage(R"({"token": null, "pending": [], "recent": []})", "store-token");
  EXPECT_FALSE(outage.app->saved.token);
  save(*outage.app);
  settle(*outage.app);
  EXPECT_EQ(outage.store->writes(), 0);
  EXPECT_FALSE(outage.app->saved.token);
  outage.store->set_failing(false);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(outage.app->saved_mutex);
    return outage.app->saved.token == "store-token";
  }));
  settle(*outage.app);
  EXPECT_EQ(outage.store->writes(), 0);
}

// A store that answers with no entry receives the file's token, and the App keeps it in memory.
TEST(SaveToken, StoreThatAnswersLaterWithNoEntryGetsTheFileToken) {
  Outage outage(kFileWithToken, std::nullopt);
  save(*outage.app);
  outage.store->set_failing(false);
  ASSERT_TRUE(eventually([&] { return outage.store->get() == "file-token-1234"; }));
  EXPECT_EQ(outage.app->saved.token, "file-token-1234");
}

// A link or an unlink made during the outage is what reaches the store when it answers, overriding
// its old entry.
TEST(SaveToken, TokenChangedDuringAnOutageReachesTheStoreWhenItAnswers) {
  Outage outage(kFileWithToken, "store-token");
  set_token_locked(*outage.app, "new-link");  // a link
  save(*outage.app);
  outage.store->set_failing(false);
  ASSERT_TRUE(eventually([&] { return outage.store->get() == "new-link"; }));
  EXPECT_EQ(outage.app->saved.token, "new-link");

  Outage unlinked(kFileWithToken, "store-token");
  set_token_locked(*unlinked.app, std::nullopt);  // an unlink
  save(*unlinked.app);
  unlinked.store->set_failing(false);
  ASSERT_TRUE(eventually([&] { return unlinked.store->get() == std::nullopt; }));
  EXPECT_FALSE(unlinked.app->saved.token);
}

// After a refusal the store is left alone until the token changes (or the pause ends, far beyond this test).
TEST(SaveToken, RefusingStoreIsNotAskedAgainOnEverySave) {
  Outage outage(R"({"token": null, "pending": [], "recent": []})", std::nullopt, std::chrono::hours(1));
  outage.app->saved.token = "first";
  save(*outage.app);
  settle(*outage.app);
  // calls() counts every attempt, failed ones included. It is at least one here and must not grow
  // during the hour-long pause.
  const int after_first = outage.store->calls();
  EXPECT_GE(after_first, 1);
  for (int i = 0; i < 5; ++i) save(*outage.app);
  settle(*outage.app);
  EXPECT_EQ(outage.store->calls(), after_first);

  outage.store->set_failing(false);
  // A changed token is tried at once despite the pause still running.
  outage.app->saved.token = "second";
  save(*outage.app);
  ASSERT_TRUE(eventually([&] { return outage.store->get() == "second"; }));
}

// A store that never answers costs the credential thread one bound per attempt and nobody else anything:
// saves, the file and the end of the process go on while the call still hangs.
TEST(SaveToken, StoreThatNeverAnswersHoldsUpNothing) {
  ScratchFolder folder;
  write_bytes(folder.file(), kFileWithToken);
  auto store = std::make_shared<testing::HangingCredentialStore>();
  CredentialTiming timing;
  // bound caps each attempt at 50 ms so the hanging call counts as failed, and the hour-long pause
  // keeps the thread from asking again during the test.
  timing.bound = std::chrono::milliseconds(50);
  timing.first_pause = std::chrono::hours(1);
  auto app = make_app(folder.file(), load_saved_file(folder.file()), store, timing);
  app->saved.name = "first";
  save(*app);
  EXPECT_NE(read_bytes(folder.file())->find("first"), std::string::npos);
  ASSERT_TRUE(store->wait_entered());
  settle(*app);  // the call counts as failed once its bound has passed, although it still hangs
  EXPECT_TRUE(store->hanging());
  EXPECT_GE(store->interrupts(), 1);

  app->saved.name = "second";
  save(*app);
  EXPECT_NE(read_bytes(folder.file())->find("second"), std::string::npos);
  EXPECT_EQ(file_token(folder.file()), "file-token-1234");
  // Saves are blocked before the hanging call is let go, as at the end of a process.
  block_saves_for_exit(*app);
  store->release();
}

// ---- a save with nothing new
// --------------------------------------------------------------------------------------

struct Unchanged {
  const char* what;
  void (*between)(const std::filesystem::path& file);  // what happens to the file between two saves
  bool rewritten;
};

// Returns 0 when stat fails, as after the removed case. The rewritten file's inode then differs
// from it, which counts as a rewrite.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SaveOfTheSameBytes : public ::testing::TestWithParam<Unchanged> {};

// The same state is saved twice and `between` changes the file in the meantime. save must write
// again unless tracker.json is still exactly the file it last wrote, even when size and
// modification time were put back.
TEST_P(SaveOfTheSameBytes, WritesOnlyWhenTheFileIsNotTheOneLastWritten) {
  ScratchFolder folder;
  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  app->saved.name = "same";
  save(*app);
  const auto bytes = read_bytes(folder.file());
  GetParam().between(folder.file());
  const ino_t before = inode_of(folder.file());
  save(*app);
  EXPECT_EQ(read_bytes(folder.file()), bytes);
  // Every write is a rename of a new file, so the inode tells whether the save wrote.
  EXPECT_EQ(inode_of(folder.file()) != before, GetParam().rewritten);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveOfTheSameBytes,
    ::testing::Values(
        Unchanged{"untouched", [](const std::filesystem::path&) {}, false},
        Unchanged{"replaced by a copy",
                  [](const std::filesystem::path& file) {
                    // Same bytes but a new file, so the contents alone cannot show that the file
                    // is unchanged.
                    const auto bytes = read_bytes(file);
                    std::filesystem::remove(file);
                    write_bytes(file, *bytes);
                  },
                  true},
        Unchanged{
            "edited in place",
            [](const std::filesystem::path& file) { write_bytes(file, R"({"pending": [], "recent": []})"); },
            true},
        // An editor or a restore tool that keeps the size and sets the time back, as `touch -r` does.
        Unchanged{"edited in place with size and time kept",
                  [](const std::filesystem::path& file) {
                    struct stat st {};
                    ASSERT_EQ(stat(file.c_str(), &st), 0);
                    std::string bytes = *read_bytes(file);
                    // "same" and "SAME" are both four bytes, so the size stays as it was.
                    bytes.replace(bytes.find("same"), 4, "SAME");
                    write_bytes(file, bytes);
                    // Puts back the earlier access and modification times, so only the contents
                    // differ from the last write.
                    const struct timespec times[2] = {st.st_atim, st.st_mtim};
                    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
                  },
                  true},
        Unchanged{"removed", [](const std::filesystem::path& file) { std::filesystem::remove(file); }, true}),
    [](const ::testing::TestParamInfo<Unchanged>& param) { return case_name(param.param.what); });

}  // namespace
}  // namespace tracker
