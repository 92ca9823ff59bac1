#include "tracking/credential_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "fake_host.h"

namespace tracker {
namespace {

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

}  // namespace
}  // namespace tracker
