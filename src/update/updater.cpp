/*
 * Drives one self-update attempt and the loop that repeats it. check_for_update reads the settings
 * and the running version, clears stale update folders, and asks check for a newer version over
 * the configured endpoints. It then downloads the package, verifies its signature, compares it
 * with the running file and hands it to install_linux_package. Every outside effect goes through
 * UpdaterEnv, and updater_loop turns any failure, thrown or returned, into one error line before
 * sleeping.
 */
#include "update/updater.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include "base/http_reason.h"
#include "base/report.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "update/update_manifest.h"

namespace tracker {
namespace {

struct FoundUpdate {
  std::string version;  // normal form, no leading "v"
  PackageRef package;
};

bool success_status(long status) {
  return status >= 200 && status <= 299;
}

Result<std::optional<FoundUpdate>> check(UpdaterEnv& env, const UpdaterSettings& settings,
                                         const SemVer& current) {
  // Returned only when the endpoint list is empty; otherwise each endpoint's failure replaces it,
  // and the last one is returned.
  Error last{"no manifest address is configured for the updater"};
  for (const auto& endpoint : settings.endpoints) {
    auto reply = env.http->get(endpoint, "application/json", kManifestLimit);
    if (!reply) {
      last = reply.error();
      continue;
    }
    // 204 means no update is offered and stops the search without trying later endpoints.
    if (reply->status == 204) return std::optional<FoundUpdate>();
    if (!success_status(reply->status)) {
      last = Error{"Could not fetch a valid release JSON from the remote"};
      continue;
    }
    auto manifest = parse_update_manifest(reply->body);
    if (!manifest) {
      last = manifest.error();
      continue;
    }
    // Only a strictly newer version continues; an equal or older one ends the check with no
    // update.
    if (compare_semver(manifest->version, current) <= 0) return std::optional<FoundUpdate>();
    auto package = select_package(*manifest, env.platform_keys);
    // A missing platform entry is an error at once; later endpoints are not tried.
    if (!package) return package.error();
    return std::optional<FoundUpdate>(FoundUpdate{manifest->version.text(), std::move(*package)});
  }
  return last;
}

}  // namespace

Result<UpdaterSettings> read_updater_settings(const json::Value& settings) {
  if (!settings.is_object()) return make_error("the updater settings are missing");
  UpdaterSettings out;
  // A non-array `endpoints` is ignored and so ends in the no-address error; a missing `pubkey`
  // leaves the key empty.
  if (auto it = settings.find("endpoints"); it != settings.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_string()) return make_error("an updater endpoint is not a text");
      out.endpoints.push_back(e.get<std::string>());
    }
  }
  if (out.endpoints.empty()) return make_error("no manifest address is configured for the updater");
  if (auto it = settings.find("pubkey"); it != settings.end() && it->is_string()) {
    out.pubkey = it->get<std::string>();
  }
  if (auto w = settings.find("windows"); w != settings.end() && w->is_object()) {
    if (auto m = w->find("installMode"); m != w->end() && m->is_string())
      out.install_mode = m->get<std::string>();
  }
  return out;
}

std::vector<std::string> default_platform_keys() {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#elif defined(__i386__)
  const char* arch = "i686";
#else
  const char* arch = "unknown";
#endif
  return platform_keys("linux", arch, TRACKER_UPDATE_INSTALLER_KIND);
}

UpdaterEnv make_updater_env(json::Value settings, std::string current_version) {
  UpdaterEnv env;
  env.settings = std::move(settings);
  env.current_version = std::move(current_version);
  env.http = std::make_shared<CurlUpdateHttpClient>();
  env.exit_process = [](int code) {
    std::fflush(nullptr);
    // Not exit(): other threads are still running, and static destructors must not pull things from under
    // them.
    ::_exit(code);
  };
  env.locate_program = &current_linux_install_target;
  // Always returns true, so a loop run with this env never ends.
  env.sleep = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
  env.error_line = [](const std::string& line) { report_line(line); };
  return env;
}

Result<void> check_for_update(UpdaterEnv& env) {
  auto settings = read_updater_settings(env.settings);
  if (!settings) return settings.error();
  auto current = parse_semver(env.current_version);
  if (!current) return make_error("the running version is not a semantic version: " + current.error_text());
  if (!env.http) return make_error("the updater has no HTTP client");

  // Without a locate_program hook, the program's file is found by current_linux_install_target.
  auto locate = [&env] { return env.locate_program ? env.locate_program() : current_linux_install_target(); };
  // A failure to locate the program only skips this clean-up; the same failure after the download
  // is an error.
  if (auto program = locate()) remove_stale_update_folders(program->executable.parent_path());

  auto found = check(env, *settings, *current);
  if (!found) return found.error();
  if (!found->has_value()) return {};
  const FoundUpdate& update = **found;

  const std::string updating = "Updating to v" + update.version + "\u2026";
  // Read before set_status, so it holds the text to restore if the package proves to be the
  // running one.
  const std::string before = env.status_text ? env.status_text() : std::string();
  if (env.set_status) env.set_status(updating);

  auto reply = env.http->get(update.package.url, "application/octet-stream", kPackageLimit);
  if (!reply) return reply.error();
  if (!success_status(reply->status)) {
    std::string_view phrase = http_reason_phrase(reply->status);
    if (phrase.empty()) phrase = "<unknown status code>";
    return make_error("`Download request failed with status: " + std::to_string(reply->status) + " " +
                      std::string(phrase) + "`");
  }
  std::string package = std::move(reply->body);
  if (auto verified = verify_package_signature(settings->pubkey, update.package.signature, package);
      !verified) {
    return verified;
  }

  auto target = locate();
  if (!target) return target.error();
  if (same_content(package, target->executable)) {
    // Offered again although it runs already (the manifest's version is above the one built into it): a
    // restart would only find the same offer.
    if (env.set_status && env.status_text && env.status_text() == updating) env.set_status(before);
    return {};
  }
  // install_linux_package receives the env's exit hooks through the target.
  target->before_start = env.before_exit;
  target->after_failed_start = env.after_failed_start;
  target->exit_process = env.exit_process;
  return install_linux_package(package, *target);
}

void updater_loop(UpdaterEnv& env) {
  while (true) {
    Result<void> attempt;
    // Exceptions become errors here, so a throw from any part of an attempt does not end the
    // updater thread.
    try {
      attempt = check_for_update(env);
    } catch (const std::exception& e) {
      attempt = make_error(e.what());
    } catch (...) {
      attempt = make_error("unexpected failure");
    }
    if (!attempt && env.error_line) env.error_line("update check failed: " + attempt.error_text());
    // The pause follows the end of each attempt, so attempts are six hours apart from the end of
    // one to the start of the next, not from start to start.
    if (!env.sleep || !env.sleep(kUpdatePause)) return;
  }
}

}  // namespace tracker
