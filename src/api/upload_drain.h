#pragma once
// The upload drain: sends the queued matches to the service, oldest first, one request each, and decides what
// every outcome means for the queue, the token and the status line. It is the only code that removes entries
// from `pending`.

#include <memory>

#include "json/json.h"
#include "tracking/app.h"
#include "tracking/host.h"

namespace tracker::api {

inline constexpr const char* kUnlinkedStatus = "This PC was unlinked. Link it again to keep tracking.";

// Runs one drain on the calling thread, or returns at once when another drain holds the upload lock.
void flush_pending(Host& host, const std::shared_ptr<App>& app);

// Removes `sent` from the head of `pending` if it is still there (deep equality, numbers equal only when of
// the same kind), then writes tracker.json whether or not anything was removed.
void drop_uploaded(App& app, const json::Value& sent);

// Deep JSON equality as the queue needs it: unlike nlohmann's operator==, 1 and 1.0 differ (an unsigned or
// negative integer is never equal to a floating-point number) and NaN equals nothing.
bool same_json(const json::Value& a, const json::Value& b);

}  // namespace tracker::api
