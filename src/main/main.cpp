// solmere-tessark-tracker: the program's entry.

#include "main/app_main.h"
#include "main/setup.h"

int main() {
  tracker::AppHooks hooks;
  hooks.setup = tracker::setup;
  // Closing the window only hides it; the tray brings it back.
  hooks.window_event = [](tracker::shell::Application& app, tracker::shell::WindowEvent& event) {
    if (event.kind != tracker::shell::WindowEvent::Kind::CloseRequested) return;
    event.refuse_close();
    if (auto window = app.window(event.label)) window->hide();
  };
  tracker::app_main(std::move(hooks));
}
