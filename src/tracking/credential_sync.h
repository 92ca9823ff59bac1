#pragma once
// Keeps the credential store's entry in line with the token, on a thread of its own, so that no save, no
// shortcut press, no page command and no quit ever waits for the store. A store that hangs (a Secret Service
// that never answers, a locked collection waiting for a prompt nobody answers) costs this thread at most one
// bound per attempt, after which the store counts as unreachable and is left alone for a while.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tracking/host.h"

namespace tracker {

struct CredentialTiming {
  // How long one call into the store may take before it counts as "store unreachable".
  std::chrono::milliseconds bound{3000};
  // After a refusal or a time-out the store is asked again when the token changes, or after this pause,
  // which doubles with every further failure up to `longest_pause`.
  std::chrono::milliseconds first_pause{15000};
  std::chrono::milliseconds longest_pause{60000};
};

// What start-up knew about the store and the token.
struct CredentialStart {
  std::optional<std::string> token;   // the token the App started with
  bool store_known = false;           // the store was asked at load and answered
  std::optional<std::string> stored;  // its entry then
  // The token came out of tracker.json and the store does not hold it yet: the file keeps it until it does.
  bool token_from_file = false;
  // The file was usable, so a first answer of the store may still supply the token (its entry wins).
  bool entry_may_supply_token = false;
};

class CredentialSync : public std::enable_shared_from_this<CredentialSync> {
 public:
  struct Hooks {
    // The store's first answer held `entry`, and the start-up rule makes it the token: replace the App's
    // token if it is still the one it started with. Runs on the sync thread; may call want().
    std::function<void(const std::string& entry)> adopt;
    // A token kept in tracker.json is now in the store: rewrite the file without it.
    std::function<void()> rewrite;
  };

  static std::shared_ptr<CredentialSync> create(std::shared_ptr<CredentialStore> store, CredentialStart start,
                                                CredentialTiming timing);
  CredentialSync(const CredentialSync&) = delete;
  CredentialSync& operator=(const CredentialSync&) = delete;

  // Set once, before the first want().
  void set_hooks(Hooks hooks);

  // The token of the latest copy of Saved. Never waits for the store. Calls must come in the order of the
  // copies (save() makes them under its own lock).
  void want(std::optional<std::string> token);

  // The token tracker.json keeps for now: the file's own token while the store does not hold it yet and the
  // App's token is still that one; nullopt otherwise (the file then holds null).
  std::optional<std::string> kept_in_file(const std::optional<std::string>& token);

  // Waits until there is nothing left to try at once: the store is in line with the latest token, or it has
  // failed and is paused. False when `wait` ran out first.
  bool settle(std::chrono::milliseconds wait);

  // Ends the thread once its call under way (if any) returns; nothing more is asked of the store.
  void stop();

  // Calls into the store that were started, whether they answered or not (for tests and figures).

  // Times the thread woke from waiting, for whatever reason (for tests and figures).
  int wakeups() const;

 private:
  struct Worker;
  CredentialSync(std::shared_ptr<CredentialStore> store, CredentialStart start, CredentialTiming timing);
  void start_thread();
  void run();

  const std::shared_ptr<CredentialStore> store_;
  const CredentialTiming timing_;
  std::shared_ptr<Worker> worker_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Hooks hooks_;
  bool thread_started_ = false;
  bool stopping_ = false;
  bool idle_ = false;
  std::optional<std::string> desired_;
  bool known_ = false;
  std::optional<std::string> stored_;
  bool entry_may_supply_token_ = false;
  std::optional<std::string> kept_;  // a token from tracker.json that the store does not hold yet
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::milliseconds pause_{0};
  std::optional<std::optional<std::string>> failed_for_;
  int wakeups_ = 0;
};

}  // namespace tracker
