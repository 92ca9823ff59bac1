#pragma once
// Test doubles for the seams of tracking and api: a Host that records what it is asked, and an in-memory
// credential store that can be told to fail.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tracking/app.h"
#include "tracking/host.h"

namespace tracker::testing {

class FakeHost : public Host {
 public:
  struct Notification {
    std::string title;
    std::string body;
  };

  void emit(std::string_view event) override;
  void request_attention() override;
  void notify(const std::string& title, const std::string& body) override;
  void flush_pending(const std::shared_ptr<App>& app) override;
  std::shared_ptr<App> find_app() override;

  // What flush_pending does; by default nothing.
  std::function<void(const std::shared_ptr<App>&)> on_flush;
  std::shared_ptr<App> app;

  std::vector<std::string> events() const;
  std::vector<Notification> notifications() const;
  int attention_requests() const;
  int flushes() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<Notification> notifications_;
  int attention_ = 0;
  int flushes_ = 0;
};

class MemoryCredentialStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> read() override;
  Result<void> store(const std::string& token) override;
  Result<void> erase() override;
  bool locked(const Error& failure) const override;
  // Counts the request; answers as set_unlock_answer says (by default: declined at once).
  Result<void> unlock() override;
  void cancel_unlock() override;

  void set(std::optional<std::string> token);
  std::optional<std::string> get() const;
  void set_failing(bool failing);  // every call fails, as a store that cannot be reached
  void set_locked(bool locked);    // every call fails as locked, until unlocked (by unlock() or by this)
  int writes() const;              // store() and erase() calls that reached the store
  int calls() const;               // every call, failed ones included

  // How unlock() answers: at once, or only when answer_unlock() or cancel_unlock() is called (the user
  // looks at the prompt).
  enum class UnlockAnswer { Accept, Decline, Wait };
  void set_unlock_answer(UnlockAnswer answer);
  void answer_unlock(bool accept);  // the user's answer to a waiting unlock()
  int unlock_requests() const;
  bool unlock_pending() const;
  // Bounded waits: until unlock() has been called this many times in all, or until no unlock() is pending.
  bool wait_unlock_requests(int count) const;
  bool wait_unlock_ended() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::string> token_;
  bool failing_ = false;
  bool locked_ = false;
  int writes_ = 0;
  int calls_ = 0;
  UnlockAnswer unlock_answer_ = UnlockAnswer::Decline;
  int unlock_requests_ = 0;
  bool unlock_pending_ = false;
  std::optional<bool> answer_;  // for the pending unlock(); false also when cancelled
};

// A store whose every call hangs until release(), as a Secret Service that never answers; interrupt() is
// counted but ends nothing.
class HangingCredentialStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> read() override;
  Result<void> store(const std::string& token) override;
  Result<void> erase() override;
  void interrupt() override;

  bool wait_entered();  // a call has started (bounded wait)
  bool hanging() const;
  int interrupts() const;
  void release();

 private:
  void hang();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool entered_ = false;
  bool released_ = false;
  int interrupts_ = 0;
};

}  // namespace tracker::testing
