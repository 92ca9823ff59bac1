#include "main/shell_host.h"

#if __has_include("api/upload_drain.h")
#include "api/upload_drain.h"
#define TRACKER_HAVE_UPLOAD_DRAIN 1
#endif

namespace tracker {

void ShellHost::emit(std::string_view event) {
  app_.emit(event);
}

void ShellHost::request_attention() {
  if (auto window = app_.main_window()) window->request_attention();
}

void ShellHost::notify(const std::string& title, const std::string& body) {
  (void)app_.notify(title, body);  // a notification that cannot be shown is dropped
}

void ShellHost::flush_pending(const std::shared_ptr<App>& app) {
#ifdef TRACKER_HAVE_UPLOAD_DRAIN
  api::flush_pending(*this, app);
#else
  (void)app;
#endif
}

std::shared_ptr<App> ShellHost::find_app() {
  return app_.state<App>();
}

}  // namespace tracker
