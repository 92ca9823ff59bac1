#pragma once
// The one way a match record gets in: merged into the recent list, appended to the upload queue, saved, and
// then an upload flush.
//
// Records are JSON objects whose `gameMatchId` is a string. `recent` and `pending` may also hold values of
// other kinds (a hand-edited tracker.json): they are kept as they are and never matched.

#include <cstddef>
#include <memory>
#include <vector>

#include "json/json.h"
#include "tracking/app.h"
#include "tracking/host.h"

namespace tracker {

inline constexpr std::size_t kRecentLimit = 20;

// Merges `record` into `recent`: the first object entry with an equal `gameMatchId` takes the record's
// non-null members in place; when there is none, a copy goes to the front and the list is cut to
// kRecentLimit. Returns false (and leaves `recent` alone) when the record is not an object with a string
// `gameMatchId`.
bool merge_into_recent(std::vector<json::Value>& recent, const json::Value& record);

// Merges `record` into `recent` and appends it to `pending`, for a caller that holds `saved_mutex` and saves
// afterwards. Returns false (and changes nothing) when the record is not an object with a string
// `gameMatchId`.
bool add_match(Saved& saved, json::Value record);

// The first half of queue_match: merge into `recent` and append to `pending` under the saved lock, then save.
// No flush. Returns false when the record was refused (not an object with a string `gameMatchId`); nothing
// changes then.
bool enqueue_match(App& app, json::Value record);

// enqueue_match, then host.flush_pending(app) on the calling thread; returns when the flush has returned.
// A refused record changes nothing and flushes nothing.
void queue_match(Host& host, const std::shared_ptr<App>& app, json::Value record);

}  // namespace tracker
