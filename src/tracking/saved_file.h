#pragma once
// tracker.json: reading it once at start-up and rewriting it whole after every change of Saved.

#include <chrono>
#include <filesystem>
#include <functional>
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
  // The file says that an unlink could not erase the store's entry: that entry is not the token, and the
  // erase is tried again.
  bool erase_owed = false;
};

// The member of tracker.json, beside the seven of Saved, that is written (as true) only while an unlink still
// owes the credential store an erase. A reader that does not know it skips it.
inline constexpr const char* kEraseOwedMember = "tokenEraseOwed";

// What the user is told when the credential store cannot follow a link or an unlink of this run.
inline constexpr const char* kLinkNotKeptText =
    "This PC stays linked only until the tracker quits: the keyring could not keep the link. Open (unlock) "
    "the keyring to keep it.";
inline constexpr const char* kUnlinkNotErasedText =
    "This PC is unlinked, but the keyring still holds the old link: it could not be removed. Open (unlock) "
    "the keyring and the tracker removes it.";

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
// would have, unless the token was set or cleared in this run meanwhile. `tell_user` shows one of the two
// texts above when the store cannot follow a link or an unlink (once for each); it runs on a thread of the
// credential store's, which it may hold up.
std::shared_ptr<App> make_app(std::filesystem::path path, Loaded loaded,
                              std::shared_ptr<CredentialStore> credentials,
                              const CredentialTiming& timing = {},
                              std::function<void(const std::string& text)> tell_user = {});

// Sets the token (a link) or clears it (an unlink, the service's "unlinked" reply). Call with `saved_mutex`
// held, then save(). From then on the credential store's entry as found at start-up no longer counts, and
// until the store has erased its entry after a clearing, tracker.json says that an erase is owed.
void set_token_locked(App& app, std::optional<std::string> token);

// Waits until the credential thread has nothing left to try at once (the store answered and is in line, or it
// failed and is paused), at most `wait`. For the threads that need the token before their first step.
bool settle_credentials(App& app, std::chrono::milliseconds wait);

// Writes the current Saved to tracker.json (atomically: a temporary file beside it, flushed, renamed over it,
// the folder flushed; mode 0600) and hands the token to the credential thread, which brings the store in line
// with it without anyone waiting: each call into the store is bounded, a store that refuses or does not
// answer is paused (until the token changes, or a while later), and a locked one is asked to open only for a
// token set or cleared in this run. While the store cannot be asked, a token unchanged since start is left
// alone (the entry is never deleted on that ground). The file holds null for the token, except a token that
// came from tracker.json, which stays there as it was until the store holds it. Bytes equal to those this
// process last wrote, while that file is still in place (same inode, size and times), are not written again.
// Failures are dropped. Safe to call from any thread, never while `saved_mutex` is held; rewrites never
// interleave and a later copy is never overwritten by an earlier one. A tracker.json that is a symbolic link
// stays one: the file it leads to is what gets replaced.
void save(App& app);

// The written form of tracker.json for a copy of Saved; the token is written as null, or as the kept token of
// `notes`, and an owed erase adds its member after the seven.
std::string format_saved(const Saved& saved);
std::string format_saved(const Saved& saved, const CredentialNotes& notes);

// The moment the process is to end (quit, the end of the session, self-update): no save that begins from now
// on writes anything, or hands its token to the credential thread; a rewrite already under way goes on.
// Returns at once. Undone only by unblock_saves.
void stop_saves(App& app);

// stop_saves, then waits for the rewrite of the file under way at that moment (never for the credential
// store), so the process can end without leaving a torn file.
void block_saves_for_exit(App& app);

// After block_saves_for_exit, for quit and the end of the session: waits at most `wait` until the credential
// thread has brought the store in line with the token of the last save (stored, or erased), or has failed
// to; then stops that thread (a call under way is interrupted, the wait for an unlock prompt given up). True
// when the store is in line.
bool finish_credentials_for_exit(App& app, std::chrono::milliseconds wait);

// For an exit that did not happen after all (an update whose new program could not be started): saves run
// again, and a save refused while they were blocked runs now, so no change is lost.
void unblock_saves(App& app);

}  // namespace tracker
