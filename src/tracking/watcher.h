#pragma once
// The watcher thread: every 5 seconds it reads the game cache, turns a new last-match time into a match
// record, keeps the status line in step with the game, and runs an upload flush.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json/json.h"
#include "tracking/app.h"
#include "tracking/game_cache.h"
#include "tracking/host.h"

namespace tracker {

inline constexpr const char* kWaitingText = "Waiting for Solmere TCG. Start the game to pick up your deck.";
inline constexpr const char* kReadyText =
    "Ready. After each match press Ctrl+Alt+W for a win or Ctrl+Alt+L for a loss.";
inline constexpr const char* kRecordedText = "Match recorded.";
inline constexpr const char* kRecordedUnlinkedText = "Match recorded. Link this PC to upload it.";
inline constexpr std::chrono::seconds kWatchInterval{5};

// What the game's results string says of the match just played: "win" or "loss" when exactly one letter ("W"
// or "L") was added to the previous string, else nothing.
std::optional<std::string> infer_result(const std::optional<std::string>& previous,
                                        const std::optional<std::string>& current);

// The id of a match the watcher saw: the game's id when it is there and new, else "t-" and the match time.
std::string watcher_match_id(const std::optional<std::string>& previous_id,
                             const std::optional<std::string>& current_id, const std::string& played_at);

// The record of a new match: gameMatchId, playedAt, result, deckName and cardKeys, all present.
json::Value watcher_record(const GameSnapshot& snapshot, const std::optional<std::string>& previous_id,
                           const std::optional<std::string>& previous_results);

// A source may also give a bare optional snapshot, which counts as settled.
using SnapshotSource = std::function<CacheReading()>;

// One cycle, from the cache read to the flush. A reading that is still settling (the game is writing its
// stats) records nothing and leaves the baseline alone: the next settled reading decides. Nothing the cycle
// meets escapes as an exception.
void watcher_cycle(Host& host, const std::shared_ptr<App>& app);
void watcher_cycle(Host& host, const std::shared_ptr<App>& app, const SnapshotSource& read_cache);

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// The body of the watcher thread. Finds the App once (retrying shortly until setup has registered it), then
// runs a cycle, sleeps 5 seconds from its end, and again, for the life of the process.
[[noreturn]] void run_watcher(Host& host);
[[noreturn]] void run_watcher(Host& host, const Sleeper& sleep, const SnapshotSource& read_cache);

}  // namespace tracker
