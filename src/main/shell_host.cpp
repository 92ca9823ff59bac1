#include "main/shell_host.h"

#include "api/upload_drain.h"
#include "main/status_reply.h"

namespace tracker {

void ShellHost::emit(std::string_view event) {
  // `changed` makes the page fetch the whole state: worth that round trip (and waking the web process) only
  // when the state it would fetch is not the one it fetched last. Most are not: every watcher cycle without
  // the game sets the waiting text again, and every cycle while linked runs a drain that finds nothing to
  // upload.
  if (event == "changed") {
    if (auto app = find_app(); app && !status_reply_differs(*app)) return;
  }
  app_.emit(event);
}

void ShellHost::request_attention() {
  if (auto window = app_.main_window()) window->request_attention();
}

void ShellHost::notify(const std::string& title, const std::string& body) {
  (void)app_.notify(title, body);  // a notification that cannot be shown is dropped
}

void ShellHost::flush_pending(const std::shared_ptr<App>& app) {
  api::flush_pending(*this, app);
}

std::shared_ptr<App> ShellHost::find_app() {
  return app_.state<App>();
}

bool dispatch_command(shell::Application& app, runtime::PageCall call) {
  CommandContext context;
  context.host = std::make_shared<ShellHost>(app);
  context.runtime = &app.runtime();
  return dispatch_command(context, std::move(call));
}

shell::CommandDispatcher command_dispatcher(shell::Application& app) {
  return [&app](runtime::PageCall call) { return dispatch_command(app, std::move(call)); };
}

}  // namespace tracker
