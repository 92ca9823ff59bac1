#pragma once
// The one shared application state and its persisted part.
//
// Lock order: saved before status_text before legendaries (before fetched_reply). Only the status reply, the
// page's or the one compared with it, holds more than one of them at a time. last_press is never held
// together with another lock. upload_lock is only ever tried. No lock but upload_lock is held across file or
// network I/O or while an event is sent.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "tracking/host.h"

namespace tracker {

struct Legendary {
  std::string key;
  std::string name;
};

struct Saved {
  std::optional<std::string> token;
  std::optional<std::string> name;
  std::optional<std::string> lastMatchAt;
  std::optional<std::string> lastResults;
  std::optional<std::string> lastMatchId;
  std::vector<json::Value> pending;  // oldest first
  std::vector<json::Value> recent;   // newest first, at most 20

  bool operator==(const Saved&) const = default;
};

struct LastPress {
  std::string match_id;
  std::chrono::steady_clock::time_point at;
};

struct App {
  std::filesystem::path path;  // tracker.json

  std::mutex saved_mutex;
  Saved saved;
  // Under saved_mutex: the token was set or cleared in this run (set_token_locked), so the credential store's
  // entry as found at start-up no longer counts.
  bool token_set_in_run = false;

  std::mutex status_mutex;
  std::string status_text;

  std::mutex legendaries_mutex;
  std::vector<Legendary> legendaries;

  // The `status` reply the page fetched last, so that `changed` goes out only when a fetch would now show the
  // page something else. Empty until the page's first fetch.
  std::mutex fetched_mutex;
  std::string fetched_reply;

  std::mutex last_press_mutex;
  std::optional<LastPress> last_press;

  // One upload drain at a time; only ever tried (test_and_set), never waited for.
  std::atomic_flag upload_lock;
  // What one drain leaves for the next (the service's pacing); only a drain, holding upload_lock, touches it.
  struct DrainMemory;
  std::shared_ptr<DrainMemory> drain_memory;

  // Where the token lives. Never null once the App is built.
  std::shared_ptr<CredentialStore> credentials;

  // Bookkeeping of save(): serialises rewrites and remembers what the credential store holds.
  struct SaveState;
  std::shared_ptr<SaveState> save_state;
};

}  // namespace tracker
