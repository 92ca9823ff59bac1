// Writes a synthetic game cache below a user profile folder, for local runs and the idle figures: the typical
// cache (an active deck and a stats file with one match played) among unrelated files, FILES files in all.
//
//   make_game_cache USERPROFILE [FILES]     (FILES: default 2000)

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "game_cache_gen.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s USERPROFILE [FILES]\n", argv[0]);
    return 2;
  }
  try {
    const std::size_t files = argc == 3 ? std::stoul(argv[2]) : 2000;
    tracker::testing::SyntheticGameCache cache(argv[1]);
    // The typical cache brings two files of its own: the inventory and the stats file.
    cache.write_typical("Emberfall Control", tracker::testing::card_keys(30, "ember"),
                        files > 2 ? files - 2 : 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_game_cache: %s\n", e.what());
    return 1;
  }
  return 0;
}
