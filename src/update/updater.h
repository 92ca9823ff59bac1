#pragma once
// The periodic self-update: one attempt at start and another six hours after each attempt ends. An attempt
// reads the update manifest, and for a strictly newer version sets the status line, downloads the package,
// verifies its Minisign signature against the configured key and installs it; the process then ends with exit
// code 0.
//
// The core runs over UpdaterEnv, so it knows nothing of the shell: setup fills one with make_updater_env and
// runs updater_loop on a thread of its own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/result.h"
#include "update/linux_installer.h"
#include "update/update_http.h"

#ifndef TRACKER_UPDATE_INSTALLER_KIND
#define TRACKER_UPDATE_INSTALLER_KIND "elf"
#endif

namespace tracker {

inline constexpr std::chrono::seconds kUpdatePause{21600};
inline constexpr std::size_t kManifestLimit = 1024 * 1024;
inline constexpr std::size_t kPackageLimit = std::size_t{256} * 1024 * 1024;

// What the configuration gives the updater (its `plugin_settings` member `updater`).
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // manifest addresses, tried in order
  std::string pubkey;                  // Base64 of the Minisign public-key file; empty refuses every package
  std::string install_mode;            // `windows`.`installMode`; the Linux build has no use for it
};

Result<UpdaterSettings> read_updater_settings(const json::Value& settings);

// This build's platform keys: "linux-<arch>-<installer kind>" then "linux-<arch>".
std::vector<std::string> default_platform_keys();

struct UpdaterEnv {
  json::Value settings;         // plugin_settings["updater"]
  std::string current_version;  // the configuration's version
  std::vector<std::string> platform_keys = default_platform_keys();
  std::shared_ptr<UpdateHttpClient> http;
  // Sets the status line (set_status on the shared App).
  std::function<void(const std::string&)> set_status;
  // The current status text, put back when an offered update turns out to be installed already.
  std::function<std::string()> status_text;
  // The clean-up before the process ends (block_saves_for_exit on the shared App).
  std::function<void()> before_exit;
  // Undoes before_exit when the new program could not be started (unblock_saves on the shared App).
  std::function<void()> after_failed_start;
  // Ends the process; the program's default flushes stdio and calls _exit.
  std::function<void(int)> exit_process;
  // The running program's file and its arguments; the program's default finds them from its own code.
  std::function<Result<LinuxInstallTarget>()> locate_program;
  // Waits between attempts; returning false ends the loop (only tests do that).
  std::function<bool(std::chrono::nanoseconds)> sleep;
  // Writes one line (without its line feed) to standard error.
  std::function<void(const std::string&)> error_line;
};

// An env with the program's own parts: the libcurl client, real sleeping, standard error (one escaped line
// per report), the program's own file, _exit. The caller fills in the status and the clean-up.
UpdaterEnv make_updater_env(json::Value settings, std::string current_version);

// One attempt. It first removes what killed attempts left beside the program. Success is "no update", an
// offered package whose bytes are the running program's file (installed already: nothing is installed or
// restarted, and the status text from before is put back), or, in tests whose exit_process returns, an
// installed update; an error's text is what the loop prints. In the program an installed update does not
// return: the process has ended.
Result<void> check_for_update(UpdaterEnv& env);

// The updater thread's body: an attempt at once, then kUpdatePause after the end of each attempt. A failure
// is one line "update check failed: {}" on standard error. Returns only when env.sleep says so.
void updater_loop(UpdaterEnv& env);

}  // namespace tracker
