// A link or an unlink of this run while the credential store cannot follow at once (locked, unreachable):
// what tracker.json carries, what the next start makes of it, and what the user is told.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fake_host.h"
#include "saved_fixture.h"
#include "tracking/saved_file.h"

namespace tracker {
namespace {

using testing::eventually;
using testing::MemoryCredentialStore;
using testing::read_bytes;
using testing::ScratchFolder;

constexpr auto kLongWait = std::chrono::seconds(10);

const char* const kUnlinkOwed = R"({
  "token": null,
  "name": "Ann",
  "lastMatchAt": null,
  "lastResults": null,
  "lastMatchId": null,
  "pending": [],
  "recent": [],
  "tokenEraseOwed": true
})";

const char* const kUnlinked = R"({
  "token": null,
  "name": "Ann",
  "lastMatchAt": null,
  "lastResults": null,
  "lastMatchId": null,
  "pending": [],
  "recent": []
})";

// One run of the program on a folder and a store that outlive it; failures pause the store only briefly.
struct ProgramRun {
  std::shared_ptr<App> app;
  std::vector<std::string> told;
  std::mutex told_mutex;

  ProgramRun(const std::filesystem::path& file, const std::shared_ptr<MemoryCredentialStore>& store,
             Loaded loaded) {
    CredentialTiming timing;
    timing.first_pause = std::chrono::milliseconds(20);
    timing.longest_pause = std::chrono::milliseconds(20);
    app = make_app(file, std::move(loaded), store, timing, [this](const std::string& text) {
      std::lock_guard lock(told_mutex);
      told.push_back(text);
    });
  }
  void set_token(std::optional<std::string> token) {
    {
      std::lock_guard lock(app->saved_mutex);
      set_token_locked(*app, std::move(token));
    }
    save(*app);
  }
  std::optional<std::string> token() {
    std::lock_guard lock(app->saved_mutex);
    return app->saved.token;
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(told_mutex);
    return told;
  }
};

// An unlink that the store cannot carry out stays in tracker.json: the next start does not take the entry
// back but erases it, and once it is gone the file holds the seven members again.
TEST(UnlinkOwed, IsKeptInTheFileUntilTheEntryIsGone) {
  ScratchFolder folder;
  testing::write_bytes(folder.file(), R"({"name": "Ann", "pending": [], "recent": []})");
  auto store = std::make_shared<MemoryCredentialStore>();
  store->set("old-link");
  {
    ProgramRun first(folder.file(), store, load_saved(folder.file(), *store));
    ASSERT_EQ(first.token(), "old-link");
    store->set_locked(true);  // and its prompt is declined
    first.set_token(std::nullopt);
    EXPECT_EQ(read_bytes(folder.file()), kUnlinkOwed);
    ASSERT_TRUE(eventually([&] { return !first.notices().empty(); }));
    EXPECT_EQ(first.notices(), std::vector<std::string>{kUnlinkNotErasedText});
    EXPECT_EQ(store->get(), "old-link");
  }  // the program ends with the entry still there

  // Started again while the store is still locked: not linked, and the file still owes the erase.
  {
    Loaded loaded = load_saved(folder.file(), *store);
    EXPECT_TRUE(loaded.erase_owed);
    ProgramRun locked(folder.file(), store, std::move(loaded));
    EXPECT_EQ(locked.token(), std::nullopt);
    save(*locked.app);
    ASSERT_TRUE(settle_credentials(*locked.app, kLongWait));
    EXPECT_EQ(read_bytes(folder.file()), kUnlinkOwed);
    EXPECT_TRUE(locked.notices().empty()) << "the unlink of an earlier run was told then";
  }

  // Started again once the store is open (and asked by that start itself): the entry does not count.
  store->set_locked(false);
  Loaded loaded = load_saved(folder.file(), *store);
  EXPECT_EQ(loaded.saved.token, std::nullopt);
  ProgramRun open(folder.file(), store, std::move(loaded));
  ASSERT_TRUE(settle_credentials(*open.app, kLongWait));
  EXPECT_EQ(store->get(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return read_bytes(folder.file()) == kUnlinked; }));
  EXPECT_EQ(open.token(), std::nullopt);
}

struct Sequence {
  const char* what;
  std::vector<std::optional<std::string>> tokens;  // set in this order while the store is locked
  std::optional<std::string> in_the_end;           // the App's token and the store's entry
};

class LockedAtStart : public ::testing::TestWithParam<Sequence> {};

// The store is locked at start and holds an old link, so the App starts unlinked and may still take the
// entry at the store's first answer. Whatever the user does with the link before that answer wins, even when
// it brings the token back to what it was at start.
TEST_P(LockedAtStart, ALinkOrUnlinkOfTheRunOutranksTheEntryFoundLater) {
  ScratchFolder folder;
  testing::write_bytes(folder.file(), R"({"name": "Ann", "pending": [], "recent": []})");
  auto store = std::make_shared<MemoryCredentialStore>();
  store->set("old-link");
  store->set_locked(true);
  ProgramRun run(folder.file(), store, load_saved(folder.file(), *store));
  ASSERT_EQ(run.token(), std::nullopt);
  for (const auto& token : GetParam().tokens) run.set_token(token);
  ASSERT_TRUE(settle_credentials(*run.app, kLongWait));

  store->set_locked(false);  // opened by another program
  ASSERT_TRUE(eventually([&] { return store->get() == GetParam().in_the_end; }));
  ASSERT_TRUE(settle_credentials(*run.app, kLongWait));
  EXPECT_EQ(run.token(), GetParam().in_the_end);
  EXPECT_EQ(store->get(), GetParam().in_the_end);
  EXPECT_EQ(read_bytes(folder.file())->find(kEraseOwedMember), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, LockedAtStart,
                         ::testing::Values(Sequence{"link", {"new-link"}, "new-link"},
                                           Sequence{
                                               "link_then_unlink", {"new-link", std::nullopt}, std::nullopt},
                                           Sequence{"unlink", {std::nullopt}, std::nullopt}),
                         [](const auto& c) { return std::string(c.param.what); });

// The texts the user sees, once each for a link and an unlink that the store cannot follow; a store that
// takes the token later says nothing more.
TEST(StoreCannotFollow, TellsTheUserOnceForTheLinkAndOnceForTheUnlink) {
  ScratchFolder folder;
  auto store = std::make_shared<MemoryCredentialStore>();
  store->set_failing(true);
  ProgramRun run(folder.file(), store, load_saved_file(folder.file()));
  run.set_token("new-link");
  ASSERT_TRUE(eventually([&] { return run.notices().size() == 1; }));
  run.set_token(std::nullopt);
  ASSERT_TRUE(eventually([&] { return run.notices().size() == 2; }));
  run.set_token("newer-link");
  ASSERT_TRUE(eventually([&] { return run.notices().size() == 3; }));
  store->set_failing(false);
  ASSERT_TRUE(eventually([&] { return store->get() == "newer-link"; }));
  ASSERT_TRUE(settle_credentials(*run.app, kLongWait));
  EXPECT_EQ(run.notices(),
            (std::vector<std::string>{kLinkNotKeptText, kUnlinkNotErasedText, kLinkNotKeptText}));
}

}  // namespace
}  // namespace tracker
