// Saves tracker.json in a tight loop until it is killed: each round adds a record, so the file keeps changing
// size. Used by the kill test, which ends it with SIGKILL at random moments.
//
//   save_burst PATH
#include <cstdio>
#include <memory>
#include <string>

#include "fake_host.h"
#include "tracking/saved_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: save_burst PATH\n");
    return 2;
  }
  auto store = std::make_shared<tracker::testing::MemoryCredentialStore>();
  auto app = tracker::make_app(argv[1], tracker::load_saved(argv[1], *store), store);
  // Carries on from the count the last run left, so the count in the file only ever grows.
  long round = 0;
  if (app->saved.lastMatchAt) round = std::stol(*app->saved.lastMatchAt) + 1;
  for (;; ++round) {
    {
      std::lock_guard lock(app->saved_mutex);
      auto& pending = app->saved.pending;
      pending.push_back(tracker::json::Value{{"round", round}, {"deckName", std::string(300, 'd')}});
      if (pending.size() > 300) pending.erase(pending.begin(), pending.begin() + 150);
      app->saved.lastMatchAt = std::to_string(round);
    }
    tracker::save(*app);
  }
}
