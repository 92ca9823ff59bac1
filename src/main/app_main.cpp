#include "main/app_main.h"

#include <cstdio>
#include <cstdlib>

#include "main/threads.h"

namespace tracker {

AppConfig context_thread() {
  return build_app_config(embedded_page_files());
}

void app_main(AppHooks hooks) {
  // The self-update facility reads its settings from the configuration (plugin_settings["updater"]) when
  // setup starts it; the notification facility is the shell's own and is ready once the application is built.
  ThreadOptions options;
  options.stack_size = std::size_t{8} * 1024 * 1024;
  options.name = "tracker-config";
  AppConfig config =
      run_on_thread_and_wait<AppConfig>(context_thread, options, "unable to create thread with 8MiB stack");

  auto app = shell::Application::build(std::move(config.shell));
  if (!app) {
    std::fprintf(stderr, "error while running the tracker: %s\n", app.error_text().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  (*app)->on_setup(std::move(hooks.setup));
  (*app)->on_window_event(std::move(hooks.window_event));
  if (hooks.make_dispatcher) {
    (*app)->set_command_dispatcher(hooks.make_dispatcher(**app));
  } else {
    (*app)->set_command_dispatcher(std::move(hooks.dispatcher));
  }
  // Leaked on purpose: the application lives until the process ends inside the loop.
  shell::Application* running = app->release();
  running->run();
}

}  // namespace tracker
