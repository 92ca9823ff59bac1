/*
 * Runs the periodic match watcher. Each cycle reads a cache snapshot and compares its last-match
 * time with the baseline kept in app->saved. On a change, it builds a match record, stores the new
 * baseline and the match together, flushes pending uploads and updates the status line. The
 * baseline fields are copied out under app->saved_mutex, so the record is built without holding
 * the lock. run_watcher waits until host.find_app yields an App, then loops cycles forever, and
 * watcher_cycle swallows every exception so that loop never stops.
 */
#include "tracking/watcher.h"

#include <mutex>
#include <thread>
#include <utility>

#include "tracking/match_queue.h"
#include "tracking/saved_file.h"
#include "tracking/status.h"

namespace tracker {

namespace {

// Gap between find_app attempts while no App is registered yet.
constexpr std::chrono::milliseconds kAppRetry{100};

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

void cycle_body(Host& host, const std::shared_ptr<App>& app, const SnapshotSource& read_cache) {
  CacheReading reading = read_cache();
  if (!reading.snapshot) {
    // No snapshot at all: only the status changes, and nothing is saved.
    set_status(host, *app, kWaitingText);
    return;
  }
  // Stats caught while the game rewrites them may be an older file's: taking them would move the baseline
  // back and forth and invent matches.
  if (reading.settling) return;
  const std::optional<GameSnapshot>& snapshot = reading.snapshot;

  std::optional<std::string> previous_at, previous_id, previous_results;
  {
    std::lock_guard lock(app->saved_mutex);
    previous_at = app->saved.lastMatchAt;
    previous_id = app->saved.lastMatchId;
    previous_results = app->saved.lastResults;
  }

  // A new match needs a stored baseline time. The first settled reading (previous_at empty) only
  // sets the baseline. Example: previous "t1", snapshot "t2" gives a new match; previous empty,
  // snapshot "t2" gives none, and the baseline becomes "t2".
  const bool new_match =
      previous_at && snapshot->last_match_played && *previous_at != *snapshot->last_match_played;
  json::Value record;
  // Built from the copied previous id and results before the lock below overwrites them.
  if (new_match) record = watcher_record(*snapshot, previous_id, previous_results);

  // The moved baseline and the match it found reach the disk in one write: a process ended between two
  // writes would have kept the baseline and lost the match for good.
  bool linked = false;
  {
    std::lock_guard lock(app->saved_mutex);
    app->saved.lastMatchAt = snapshot->last_match_played;
    app->saved.lastMatchId = snapshot->last_match_id;
    app->saved.lastResults = snapshot->match_results;
    if (new_match) {
      // Read under the same lock as add_match, so the status reflects the token at the moment the
      // match was stored.
      linked = app->saved.token.has_value();
      add_match(app->saved, std::move(record));
    }
  }
  // Runs on every settled cycle, even when the baseline did not change.
  save(*app);

  if (!new_match) {
    const std::string current = status_text(*app);
    // Only an empty or waiting status is replaced, so "Match recorded." stays shown through later
    // quiet cycles.
    if (current.empty() || current.starts_with("Waiting")) set_status(host, *app, kReadyText);
    return;
  }

  // A new match is flushed at once, and watcher_cycle flushes again after this body returns.
  host.flush_pending(app);
  set_status(host, *app, linked ? kRecordedText : kRecordedUnlinkedText);
  host.emit("match");
  host.request_attention();
}

}  // namespace

std::optional<std::string> infer_result(const std::optional<std::string>& previous,
                                        const std::optional<std::string>& current) {
  if (!previous || !current) return std::nullopt;
  // Example: previous "WL", current "WLW" gives "win". Current "WLWL" (two letters added) or "LLW"
  // (prefix changed) gives nothing.
  if (current->size() != previous->size() + 1 || !current->starts_with(*previous)) return std::nullopt;
  switch (current->back()) {
    case 'W':
      return "win";
    case 'L':
      return "loss";
    default:
      return std::nullopt;
  }
}

std::string watcher_match_id(const std::optional<std::string>& previous_id,
                             const std::optional<std::string>& current_id, const std::string& played_at) {
  // Example: previous "a1", current "a2" gives "a2". If current is "a1" again or absent, and
  // played_at is "t9", the id is "t-t9", so an unchanged game id still yields a distinct id per
  // match time.
  if (current_id && (!previous_id || *previous_id != *current_id)) return *current_id;
  return "t-" + played_at;
}

json::Value watcher_record(const GameSnapshot& snapshot, const std::optional<std::string>& previous_id,
                           const std::optional<std::string>& previous_results) {
  // cycle_body only calls this with a time present; value_or covers callers that pass none.
  const std::string played_at = snapshot.last_match_played.value_or(std::string());
  json::Value record = json::Value::object();
  record["gameMatchId"] = watcher_match_id(previous_id, snapshot.last_match_id, played_at);
  record["playedAt"] = played_at;
  // optional_text writes JSON null for an absent value, so the key is always present.
  record["result"] = optional_text(infer_result(previous_results, snapshot.match_results));
  record["deckName"] = optional_text(snapshot.deck_name);
  record["cardKeys"] = snapshot.card_keys;
  return record;
}

void watcher_cycle(Host& host, const std::shared_ptr<App>& app) {
  watcher_cycle(host, app, [] { return look_at_game_cache(); });
}

void watcher_cycle(Host& host, const std::shared_ptr<App>& app, const SnapshotSource& read_cache) {
  // Whatever goes wrong in one cycle, the flush still runs and the next cycle still comes.
  try {
    cycle_body(host, app, read_cache);
  } catch (...) {
  }
  // A separate try lets the flush run even when cycle_body threw.
  try {
    host.flush_pending(app);
  } catch (...) {
  }
}

void run_watcher(Host& host) {
  run_watcher(
      host, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      [] { return look_at_game_cache(); });
}

void run_watcher(Host& host, const Sleeper& sleep, const SnapshotSource& read_cache) {
  std::shared_ptr<App> app;
  for (;;) {
    try {
      // A throw here is treated the same as no App yet.
      app = host.find_app();
    } catch (...) {
    }
    if (app) break;
    sleep(kAppRetry);
  }
  for (;;) {
    watcher_cycle(host, app, read_cache);
    // The sleep starts after the cycle ends, so the interval runs from each cycle's end to the
    // next cycle's start.
    sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kWatchInterval));
  }
}

}  // namespace tracker
