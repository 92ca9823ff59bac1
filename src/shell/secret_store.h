#pragma once
// The link token on the desktop: the Secret Service (gnome-keyring, KWallet, ...) reached through libsecret.
// One entry, found by the application identifier, holds it.

#include <optional>
#include <string>

#include "json/result.h"

namespace tracker::shell {

// The entry carries the schema "com.solmeretessark.tracker" and the attribute application =
// "com.solmeretessark.tracker". A store that cannot be asked (no session bus, no Secret Service, a locked
// collection) answers with an error, never with "no entry". Error texts never contain the token.
class SecretServiceStore {
 public:
  // The entry's text; nullopt when there is no entry.
  Result<std::optional<std::string>> read();
  // Replaces the entry's text (or makes the entry).
  Result<void> store(const std::string& token);
  // Deletes the entry; no entry to delete is success.
  Result<void> erase();
};

}  // namespace tracker::shell
