// Runs the updater loop once as the program would, in a process of its own, so that a test can see it end.
//   update_test_runner <manifest url> <public key (Base64)> [arguments...]
// The status text goes to standard output as "status: ..."; the clean-up before exit writes "done" to the
// file named by TRACKER_UPDATE_TEST_CLEANUP, and undoing it writes "undone". When the attempt does not end
// the process, the runner ends with 3.

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "update/updater.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // A descriptor without close-on-exec, as a library might leave one: the new program must not get it.
  int stray = ::open("/dev/null", O_RDONLY);
  (void)stray;
  tracker::json::Value settings = {{"endpoints", {argv[1]}}, {"pubkey", argv[2]}};
  auto env = tracker::make_updater_env(settings, "0.1.4");
  static std::string status;
  env.set_status = [](const std::string& text) {
    status = text;
    std::printf("status: %s\n", text.c_str());
    std::fflush(stdout);
  };
  env.status_text = [] { return status; };
  env.before_exit = [] {
    if (const char* path = std::getenv("TRACKER_UPDATE_TEST_CLEANUP")) std::ofstream(path) << "done\n";
  };
  env.after_failed_start = [] {
    if (const char* path = std::getenv("TRACKER_UPDATE_TEST_CLEANUP")) std::ofstream(path) << "undone\n";
  };
  env.sleep = [](std::chrono::nanoseconds) { return false; };
  tracker::updater_loop(env);
  return 3;
}
