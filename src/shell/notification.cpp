#include "shell/notification.h"

#include <libnotify/notify.h>

#include <cstring>

#include "shell/glib_ptr.h"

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

namespace {

// libnotify writes a warning of its own when no notification server answers; a notification that cannot be
// shown is dropped without a word, so its messages are dropped too. Only libnotify's own domain is silenced.
void drop_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void silence_libnotify() {
  static const guint handler = g_log_set_handler(
      "libnotify", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      drop_message, nullptr);
  (void)handler;
}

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

Notifier::Notifier(std::string app_name) : app_name_(std::move(app_name)) {
  silence_libnotify();
}

Result<void> Notifier::show(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  if (!initialised_) {
    if (!notify_init(app_name_.c_str())) return make_error("the notification service cannot be reached");
    initialised_ = true;
  }
  const std::string text = server_takes_markup() ? escape_notification_markup(body) : body;
  const ObjectPtr<NotifyNotification> n(notify_notification_new(title.c_str(), text.c_str(), nullptr));
  // Names the desktop entry (packaging/<identifier>.desktop), from which the desktop takes the program's name
  // and icon.
  notify_notification_set_hint(n.get(), "desktop-entry", g_variant_new_string(app_name_.c_str()));
  ErrorPtr error;
  if (!notify_notification_show(n.get(), error.out())) {
    return make_error(message_or(error, "the notification was not shown"));
  }
  return {};
}

}  // namespace tracker::shell
