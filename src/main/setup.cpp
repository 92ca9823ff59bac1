#include "main/setup.h"

#include <malloc.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/account.h"
#include "base/report.h"
#include "main/handlers.h"
#include "main/shell_host.h"
#include "runtime/threads.h"
#include "shell/application.h"
#include "shell/data_folder.h"
#include "shell/secret_store.h"
#include "shell/shortcuts.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "tracking/saved_file.h"
#include "tracking/status.h"
#include "tracking/watcher.h"
#include "update/updater.h"

namespace tracker {

namespace {

void start_or_die(std::function<void()> body, const char* what) {
  auto started = start_detached_thread(std::move(body));
  if (!started) fatal(std::string("unable to start the ") + what + " thread: " + started.error_text());
}

// The credential store is first asked on its own thread (start-up never waits for it); the threads that need
// the token for their first step wait for that answer, or for the store to count as unreachable.
const CredentialTiming kCredentialTiming{};
const std::chrono::milliseconds kFirstAnswer = kCredentialTiming.bound + std::chrono::seconds(1);

std::optional<std::string> linked_token(App& app) {
  std::lock_guard lock(app.saved_mutex);
  return app.saved.token;
}

void profile_thread(std::shared_ptr<App> app, shell::Application& application) {
  const std::optional<std::string> before = linked_token(*app);
  (void)settle_credentials(*app, kFirstAnswer);
  if (linked_token(*app) != before) {
    ShellHost host(application);
    host.emit("changed");  // the store supplied the link: the page shows it
  }
  api::refresh_me(*app);
  app.reset();
}

void updater_thread(shell::Application& application) {
  UpdaterEnv env = make_updater_env(application.plugin_settings("updater"), application.config().version);
  env.set_status = [&application](const std::string& text) {
    if (auto app = application.state<App>()) {
      ShellHost host(application);
      tracker::set_status(host, *app, text);
    }
  };
  env.status_text = [&application] {
    auto app = application.state<App>();
    return app ? tracker::status_text(*app) : std::string();
  };
  env.before_exit = [&application] {
    if (auto app = application.state<App>()) block_saves_for_exit(*app);
    // The new version starts before this process has ended; it must find no running copy.
    if (auto claim = application.state<shell::SingleInstance>()) claim->release();
  };
  env.after_failed_start = [&application] {
    if (auto claim = application.state<shell::SingleInstance>()) claim->reclaim();
    if (auto app = application.state<App>()) unblock_saves(*app);
  };
  updater_loop(env);
}

}  // namespace

Result<void> setup(shell::Application& application) {
  auto folder = shell::app_data_folder();
  if (!folder) return folder.error();
  if (auto made = shell::create_data_folder(*folder); !made) return made.error();

  std::filesystem::path path = *folder / "tracker.json";
  Loaded loaded = load_saved_file(path);
  std::shared_ptr<App> app =
      make_app(path, std::move(loaded), std::make_shared<CredentialStoreOver<shell::SecretServiceStore>>(),
               kCredentialTiming, [&application](const std::string& text) {
                 ShellHost host(application);
                 host.notify(application.config().product_name, text);
               });
  (void)application.manage<App>(app);  // a second App would be refused; there is none

  start_or_die([app, &application]() mutable { profile_thread(std::move(app), application); }, "profile");
  app.reset();

  std::vector<shell::TrayMenuItem> items{{"show", "Show tracker", true}, {"quit", "Quit", true}};

  const auto& icon = application.default_window_icon();
  if (!icon) fatal("error while setting up the tracker: the configuration has no default window icon");

  shell::TrayOptions tray;
  tray.id = application.config().identifier;
  tray.title = application.config().product_name;  // "Solmere Tessark Tracker"
  tray.tooltip = application.config().product_name;
  tray.icon = *icon;
  tray.icons = application.window_icons();
  tray.menu = std::move(items);
  tray.on_menu = [&application](const std::string& id, std::uint32_t timestamp) {
    handle_tray_menu(application, id, timestamp);
  };
  auto icon_made = shell::TrayIcon::create(std::move(tray));
  if (!icon_made) return Error{"couldn't build the tray icon: " + icon_made.error_text()};
  // The registry holds the icon (and below the shortcuts) until the process ends.
  (void)application.manage<shell::TrayIcon>(std::shared_ptr<shell::TrayIcon>(std::move(*icon_made)));

  const TrackerShortcuts shortcuts = tracker_shortcuts();
  auto facility = shell::GlobalShortcuts::create(
      [&application, shortcuts](const shell::Shortcut& fired, shell::ShortcutState state) {
        handle_shortcut(shortcuts, application, fired, state);
      });
  if (!facility) return Error{"couldn't install the global shortcuts: " + facility.error_text()};
  std::shared_ptr<shell::GlobalShortcuts> keys(std::move(*facility));
  (void)application.manage<shell::GlobalShortcuts>(keys);
  for (const shell::Shortcut& shortcut : {shortcuts.win, shortcuts.loss}) {
    if (auto registered = keys->register_shortcut(shortcut); !registered) {
      report_line("couldn't register " + shell::describe(shortcut) + ": " + registered.error_text());
    }
  }

  start_or_die(
      [&application] {
        ShellHost host(application);
        if (auto shared = host.find_app()) (void)settle_credentials(*shared, kFirstAnswer);
        run_watcher(host);
      },
      "watcher");
  start_or_die([&application] { updater_thread(application); }, "updater");
  // Start-up leaves more than a megabyte freed but still held by the allocator (the toolkit's, the web view's
  // and our own first allocations, spread over the threads' arenas); an idle program hands it back once.
  ::malloc_trim(0);
  return {};
}

}  // namespace tracker
