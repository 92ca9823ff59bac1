#pragma once
// What the tracker learns about the user's account: the account fetch, the link request, and what follows a
// successful link.

#include <memory>
#include <string>

#include "api/records.h"
#include "json/result.h"
#include "tracking/app.h"
#include "tracking/host.h"

namespace tracker::api {

// Fetches the account with the stored token and keeps its name and Legendaries, provided the token is still
// the one the fetch used. Every failure is dropped silently. Blocking.
void refresh_me(App& app);

// Exchanges the link code, exactly as typed, for a token and the account name. Stores nothing; a failure is
// the message text to show. Blocking.
Result<Linked> request_link(const std::string& code);

// After a successful link: refresh_me, then one upload drain, whatever the fetch gave.
void link_followup(Host& host, std::shared_ptr<App> app);

}  // namespace tracker::api
