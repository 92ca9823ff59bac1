#pragma once
// What the window, the tray menu and the global shortcuts do. The shell calls the handlers on the main
// thread; each returns at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "shell/application.h"
#include "shell/shortcuts.h"
#include "tracking/host.h"

namespace tracker {

// A close request is refused and the window hidden while a tray host shows our icon (the tray's "Show
// tracker" brings it back); without one the window is minimised instead, so it stays in the task bar. The
// page in it stays loaded. Other events are ignored.
void handle_window_event(shell::Application& app, shell::WindowEvent& event);

// "show": shows the main window and gives it the keyboard focus, with the X time of the menu click (0: the
// server's current time). "quit": quit_tracker. Any other id: nothing.
void handle_tray_menu(shell::Application& app, const std::string& id, std::uint32_t timestamp = 0);

// How long Quit gives the credential store to take the newest token (or erase it).
inline constexpr std::chrono::milliseconds kQuitCredentialWait{3000};

// The tray's Quit and the end of the session (SIGTERM, SIGINT, SIGHUP): saves stop at once and the window
// hides; once a rewrite of tracker.json under way has ended and the credential store is in line with the
// newest token (or has failed to, or kQuitCredentialWait has passed), the process ends with exit code 0.
// The waiting is done off the main thread. Later calls do nothing.
void quit_tracker(shell::Application& app);

// A later start of the program asked for the window: it is shown, raised and focused, and that launch's
// startup notification ends.
void handle_present(shell::Application& app, std::uint32_t timestamp, const std::string& startup_id);

struct TrackerShortcuts {
  shell::Shortcut win;
  shell::Shortcut loss;
};

// Control+Alt+W and Control+Alt+L.
TrackerShortcuts tracker_shortcuts();

// The result a shortcut event gives: "win" or "loss" for the key-down of a shortcut equal to one of ours in
// modifiers, key and identifier (the win shortcut tested first); nothing for a release or another shortcut.
std::optional<std::string> shortcut_result(const TrackerShortcuts& shortcuts, const shell::Shortcut& fired,
                                           shell::ShortcutState state);

// Starts a detached record thread (unnamed, default stack) for each key-down of our shortcuts. A thread that
// cannot be started ends the process.
void handle_shortcut(const TrackerShortcuts& shortcuts, shell::Application& app, const shell::Shortcut& fired,
                     shell::ShortcutState state);

// The body of a record thread: finds the shared App and records the result.
void record_thread(Host& host, const std::string& result);

}  // namespace tracker
