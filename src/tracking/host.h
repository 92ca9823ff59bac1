#pragma once
// What match tracking and the service link need of the rest of the program. The desktop shell fills these in
// (src/main wires them); tests use the doubles in tests/support.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/result.h"

namespace tracker {

struct App;

// The operating system's per-user credential store, narrowed to the application's one entry (the bearer
// token).
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The entry's text; nullopt when there is no entry. An error means the store could not be asked (no bus, no
  // service, a locked collection): that is not the same as "no entry".
  virtual Result<std::optional<std::string>> read() = 0;
  virtual Result<void> store(const std::string& token) = 0;
  // Deletes the entry. An entry that is still there afterwards (a locked one is skipped by the store) is a
  // failure, never "nothing to delete".
  virtual Result<void> erase() = 0;
  // Asks a call under way on another thread to give up soon (it was waited for too long). May do nothing.
  // A pending unlock() is not affected.
  virtual void interrupt() {}

  // Whether a failure of read(), store() or erase() came from a locked entry or collection, which unlock()
  // may open.
  virtual bool locked(const Error& failure) const {
    (void)failure;
    return false;
  }
  // Asks the store to open what is locked (the desktop shows its own prompt) and returns with the user's
  // answer, however long that takes: call it only from a thread that nobody else waits for. An error when the
  // user declined, or when nothing can be asked.
  virtual Result<void> unlock() { return make_error("credential store: it cannot be opened"); }
  // Makes a pending unlock() return soon (as declined). Its prompt may stay with the user, whose answer then
  // only opens the store or not. May do nothing.
  virtual void cancel_unlock() {}
};

// A CredentialStore over any store with the same three calls (the platform's own, which knows nothing of
// this interface).
template <class Store>
class CredentialStoreOver final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read() override { return store_.read(); }
  Result<void> store(const std::string& token) override { return store_.store(token); }
  Result<void> erase() override { return store_.erase(); }
  void interrupt() override { store_.interrupt(); }
  bool locked(const Error& failure) const override { return Store::locked(failure); }
  Result<void> unlock() override { return store_.unlock(); }
  void cancel_unlock() override { store_.cancel_unlock(); }

 private:
  Store store_;
};

// The application handle as tracking and the service link see it.
class Host {
 public:
  virtual ~Host() = default;
  // Sends an event without payload ("changed", "match") to the page. A failure is dropped. `changed` (the
  // state the page fetches may have changed) may be left unsent when the page has that state already.
  virtual void emit(std::string_view event) = 0;
  // Asks for the user's attention on the main window (informational kind). A failure is dropped.
  virtual void request_attention() = 0;
  // Shows a desktop notification. A failure is dropped.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Runs one upload drain on the calling thread (or returns at once when one is running).
  virtual void flush_pending(const std::shared_ptr<App>& app) = 0;
  // The shared App from the registry of shared state; null before setup registered it.
  virtual std::shared_ptr<App> find_app() = 0;
};

}  // namespace tracker
