#pragma once
// tracker.json: reading it once at start-up and rewriting it whole after every change of Saved.

#include <filesystem>
#include <memory>

#include "tracking/app.h"

namespace tracker {

inline constexpr const char* kAppIdentifier = "com.solmeretessark.tracker";

// What load_saved found. `saved` is the empty state whenever the file could not be used.
struct Loaded {
  Saved saved;
  // The file existed but could not be used: its bytes are kept beside it by the save that first replaces it.
  bool unusable = false;
};

// Reads and parses tracker.json by the strict load rules; never fails. The token comes from the credential
// store when it holds the entry, else from the file's `token` string.
Loaded load_saved(const std::filesystem::path& path, CredentialStore& credentials);

// Builds the one shared App from the path of tracker.json and what load_saved found.
std::shared_ptr<App> make_app(std::filesystem::path path, Loaded loaded,
                              std::shared_ptr<CredentialStore> credentials);

// Writes the current Saved to tracker.json (atomically) and brings the credential store in line with the token.
// Failures are dropped. Safe to call from any thread; rewrites never interleave and a later copy is never
// overwritten by an earlier one.
void save(App& app);

// For the end of the process (quit, self-update): waits for a rewrite under way to finish and keeps any later
// one from starting, so the process can end without leaving a torn file. Never undone.
void block_saves_for_exit(App& app);

}  // namespace tracker
