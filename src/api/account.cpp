#include "api/account.h"

#include <optional>

#include "api/service_client.h"
#include "api/upload_drain.h"
#include "tracking/saved_file.h"

namespace tracker::api {
namespace {

bool token_is(App& app, const std::string& token) {
  std::lock_guard lock(app.saved_mutex);
  return app.saved.token == token;
}

}  // namespace

void refresh_me(App& app) {
  std::optional<std::string> token;
  {
    std::lock_guard lock(app.saved_mutex);
    token = app.saved.token;
  }
  if (!token) return;
  auto me = fetch_me(*token);
  if (!me) return;
  // A reply that comes back after an unlink or a relink belongs to a link that is gone: it is not kept.
  if (!token_is(app, *token)) return;
  {
    std::lock_guard lock(app.legendaries_mutex);
    app.legendaries = std::move(me->legendaries);
  }
  {
    std::lock_guard lock(app.saved_mutex);
    if (app.saved.token != token) return;
    app.saved.name = std::move(me->name);
  }
  save(app);
}

Result<Linked> request_link(const std::string& code) {
  return link_request(code);
}

void link_followup(Host& host, std::shared_ptr<App> app) {
  if (!app) return;
  try {
    refresh_me(*app);
  } catch (...) {
    // The fetch is best effort; the drain below runs whatever happened to it.
  }
  flush_pending(host, app);
}

}  // namespace tracker::api
