#pragma once
// The host of our pages in WebKit: the web context that serves our own origin (app://localhost/) from the
// page files, the web views with the script interface, the answers to the page's calls, the navigation policy
// (our own origin stays in the view, web addresses opened in a new window go to the browser, nothing else
// loads) and the report of a loaded page. Main thread only, but for the answers to page calls.

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "json/result.h"
#include "shell/application.h"
#include "shell/glib_ptr.h"
#include "shell/shell_config.h"

namespace tracker::shell {

class WebViewHost {
 public:
  // `config` must outlive the host; `token` is the script bridge's secret of this run. Reads the
  // TRACKER_REPORT_PAGE_LOAD, TRACKER_REPORT_COMMANDS and TRACKER_PAGE_CONSOLE switches (application.h).
  WebViewHost(const ShellConfig& config, std::string token);
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  void set_dispatcher(CommandDispatcher dispatcher);

  // A new web view (floating) for the window of `state`, with the script interface when the configuration
  // asks for it; it reports to `state` (the events the page listens to, the page loaded once).
  Result<WebKitWebView*> create_view(const std::shared_ptr<WindowHandle::State>& state);

  // Starts loading `page` (a path into the page-file table) of our own origin.
  static void load_page(WebKitWebView* view, const std::string& page);

  // Runs `script` in the window's page when that page is of our own origin and listens to `event`.
  static void deliver(const WindowHandle::State& state, const std::string& event, const std::string& script);

 private:
  struct ViewBinding;
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);

  const ShellConfig& config_;
  std::string token_;
  bool report_page_load_ = false;
  bool report_commands_ = false;
  CommandDispatcher dispatcher_;
  ObjectPtr<WebKitWebContext> context_;
};

}  // namespace tracker::shell
