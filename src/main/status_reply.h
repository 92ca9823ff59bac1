#pragma once
// The reply of the page's `status` command: a copy of what the page shows, taken under the locks of App, and
// its compact JSON text.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "tracking/app.h"

namespace tracker {

struct StatusReply {
  bool linked = false;
  std::optional<std::string> name;
  std::string status;
  std::size_t pending = 0;
  std::vector<json::Value> recent;
  std::vector<Legendary> legendaries;
  std::string site;
  std::string version;
};

// Holds saved, then the status text, then the Legendaries (the one order of App) while it copies; the base
// address is computed under them too, so the reply is one consistent view.
StatusReply take_status(App& app);

// One compact JSON object, members in the page's order: linked, name, status, pending, recent, legendaries,
// site, version. Legendaries are written as {"key","name"} in that order.
std::string write_status_reply(const StatusReply& reply);

// The same text, written under the same locks straight from App: the page asks for it after every `changed`,
// and the copy of the recent matches and the Legendaries would only be thrown away once written.
std::string status_reply_text(App& app);

// The reply for the page's own fetch, remembered (under the same locks) as what the page was given.
std::string fetch_status_reply(App& app);

// Whether a fetch now would give the page a reply other than the one it fetched last (always, before its
// first fetch). Compared under the locks of the reply, so that a fetch served meanwhile is either seen here
// or shows the page the state that was compared.
bool status_reply_differs(App& app);

}  // namespace tracker
