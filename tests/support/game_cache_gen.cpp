/*
 * Builds the JSON texts of stats and inventory files with nlohmann::json and writes them into a
 * folder tree below a chosen profile folder, each file with a set modification time. stats_json
 * and decks_json add filler until the text reaches its min_bytes. Every file goes through
 * write_text, which writes a temporary file and renames it, and then set_mtime. play_match changes
 * the caller's StatsFile and a per-cache match counter, so the times and ids it generates differ
 * from call to call. populate draws from an mt19937 seeded from the Layout, so the same Layout
 * gives the same files.
 */
#include "game_cache_gen.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace tracker::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json stat_pair(std::string key, json value) {
  return json{{"k", std::move(key)}, {"v", std::move(value)}};
}

// The kind of stat cycles with i % 4. For example, i=5 gives "settings.option5" = "value-65", and
// i=6 gives "tutorial.step6.done" = true because 6 % 3 == 0.
json filler_stat(std::size_t i) {
  switch (i % 4) {
    case 0:
      return stat_pair("gamesPlayed." + std::to_string(i), static_cast<int>(i * 7));
    case 1:
      return stat_pair("settings.option" + std::to_string(i), "value-" + std::to_string(i * 13));
    case 2:
      return stat_pair("tutorial.step" + std::to_string(i) + ".done", i % 3 == 0);
    default:
      return stat_pair("rank.season" + std::to_string(i), json{{"tier", i % 9}, {"points", i * 11}});
  }
}

// The deck description is serialized and stored as a string in the Config property, so a reader
// has to parse JSON twice. createdAt grows with index, and each card has Count 1.
json deck_item(const DeckSpec& deck, std::size_t index) {
  json cards = json::array();
  for (const auto& key : deck.card_keys) cards.push_back({{"CardKey", key}, {"Count", 1}});
  json description = {
      {"DisplayName", deck.display_name}, {"Cards", std::move(cards)}, {"Format", "Standard"}};
  return json{{"id", deck.item_id},
              {"contentId", "items.Deck.Web2Deck"},
              {"createdAt", 1700000000000LL + static_cast<long long>(index)},
              {"properties",
               json::array({{{"name", "Created"}, {"value", "2026-01-0" + std::to_string(1 + index % 9)}},
                            {{"name", "Config"}, {"value", description.dump()}}})}};
}

// Written beside the file and renamed over it, so a reader on another thread never meets half a file (tests
// of half-written files write them on purpose).
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // The hidden temporary file sits in the same folder, so the rename stays within one filesystem
  // and swaps the whole file in one step.
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".writing");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // On a failed write this throws before the rename, so path never gets the partial text.
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  fs::rename(temporary, path);
}

}  // namespace

FileClock::time_point ago(std::chrono::seconds age) {
  return FileClock::now() - age;
}

// Filler stats go in result 4711 and the named stats in 4712; each named stat appears only when
// set.
std::string stats_json(const StatsFile& stats) {
  json named = json::array();
  if (stats.last_match_played)
    named.push_back(stat_pair("lastMatchPlayedDateTime", *stats.last_match_played));
  if (stats.last_match_id) named.push_back(stat_pair("onboardingLastMatchId", *stats.last_match_id));
  if (stats.results) named.push_back(stat_pair("onboardingResults", *stats.results));
  if (stats.active_deck) named.push_back(stat_pair("ActiveUserDeckItemId", *stats.active_deck));
  json fillers = json::array();
  for (std::size_t i = 0; i < stats.filler_stats; ++i) fillers.push_back(filler_stat(i));
  const auto build = [&] {
    json results = json::array();
    results.push_back({{"id", 4711}, {"stats", fillers}});
    results.push_back({{"id", 4712}, {"stats", named}});
    return json{{"id", "stats.player.private"}, {"results", std::move(results)}}.dump();
  };
  std::string text = build();
  std::size_t i = stats.filler_stats;
  // Each round estimates bytes per stat and adds enough filler to pass min_bytes, then rebuilds.
  // For example, 1000 bytes with 10 stats gives per = 1000/11+1 = 91; with min_bytes 5000, more =
  // 4000/91+1 = 44. Filler indices continue from filler_stats, so keys never repeat.
  while (text.size() < stats.min_bytes) {
    // The +1 inside max keeps the divisor at least 1 when there are no stats.
    const std::size_t per = text.size() / std::max<std::size_t>(1, fillers.size() + named.size() + 1) + 1;
    std::size_t more = (stats.min_bytes - text.size()) / per + 1;
    for (; more > 0; --more) fillers.push_back(filler_stat(i++));
    text = build();
  }
  return text;
}

std::string decks_json(const DeckFile& decks) {
  json items = json::array();
  items.push_back({{"id", "items.Cosmetic.CardBack"},
                   {"items", json::array({{{"id", "cb-1"}, {"properties", json::array()}}})}});
  json deck_items = json::array();
  std::size_t index = 0;
  for (const auto& deck : decks.decks) deck_items.push_back(deck_item(deck, index++));
  // build copies items on each call, so the card-back group stays first, then the decks, then an
  // empty gold group.
  const auto build = [&] {
    json root_items = items;
    root_items.push_back({{"id", "items.Deck.Web2Deck"}, {"items", deck_items}});
    root_items.push_back({{"id", "items.Currency.Gold"}, {"items", json::array()}});
    return json{{"items", std::move(root_items)}}.dump();
  };
  std::string text = build();
  while (text.size() < decks.min_bytes) {
    DeckSpec filler{"spare-" + std::to_string(index), "Spare deck " + std::to_string(index),
                    card_keys(30, "spare" + std::to_string(index))};
    // One spare deck's size, plus a separator, sets how many spares to add per round. For example,
    // one = 1200 with 5000 bytes missing adds 5 spares. The spare ids continue from the real
    // decks' index.
    const std::size_t one = deck_item(filler, index).dump().size() + 1;
    std::size_t more = (decks.min_bytes - text.size()) / one + 1;
    for (; more > 0; --more, ++index) {
      deck_items.push_back(deck_item({"spare-" + std::to_string(index), "Spare deck " + std::to_string(index),
                                      card_keys(30, "spare" + std::to_string(index))},
                                     index));
    }
    text = build();
  }
  return text;
}

std::vector<std::string> card_keys(std::size_t count, std::string_view prefix) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < count; ++i) {
    char digits[32];
    // The number is padded to three digits: card_keys(2, "tide") gives "tide-000" and "tide-001".
    // Past 999 it just grows wider.
    std::snprintf(digits, sizeof digits, "-%03zu", i);
    keys.push_back(std::string(prefix) + digits);
  }
  return keys;
}

// Only the studio folder is created here; cache_folder() creates each entry's folders on demand.
SyntheticGameCache::SyntheticGameCache(fs::path user_profile) : user_profile_(std::move(user_profile)) {
  fs::create_directories(studio());
}

fs::path SyntheticGameCache::studio() const {
  return user_profile_ / "AppData" / "LocalLow" / "Brackwater Games";
}

fs::path SyntheticGameCache::cache_folder(const std::string& entry) const {
  fs::path folder = studio() / entry / "beamable" / "cache";
  fs::create_directories(folder);
  return folder;
}

fs::path SyntheticGameCache::write(const std::string& entry, const fs::path& relative, std::string_view text,
                                   FileClock::time_point mtime) {
  fs::path path = cache_folder(entry) / relative;
  // set_mtime comes after the rename so the final file carries the requested time, not the time of
  // writing.
  write_text(path, text);
  set_mtime(path, mtime);
  return path;
}

fs::path SyntheticGameCache::write_stats(const std::string& entry, const fs::path& relative,
                                         const StatsFile& stats, FileClock::time_point mtime) {
  return write(entry, relative, stats_json(stats), mtime);
}

fs::path SyntheticGameCache::write_decks(const std::string& entry, const fs::path& relative,
                                         const DeckFile& decks, FileClock::time_point mtime) {
  return write(entry, relative, decks_json(decks), mtime);
}

void SyntheticGameCache::play_match(const fs::path& path, StatsFile& stats, char letter,
                                    std::optional<std::string> played_at, std::optional<std::string> match_id,
                                    FileClock::time_point mtime) {
  // matches_ counts every play_match on this cache. It feeds both the generated time and the
  // generated id, so the first call's id is "match-2001".
  ++matches_;
  if (!played_at) {
    // The game's own form, in 100 ns ticks; the match count keeps two matches written at one instant apart.
    const auto ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count() / 100 +
        static_cast<long long>(matches_);
    // Ticks are 100 ns units since the epoch. Whole seconds are formatted as UTC, and the
    // remainder becomes the seven fraction digits. An mtime exactly on a second with matches_=3
    // ends ".0000003Z".
    const std::time_t secs = static_cast<std::time_t>(ticks / 10'000'000);
    std::tm utc{};
    ::gmtime_r(&secs, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(ticks % 10'000'000));
    played_at = text;
  }
  if (!match_id) match_id = "match-" + std::to_string(2000 + matches_);
  stats.last_match_played = std::move(played_at);
  stats.last_match_id = std::move(match_id);
  // A letter of 0 leaves results untouched; otherwise the letter is appended to the existing
  // results, or to an empty string.
  if (letter != 0) stats.results = stats.results.value_or("") + letter;
  write_text(path, stats_json(stats));
  set_mtime(path, mtime);
}

SyntheticGameCache::Typical SyntheticGameCache::write_typical(const std::string& deck_name,
                                                              const std::vector<std::string>& cards,
                                                              std::size_t filler_files) {
  // The fillers use the default Layout, so they are at least a day old. The decks are two hours
  // old and the stats ten minutes, which keeps the stats file the newest.
  Layout layout;
  layout.files = filler_files;
  populate(layout);
  Typical typical;
  typical.stats.last_match_played = "2026-03-05T07:04:09.1234567Z";
  typical.stats.last_match_id = "match-1001";
  typical.stats.results = "W";
  typical.stats.active_deck = "deck-active";
  typical.stats.filler_stats = 40;
  DeckFile decks;
  decks.decks.push_back({"deck-other-1", "Tidecall Tempo", card_keys(30, "tide")});
  decks.decks.push_back({"deck-active", deck_name, cards});
  decks.decks.push_back({"deck-other-2", "Rootbound Ramp", card_keys(30, "root")});
  typical.decks_path =
      write_decks("Solmere TCG", "content/inventory/items.json", decks, ago(std::chrono::hours(2)));
  typical.stats_path =
      write_stats("Solmere TCG", "stats/private/player.json", typical.stats, ago(std::chrono::minutes(10)));
  return typical;
}

std::vector<fs::path> SyntheticGameCache::populate(const Layout& layout) {
  // One seeded sequence feeds every draw, in a fixed order per file, so adding or moving a draw
  // changes every file after it.
  std::mt19937 random(layout.seed);
  std::vector<fs::path> paths;
  const std::string padding(layout.bytes, 'x');
  for (std::size_t i = 0; i < layout.files; ++i) {
    const std::string& entry = layout.entries[i % layout.entries.size()];
    fs::path relative;
    // depth is 0 to 4 folders, each named "d<level>-<n>" with n below folders_per_level. About one
    // file in ten ends ".bin".
    const auto depth = random() % 5;
    for (std::uint32_t level = 0; level < depth; ++level) {
      char folder[48];
      std::snprintf(folder, sizeof folder, "d%u-%zu", level,
                    static_cast<std::size_t>(random() % layout.folders_per_level));
      relative /= folder;
    }
    const bool json_file = random() % 10 != 0;
    relative /= "content-" + std::to_string(i) + (json_file ? ".json" : ".bin");
    json text = {{"id", "content.item." + std::to_string(i)},
                 {"version", random() % 1000},
                 {"items", json::array({{{"id", "items.Cosmetic.Frame"}, {"items", json::array()}}})},
                 {"payload", padding.substr(0, layout.bytes / 2 + random() % (layout.bytes / 2 + 1))}};
    // Ages reach up to 30 days before layout.newest. Entries are used in turn by i.
    const auto age = std::chrono::seconds(random() % (30 * 24 * 3600));
    paths.push_back(write(entry, relative, text.dump(), layout.newest - age));
  }
  return paths;
}

void SyntheticGameCache::set_mtime(const fs::path& path, FileClock::time_point mtime) {
  // Nanoseconds since the epoch are split into seconds and the remainder. Access and modification
  // times are set alike, and symbolic links are followed because the flags are 0.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot set the time of " + path.string());
  }
}

}  // namespace tracker::testing
