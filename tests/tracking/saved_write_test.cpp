#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_host.h"
#include "saved_fixture.h"
#include "tracking/saved_file.h"
#include "tracking/status.h"

namespace tracker {
namespace {

using testing::FakeHost;
using testing::MemoryCredentialStore;
using testing::read_bytes;
using testing::ScratchFolder;
using testing::write_bytes;

const char* const kEmptyState = R"({
  "token": null,
  "name": null,
  "lastMatchAt": null,
  "lastResults": null,
  "lastMatchId": null,
  "pending": [],
  "recent": []
})";

std::shared_ptr<App> load_app(const std::filesystem::path& path,
                              std::shared_ptr<MemoryCredentialStore> store) {
  Loaded loaded = load_saved(path, *store);
  return make_app(path, std::move(loaded), std::move(store));
}

std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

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

struct Rewrite {
  const char* what;
  const char* before;
  const char* after;
};

class RewriteOfALoadedFile : public ::testing::TestWithParam<Rewrite> {};

TEST_P(RewriteOfALoadedFile, IsTheObjectFormOfTheSevenMembers) {
  ScratchFolder folder;
  write_bytes(folder.file(), GetParam().before);
  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  save(*app);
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
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Save, UnusableFileIsKeptBesideByTheSaveThatReplacesIt) {
  ScratchFolder folder;
  const std::filesystem::path side = unusable_copy_path(folder.file());
  write_bytes(side, "an older unusable copy");
  write_bytes(folder.file(), "{\"pending\": [], \"recent\": [] trailing");

  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  app->saved.name = "after";
  save(*app);
  EXPECT_EQ(read_bytes(side), "{\"pending\": [], \"recent\": [] trailing");
  ASSERT_TRUE(load_saved(folder.file(), *std::make_shared<MemoryCredentialStore>()).usable);

  // Later saves replace only tracker.json.
  write_bytes(side, "left alone");
  save(*app);
  EXPECT_EQ(read_bytes(side), "left alone");
  EXPECT_EQ(folder_entries(folder.path()),
            (std::vector<std::string>{"tracker.json", "tracker.json.unusable"}));
}

TEST(Save, UsableOrMissingFileLeavesNoSideCopy) {
  ScratchFolder folder;
  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  save(*app);
  auto again = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  save(*again);
  EXPECT_FALSE(std::filesystem::exists(unusable_copy_path(folder.file())));
}

TEST(Save, FailedRewriteChangesNothingAndReportsNothing) {
  ScratchFolder folder;
  write_bytes(folder.path() / "not-a-folder", "x");
  const std::filesystem::path path = folder.path() / "not-a-folder" / "tracker.json";
  auto app = load_app(path, std::make_shared<MemoryCredentialStore>());
  FakeHost host;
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

  app->saved.pending.assign(200, json::Value{{"deckName", std::string(100, 'd')}});
  struct sigaction ignore {};
  struct sigaction old_action {};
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

  EXPECT_EQ(read_bytes(folder.file()), before);
  EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"tracker.json"});
  save(*app);  // room again: the next save writes it all
  EXPECT_EQ(load_saved(folder.file(), *std::make_shared<MemoryCredentialStore>()).saved.pending.size(), 200u);
}

TEST(Save, BlockedForExitWritesNothingMore) {
  ScratchFolder folder;
  auto app = load_app(folder.file(), std::make_shared<MemoryCredentialStore>());
  save(*app);
  block_saves_for_exit(*app);
  app->saved.name = "too late";
  save(*app);
  EXPECT_EQ(read_bytes(folder.file()), kEmptyState);
}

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

TEST(SaveToken, StringInTheFileMovesToTheStoreOnce) {
  ScratchFolder folder;
  write_bytes(folder.file(), kFileWithToken);
  auto store = std::make_shared<MemoryCredentialStore>();
  auto app = load_app(folder.file(), store);
  save(*app);
  EXPECT_EQ(store->get(), "file-token-1234");
  EXPECT_EQ(read_bytes(folder.file())->find("file-token-1234"), std::string::npos);
  save(*app);
  save(*app);
  EXPECT_EQ(store->writes(), 1);
  EXPECT_EQ(load_app(folder.file(), store)->saved.token, "file-token-1234");
}

TEST(SaveToken, LinkAndUnlinkWriteTheStoreOnlyWhenTheTokenChanges) {
  ScratchFolder folder;
  auto store = std::make_shared<MemoryCredentialStore>();
  auto app = load_app(folder.file(), store);
  save(*app);
  EXPECT_EQ(store->writes(), 0);
  app->saved.token = "linked";
  save(*app);
  save(*app);
  EXPECT_EQ(store->get(), "linked");
  app->saved.token.reset();
  save(*app);
  save(*app);
  EXPECT_EQ(store->get(), std::nullopt);
  EXPECT_EQ(store->writes(), 2);
}

TEST(SaveToken, UnusableFileLosesTheLink) {
  ScratchFolder folder;
  write_bytes(folder.file(), R"({"name": 5, "pending": [], "recent": []})");
  auto store = std::make_shared<MemoryCredentialStore>();
  store->set("store-token");
  auto app = load_app(folder.file(), store);
  save(*app);
  EXPECT_EQ(store->get(), std::nullopt);
}

// The store cannot be asked at start: the token is unknown, not absent.
struct Outage {
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<App> app;
  ScratchFolder folder;

  Outage(const char* file, std::optional<std::string> entry) {
    write_bytes(folder.file(), file);
    store->set(std::move(entry));
    store->set_failing(true);
    app = load_app(folder.file(), store);
  }
  std::string file_text() { return *read_bytes(folder.file()); }
};

TEST(SaveToken, UnreachableStoreIsNeverClearedAndTheFileNeverHoldsTheToken) {
  Outage outage(kFileWithToken, "store-token");
  EXPECT_EQ(outage.app->saved.token, "file-token-1234");
  save(*outage.app);
  save(*outage.app);
  EXPECT_EQ(outage.store->writes(), 0);
  EXPECT_EQ(outage.app->saved.token, "file-token-1234");  // still linked in memory
  EXPECT_EQ(outage.file_text().find("file-token-1234"), std::string::npos);
  outage.store->set_failing(false);
  EXPECT_EQ(outage.store->get(), "store-token");
}

TEST(SaveToken, StoreThatAnswersLaterGivesItsEntry) {
  Outage outage(R"({"token": null, "pending": [], "recent": []})", "store-token");
  EXPECT_FALSE(outage.app->saved.token);
  save(*outage.app);
  EXPECT_EQ(outage.store->writes(), 0);
  outage.store->set_failing(false);
  save(*outage.app);
  EXPECT_EQ(outage.app->saved.token, "store-token");
  EXPECT_EQ(outage.store->writes(), 0);
}

TEST(SaveToken, StoreThatAnswersLaterWithNoEntryGetsTheFileToken) {
  Outage outage(kFileWithToken, std::nullopt);
  save(*outage.app);
  outage.store->set_failing(false);
  save(*outage.app);
  EXPECT_EQ(outage.store->get(), "file-token-1234");
  EXPECT_EQ(outage.app->saved.token, "file-token-1234");
}

TEST(SaveToken, TokenChangedDuringAnOutageReachesTheStoreWhenItAnswers) {
  Outage outage(kFileWithToken, "store-token");
  outage.app->saved.token = "new-link";
  save(*outage.app);
  outage.store->set_failing(false);
  save(*outage.app);
  EXPECT_EQ(outage.store->get(), "new-link");
  EXPECT_EQ(outage.app->saved.token, "new-link");

  Outage unlinked(kFileWithToken, "store-token");
  unlinked.app->saved.token.reset();
  save(*unlinked.app);
  unlinked.store->set_failing(false);
  save(*unlinked.app);
  EXPECT_EQ(unlinked.store->get(), std::nullopt);
  EXPECT_FALSE(unlinked.app->saved.token);
}

}  // namespace
}  // namespace tracker
