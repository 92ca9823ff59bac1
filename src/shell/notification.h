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
  explicit Notifier(std::string app_name);
  // Shows one notification with a title and a body and nothing else set. Thread-safe; blocks for the bus.
  Result<void> show(const std::string& title, const std::string& body);

 private:
  std::mutex mutex_;
  std::string app_name_;
  bool initialised_ = false;
};

}  // namespace tracker::shell
