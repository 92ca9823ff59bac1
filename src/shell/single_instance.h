#pragma once
// One running copy of the program per user. Two copies on one tracker.json would each rewrite the file from
// their own memory and upload the same matches, so a later start hands over to the copy that runs and ends.
//
// The running copy owns a well-known name on the session bus (the application identifier) and answers
// org.freedesktop.Application.Activate on the object path made from it: a later start calls Activate with its
// startup-notification id, and the running copy brings its window to the front. A lock (flock) on the data
// folder itself guards the same where no session bus can be reached (and between copies on different buses);
// it leaves no file behind. A copy stopped by the lock cannot show the other's window, it only ends.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tracker::shell {

// What a later start asks of the running copy.
struct PresentRequest {
  std::uint32_t timestamp = 0;  // the X time of the user action behind the start; 0: none known
  std::string startup_id;       // the launch's startup-notification id; may be empty
};

// The X time a startup-notification id carries ("..._TIME<number>"), or 0.
std::uint32_t startup_id_time(std::string_view startup_id);

// The object path of the application interface for an identifier: "/" and the identifier with "." as "/"
// (characters a path may not hold become "_").
std::string application_object_path(std::string_view identifier);

class SingleInstance;

// What a start found.
struct InstanceClaim {
  enum class Outcome : std::uint8_t {
    Ours,        // this is the only copy: `instance` holds the claim
    HandedOver,  // another copy runs and was asked to bring its window to the front: nothing more to do
    // Another copy holds the name but did not bring its window forward: no answer within a few seconds (it
    // hangs, or is stopped), or an error in place of one.
    NoAnswer,
  };
  Outcome outcome = Outcome::Ours;
  std::unique_ptr<SingleInstance> instance;
};

class SingleInstance {
 public:
  // How long a later start waits for the running copy's answer. A copy that is still starting answers once
  // its main loop runs, well within this; one that does not answer by then is taken to hang.
  static constexpr int kAnswerTimeoutMs = 5000;

  // Claims the name `identifier` on the session bus and the lock on `lock_folder` (none: no lock). When
  // another copy owns the name, it is asked to bring its window to the front (with this start's
  // startup-notification id, taken from DESKTOP_STARTUP_ID). Without a session bus the lock alone decides
  // (a copy stopped by it is handed over); a folder that cannot be locked guards nothing.
  static InstanceClaim claim(const std::string& identifier,
                             const std::optional<std::filesystem::path>& lock_folder);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Called on the main thread for each later start's request. Set it before the main loop runs.
  void on_present(std::function<void(const PresentRequest&)> handler);

  // Gives the name and the lock up at once, for a successor that starts before this process has ended (the
  // restart after an update). Thread-safe; a second call does nothing.
  void release();
  // Takes the name and the lock back after a release whose successor never started (an update whose new
  // program could not be run), so that a later start again finds this copy. Thread-safe.
  void reclaim();

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tracker::shell
