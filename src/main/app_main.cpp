#include "main/app_main.h"

#include <cstdlib>

#include "base/report.h"
#include "main/handlers.h"
#include "runtime/threads.h"
#include "shell/data_folder.h"
#include "shell/notification.h"
#include "shell/single_instance.h"

namespace tracker {

AppConfig context_thread() {
  return build_app_config(embedded_page_files());
}

namespace {

constexpr const char* kNoAnswerLine =
    "a running copy of the tracker does not answer: end it, then start the tracker again";
constexpr const char* kNoAnswerBody =
    "A running copy of the tracker does not answer. End it, then start the tracker again.";

// One copy per user: a later start brings the running copy's window to the front and ends here, before it
// has read tracker.json or made anything of its own. A running copy that does not answer would leave the
// user with nothing to see, so the start says so, where it can be seen, and fails.
std::unique_ptr<shell::SingleInstance> claim_or_hand_over() {
  std::optional<std::filesystem::path> lock_folder;
  if (auto folder = shell::app_data_folder(); folder && shell::create_data_folder(*folder)) {
    lock_folder = *folder;
  }
  // A folder that cannot be made is left to setup, which reports it.
  auto claim = shell::SingleInstance::claim(std::string(kAppIdentifier), lock_folder);
  switch (claim.outcome) {
    case shell::InstanceClaim::Outcome::Ours:
      return std::move(claim.instance);
    case shell::InstanceClaim::Outcome::HandedOver:
      std::fflush(nullptr);
      std::_Exit(0);
    case shell::InstanceClaim::Outcome::NoAnswer:
      break;
  }
  report_line(kNoAnswerLine);
  shell::Notifier notifier{std::string(kAppIdentifier)};
  (void)notifier.show(kProductName, kNoAnswerBody);  // a notification that cannot be shown is dropped
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

void app_main(AppHooks hooks) {
  std::shared_ptr<shell::SingleInstance> claim = claim_or_hand_over();
  // The self-update facility reads its settings from the configuration (plugin_settings["updater"]) when
  // setup starts it; the notification facility is the shell's own and is ready once the application is built.
  ThreadOptions options;
  options.stack_size = std::size_t{8} * 1024 * 1024;
  options.name = "tracker-config";
  AppConfig config =
      run_on_thread_and_wait<AppConfig>(context_thread, options, "unable to create thread with 8MiB stack");

  auto app = shell::Application::build(std::move(config.shell));
  if (!app) {
    report_line("error while running the tracker: " + app.error_text());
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
  // The end of the session is a Quit: the newest link, which may still be on its way to the keyring, is not
  // dropped as a plain SIGTERM would drop it.
  running->on_termination([running] { quit_tracker(*running); });
  claim->on_present([running](const shell::PresentRequest& request) {
    handle_present(*running, request.timestamp, request.startup_id);
  });
  (void)running->manage<shell::SingleInstance>(std::move(claim));  // held until the process ends
  running->run();
}

}  // namespace tracker
