#pragma once
// The link token on the desktop: the Secret Service (gnome-keyring, KWallet, ...) reached through
// libsecret. One entry, found by the application identifier, holds the link token.

#include <memory>
#include <optional>
#include <string>

#include "json/result.h"

namespace tracker::shell {

// The entry carries the schema "com.solmeretessark.tracker" and the attribute application =
// "com.solmeretessark.tracker". A store that cannot be asked (no session bus, no Secret Service, a locked
// collection) answers with an error, never with "no entry"; an erase that leaves a locked entry behind is an
// error too. read(), store() and erase() never unlock anything (no prompt is raised): only unlock() does.
// Calls block: run them off the event loop, and use interrupt() (cancel_unlock() for unlock()) from another
// thread to stop waiting for one. Error texts never contain the token.
class SecretServiceStore {
 public:
  SecretServiceStore();
  ~SecretServiceStore();
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  // The entry's text; nullopt when there is no entry.
  Result<std::optional<std::string>> read();
  // Replaces the entry's text (or makes the entry).
  Result<void> store(const std::string& token);
  // Deletes the entry; no entry to delete is success.
  Result<void> erase();
  // Asks a call under way on another thread to give up soon (not unlock()).
  void interrupt();

  // The failure came from a locked entry or collection.
  static bool locked(const Error& failure);
  // Asks the Secret Service to unlock the default collection and whatever holds the entry, when locked: the
  // desktop's prompter shows its dialog, and the call returns with the answer. Declined is an error; nothing
  // locked is success.
  Result<void> unlock();
  // Ends the wait of a pending unlock() from another thread. Its prompt stays with the user: this
  // gnome-keyring aborts when its caller dismisses an unlock prompt.
  void cancel_unlock();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tracker::shell
