#pragma once
// Desktop notifications over the session bus (libnotify).

#include <mutex>
#include <string>
#include <string_view>

#include "json/result.h"

namespace tracker::shell {

// Escapes & < > as entities, for a server that reads its bodies as markup.
std::string escape_notification_markup(std::string_view text);

class Notifier {
 public:
  // app_name: the application identifier, also sent as the "desktop-entry" hint.
  explicit Notifier(std::string app_name);
  // Shows one notification with a title and a body; beyond them only the "desktop-entry" hint is set.
  // Thread-safe; blocks for the bus. libnotify's own warnings (no server, say) never reach stderr.
  Result<void> show(const std::string& title, const std::string& body);

 private:
  std::mutex mutex_;
  std::string app_name_;
  bool initialised_ = false;
};

}  // namespace tracker::shell
