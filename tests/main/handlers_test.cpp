/*
 * Tests two pieces of shortcut handling. shortcut_result turns a fired global shortcut and its key
 * state into a result, but only for tracker_shortcuts' own entries. record_thread records a result
 * through the App registered on a host and notifies the user, and does nothing when no App is
 * registered.
 */
#include "main/handlers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "fake_host.h"
#include "game_cache_gen.h"
#include "tracking/saved_file.h"

namespace tracker {
namespace {

using shell::make_shortcut;
using shell::ShortcutState;

TEST(ShortcutResult, OnlyTheKeyDownOfOurShortcutsRecords) {
  const TrackerShortcuts ours = tracker_shortcuts();
  const shell::Modifiers ctrl_alt = shell::kModControl | shell::kModAlt;
  shell::Shortcut wrong_id = ours.win;
  // Flipping the lowest bit gives a different id with the same keys, so a match must compare the
  // id and not only the keys.
  wrong_id.id ^= 1;
  struct Case {
    const char* what;
    shell::Shortcut fired;
    ShortcutState state;
    std::optional<std::string> result;
  } cases[] = {
      {"win", make_shortcut(ctrl_alt, "KeyW"), ShortcutState::Pressed, "win"},
      {"loss", make_shortcut(ctrl_alt, "KeyL"), ShortcutState::Pressed, "loss"},
      {"release", make_shortcut(ctrl_alt, "KeyW"), ShortcutState::Released, std::nullopt},
      {"shift too", make_shortcut(ctrl_alt | shell::kModShift, "KeyW"), ShortcutState::Pressed, std::nullopt},
      {"control only", make_shortcut(shell::kModControl, "KeyL"), ShortcutState::Pressed, std::nullopt},
      {"other key", make_shortcut(ctrl_alt, "KeyQ"), ShortcutState::Pressed, std::nullopt},
      {"same keys, other id", wrong_id, ShortcutState::Pressed, std::nullopt},
  };
  // Only a key press with exactly Ctrl+Alt and the right id yields a result. A release, extra or
  // missing modifiers, or another key yields none.
  for (const auto& c : cases) EXPECT_EQ(shortcut_result(ours, c.fired, c.state), c.result) << c.what;
}

TEST(RecordThread, RecordsThroughTheRegisteredApp) {
  testing::TempFolder folder;
  // Points the profile at a folder that does not exist, so no game data is found.
  setenv("USERPROFILE", (folder.path() / "no-game-here").c_str(), 1);
  auto credentials = std::make_shared<testing::MemoryCredentialStore>();
  const auto path = folder.path() / "tracker.json";
  testing::FakeHost host;
  // Loading from a path with no file gives an App with nothing recorded, which the single-entry
  // checks below rely on.
  host.app = make_app(path, load_saved(path, *credentials), credentials);

  // The results are checked right after this returns, so the recording is done within this call.
  record_thread(host, "loss");

  {
    std::lock_guard lock(host.app->saved_mutex);
    ASSERT_EQ(host.app->saved.recent.size(), 1u);
    EXPECT_EQ(host.app->saved.recent[0]["result"], "loss");
    EXPECT_EQ(host.app->saved.pending.size(), 1u);
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_EQ(host.notifications().size(), 1u);
  // Exactly one notification is raised, worded for a loss.
  EXPECT_EQ(host.notifications()[0].body, "Loss logged.");
}

TEST(RecordThread, NothingHappensWithoutAnApp) {
  testing::FakeHost host;  // no App registered
  // With no App registered, the call returns without a notification or an event.
  record_thread(host, "win");
  EXPECT_TRUE(host.notifications().empty());
  EXPECT_TRUE(host.events().empty());
}

}  // namespace
}  // namespace tracker
