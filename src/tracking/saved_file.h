#pragma once
// tracker.json: reading it once at start-up and rewriting it whole after every change of Saved.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/identity.h"
#include "tracking/app.h"
#include "tracking/credential_sync.h"

namespace tracker {

// What load_saved found. `saved` is the empty state whenever the file could not be used.
struct Loaded {
  Saved saved;
  // The file was read and parsed: the credential store's entry, when there is one, is the token.
  bool usable = false;
  // The file existed but could not be used: its bytes are kept beside it by the save that first replaces it.
  bool unusable = false;
  // Whether the credential store could be asked, and if so what its entry held. A store that could not be
  // asked leaves the entry alone until it answers or the token is changed.
  bool store_known = false;
  std::optional<std::string> stored;
  // `saved.token` is the file's own `token` string (the store did not supply one).
  bool token_from_file = false;
};

// Where the bytes of an unusable tracker.json are kept when a save replaces it: "tracker.json.unusable", then
// "tracker.json.unusable.1", ... (the first free name; only when every name is taken, the side file with the
// oldest bytes is replaced).
std::filesystem::path unusable_copy_path(const std::filesystem::path& path, unsigned n = 0);

// Reads and parses tracker.json by the strict load rules, without asking the credential store; never fails.
// The token is the file's `token` string; the store's first answer may still replace it (see make_app).
Loaded load_saved_file(const std::filesystem::path& path);

// load_saved_file, then the credential store is asked on the calling thread: its entry, when it has one, is
// the token of a usable file.
Loaded load_saved(const std::filesystem::path& path, CredentialStore& credentials);

// Builds the one shared App from the path of tracker.json and what load_saved found. When the store was not
// asked (or did not answer), its first answer on the credential thread supplies the token as load_saved
// would have, as long as nobody changed the token meanwhile.
std::shared_ptr<App> make_app(std::filesystem::path path, Loaded loaded,
                              std::shared_ptr<CredentialStore> credentials,
                              const CredentialTiming& timing = {});

// Waits until the credential thread has nothing left to try at once (the store answered and is in line, or it
// failed and is paused), at most `wait`. For the threads that need the token before their first step.
bool settle_credentials(App& app, std::chrono::milliseconds wait);

// Writes the current Saved to tracker.json (atomically: a temporary file beside it, flushed, renamed over it,
// the folder flushed; mode 0600) and hands the token to the credential thread, which brings the store in line
// with it without anyone waiting: each call into the store is bounded, a store that refuses or does not
// answer is paused (until the token changes, or a while later), and is never asked to unlock. While the
// store cannot be asked, a token unchanged since start is left alone (the entry is never deleted on that
// ground). The file holds null for the token, except a token that came from tracker.json, which stays there
// as it was until the store holds it. Bytes equal to those this process last wrote, while that file is still
// in place (same inode, size and times), are not written again. Failures are dropped. Safe to
// call from any thread, never while `saved_mutex` is held; rewrites never interleave and a later copy is
// never overwritten by an earlier one. A tracker.json that is a symbolic link stays one: the file it leads to
// is what gets replaced.
void save(App& app);

// The written form of tracker.json for a copy of Saved; the token is written as null, or as `kept_token`.
std::string format_saved(const Saved& saved);
std::string format_saved(const Saved& saved, const std::optional<std::string>& kept_token);

// For the end of the process (quit, self-update): waits for a rewrite of the file under way to finish (never
// for the credential store) and keeps any later one from starting, so the process can end without leaving a
// torn file. Undone only by unblock_saves.
void block_saves_for_exit(App& app);

// For an exit that did not happen after all (an update whose new program could not be started): saves run
// again, and a save refused while they were blocked runs now, so no change is lost.
void unblock_saves(App& app);

}  // namespace tracker
