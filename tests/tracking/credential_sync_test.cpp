#include "tracking/credential_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fake_host.h"

namespace tracker {
namespace {

using testing::eventually;
using testing::MemoryCredentialStore;

constexpr auto kLongWait = std::chrono::seconds(10);

struct Handing {
  const char* what;
  bool failing;  // the store refuses every call, and is then left alone for an hour
};

class HandingTheSameToken : public ::testing::TestWithParam<Handing> {};

// The watcher saves in every cycle, handing over the token it handed over last time: the credential thread,
// with nothing to do for it, is not woken. A new token still reaches it at once.
TEST_P(HandingTheSameToken, WakesNothingWhileANewOneIsTakenUpAtOnce) {
  auto store = std::make_shared<MemoryCredentialStore>();
  store->set("first");
  store->set_failing(GetParam().failing);
  CredentialStart start;
  start.token = "first";
  start.store_known = true;
  start.stored = "first";
  CredentialTiming timing;
  timing.first_pause = std::chrono::hours(1);
  timing.longest_pause = std::chrono::hours(1);
  auto sync = CredentialSync::create(store, start, timing);

  sync->want("second", true);
  ASSERT_TRUE(sync->settle(kLongWait));
  const int calls = store->calls();
  const int wakeups = sync->wakeups();
  for (int i = 0; i < 5; ++i) sync->want("second", true);
  ASSERT_TRUE(sync->settle(kLongWait));
  EXPECT_EQ(sync->wakeups(), wakeups);
  EXPECT_EQ(store->calls(), calls);

  store->set_failing(false);
  sync->want("third", true);
  ASSERT_TRUE(sync->settle(kLongWait));
  EXPECT_EQ(store->get(), "third");
  EXPECT_GT(sync->wakeups(), wakeups);

  const int after = sync->wakeups();
  sync->want("third", true);
  sync->want(std::nullopt, true);
  ASSERT_TRUE(sync->settle(kLongWait));
  EXPECT_EQ(store->get(), std::nullopt);
  EXPECT_GT(sync->wakeups(), after);
  sync->stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, HandingTheSameToken,
                         ::testing::Values(Handing{"reachable", false}, Handing{"refusing", true}),
                         [](const auto& c) { return std::string(c.param.what); });

// ---- a store that cannot follow: the unlock prompt and what the user is told

using Answer = MemoryCredentialStore::UnlockAnswer;

class Notices {
 public:
  void add(CredentialNotice notice) {
    std::lock_guard lock(mutex_);
    seen_.push_back(notice);
  }
  std::vector<CredentialNotice> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CredentialNotice> seen_;
};

// A store that holds "old" and whose failures pause it only briefly, so that retries come within a test.
struct Synced {
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<Notices> notices = std::make_shared<Notices>();
  std::shared_ptr<CredentialSync> sync;

  explicit Synced(std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
    store->set("old");
    CredentialStart start;
    start.token = "old";
    start.store_known = true;
    start.stored = "old";
    CredentialTiming timing;
    timing.first_pause = pause;
    timing.longest_pause = pause;
    sync = CredentialSync::create(store, start, timing);
    CredentialSync::Hooks hooks;
    hooks.tell = [notices = notices](CredentialNotice notice) { notices->add(notice); };
    sync->set_hooks(std::move(hooks));
  }
  ~Synced() { sync->stop(); }
  // Lets a few retries pass.
  void retries() {
    const int calls = store->calls();
    ASSERT_TRUE(eventually([&] { return store->calls() >= calls + 3; }));
  }
};

struct Following {
  const char* what;
  std::optional<std::string> token;  // what the App's token becomes
  bool set_in_run;                   // by a link or an unlink of this run (else: the token it started with)
  bool locked;                       // else: the store cannot be reached at all
  Answer answer;                     // to the prompt, if there is one
  int prompts;
  std::vector<CredentialNotice> told;
  std::optional<std::string> stored;  // what the store holds in the end
};

class StoreThatCannotFollow : public ::testing::TestWithParam<Following> {};

// A locked store is asked to open once for each token the user set or cleared, and the user is told once
// when the store cannot follow: the prompt declined, or no store to be had. A retry asks again for nothing.
TEST_P(StoreThatCannotFollow, IsAskedToOpenOnceAndTheUserToldOnce) {
  const Following& c = GetParam();
  Synced s;
  s.store->set_unlock_answer(c.answer);
  if (c.locked) {
    s.store->set_locked(true);
  } else {
    s.store->set_failing(true);
  }
  for (int i = 0; i < 3; ++i) (void)s.sync->want(c.token, c.set_in_run);
  if (c.prompts > 0) {
    ASSERT_TRUE(s.store->wait_unlock_requests(c.prompts));
  }
  if (c.stored == c.token) {
    ASSERT_TRUE(eventually([&] { return s.store->get() == c.token; }));
    ASSERT_TRUE(s.sync->settle(kLongWait));
  } else {
    // Retries, and the same token handed over again, ask no more and say no more.
    s.retries();
    for (int i = 0; i < 3; ++i) (void)s.sync->want(c.token, c.set_in_run);
    s.retries();
  }
  EXPECT_EQ(s.store->unlock_requests(), c.prompts);
  EXPECT_EQ(s.notices->seen(), c.told);
  EXPECT_EQ(s.store->get(), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreThatCannotFollow,
    ::testing::Values(
        Following{"link, prompt accepted", "new", true, true, Answer::Accept, 1, {}, "new"},
        Following{"link, prompt declined",
                  "new",
                  true,
                  true,
                  Answer::Decline,
                  1,
                  {CredentialNotice::LinkNotKept},
                  "old"},
        Following{"unlink, prompt accepted", std::nullopt, true, true, Answer::Accept, 1, {}, std::nullopt},
        Following{"unlink, prompt declined",
                  std::nullopt,
                  true,
                  true,
                  Answer::Decline,
                  1,
                  {CredentialNotice::UnlinkNotErased},
                  "old"},
        Following{"link, no store to be had",
                  "new",
                  true,
                  false,
                  Answer::Accept,
                  0,
                  {CredentialNotice::LinkNotKept},
                  "old"},
        Following{"a token from start-up, locked", "file", false, true, Answer::Accept, 0, {}, "old"}),
    [](const auto& c) {
      std::string name;
      for (const char* p = c.param.what; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// Each new token gets its own prompt and its own notice; the same token handed over again gets neither.
TEST(StoreThatCannotFollow, EveryNewTokenIsAskedForAgain) {
  Synced s;
  s.store->set_locked(true);
  (void)s.sync->want("first", true);
  ASSERT_TRUE(s.store->wait_unlock_requests(1));
  s.retries();
  (void)s.sync->want(std::nullopt, true);
  ASSERT_TRUE(s.store->wait_unlock_requests(2));
  s.retries();
  (void)s.sync->want("second", true);
  ASSERT_TRUE(s.store->wait_unlock_requests(3));
  s.retries();
  EXPECT_EQ(s.store->unlock_requests(), 3);
  EXPECT_EQ(s.notices->seen(),
            (std::vector<CredentialNotice>{CredentialNotice::LinkNotKept, CredentialNotice::UnlinkNotErased,
                                           CredentialNotice::LinkNotKept}));
}

// Nobody waits for the prompt: the attempts go on while it is open, so an unlock made by another program is
// taken up by the next one. Nothing is said meanwhile, nor when the prompt is answered after all, and no
// second prompt opens beside it.
TEST(StoreThatCannotFollow, AnUnlockByAnotherProgramIsTakenUpWhileThePromptIsOpen) {
  Synced s;
  s.store->set_locked(true);
  s.store->set_unlock_answer(Answer::Wait);
  (void)s.sync->want("new", true);
  ASSERT_TRUE(s.store->wait_unlock_requests(1));
  ASSERT_TRUE(s.sync->settle(kLongWait)) << "the open prompt holds the thread up";
  s.retries();
  EXPECT_TRUE(s.store->unlock_pending());
  s.store->set_locked(false);
  ASSERT_TRUE(eventually([&] { return s.store->get() == "new"; }));
  EXPECT_TRUE(s.store->unlock_pending()) << "the prompt is the user's to answer";
  s.store->set_locked(true);
  (void)s.sync->want(std::nullopt, true);
  s.retries();
  EXPECT_EQ(s.store->unlock_requests(), 1);
  s.store->answer_unlock(false);
  EXPECT_TRUE(s.store->wait_unlock_ended());
  ASSERT_TRUE(eventually([&] { return !s.notices->seen().empty(); }));
  EXPECT_EQ(s.notices->seen(), std::vector<CredentialNotice>{CredentialNotice::UnlinkNotErased});
}

// At the end of the process a paused store is tried again at once, not when its pause ends; a store that is
// still locked ends the wait at once, and the wait for its prompt is given up; nothing is told then.
TEST(CredentialSyncFinish, TriesAPausedStoreAtOnceAndGivesUpAnOpenPrompt) {
  Synced recovering(std::chrono::hours(1));
  recovering.store->set_failing(true);
  (void)recovering.sync->want("new", true);
  ASSERT_TRUE(recovering.sync->settle(kLongWait));
  recovering.store->set_failing(false);
  EXPECT_TRUE(recovering.sync->finish(kLongWait));
  EXPECT_EQ(recovering.store->get(), "new");

  Synced prompting(std::chrono::hours(1));
  prompting.store->set_locked(true);
  prompting.store->set_unlock_answer(Answer::Wait);
  (void)prompting.sync->want("new", true);
  ASSERT_TRUE(prompting.store->wait_unlock_requests(1));
  EXPECT_FALSE(prompting.sync->finish(kLongWait));
  EXPECT_TRUE(prompting.store->wait_unlock_ended()) << "the wait for the prompt outlived the end";
  EXPECT_EQ(prompting.store->get(), "old");
  EXPECT_TRUE(prompting.notices->seen().empty());
}

// A store that never answers costs the end of the process its bound, not the store's own time.
TEST(CredentialSyncFinish, GivesUpOnAStoreThatNeverAnswers) {
  auto store = std::make_shared<testing::HangingCredentialStore>();
  CredentialStart start;
  start.store_known = true;
  auto sync = CredentialSync::create(store, start, CredentialTiming{});
  (void)sync->want("new", true);
  ASSERT_TRUE(store->wait_entered());
  EXPECT_FALSE(sync->finish(std::chrono::milliseconds(100)));
  EXPECT_TRUE(store->hanging());
  store->release();
}

}  // namespace
}  // namespace tracker
