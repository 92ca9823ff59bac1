#pragma once
// The program's start: the configuration on its own thread, the application built around it, the event loop.

#include <functional>

#include "main/app_config.h"
#include "shell/application.h"

namespace tracker {

struct AppHooks {
  shell::SetupHook setup;               // called once on the main thread when the window exists
  shell::WindowEventHook window_event;  // e.g. a close request turned into hiding
  shell::CommandDispatcher dispatcher;  // the page's commands; none: every command is "not found"
  // Builds the dispatcher once the application exists (it needs the application); wins over `dispatcher`.
  std::function<shell::CommandDispatcher(shell::Application&)> make_dispatcher;
};

// The body of the configuration thread.
AppConfig context_thread();

// Ends with exit code 0 at once when another copy of the program runs for this user (it is asked to bring its
// window to the front). Otherwise builds the configuration on a named thread with an 8 MiB stack (waited
// for), builds the application (no display: "error while running the tracker: ..." on stderr and exit code 1)
// and runs the event loop. Never returns: the process ends with the loop's exit code or at a fatal error.
[[noreturn]] void app_main(AppHooks hooks);

}  // namespace tracker
