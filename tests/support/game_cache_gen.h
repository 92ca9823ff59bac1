#pragma once
// Synthetic game caches for tests and benchmarks: the folder tree the game keeps below a user profile folder
// (AppData/LocalLow/Brackwater Games/<entry>/beamable/cache/...), with stats files, deck files and unrelated
// files, at chosen sizes and modification times.
//
//   SyntheticGameCache cache(temp_dir);                 // temp_dir plays USERPROFILE
//   StatsFile stats{.last_match_played = "2026-03-05T07:04:09Z", .results = "WL", .active_deck = "d1"};
//   auto stats_path = cache.write_stats("Solmere TCG", "stats/player.json", stats, hours_ago(1));
//   cache.write_decks("Solmere TCG", "inventory/decks.json", {.decks = {{"d1", "Embers", {"c1", "c2"}}}},
//                     hours_ago(2));
//   cache.play_match(stats_path, stats, 'W');            // the game records a new last match (mtime now)
//
// or, for a ready-made cache: auto typical = cache.write_typical(); cache.play_match(typical.stats_path,
// typical.stats, 'L');

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "temp_folder.h"

namespace tracker::testing {

using FileClock = std::chrono::system_clock;

// A time this long before now.
FileClock::time_point ago(std::chrono::seconds age);
inline FileClock::time_point hours_ago(int hours) {
  return ago(std::chrono::hours(hours));
}

// One stats file: {"results":[{"id":...,"stats":[{"k":...,"v":...},...]}]}. Unset stats are left out.
struct StatsFile {
  std::optional<std::string> last_match_played;  // lastMatchPlayedDateTime
  std::optional<std::string> last_match_id;      // onboardingLastMatchId
  std::optional<std::string> results;            // onboardingResults
  std::optional<std::string> active_deck;        // ActiveUserDeckItemId
  std::size_t filler_stats = 8;                  // other stats the game keeps (numbers, texts, booleans)
  std::size_t min_bytes = 0;                     // more filler stats until the text is at least this long
};

struct DeckSpec {
  std::string item_id;
  std::string display_name;
  std::vector<std::string> card_keys;
};

// One inventory file: {"items":[...,{"id":"items.Deck.Web2Deck","items":[deck items]},...]}, each deck item
// with a "Config" property whose value is the deck description as a JSON string.
struct DeckFile {
  std::vector<DeckSpec> decks;
  std::size_t min_bytes = 0;  // more (inactive) decks of 30 cards until the text is at least this long
};

std::string stats_json(const StatsFile& stats);
std::string decks_json(const DeckFile& decks);
// `count` card keys "<prefix>-000", "<prefix>-001", ...
std::vector<std::string> card_keys(std::size_t count, std::string_view prefix = "card");

class SyntheticGameCache {
 public:
  // Creates the studio folder below `user_profile`.
  explicit SyntheticGameCache(std::filesystem::path user_profile);

  const std::filesystem::path& user_profile() const { return user_profile_; }
  // .../AppData/LocalLow/Brackwater Games
  std::filesystem::path studio() const;
  // studio()/<entry>/beamable/cache, created when missing.
  std::filesystem::path cache_folder(const std::string& entry) const;

  // Writes `text` to cache_folder(entry)/relative (folders created) and sets its modification time.
  std::filesystem::path write(const std::string& entry, const std::filesystem::path& relative,
                              std::string_view text, FileClock::time_point mtime);
  std::filesystem::path write_stats(const std::string& entry, const std::filesystem::path& relative,
                                    const StatsFile& stats, FileClock::time_point mtime);
  std::filesystem::path write_decks(const std::string& entry, const std::filesystem::path& relative,
                                    const DeckFile& decks, FileClock::time_point mtime);

  // The game records one more match in the stats file at `path`: a new last-match time and id (generated when
  // not given), `letter` appended to the results (none when 0), the file rewritten with modification time
  // `mtime`. `stats` is updated to what the file now holds.
  void play_match(const std::filesystem::path& path, StatsFile& stats, char letter,
                  std::optional<std::string> played_at = std::nullopt,
                  std::optional<std::string> match_id = std::nullopt,
                  FileClock::time_point mtime = FileClock::now());

  // A cache as the game leaves it: `filler_files` unrelated files, an inventory file with the active deck
  // (item id "deck-active") and two others, and, newest, the stats file with one match played. All older than
  // two seconds, so that play_match afterwards always makes the newest file.
  struct Typical {
    std::filesystem::path stats_path;
    std::filesystem::path decks_path;
    StatsFile stats;
  };
  Typical write_typical(const std::string& deck_name = "Emberfall Control",
                        const std::vector<std::string>& cards = card_keys(30, "ember"),
                        std::size_t filler_files = 200);

  struct Layout {
    std::size_t files = 2000;  // unrelated files, about one in ten not ".json"
    std::vector<std::string> entries = {"Solmere TCG", "Solmere TCG Launcher", "Shared"};
    std::size_t folders_per_level = 4;             // nested up to four levels below each cache folder
    std::size_t bytes = 600;                       // rough size of each file
    FileClock::time_point newest = hours_ago(24);  // the fillers are spread over the 30 days before this
    std::uint32_t seed = 1;
  };
  // Fills the cache with files that hold neither stats nor decks; returns their paths.
  std::vector<std::filesystem::path> populate(const Layout& layout);

  static void set_mtime(const std::filesystem::path& path, FileClock::time_point mtime);

 private:
  std::filesystem::path user_profile_;
  std::uint64_t matches_ = 0;
};

}  // namespace tracker::testing
