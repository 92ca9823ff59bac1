#pragma once
// tracker.json: reading it once at start-up and rewriting it whole after every change of Saved.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tracking/app.h"

namespace tracker {

inline constexpr const char* kAppIdentifier = "com.solmeretessark.tracker";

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
};

// Where the bytes of an unusable tracker.json are kept when a save replaces it (one file, replaced each
// time).
std::filesystem::path unusable_copy_path(const std::filesystem::path& path);

// Reads and parses tracker.json by the strict load rules; never fails. The token comes from the credential
// store when it holds the entry, else from the file's `token` string.
Loaded load_saved(const std::filesystem::path& path, CredentialStore& credentials);

// Builds the one shared App from the path of tracker.json and what load_saved found.
std::shared_ptr<App> make_app(std::filesystem::path path, Loaded loaded,
                              std::shared_ptr<CredentialStore> credentials);

// Writes the current Saved to tracker.json (atomically: a temporary file beside it, flushed, renamed over it;
// mode 0600) and brings the credential store in line with the token first. The store is written only when the
// token differs from what it is known to hold. While the store cannot be asked, a token unchanged since start
// is left alone (the entry is never deleted on that ground) and stays in memory; the file always holds null.
// Failures are dropped. Safe to call from any thread, never while `saved_mutex` is held; rewrites never
// interleave and a later copy is never overwritten by an earlier one.
void save(App& app);

// The written form of tracker.json for a copy of Saved; the token is always written as null.
std::string format_saved(const Saved& saved);

// For the end of the process (quit, self-update): waits for a rewrite under way to finish and keeps any later
// one from starting, so the process can end without leaving a torn file. Undone only by unblock_saves.
void block_saves_for_exit(App& app);

// For an exit that did not happen after all (an update whose new program could not be started): saves run
// again, and a save refused while they were blocked runs now, so no change is lost.
void unblock_saves(App& app);

}  // namespace tracker
