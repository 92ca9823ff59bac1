#include "tracking/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_host.h"

namespace tracker {
namespace {

using testing::FakeHost;

TEST(SetStatus, ReplacesTheTextAndSendsChangedEveryTime) {
  FakeHost host;
  App app;
  EXPECT_EQ(status_text(app), "");
  const std::string waiting = "Waiting for Solmere TCG. Start the game to pick up your deck.";
  set_status(host, app, waiting);
  set_status(host, app, waiting);
  EXPECT_EQ(status_text(app), waiting);
  set_status(host, app, "Unlinked.");
  EXPECT_EQ(status_text(app), "Unlinked.");
  EXPECT_EQ(host.events(), (std::vector<std::string>{"changed", "changed", "changed"}));
}

// The page answers `changed` with a status call that takes this lock: it must be free when the event goes
// out, and the new text already in place.
class LockProbingHost : public FakeHost {
 public:
  explicit LockProbingHost(App& probed) : app_(probed) {}
  void emit(std::string_view event) override {
    if (app_.status_mutex.try_lock()) {
      seen_ = app_.status_text;
      app_.status_mutex.unlock();
    } else {
      seen_ = "<held>";
    }
    FakeHost::emit(event);
  }
  std::string seen_;

 private:
  App& app_;
};

TEST(SetStatus, SendsTheEventWithTheLockFreeAndTheTextInPlace) {
  App app;
  LockProbingHost host(app);
  set_status(host, app, "Match recorded.");
  EXPECT_EQ(host.seen_, "Match recorded.");
  EXPECT_EQ(host.events().size(), 1u);
}

}  // namespace
}  // namespace tracker
