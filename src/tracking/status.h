#pragma once
// The status line: one text, changed only here; every call tells the page through `changed` (which the host
// sends on only when the page would see something new).

#include <string>

#include "tracking/app.h"
#include "tracking/host.h"

namespace tracker {

void set_status(Host& host, App& app, std::string text);

// A copy of the current status text.
std::string status_text(App& app);

}  // namespace tracker
