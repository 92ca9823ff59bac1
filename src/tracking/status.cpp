#include "tracking/status.h"

#include <mutex>
#include <utility>

namespace tracker {

void set_status(Host& host, App& app, std::string text) {
  {
    std::lock_guard lock(app.status_mutex);
    app.status_text = std::move(text);
  }
  // On every call, the same text included: whether the page has it already is the host's to judge.
  host.emit("changed");
}

std::string status_text(App& app) {
  std::lock_guard lock(app.status_mutex);
  return app.status_text;
}

}  // namespace tracker
