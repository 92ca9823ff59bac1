/*
 * Runs the GTK shell. build() records the main thread, opens the display and starts the task
 * runtime and web-view host. run() queues a high-priority idle callback that creates the
 * configured windows and calls the setup hook, then enters gtk_main() and ends the process with
 * the stored exit code. Calls from other threads reach GTK through invoke_on_main, which runs
 * inline on the recorded main thread and otherwise queues an idle callback. The windows list,
 * guarded by windows_mutex, is read by emit() and window() from any thread and changed by window
 * creation and destruction; removing the last window quits the loop.
 */
#include "shell/application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/report.h"
#include "shell/bridge.h"
#include "shell/main_thread.h"
#include "shell/notification.h"
#include "shell/web_view_host.h"
#include "shell/window.h"

namespace tracker::shell {

struct Application::Impl {
  // Set by the Application constructor so that window callbacks can hand the owning Application to
  // the hook.
  Application* owner = nullptr;
  ShellConfig config;
  SetupHook setup;
  WindowEventHook window_hook;
  std::function<void()> termination;
  std::unique_ptr<TaskRuntime> runtime;
  Notifier notifier;
  std::unique_ptr<WebViewHost> host;  // holds on to config
  // Atomic because exit() may store it from any thread while run() reads it after the loop ends.
  std::atomic<int> exit_code{0};
  mutable std::mutex windows_mutex;
  std::vector<std::shared_ptr<WindowHandle::State>> windows;

  explicit Impl(ShellConfig c) : config(std::move(c)), notifier(config.identifier) {}

  Result<void> create_window(const WindowSpec& spec);
  void window_destroyed(const std::shared_ptr<WindowHandle::State>& state);
};

namespace {

// Set in build(). Until then it holds the default id, which matches no running thread, so
// invoke_on_main always defers.
std::thread::id g_main_thread;

// std::_Exit skips atexit handlers and static and member destructors, so buffered stdio output is
// flushed by hand first.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

void defer_on_main(std::function<void()> fn) {
  // GLib callbacks carry only a gpointer, so the function is boxed on the heap. The destroy notify
  // frees the box once the one-shot source is removed.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void invoke_on_main(std::function<void()> fn) {
  // Only a call made on the main thread runs before returning; from any other thread the call
  // returns before fn has run.
  if (std::this_thread::get_id() == g_main_thread) {
    fn();
    return;
  }
  defer_on_main(std::move(fn));
}

Result<void> Application::Impl::create_window(const WindowSpec& spec) {
  auto state = std::make_shared<WindowHandle::State>();
  state->label = spec.label;
  // The view is made first, so a failure returns before any window exists or is registered.
  auto view = host->create_view(state);
  if (!view) return view.error();
  WindowEvents events;
  events.event = [this](WindowEvent& event) {
    if (window_hook) window_hook(*owner, event);
  };
  events.destroyed = [this](const std::shared_ptr<WindowHandle::State>& gone) { window_destroyed(gone); };
  make_window(spec, config, *view, state, std::move(events));
  state->view = *view;
  {
    std::lock_guard lock(windows_mutex);
    // The state is listed before the page starts loading, so emit() and window() can already find
    // it.
    windows.push_back(state);
  }
  WebViewHost::load_page(*view, spec.page);
  gtk_widget_show(GTK_WIDGET(*view));
  if (spec.visible) gtk_widget_show(GTK_WIDGET(state->window));
  return {};
}

// The last window closed ends the event loop.
void Application::Impl::window_destroyed(const std::shared_ptr<WindowHandle::State>& state) {
  // Removes the entry by pointer equality. The quit happens outside the lock. For example,
  // destroying the only window "main" leaves the list empty and ends gtk_main().
  bool any_left = false;
  {
    std::lock_guard lock(windows_mutex);
    windows.erase(std::remove(windows.begin(), windows.end(), state), windows.end());
    any_left = !windows.empty();
  }
  if (!any_left) gtk_main_quit();
}

// --- Application
// ------------------------------------------------------------------------------------------------

Application::Application(ShellConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {
  impl_->owner = this;
}

Application::~Application() = default;

Result<std::unique_ptr<Application>> Application::build(ShellConfig config) {
  g_main_thread = std::this_thread::get_id();
  // gtk_init_check fails when no display can be opened. The error then names the DISPLAY value
  // when one is set, e.g. "cannot open the display :0: the window needs a graphical session".
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return make_error(std::string("cannot open the display") + (display ? std::string(" ") + display : "") +
                      ": the window needs a graphical session");
  }
  // The page is dark; the pop-up of a drop-down list and the window's own parts are GTK's, so they take the
  // theme's dark variant to match it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // Plain new is used because the constructor is private and std::make_unique cannot reach it.
  std::unique_ptr<Application> app(new Application(std::move(config)));
  Impl& impl = *app->impl_;
  auto token = make_bridge_token();
  if (!token) return token.error();
  // hardware_concurrency may report 0, which gives max(2, min(4, 0)) = 2 runtime threads. Sixteen
  // cores give 4 and three cores give 3; the worker pool is always 8.
  const unsigned cores = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  auto runtime = TaskRuntime::start(cores, 8);
  if (!runtime) return runtime.error();
  impl.runtime = std::move(*runtime);
  impl.host = std::make_unique<WebViewHost>(impl.config, std::move(*token));
  return app;
}

void Application::on_setup(SetupHook hook) {
  impl_->setup = std::move(hook);
}
void Application::on_window_event(WindowEventHook hook) {
  impl_->window_hook = std::move(hook);
}
void Application::set_command_dispatcher(CommandDispatcher dispatcher) {
  impl_->host->set_dispatcher(std::move(dispatcher));
}

void Application::run() {
  // High priority puts window creation and setup ahead of default-priority sources once the loop
  // starts. A failure ends the process with code 1 from inside the callback.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Application*>(data);
        for (const WindowSpec& spec : self->impl_->config.windows) {
          auto created = self->impl_->create_window(spec);
          if (!created) {
            report_line("error while starting the tracker: the window " + spec.label +
                        " cannot be created: " + created.error_text());
            end_process(1);
          }
        }
        if (self->impl_->setup) {
          auto done = self->impl_->setup(*self);
          if (!done) {
            report_line("error while setting up the tracker: " + done.error_text());
            end_process(1);
          }
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  // The code is 0 unless exit() stored another one before the loop ended.
  end_process(impl_->exit_code.load());
}

void Application::emit(std::string_view event, json::Value payload) {
  // The list is copied under the lock so that delivery, which may run inline on the main thread,
  // never holds windows_mutex.
  std::vector<std::shared_ptr<WindowHandle::State>> windows;
  {
    std::lock_guard lock(impl_->windows_mutex);
    windows = impl_->windows;
  }
  const std::string name(event);
  // The guard makes the script a no-op in a page without the bridge. The name is dumped as a JSON
  // string so quotes in it are escaped, and the replace handler keeps a payload with text it
  // cannot encode from failing the dump.
  const std::string script = "window.__TRACKER_DELIVER__ && window.__TRACKER_DELIVER__(" +
                             json::Value(name).dump() + ", " +
                             payload.dump(-1, ' ', false, json::Value::error_handler_t::replace) + ");";
  for (auto& state : windows) {
    invoke_on_main([state, name, script] { WebViewHost::deliver(*state, name, script); });
  }
}

void Application::run_on_main(std::function<void()> fn) {
  invoke_on_main(std::move(fn));
}

void Application::exit(int code) {
  // The code is stored before the quit is queued, so run() sees it once gtk_main() returns.
  impl_->exit_code = code;
  invoke_on_main([] { gtk_main_quit(); });
}

void Application::on_termination(std::function<void()> hook) {
  // Signal sources are added only on the first call. Later calls just replace the hook, which the
  // callback reads through Impl each time, and G_SOURCE_CONTINUE keeps every later signal calling
  // it too.
  const bool first = !impl_->termination;
  impl_->termination = std::move(hook);
  if (!first) return;
  // GLib turns the signal into an event of the main loop, where the hook may do anything.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          auto* impl = static_cast<Impl*>(data);
          if (impl->termination) impl->termination();
          return G_SOURCE_CONTINUE;
        },
        impl_.get());
  }
}

std::optional<WindowHandle> Application::window(std::string_view label) const {
  // Returns a handle sharing the first window whose label matches, or none.
  std::lock_guard lock(impl_->windows_mutex);
  for (const auto& state : impl_->windows) {
    if (state->label == label) return WindowHandle(state);
  }
  return std::nullopt;
}

std::optional<WindowHandle> Application::main_window() const {
  return window("main");
}

TaskRuntime& Application::runtime() {
  return *impl_->runtime;
}

Result<void> Application::notify(const std::string& title, const std::string& body) {
  return impl_->notifier.show(title, body);
}

const std::optional<IconImage>& Application::default_window_icon() const {
  return impl_->config.default_window_icon;
}

const std::vector<IconImage>& Application::window_icons() const {
  return impl_->config.window_icons;
}

const ShellConfig& Application::config() const {
  return impl_->config;
}

const json::Value& Application::plugin_settings(std::string_view facility) const {
  // A static null value lets the function return a reference when settings are not an object or
  // lack the named member.
  static const json::Value kNone;
  const auto& settings = impl_->config.plugin_settings;
  if (!settings.is_object()) return kNone;
  auto it = settings.find(facility);
  return it == settings.end() ? kNone : *it;
}

}  // namespace tracker::shell
