// solmere-tessark-tracker: the program's entry.

#include "main/app_main.h"
#include "main/handlers.h"
#include "main/setup.h"
#include "main/shell_host.h"

// Wires setup, the window-event handler and the command dispatcher factory into one AppHooks,
// moved into app_main.
int main() {
  tracker::AppHooks hooks;
  hooks.setup = tracker::setup;
  hooks.window_event = tracker::handle_window_event;
  hooks.make_dispatcher = tracker::command_dispatcher;
  tracker::app_main(std::move(hooks));
}
