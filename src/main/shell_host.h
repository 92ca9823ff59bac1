#pragma once
// The application handle as match tracking and the service link see it, over the running window shell, and
// the page's commands over it.

#include <memory>

#include "main/commands.h"
#include "runtime/page_call.h"
#include "shell/application.h"
#include "tracking/app.h"
#include "tracking/host.h"

namespace tracker {

// Holds a reference to the application, which lives until the process ends. Usable from any thread.
class ShellHost : public Host {
 public:
  explicit ShellHost(shell::Application& app) : app_(app) {}

  void emit(std::string_view event) override;
  void request_attention() override;
  void notify(const std::string& title, const std::string& body) override;
  void flush_pending(const std::shared_ptr<App>& app) override;
  std::shared_ptr<App> find_app() override;

  shell::Application& application() { return app_; }

 private:
  shell::Application& app_;
};

// The commands over the running shell: its task runtime and an application handle of its own.
bool dispatch_command(shell::Application& app, runtime::PageCall call);

// The dispatcher to register with the shell.
shell::CommandDispatcher command_dispatcher(shell::Application& app);

}  // namespace tracker
