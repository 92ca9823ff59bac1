#pragma once
// The upload drain: sends the queued matches to the service, oldest first, one request each, and decides what
// every outcome means for the queue, the token and the status line. It is the only code that removes entries
// from `pending`.

#include <chrono>
#include <functional>
#include <memory>

#include "json/json.h"
#include "tracking/app.h"
#include "tracking/host.h"

namespace tracker::api {

inline constexpr const char* kUnlinkedStatus = "This PC was unlinked. Link it again to keep tracking.";

// How long the same queued match may be answered 500 on every drain before it counts as rejected: long
// enough for the service to be deployed or mended, short enough that a match it can never take does not hold
// the queue for good.
inline constexpr std::chrono::hours kServerErrorPatience{1};

// Where the drain reads the time: the patience with 500s and a Retry-After in seconds run on the steady
// clock, a Retry-After date is compared with the system clock.
struct DrainClock {
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::chrono::system_clock::time_point()> system_now = [] {
    return std::chrono::system_clock::now();
  };
};

// Runs one drain on the calling thread, or returns at once when another drain holds the upload lock.
//
// Besides "unlinked" and the unreachable text (every "not now" status among them), two replies keep the head
// of the queue: a 429 or 503 with a Retry-After, after which no upload is tried until the time it names
// (at most an hour on); and a 500, until the same head has been answered 500 on every drain for
// kServerErrorPatience, when it is rejected like any other status of 400 and above.
void flush_pending(Host& host, const std::shared_ptr<App>& app);
void flush_pending(Host& host, const std::shared_ptr<App>& app, const DrainClock& clock);

// Removes `sent` from the head of `pending` if it is still there (deep equality, numbers equal only when of
// the same kind), then writes tracker.json whether or not anything was removed.
void drop_uploaded(App& app, const json::Value& sent);

// Deep JSON equality as the queue needs it: unlike nlohmann's operator==, 1 and 1.0 differ (an unsigned or
// negative integer is never equal to a floating-point number) and NaN equals nothing.
bool same_json(const json::Value& a, const json::Value& b);

}  // namespace tracker::api
