#pragma once
// The top-level GTK window around a page view: its size hints, icons and background, and the events it
// reports. Main thread only (WindowHandle, in application.h, hands its calls to the main thread).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "shell/application.h"
#include "shell/shell_config.h"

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

// What a window reports, on the main thread.
struct WindowEvents {
  // A close request or a change of focus; a close request not refused destroys the window.
  std::function<void(WindowEvent&)> event;
  // The window is gone for good; the state no longer names a window or a view.
  std::function<void(const std::shared_ptr<WindowHandle::State>&)> destroyed;
};

// Makes the window of `spec` around `view`, with the icons of `config`, and names it in `state`. Neither the
// window nor the view is shown yet.
void make_window(const WindowSpec& spec, const ShellConfig& config, WebKitWebView* view,
                 const std::shared_ptr<WindowHandle::State>& state, WindowEvents events);

}  // namespace tracker::shell
