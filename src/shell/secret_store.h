#pragma once
// The credential store on the desktop: the Secret Service (gnome-keyring, KWallet, ...) reached through
// libsecret. One entry, found by the application identifier, holds the link token.

#include <memory>

#include "tracking/host.h"

namespace tracker::shell {

// The entry carries the schema "com.solmeretessark.tracker" and the attribute application =
// "com.solmeretessark.tracker". A store that cannot be asked (no session bus, no Secret Service, a locked
// collection) answers with an error, never with "no entry"; an erase that leaves a locked entry behind is an
// error too. Nothing is ever unlocked (no prompt is raised). Calls block: run them off the event loop, and
// use interrupt() from another thread to cut one short. Error texts never contain the token.
std::shared_ptr<CredentialStore> make_secret_store();

}  // namespace tracker::shell
