#include "shell/notification.h"

#include <libnotify/notify.h>

#include <cstring>

namespace tracker::shell {

std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Notifier::Notifier(std::string app_name) : app_name_(std::move(app_name)) {}

namespace {

bool server_takes_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

Result<void> Notifier::show(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  if (!initialised_) {
    if (!notify_init(app_name_.c_str())) return make_error("the notification service cannot be reached");
    initialised_ = true;
  }
  const std::string text = server_takes_markup() ? escape_notification_markup(body) : body;
  NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    std::string why = error ? error->message : "the notification was not shown";
    if (error) g_error_free(error);
    return make_error(why);
  }
  return {};
}

}  // namespace tracker::shell
