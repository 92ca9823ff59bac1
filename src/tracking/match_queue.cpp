/*
 * Keeps the saved match lists under saved_mutex. A record with a string gameMatchId is merged into
 * the recent list, newest first, and appended whole to the pending uploads. The saved file is
 * written after the lock is released. queue_match then runs an upload drain.
 */
#include "tracking/match_queue.h"

#include <mutex>
#include <utility>

#include "tracking/saved_file.h"

namespace tracker {

namespace {

bool is_record(const json::Value& record) {
  if (!record.is_object()) return false;
  auto id = record.find("gameMatchId");
  return id != record.end() && id->is_string();
}

}  // namespace

bool merge_into_recent(std::vector<json::Value>& recent, const json::Value& record) {
  if (!is_record(record)) return false;
  const json::Value& id = record["gameMatchId"];
  for (json::Value& entry : recent) {
    if (!entry.is_object()) continue;
    auto entry_id = entry.find("gameMatchId");
    if (entry_id == entry.end() || *entry_id != id) continue;
    // Null members of the record leave the entry's value as it was; every other member overwrites
    // it.
    for (const auto& [key, value] : record.items()) {
      if (value.is_null()) continue;
      entry[key] = value;
    }
    return true;
  }
  // An unknown id goes to the front. Beyond kRecentLimit, the oldest entries at the back are
  // dropped.
  recent.insert(recent.begin(), record);
  if (recent.size() > kRecentLimit) recent.resize(kRecentLimit);
  return true;
}

bool add_match(Saved& saved, json::Value record) {
  if (!merge_into_recent(saved.recent, record)) return false;
  // pending keeps the record as given, nulls included, even when recent merged it into an existing
  // entry.
  saved.pending.push_back(std::move(record));
  return true;
}

bool enqueue_match(App& app, json::Value record) {
  {
    std::lock_guard lock(app.saved_mutex);
    if (!add_match(app.saved, std::move(record))) return false;
  }
  save(app);
  return true;
}

void queue_match(Host& host, const std::shared_ptr<App>& app, json::Value record) {
  if (!enqueue_match(*app, std::move(record))) return;
  host.flush_pending(app);
}

}  // namespace tracker
