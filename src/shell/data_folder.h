#pragma once
// The application's per-user data folder, where tracker.json lives.

#include <filesystem>

#include "json/result.h"

namespace tracker::shell {

// $XDG_DATA_HOME/<application identifier>, or ~/.local/share/<application identifier> when XDG_DATA_HOME is
// unset, empty or not an absolute path. The home folder comes from HOME, else from the user database.
Result<std::filesystem::path> app_data_folder();

// Creates the folder and any missing parents; the folder itself gets mode 0700 when it is made here. A folder
// that already exists is success; anything else standing in its place is an error.
Result<void> create_data_folder(const std::filesystem::path& folder);

}  // namespace tracker::shell
