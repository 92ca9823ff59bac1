#include "main/handlers.h"

#include <atomic>
#include <memory>

#include "main/shell_host.h"
#include "runtime/threads.h"
#include "shell/tray.h"
#include "tracking/manual_entry.h"
#include "tracking/saved_file.h"

namespace tracker {

void handle_window_event(shell::Application& app, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  event.refuse_close();
  auto window = app.window(event.label);
  if (!window) return;
  // A hidden window is reached only through the tray icon; where nothing shows that icon, it would be lost.
  auto tray = app.state<shell::TrayIcon>();
  if (tray && tray->host_present()) {
    window->hide();
  } else {
    window->minimise();
  }
}

void handle_present(shell::Application& app, std::uint32_t timestamp, const std::string& startup_id) {
  auto window = app.main_window();
  if (!window) return;
  window->show();
  window->focus(timestamp, startup_id);
}

void handle_tray_menu(shell::Application& app, const std::string& id, std::uint32_t timestamp) {
  if (id == "show") {
    handle_present(app, timestamp, {});
  } else if (id == "quit") {
    quit_tracker(app);
  }
}

void quit_tracker(shell::Application& app) {
  static std::atomic<bool> quitting{false};
  if (quitting.exchange(true)) return;
  auto shared = app.state<App>();
  if (!shared) {
    app.exit(0);
    return;
  }
  // Every change was saved when it was made. From this moment no save starts; the one under way ends, so that
  // the file is not cut short, and the credential store gets a moment to take the newest token, which lives
  // nowhere else. Meanwhile the event loop goes on, without the window.
  stop_saves(*shared);
  if (auto window = app.main_window()) window->hide();
  auto finish = [&app, shared] {
    block_saves_for_exit(*shared);
    (void)finish_credentials_for_exit(*shared, kQuitCredentialWait);
    app.exit(0);
  };
  if (!start_detached_thread(finish)) finish();
}

TrackerShortcuts tracker_shortcuts() {
  const shell::Modifiers ctrl_alt = shell::kModControl | shell::kModAlt;
  return {shell::make_shortcut(ctrl_alt, "KeyW"), shell::make_shortcut(ctrl_alt, "KeyL")};
}

std::optional<std::string> shortcut_result(const TrackerShortcuts& shortcuts, const shell::Shortcut& fired,
                                           shell::ShortcutState state) {
  if (state != shell::ShortcutState::Pressed) return std::nullopt;
  if (fired == shortcuts.win) return "win";
  if (fired == shortcuts.loss) return "loss";
  return std::nullopt;
}

void record_thread(Host& host, const std::string& result) {
  auto app = host.find_app();
  if (!app) return;  // setup registers the App before any shortcut exists
  record(host, app, result);
}

void handle_shortcut(const TrackerShortcuts& shortcuts, shell::Application& app, const shell::Shortcut& fired,
                     shell::ShortcutState state) {
  auto result = shortcut_result(shortcuts, fired, state);
  if (!result) return;
  auto started = start_detached_thread([&app, result = *result] {
    ShellHost host(app);
    record_thread(host, result);
  });
  if (!started) fatal("unable to start the record thread: " + started.error_text());
}

}  // namespace tracker
