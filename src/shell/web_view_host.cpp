/*
 * Runs the app's pages in WebKit. The constructor makes an ephemeral web context whose "app"
 * scheme is served from the configured page files. create_view gives each view a content manager
 * carrying a ViewBinding, which ties the host to the window's shared state, plus the bridge
 * script. Page messages are parsed and checked with caller_allowed against the token. A message
 * then either records an event the page listens to, or goes to the dispatcher as a PageCall whose
 * PageResponder answers exactly once, on the main thread. deliver runs scripts only for events
 * listened to since the last committed load.
 */
#include "shell/web_view_host.h"

#include <libsoup/soup.h>

#include <atomic>

#include "base/report.h"
#include "shell/bridge.h"
#include "shell/main_thread.h"
#include "shell/page_files.h"
#include "shell/window.h"

namespace tracker::shell {

namespace {

// Empty when there is no view or WebKit has no URI yet.
std::string current_uri(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri ? uri : "";
}

// The page's answer to one call: answered once, on the main thread, whichever thread answers. The reply and
// its context are handed from thread to thread with every answer, so their references are counted by hand.
class PageResponder final : public Responder {
 public:
  // `report` names the command whose replies go to stderr (empty: none do).
  PageResponder(WebKitScriptMessageReply* reply, JSCContext* context, std::string report)
      : report_(std::move(report)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  // Unanswered, the responder hands its own references to the deferred rejection, which drops them
  // after sending. Answered, it only drops them on the main thread.
  ~PageResponder() override {
    // A call dropped without an answer must not leave the page's promise pending for ever.
    if (!answered_.exchange(true)) {
      // Copied into locals because the lambda runs after this object is gone.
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
    // Text that isn't JSON becomes a rejection, so the page never receives a broken envelope.
    if (!json::Value::accept(json_text)) {
      answer(reject_envelope("the command gave a reply that is not JSON"));
      return;
    }
    if (!report_.empty()) tracker::report_line("tracker: reply " + report_ + " " + json_text);
    answer(resolve_envelope(json_text));
  }
  void reject(json::Value error) override { answer(reject_envelope(error)); }

 private:
  // Consumes one reference to each of `reply` and `context`; every caller passes references of its
  // own.
  static void send(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope) {
    const ObjectPtr<JSCValue> value(jsc_value_new_string(context, envelope.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  // The exchange lets only the first answer through, whatever thread it comes from. Later and
  // concurrent answers are dropped, and ~PageResponder sees them as answered.
  void answer(std::string envelope) {
    if (answered_.exchange(true)) return;
    // Extra references for the lambda, since the member references are released by the destructor
    // independently.
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    invoke_on_main([reply, context, envelope = std::move(envelope)] { send(reply, context, envelope); });
  }

  std::atomic<bool> answered_{false};
  const std::string report_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// For answers given inside the signal handler on the main thread. It takes no references, because
// the handler owns none of its own.
void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope) {
  const ObjectPtr<JSCValue> value(jsc_value_new_string(context, envelope.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

void finish_with_error(WebKitURISchemeRequest* request, const char* message) {
  // Every failure is reported to WebKit as G_IO_ERROR_NOT_FOUND, with `message` as its text.
  const ErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  // Response decisions are left to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  // Only navigation to our own origin is let into the view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // New-window requests for browser addresses are opened outside the view; the view itself still
  // ignores them below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && is_browser_uri(target)) {
    ErrorPtr error;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, error.out())) {
      report_line("couldn't open " + target + ": " + message_or(error, "no browser"));
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// No view is ever created for a page's window request; new windows are settled in
// on_decide_policy.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  // A crashed web process reloads the same page; its commit clears the listened events, so the
  // page must listen again.
  webkit_web_view_reload(view);
}

}  // namespace

// Per-view data for every handler of the view and its content manager; `state` is shared with the
// window handle.
struct WebViewHost::ViewBinding {
  WebViewHost* host;
  std::shared_ptr<WindowHandle::State> state;
};

WebViewHost::WebViewHost(const ShellConfig& config, std::string token)
    : config_(config),
      token_(std::move(token)),
      report_page_load_(g_getenv("TRACKER_REPORT_PAGE_LOAD") != nullptr),
      report_commands_(g_getenv("TRACKER_REPORT_COMMANDS") != nullptr) {
  // Ephemeral, so the context keeps no website data on disk.
  const ObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
  context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The handler gets `this`, so the host must outlive the context it owns.
  webkit_web_context_register_uri_scheme(context_.get(), "app", on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  // Marking "app" secure and CORS-enabled lets our pages use features WebKit reserves for secure
  // origins, and cross-origin fetches.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

void WebViewHost::set_dispatcher(CommandDispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
}

// Always returns TRUE, after every path has either answered or handed the reply to a
// PageResponder.
gboolean WebViewHost::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                        WebKitScriptMessageReply* reply, gpointer data) {
  auto* binding = static_cast<ViewBinding*>(data);
  WebViewHost* host = binding->host;
  auto& state = *binding->state;
  JSCContext* context = jsc_value_get_context(message);

  json::Value parsed;
  if (const TextPtr text{jsc_value_to_json(message, 0)})
    parsed = json::Value::parse(text.get(), nullptr, false);
  if (parsed.is_discarded() || !caller_allowed(state.label, current_uri(state.view), parsed, host->token_)) {
    reply_now(reply, context, reject_envelope("this page may not call the tracker"));
    return TRUE;
  }
  const std::string kind = parsed.value("kind", "");
  // A message like {"kind":"listen","event":"x"} only records "x" for deliver and resolves at once
  // with null.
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
  // The command's name goes to the responder only when replies are reported.
  call.responder = std::make_shared<PageResponder>(reply, context, host->report_commands_ ? call.name : "");
  // Copies kept because `call` is moved into the dispatcher.
  std::shared_ptr<Responder> responder = call.responder;
  std::string name = call.name;
  if (host->report_commands_) tracker::report_line("tracker: command " + name);
  bool taken = false;
  if (host->dispatcher_) {
    try {
      taken = host->dispatcher_(std::move(call));
    } catch (const std::exception& e) {
      // If the dispatcher answered before throwing, this rejection is dropped by answer().
      responder->reject(std::string("the command failed: ") + e.what());
      return TRUE;
    }
  }
  // A call the dispatcher didn't take, or with no dispatcher set, is rejected as an unknown
  // command.
  if (!taken) responder->reject(command_not_found_text(name));
  return TRUE;
}

void WebViewHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* host = static_cast<WebViewHost*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_own_uri(uri)) {
    finish_with_error(request, "unknown page origin");
    return;
  }
  auto reply =
      serve_page_file(host->config_.page_files, host->config_.security_policy, uri.substr(kOwnOrigin.size()));
  if (!reply) {
    finish_with_error(request, reply.error_text().c_str());
    return;
  }
  const gsize size = reply->body.size();
  // g_bytes_new copies the body, so the response doesn't depend on `reply` outliving this call.
  const BytesPtr bytes(g_bytes_new(reply->body.data(), size));
  const ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const ObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  // Parameters are cut for the content type, so "text/html; charset=utf-8" becomes "text/html",
  // while the header below keeps them in full.
  const std::string mime = reply->content_type.substr(0, reply->content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", reply->content_type.c_str());
  if (reply->security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", reply->security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void WebViewHost::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* binding = static_cast<ViewBinding*>(data);
  // A committed load is a new document, whose script must listen again before deliver reaches it.
  if (event == WEBKIT_LOAD_COMMITTED) binding->state->listened.clear();
  // Reported once per window state, and only for a page of our own origin.
  if (event == WEBKIT_LOAD_FINISHED && binding->host->report_page_load_ && !binding->state->page_reported &&
      is_own_uri(current_uri(view))) {
    binding->state->page_reported = true;
    report_line("tracker: page loaded");
  }
}

// The message handler and the binding are attached to the content manager before the view exists,
// so no early message misses them.
Result<WebKitWebView*> WebViewHost::create_view(const std::shared_ptr<WindowHandle::State>& state) {
  const ObjectPtr<WebKitUserContentManager> contents(webkit_user_content_manager_new());
  if (config_.global_script_interface &&
      !webkit_user_content_manager_register_script_message_handler_with_reply(
          contents.get(), std::string(kMessageHandler).c_str(), nullptr)) {
    return make_error("the page's message handler cannot be registered");
  }
  // Held by the content manager, which the view holds: it outlives the handlers of both.
  auto* binding = new ViewBinding{this, state};
  g_object_set_data_full(G_OBJECT(contents.get()), "tracker-view", binding,
                         [](gpointer data) { delete static_cast<ViewBinding*>(data); });
  if (config_.global_script_interface) {
    g_signal_connect(contents.get(),
                     ("script-message-with-reply-received::" + std::string(kMessageHandler)).c_str(),
                     G_CALLBACK(on_script_message), binding);
    // The bridge script is injected only into top frames of our own origin, before any page script
    // runs.
    const std::string allow = std::string(kOwnOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    const std::string source = bridge_script(token_);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(contents.get(), script);
    // The content manager keeps its own reference to the script.
    webkit_user_script_unref(script);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                            "user-content-manager", contents.get(), nullptr));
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
  // Every handler of the view gets the same binding, which the content manager frees.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), binding);
  g_signal_connect(view, "create", G_CALLBACK(on_create), binding);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), binding);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), binding);
  return view;
}

void WebViewHost::load_page(WebKitWebView* view, const std::string& page) {
  // A leading slash is dropped, so "/index.html" and "index.html" both load the origin plus
  // "/index.html"; an empty page loads the origin's root.
  const std::string address =
      std::string(kOwnOrigin) + "/" + (page.empty() || page.front() != '/' ? page : page.substr(1));
  webkit_web_view_load_uri(view, address.c_str());
}

void WebViewHost::deliver(const WindowHandle::State& state, const std::string& event,
                          const std::string& script) {
  // Runs only if the view exists, the page listens to `event`, and the page is still of our own
  // origin.
  if (!state.view || !state.listened.count(event) || !is_own_uri(current_uri(state.view))) return;
  // Fire and forget: no callback, so results and script errors are not seen.
  webkit_web_view_evaluate_javascript(state.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace tracker::shell
