#pragma once
// Keeps the credential store's entry in line with the token, on a thread of its own, so that no save, no
// shortcut press, no page command and no quit ever waits for the store. A store that hangs (a Secret Service
// that never answers) costs this thread at most one bound per attempt, after which the store counts as
// unreachable and is left alone for a while. A locked store is asked once to open for each token that the
// user set or cleared: the desktop shows its prompt, and the answer is waited for on a thread of its own,
// with no bound, while the attempts go on as before.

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
  // tracker.json says that an unlink of an earlier run could not erase the entry: it is erased now, and never
  // taken for the token.
  bool erase_owed = false;
};

// What tracker.json carries for the credential store, beside null for the token.
struct CredentialNotes {
  // A token from tracker.json that the store does not hold yet: the file keeps it as it was.
  std::optional<std::string> kept_token;
  // The token was cleared and the store may still hold an entry: the next start must not take it.
  bool erase_owed = false;

  bool operator==(const CredentialNotes&) const = default;
};

// What the user is told, once for each token set or cleared in this run, when the store cannot follow it.
enum class CredentialNotice {
  LinkNotKept,      // the link lasts only until the tracker quits
  UnlinkNotErased,  // the store still holds the link that was undone
};

class CredentialSync : public std::enable_shared_from_this<CredentialSync> {
 public:
  struct Hooks {
    // The store's first answer held `entry`, and the start-up rule makes it the token: replace the App's
    // token unless it was set or cleared in this run. Runs on the sync thread; may call want().
    std::function<void(const std::string& entry)> adopt;
    // What tracker.json should carry for the store changed (a kept token is in the store now, an owed erase
    // is done): rewrite the file.
    std::function<void()> rewrite;
    // The store could not follow the latest token. Runs on a thread of the sync, without its lock.
    std::function<void(CredentialNotice)> tell;
  };

  static std::shared_ptr<CredentialSync> create(std::shared_ptr<CredentialStore> store, CredentialStart start,
                                                CredentialTiming timing);
  CredentialSync(const CredentialSync&) = delete;
  CredentialSync& operator=(const CredentialSync&) = delete;

  // Set once, before the first want().
  void set_hooks(Hooks hooks);

  // The token of the latest copy of Saved; `set_in_run`: the token was set or cleared in this run (a link, an
  // unlink). Never waits for the store. Calls must come in the order of the copies (save() makes them under
  // its own lock). Returns what tracker.json carries for the store along with that copy.
  CredentialNotes want(std::optional<std::string> token, bool set_in_run);

  // Waits until there is nothing left to try at once: the store is in line with the latest token, or it has
  // failed and is paused. False when `wait` ran out first.
  bool settle(std::chrono::milliseconds wait);

  // For the end of the process: a paused store is tried once more at once (without a prompt), and this waits
  // until the store is in line with the latest token or has failed, at most `wait`; then stop(). True when
  // the store is in line.
  bool finish(std::chrono::milliseconds wait);

  // Ends the thread once its call under way (if any) returns; that call is interrupted, and the wait for an
  // open unlock prompt given up (the prompt stays with the user); nothing more is asked of the store.
  void stop();

  // Times the thread woke from waiting, for whatever reason (for tests and figures).
  int wakeups() const;

 private:
  struct Worker;
  CredentialSync(std::shared_ptr<CredentialStore> store, CredentialStart start, CredentialTiming timing);
  void start_thread();
  void run();
  bool in_line() const { return known_ && stored_ == desired_; }
  CredentialNotes notes() const;
  void ask_to_unlock();
  void tell_if_due(std::unique_lock<std::mutex>& lock);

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
  bool erase_owed_ = false;
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::milliseconds pause_{0};
  std::optional<std::optional<std::string>> failed_for_;
  // Counts the tokens set or cleared in this run (0: only the start-up one); the unlock prompt and the
  // notice are each given at most once per count.
  unsigned long generation_ = 0;
  unsigned long asked_generation_ = 0;
  unsigned long told_generation_ = 0;
  bool prompt_pending_ = false;
  unsigned long opened_ = 0;  // prompts the user accepted
  bool finishing_ = false;
  bool finish_failed_ = false;
  int wakeups_ = 0;
};

}  // namespace tracker
