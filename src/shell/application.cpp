#include "shell/application.h"

#include "base/report.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "base/report.h"
#include "shell/bridge.h"
#include "shell/notification.h"
#include "shell/page_files.h"

namespace tracker::shell {

struct WindowHandle::State {
  std::string label;
  // Main thread only.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::set<std::string> listened;  // events the current page listens to
  bool minimised = false;
  bool page_reported = false;
  // Read from any thread.
  std::atomic<bool> visible{false};
};

struct Application::Impl {
  Application* owner = nullptr;
  ShellConfig config;
  SetupHook setup;
  WindowEventHook window_hook;
  CommandDispatcher dispatcher;
  std::unique_ptr<TaskRuntime> runtime;
  Notifier notifier;
  std::thread::id main_thread;
  std::string token;
  WebKitWebContext* context = nullptr;
  std::atomic<int> exit_code{0};
  bool report_page_load = false;
  bool report_commands = false;
  mutable std::mutex windows_mutex;
  std::vector<std::shared_ptr<WindowHandle::State>> windows;

  explicit Impl(ShellConfig c) : config(std::move(c)), notifier(config.identifier) {}
};

namespace {

std::thread::id g_main_thread;

// Runs fn on the next turn of the main loop, even when called on the main thread.
void defer_on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Hands fn to the main thread; runs it at once when already there.
void invoke_on_main(std::function<void()> fn) {
  if (std::this_thread::get_id() == g_main_thread) {
    fn();
    return;
  }
  defer_on_main(std::move(fn));
}

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

std::string current_uri(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri ? uri : "";
}

// The page's answer to one call: answered once, on the main thread, whichever thread answers.
class PageResponder final : public Responder {
 public:
  PageResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~PageResponder() override {
    // A call dropped without an answer must not leave the page's promise pending for ever.
    if (!answered_.exchange(true)) {
      auto* reply = reply_;
      auto* context = context_;
      defer_on_main(
          [reply, context] { send(reply, context, reject_envelope("the command ended without an answer")); });
    } else {
      auto* reply = reply_;
      auto* context = context_;
      invoke_on_main([reply, context] {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    }
  }

  void resolve(std::string json_text) override {
    if (!json::Value::accept(json_text)) {
      answer(reject_envelope("the command gave a reply that is not JSON"));
      return;
    }
    answer(resolve_envelope(json_text));
  }
  void reject(json::Value error) override { answer(reject_envelope(error)); }

 private:
  static void send(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  void answer(std::string envelope) {
    if (answered_.exchange(true)) return;
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    invoke_on_main([reply, context, envelope = std::move(envelope)] { send(reply, context, envelope); });
  }

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope) {
  JSCValue* value = jsc_value_new_string(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

struct ViewBinding {
  Application::Impl* app;
  std::shared_ptr<WindowHandle::State> state;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* binding = static_cast<ViewBinding*>(data);
  Application::Impl* app = binding->app;
  auto& state = *binding->state;
  JSCContext* context = jsc_value_get_context(message);

  json::Value parsed;
  if (char* text = jsc_value_to_json(message, 0)) {
    parsed = json::Value::parse(text, nullptr, false);
    g_free(text);
  }
  if (parsed.is_discarded() || !caller_allowed(state.label, current_uri(state.view), parsed, app->token)) {
    reply_now(reply, context, reject_envelope("this page may not call the tracker"));
    return TRUE;
  }
  const std::string kind = parsed.value("kind", "");
  if (kind == "listen" && parsed.contains("event") && parsed["event"].is_string()) {
    state.listened.insert(parsed["event"].get<std::string>());
    reply_now(reply, context, resolve_envelope("null"));
    return TRUE;
  }
  if (kind != "invoke" || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    reply_now(reply, context, reject_envelope("this operation is not offered to the page"));
    return TRUE;
  }
  PageCall call;
  call.name = parsed["cmd"].get<std::string>();
  call.args = parsed.contains("args") ? parsed["args"] : json::Value();
  call.responder = std::make_shared<PageResponder>(reply, context);
  std::shared_ptr<Responder> responder = call.responder;
  std::string name = call.name;
  if (app->report_commands) {
    std::fprintf(stderr, "tracker: command %s\n", tracker::escape_control_bytes(name).c_str());
    std::fflush(stderr);
  }
  bool taken = false;
  if (app->dispatcher) {
    try {
      taken = app->dispatcher(std::move(call));
    } catch (const std::exception& e) {
      responder->reject(std::string("the command failed: ") + e.what());
      return TRUE;
    }
  }
  if (!taken) responder->reject(command_not_found_text(name));
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<Application::Impl*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_own_uri(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown page origin");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto reply =
      serve_page_file(app->config.page_files, app->config.security_policy, uri.substr(kOwnOrigin.size()));
  if (!reply) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, reply.error_text().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = reply->body.size();
  GBytes* bytes = g_bytes_new(reply->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  const std::string mime = reply->content_type.substr(0, reply->content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", reply->content_type.c_str());
  if (reply->security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", reply->security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && is_browser_uri(target)) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
      report_line("couldn't open " + target + ": " + (error ? error->message : "no browser"));
      if (error) g_error_free(error);
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* binding = static_cast<ViewBinding*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) binding->state->listened.clear();
  if (event == WEBKIT_LOAD_FINISHED && binding->app->report_page_load && !binding->state->page_reported &&
      is_own_uri(current_uri(view))) {
    binding->state->page_reported = true;
    report_line("tracker: page loaded");
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  webkit_web_view_reload(view);
}

void send_window_event(ViewBinding* binding, WindowEvent& event) {
  Application::Impl* app = binding->app;
  if (app->window_hook) app->window_hook(*app->owner, event);
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* binding = static_cast<ViewBinding*>(data);
  WindowEvent event{WindowEvent::Kind::CloseRequested, binding->state->label};
  send_window_event(binding, event);
  if (event.close_refused) return TRUE;
  gtk_widget_destroy(widget);
  return TRUE;
}

void on_active_changed(GObject* object, GParamSpec*, gpointer data) {
  auto* binding = static_cast<ViewBinding*>(data);
  GtkWindow* window = GTK_WINDOW(object);
  const bool active = gtk_window_is_active(window);
  if (active) gtk_window_set_urgency_hint(window, FALSE);
  WindowEvent event{active ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused,
                    binding->state->label};
  send_window_event(binding, event);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<ViewBinding*>(data)->state->minimised =
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void on_map(GtkWidget*, gpointer data) {
  static_cast<ViewBinding*>(data)->state->visible = true;
}
void on_unmap(GtkWidget*, gpointer data) {
  static_cast<ViewBinding*>(data)->state->visible = false;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* binding = static_cast<ViewBinding*>(data);
  Application::Impl* app = binding->app;
  binding->state->window = nullptr;
  binding->state->view = nullptr;
  binding->state->visible = false;
  bool any_left = false;
  {
    std::lock_guard lock(app->windows_mutex);
    auto& list = app->windows;
    list.erase(std::remove(list.begin(), list.end(), binding->state), list.end());
    any_left = !list.empty();
  }
  if (!any_left) gtk_main_quit();
}

GdkPixbuf* pixbuf_from_icon(const IconImage& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t{4} * icon.width * icon.height) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// Every size the configuration has, so that the window manager and the task bar pick theirs.
void set_window_icons(GtkWindow* window, const ShellConfig& config) {
  GList* list = nullptr;
  for (const IconImage& image : config.window_icons) {
    if (GdkPixbuf* icon = pixbuf_from_icon(image)) list = g_list_append(list, icon);
  }
  if (list == nullptr && config.default_window_icon) {
    if (GdkPixbuf* icon = pixbuf_from_icon(*config.default_window_icon)) list = g_list_append(list, icon);
  }
  if (list != nullptr) gtk_window_set_icon_list(window, list);
  g_list_free_full(list, g_object_unref);
}

// The window and the web view both, so that neither the toolkit's grey nor the web view's white shows before
// the page has painted its first frame.
void paint_background(GtkWindow* window, WebKitWebView* view, std::uint32_t rgb) {
  const GdkRGBA colour{static_cast<double>((rgb >> 16) & 0xff) / 255.0,
                       static_cast<double>((rgb >> 8) & 0xff) / 255.0,
                       static_cast<double>(rgb & 0xff) / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &colour);
  char css[64];
  std::snprintf(css, sizeof css, "window { background-color: #%06x; }", rgb & 0xffffffu);
  GtkCssProvider* provider = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(provider, css, -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                   GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(provider);
}

Result<void> create_window(Application::Impl* app, const WindowSpec& spec) {
  auto state = std::make_shared<WindowHandle::State>();
  state->label = spec.label;
  auto* binding = new ViewBinding{app, state};  // lives as long as the window

  WebKitUserContentManager* contents = webkit_user_content_manager_new();
  if (app->config.global_script_interface) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            contents, std::string(kMessageHandler).c_str(), nullptr)) {
      g_object_unref(contents);
      delete binding;
      return make_error("the page's message handler cannot be registered");
    }
    g_signal_connect(contents,
                     ("script-message-with-reply-received::" + std::string(kMessageHandler)).c_str(),
                     G_CALLBACK(on_script_message), binding);
    const std::string allow = std::string(kOwnOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    const std::string source = bridge_script(app->token);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(contents, script);
    webkit_user_script_unref(script);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->context,
                                            "user-content-manager", contents, nullptr));
  g_object_unref(contents);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page is a small document that never animates: drawn in software it looks the same, while the GPU path
  // (software GL on most machines without a GPU, and a GL context per view everywhere) costs a compositor
  // thread, a pool of rasteriser threads and about 100 MiB of memory in the web process.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (g_getenv("TRACKER_PAGE_CONSOLE"))
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), binding);
  g_signal_connect(view, "create", G_CALLBACK(on_create), binding);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), binding);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), binding);

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(spec.width), static_cast<int>(spec.height));
  gtk_window_set_resizable(window, spec.resizable);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, spec.focus);
  gtk_window_set_position(window, spec.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  GdkGeometry geometry{};
  int hints = 0;
  if (spec.min_width || spec.min_height) {
    geometry.min_width = static_cast<int>(spec.min_width.value_or(0));
    geometry.min_height = static_cast<int>(spec.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (spec.max_width || spec.max_height) {
    geometry.max_width = static_cast<int>(spec.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(spec.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  set_window_icons(window, app->config);
  if (spec.background) paint_background(window, view, *spec.background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), binding);
  g_signal_connect(widget, "notify::is-active", G_CALLBACK(on_active_changed), binding);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), binding);
  g_signal_connect(widget, "map", G_CALLBACK(on_map), binding);
  g_signal_connect(widget, "unmap", G_CALLBACK(on_unmap), binding);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), binding);
  g_object_set_data_full(G_OBJECT(widget), "tracker-binding", binding,
                         [](gpointer data) { delete static_cast<ViewBinding*>(data); });

  state->window = window;
  state->view = view;
  {
    std::lock_guard lock(app->windows_mutex);
    app->windows.push_back(state);
  }
  const std::string address =
      std::string(kOwnOrigin) + "/" +
      (spec.page.empty() || spec.page.front() != '/' ? spec.page : spec.page.substr(1));
  webkit_web_view_load_uri(view, address.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (spec.visible) gtk_widget_show(widget);
  return {};
}

}  // namespace

// --- WindowHandle
// -----------------------------------------------------------------------------------------------

const std::string& WindowHandle::label() const {
  return state_->label;
}

void WindowHandle::show() {
  invoke_on_main([s = state_] {
    if (s->window) gtk_widget_show(GTK_WIDGET(s->window));
  });
}

void WindowHandle::hide() {
  invoke_on_main([s = state_] {
    if (s->window) gtk_widget_hide(GTK_WIDGET(s->window));
  });
}

void WindowHandle::focus(std::uint32_t timestamp, std::string startup_id) {
  invoke_on_main([s = state_, timestamp, startup_id = std::move(startup_id)] {
    if (!s->window) return;
    if (s->minimised) gtk_window_deiconify(s->window);
    GtkWidget* widget = GTK_WIDGET(s->window);
    gtk_widget_realize(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // A request without a time would be refused by a window manager that guards the focus; the server's
    // current time is later than any user action it compares with.
    guint32 time = timestamp;
    if (time == 0 && gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(s->window, time);
    if (gdk && gdk_window_is_viewable(gdk)) gdk_window_focus(gdk, time);
    if (!startup_id.empty()) gdk_notify_startup_complete_with_id(startup_id.c_str());
  });
}

void WindowHandle::minimise() {
  invoke_on_main([s = state_] {
    if (!s->window) return;
    gtk_widget_show(GTK_WIDGET(s->window));
    gtk_window_iconify(s->window);
  });
}

void WindowHandle::request_attention() {
  invoke_on_main([s = state_] {
    if (!s->window) return;
    if (gtk_window_is_active(s->window) && !s->minimised && s->visible) return;
    gtk_window_set_urgency_hint(s->window, TRUE);
  });
}

bool WindowHandle::is_visible() const {
  return state_->visible;
}

// --- Application
// ------------------------------------------------------------------------------------------------

Application::Application(ShellConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {
  impl_->owner = this;
}

Application::~Application() = default;

Result<std::unique_ptr<Application>> Application::build(ShellConfig config) {
  g_main_thread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return make_error(std::string("cannot open the display") + (display ? std::string(" ") + display : "") +
                      ": the window needs a graphical session");
  }
  // The page is dark; the pop-up of a drop-down list and the window's own parts are GTK's, so they take the
  // theme's dark variant to match it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  std::unique_ptr<Application> app(new Application(std::move(config)));
  Impl& impl = *app->impl_;
  impl.main_thread = g_main_thread;
  auto token = make_bridge_token();
  if (!token) return token.error();
  impl.token = std::move(*token);
  impl.report_page_load = g_getenv("TRACKER_REPORT_PAGE_LOAD") != nullptr;
  impl.report_commands = g_getenv("TRACKER_REPORT_COMMANDS") != nullptr;
  const unsigned cores = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  auto runtime = TaskRuntime::start(cores, 8);
  if (!runtime) return runtime.error();
  impl.runtime = std::move(*runtime);

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  impl.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(impl.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(impl.context, "app", on_scheme_request, app->impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  return app;
}

void Application::on_setup(SetupHook hook) {
  impl_->setup = std::move(hook);
}
void Application::on_window_event(WindowEventHook hook) {
  impl_->window_hook = std::move(hook);
}
void Application::set_command_dispatcher(CommandDispatcher dispatcher) {
  impl_->dispatcher = std::move(dispatcher);
}

void Application::run() {
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Application*>(data);
        for (const WindowSpec& spec : self->impl_->config.windows) {
          auto created = create_window(self->impl_.get(), spec);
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
  end_process(impl_->exit_code.load());
}

void Application::emit(std::string_view event, json::Value payload) {
  std::vector<std::shared_ptr<WindowHandle::State>> windows;
  {
    std::lock_guard lock(impl_->windows_mutex);
    windows = impl_->windows;
  }
  const std::string name(event);
  const std::string script = "window.__TRACKER_DELIVER__ && window.__TRACKER_DELIVER__(" +
                             json::Value(name).dump() + ", " +
                             payload.dump(-1, ' ', false, json::Value::error_handler_t::replace) + ");";
  for (auto& state : windows) {
    invoke_on_main([state, name, script] {
      if (!state->view || !state->listened.count(name) || !is_own_uri(current_uri(state->view))) return;
      webkit_web_view_evaluate_javascript(state->view, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }
}

void Application::run_on_main(std::function<void()> fn) {
  invoke_on_main(std::move(fn));
}

void Application::exit(int code) {
  impl_->exit_code = code;
  invoke_on_main([] { gtk_main_quit(); });
}

std::optional<WindowHandle> Application::window(std::string_view label) const {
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
  static const json::Value kNone;
  const auto& settings = impl_->config.plugin_settings;
  if (!settings.is_object()) return kNone;
  auto it = settings.find(facility);
  return it == settings.end() ? kNone : *it;
}

}  // namespace tracker::shell
