#pragma once
// The window shell: one GTK main loop on the main thread, the window `main` with its web view showing the
// page from our own origin (app://localhost/), the script bridge to the page, the registry of shared state,
// the task runtime and desktop notifications.
//
// Threads: build() and run() are called on the main thread. Everything else on Application and WindowHandle
// may be called from any thread; what touches GTK is handed to the main thread (g_main_context_invoke) and
// the call returns without waiting for it, unless noted.
//
// Environment, for diagnostics and figures only: TRACKER_REPORT_PAGE_LOAD prints "tracker: page loaded" to
// stderr once the page of our own origin has loaded; TRACKER_REPORT_COMMANDS prints "tracker: command NAME"
// to stderr for every command the page invokes, and "tracker: reply NAME JSON" for every reply it is given;
// TRACKER_PAGE_CONSOLE writes the page's console messages to stdout.
//
// Typical start:
//   auto app = Application::build(std::move(config));      // fails without a display
//   if (!app) { report(app.error_text()); exit }
//   (*app)->on_setup(setup);
//   (*app)->on_window_event(handle_window_event);
//   (*app)->set_command_dispatcher(dispatch_command);
//   (*app)->run();                                           // never returns

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "json/json.h"
#include "json/result.h"
#include "runtime/page_call.h"
#include "runtime/state_registry.h"
#include "runtime/task_runtime.h"
#include "shell/shell_config.h"

namespace tracker::shell {

// The page's calls, the registry of shared state and the task runtime are the headless runtime's; the shell
// hosts them under its own names.
using runtime::command_not_found_text;
using runtime::PageCall;
using runtime::Responder;
using runtime::StateRegistry;
using runtime::TaskRuntime;

class Application;

// An event of a window, handed to the window-event hook on the main thread.
struct WindowEvent {
  enum class Kind : std::uint8_t {
    CloseRequested,  // the user asked to close the window; refuse_close() keeps it
    Focused,         // the window became the active window
    Unfocused,       // the window stopped being the active window
  };
  Kind kind = Kind::CloseRequested;
  std::string label;  // the window's label ("main")

  // For CloseRequested: the window is not closed (a hook then usually hides it). A close that is not refused
  // destroys the window and, since it is the only one, ends the event loop with exit code 0.
  void refuse_close() { close_refused = true; }
  bool close_refused = false;
};

// A handle of one window, valid for the life of the application; operations on a window that no longer exists
// do nothing. Cheap to copy; usable from any thread.
class WindowHandle {
 public:
  const std::string& label() const;
  void show();  // maps the window (it keeps its size and place)
  void hide();  // unmaps it; the window and its page stay alive
  // Raises the window and gives it the keyboard focus (shows it first if hidden, restores it if minimised).
  // `timestamp` is the X time of the user action that asked for it (a menu click, a launch), so that a
  // window manager's guard against focus stealing lets it through; 0 takes the X server's current time.
  // A `startup_id` given ends that launch's startup notification (the launcher's busy cursor).
  void focus(std::uint32_t timestamp = 0, std::string startup_id = {});
  // Minimises the window (shows it first if hidden): it stays in the task bar.
  void minimise();
  // Informational attention request: sets the window's urgency hint, unless the window is at that moment the
  // active window and not minimised. The hint is cleared when the window becomes active.
  void request_attention();
  // Whether the window is shown (mapped by us). Read without waiting for the main thread.
  bool is_visible() const;

  struct State;  // shared with the shell
  explicit WindowHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Called on the main thread for every page call that passed the caller check. Returns true when it took the
// call (answered it or will answer it); false when it does not know the command: the shell then rejects the
// call with command_not_found_text(name).
using CommandDispatcher = std::function<bool(PageCall)>;
using SetupHook = std::function<Result<void>(Application&)>;
using WindowEventHook = std::function<void(Application&, WindowEvent&)>;

class Application {
 public:
  // Initialises GTK (no display is an error whose text says so), the notification facility (app name: the
  // identifier) and the task runtime. No window exists yet.
  static Result<std::unique_ptr<Application>> build(ShellConfig config);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Hooks; set them before run().
  void on_setup(SetupHook hook);
  void on_window_event(WindowEventHook hook);
  void set_command_dispatcher(CommandDispatcher dispatcher);

  // Runs the event loop on the main thread. When it is ready: creates the windows of the configuration (their
  // pages start loading), then calls the setup hook once; nothing else is dispatched before it returns. A
  // window that cannot be created or a failing setup hook prints the shell's report to stderr and ends the
  // process at once (exit code 1). When the loop ends, the process ends with the loop's exit code (see
  // exit()).
  [[noreturn]] void run();

  // Registry of shared state, by type. A second value of a type is refused (false); state<T>() is null when
  // no value of T was registered. Thread-safe.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return registry_.manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return registry_.state<T>();
  }

  // Sends an event to every listener of the page (those registered with listen(event, handler)). Events no
  // page listens to are dropped; so is an event while the window does not show our own page.
  void emit(std::string_view event, json::Value payload = nullptr);

  // Runs fn on the main thread (at once when called there).
  void run_on_main(std::function<void()> fn);

  // Asks the event loop to end; the process then ends with this code. Nothing of the program runs after it.
  void exit(int code);

  // SIGTERM, SIGINT and SIGHUP (a log-out, a shutdown, Ctrl+C, a closed terminal) no longer end the process
  // at once: each calls `hook` on the main thread, which is to end the program itself. Set before run().
  void on_termination(std::function<void()> hook);

  // The window labelled "main", or none (before run() created it, or after it was closed for good).
  std::optional<WindowHandle> main_window() const;
  std::optional<WindowHandle> window(std::string_view label) const;

  // The task runtime with its worker pool, for the page's asynchronous commands and other background work.
  TaskRuntime& runtime();

  // Shows a desktop notification (title and body, nothing else set). The body is escaped for the notification
  // server's markup when the server takes markup. Runs on the calling thread; talks to the session bus.
  Result<void> notify(const std::string& title, const std::string& body);

  const std::optional<IconImage>& default_window_icon() const;
  // The application icon in every size the configuration has, smallest first (may be empty).
  const std::vector<IconImage>& window_icons() const;
  const ShellConfig& config() const;
  // The member of plugin_settings named so, or null.
  const json::Value& plugin_settings(std::string_view facility) const;

  struct Impl;

 private:
  explicit Application(ShellConfig config);
  StateRegistry registry_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tracker::shell
