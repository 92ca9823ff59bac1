/*
 * Tests the reader that builds a GameSnapshot from a game's cache files below a user profile
 * folder. SyntheticGameCache writes stats and deck files with chosen modification times into
 * temporary folders, and each test compares what read() or look() returns with the snapshot it
 * expects. Across the tests, the newest file with usable stats gives the match fields, and the
 * newest file holding a deck container gives the active deck. The walk helper, the size of the
 * pieces files are read in, both change detection modes and an injected clock are also exercised,
 * so that a reader kept across changes is checked against a fresh one.
 */
#include "tracking/game_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "game_cache_gen.h"

namespace tracker {

// gtest finds this PrintTo by argument-dependent lookup and uses it to print snapshots in failed
// comparisons, instead of raw bytes.
void PrintTo(const GameSnapshot& s, std::ostream* out) {
  const auto text = [](const std::optional<std::string>& t) {
    // A present text is printed in quotes, so a field holding the text "none" can be told apart
    // from an absent field.
    return t ? '"' + *t + '"' : std::string("none");
  };
  *out << "{deck " << text(s.deck_name) << ", " << s.card_keys.size() << " cards, played "
       << text(s.last_match_played) << ", id " << text(s.last_match_id) << ", results "
       << text(s.match_results) << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::DeckFile;
using testing::hours_ago;
using testing::StatsFile;
using testing::SyntheticGameCache;
using testing::TempFolder;

constexpr const char* kGame = "Solmere TCG";

// Every stats file made here carries the id "id-1" and the results "WL", so the expectations below
// can name those two values directly. Without `deck`, the file names no active deck.
StatsFile stats_at(std::string played, std::optional<std::string> deck = std::nullopt) {
  StatsFile stats;
  stats.last_match_played = std::move(played);
  stats.last_match_id = "id-1";
  stats.results = "WL";
  stats.active_deck = std::move(deck);
  return stats;
}

// Each test gets a fresh profile folder, a writer on it and one reader. The same reader serves
// every read() in a test, so later reads can come from what it kept.
class GameCacheTest : public ::testing::Test {
 protected:
  // Only the profile root is passed: the reader finds the studio and cache folders below it by
  // itself.
  std::optional<GameSnapshot> read() { return reader.read(home.path()); }
  // A stats file as raw text (the cases below need shapes the generator does not make).
  fs::path raw(const fs::path& relative, std::string_view text, int hours_old) {
    // `relative` is taken below the cache folder of kGame and may climb out of it with "..". The
    // file's time is set `hours_old` hours back.
    return cache.write(kGame, relative, text, hours_ago(hours_old));
  }

  // Declaration order matters: `cache` is built from `home.path()`, and members are destroyed in
  // reverse order, so the folder is removed last.
  TempFolder home;
  SyntheticGameCache cache{home.path()};
  GameCacheReader reader;
};

// The first file holds well-formed stats but is not named .json, and the deck file holds no stats,
// so neither gives a snapshot.
TEST_F(GameCacheTest, NoSnapshotWithoutUsableStats) {
  EXPECT_FALSE(read()) << "studio folder without any cache file";
  cache.write(kGame, "notes.txt", R"({"results":[{"stats":[{"k":"lastMatchPlayedDateTime","v":"x"}]}]})",
              hours_ago(1));
  EXPECT_FALSE(read()) << "only a file without the json extension";
  cache.write_decks(kGame, "decks.json", {.decks = {{"d1", "Embers", {"c1"}}}}, hours_ago(1));
  EXPECT_FALSE(read()) << "a deck part alone";

  // A profile folder with no studio folder in it at all.
  TempFolder empty;
  EXPECT_FALSE(reader.read(empty.path())) << "no studio folder";
}

// The deck file is older than the stats file, yet it still gives the deck, because the stats file
// names d2 as the active deck. Card keys keep their order and their duplicates.
TEST_F(GameCacheTest, ReadsAFullSnapshot) {
  StatsFile stats = stats_at("2026-03-05T07:04:09.123Z", "d2");
  cache.write_stats(kGame, "stats/player.json", stats, hours_ago(1));
  cache.write_decks(kGame, "inventory/decks.json",
                    {.decks = {{"d1", "Embers", {"a", "b"}}, {"d2", "Tidecall", {"x", "y", "x"}}}},
                    hours_ago(2));
  auto snapshot = read();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, (GameSnapshot{"Tidecall", {"x", "y", "x"}, "2026-03-05T07:04:09.123Z", "id-1", "WL"}));
}

// Depth counts the folders between the cache folder and the file: "a/b/c/d/x.json" (four) is read,
// while "a/b/c/d/e/x.json" (five) is not. The extension must be exactly lowercase ".json" and must
// not be the whole name: ".json" fails, but "..json" is read.
TEST_F(GameCacheTest, ReadsFourLevelsDownAndOnlyExactJsonExtensions) {
  struct Case {
    const char* relative;
    bool read;
  };
  const Case cases[] = {
      {"x.json", true}, {"a/b/c/d/x.json", true}, {"a/b/c/d/e/x.json", false}, {"x.JSON", false},
      {".json", false}, {"a.b.json", true},       {"x.json.bak", false},       {"x.", false},
      {"..json", true},
  };
  for (const Case& c : cases) {
    // Each case writes into a root of its own, so a file from an earlier case cannot give this
    // case its snapshot.
    TempFolder root;
    SyntheticGameCache one(root.path());
    one.write_stats(kGame, c.relative, stats_at("t"), hours_ago(1));
    EXPECT_EQ(reader.read(root.path()).has_value(), c.read) << c.relative;
  }
}

// walk collects entries by name: a folder named like a file is entered rather than collected, and
// a link that cannot be followed is collected because its name ends in .json.
TEST_F(GameCacheTest, WalkCollectsDepthFirstAndJudgesUnfollowableEntriesByName) {
  const fs::path folder = cache.cache_folder(kGame);
  raw("top.json", "{}", 1);
  raw("sub.json/inner.json", "{}", 1);  // a folder: entered, not collected
  // The link points at nothing, so it can only be judged by its name.
  fs::create_symlink(folder / "missing-target", folder / "dead.json");

  std::vector<CacheFile> files;
  walk(folder, 4, files);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.path.lexically_relative(folder).string());
  // The names are sorted before comparing, so this check does not depend on the order in which
  // walk returns entries.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dead.json", "sub.json/inner.json", "top.json"}));

  files.clear();
  // With a depth of zero no folder is entered, so sub.json is collected as an entry of its own.
  walk(folder, 0, files);
  names.clear();
  for (const auto& f : files) names.push_back(f.path.lexically_relative(folder).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dead.json", "sub.json", "top.json"}))
      << "at depth 0 a folder is judged by its name";

  files.clear();
  // A folder that does not exist leaves the list empty; walk is not expected to throw.
  walk(folder / "nowhere", 4, files);
  EXPECT_TRUE(files.empty());
}

// The other root's cache folder is linked in as "link", so the stats file is reached as
// link/deep/player.json, two levels down through the link.
TEST_F(GameCacheTest, FollowsLinkedFolders) {
  TempFolder elsewhere;
  SyntheticGameCache other(elsewhere.path());
  const fs::path target = other.cache_folder("x");
  other.write_stats("x", "deep/player.json", stats_at("linked"), hours_ago(1));
  fs::create_directory_symlink(target, cache.cache_folder(kGame) / "link");
  auto snapshot = read();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->last_match_played, "linked");
}

// Files from different game entries compete by time alone: "newest" (1 hour old) beats the kGame
// entry's "older" (3 hours old).
TEST_F(GameCacheTest, EveryStudioEntryIsSearchedAndTheNewestFileWins) {
  cache.write_stats("Other Game", "player.json", stats_at("newest"), hours_ago(1));
  cache.write_stats(kGame, "player.json", stats_at("older"), hours_ago(3));
  // At 0 hours this file is the newest of all, yet it gives nothing, because only files inside a
  // cache folder count.
  raw("../../../plain-file.json", "{}", 0);  // a file in the studio folder: has no cache folder
  auto snapshot = read();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->last_match_played, "newest");
}

// The stats come from a/stats.json (1 hour old) and name d1 as the active deck. The deck file c (3
// hours old) is newer than d (4 hours old), so d1 is "Embers", not "Stale".
TEST_F(GameCacheTest, StatsFromTheNewestFileAndTheDeckFromAnOlderOne) {
  cache.write_stats(kGame, "a/stats.json", stats_at("newest", "d1"), hours_ago(1));
  cache.write_stats(kGame, "b/stats.json", stats_at("older", "d2"), hours_ago(2));
  cache.write_decks(kGame, "c/decks.json", {.decks = {{"d1", "Embers", {"e1"}}, {"d2", "Tide", {"t1"}}}},
                    hours_ago(3));
  cache.write_decks(kGame, "d/decks.json", {.decks = {{"d1", "Stale", {"s1"}}}}, hours_ago(4));
  auto snapshot = read();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->last_match_played, "newest");
  EXPECT_EQ(snapshot->deck_name, "Embers");
  EXPECT_EQ(snapshot->card_keys, std::vector<std::string>{"e1"});
}

// Several of these texts do contain lastMatchPlayedDateTime: the key alone is not enough. The
// whole file must parse as one UTF-8 JSON object with no byte-order mark and no trailing value,
// and every element of results must be an object whose stats is an array.
TEST_F(GameCacheTest, FilesWithoutAUsableStatsPartArePassedOver) {
  struct Case {
    const char* what;
    const char* text;
  };
  const Case cases[] = {
      {"an element of results lacks stats",
       R"({"results":[{"stats":[{"k":"lastMatchPlayedDateTime","v":"bad"}]},{"id":2}]})"},
      {"an element of results is not an object",
       R"({"results":[{"stats":[{"k":"lastMatchPlayedDateTime","v":"bad"}]},7]})"},
      {"stats is not an array", R"({"results":[{"stats":{"k":"lastMatchPlayedDateTime","v":"bad"}}]})"},
      {"results is empty", R"({"results":[]})"},
      {"only other stat names", R"({"results":[{"stats":[{"k":"onboardingResults","v":"WWW"}]}]})"},
      {"a byte-order mark",
       "\xEF\xBB\xBF{\"results\":[{\"stats\":[{\"k\":\"lastMatchPlayedDateTime\",\"v\":\"bad\"}]}]}"},
      {"a second value", R"({"results":[{"stats":[{"k":"lastMatchPlayedDateTime","v":"bad"}]}]} {})"},
      {"not an object", R"([{"results":[]}])"},
      {"not UTF-8", "{\"results\":[{\"stats\":[{\"k\":\"lastMatchPlayedDateTime\",\"v\":\"b\xFF\"}]}]}"},
  };
  // The broken file is 1 hour old and the good one 2, so "good" shows that the newer file was
  // passed over rather than preferred.
  for (const Case& c : cases) {
    TempFolder root;
    SyntheticGameCache one(root.path());
    one.write(kGame, "newest.json", c.text, hours_ago(1));
    one.write_stats(kGame, "older.json", stats_at("good"), hours_ago(2));
    auto snapshot = reader.read(root.path());
    ASSERT_TRUE(snapshot) << c.what;
    EXPECT_EQ(snapshot->last_match_played, "good") << c.what;
  }
}

// Pairs are taken in order across every element of results, so the second element's time replaces
// "first". A pair whose k is not a string is skipped, and a value that is not a string is kept as
// compact JSON text: null becomes "null", 3 becomes "3".
TEST_F(GameCacheTest, StatValuesOfEveryKind) {
  raw("s.json", R"({"results":[
      {"stats":[{"k":"lastMatchPlayedDateTime","v":"first"},{"k":"onboardingLastMatchId","v":null},
                {"k":5,"v":"skipped"},{"k":"onboardingResults"}]},
      {"stats":[{"k":"lastMatchPlayedDateTime","v":{"b":[1,2.5],"a":true}},{"k":"onboardingResults","v":3},
                {"k":"ActiveUserDeckItemId","v":17}]}]})",
      1);
  raw("d.json", R"({"items":[{"id":"items.Deck.Web2Deck","items":[
      {"id":17,"properties":[{"name":"Config","value":"{\"DisplayName\":\"Numbered\"}"}]}]}]})",
      2);
  auto snapshot = read();
  ASSERT_TRUE(snapshot);
  // The expected text lists the keys as "a" then "b", although the file has "b" first.
  EXPECT_EQ(snapshot->last_match_played, R"({"a":true,"b":[1,2.5]})") << "later pair wins, compact text";
  EXPECT_EQ(snapshot->last_match_id, "null");
  EXPECT_EQ(snapshot->match_results, "3");
  // The active deck id 17 is a number, and so is the deck item's id 17; they match through their
  // text "17".
  EXPECT_EQ(snapshot->deck_name, "Numbered") << "a numeric id matches by its text";
}

// Every case writes stats naming d1 (1 hour old), then the case's deck file (2 hours old), then a
// fallback deck file (3 hours old) holding d1 as "Fallback" with card "f1".
TEST_F(GameCacheTest, DeckRules) {
  struct Case {
    const char* what;
    const char* newer;  // deck file, newer than the fallback below
    std::optional<std::string> name;
    std::vector<std::string> cards;
  };
  // Builds one deck item whose Config property's value is `config`, pasted in as raw JSON: a JSON
  // string holding escaped JSON, or anything else.
  auto item = [](const char* id, const char* config) {
    return std::string(R"({"id":")") + id + R"(","properties":[{"name":"Config","value":)" + config + "}]}";
  };
  const std::string empty_name =
      item("d1", R"("{\"DisplayName\":\"\",\"Cards\":[{\"CardKey\":\"k1\"},{\"x\":1},{\"CardKey\":2}]}")");
  const std::string later_bad =
      item("d1", R"("{\"DisplayName\":\"Good\"}")") + "," + item("d1", R"("{broken")");
  const std::string later_good =
      item("d1", R"("{\"DisplayName\":\"Old\"}")") + "," + item("d1", R"("{\"DisplayName\":\"New\"}")");
  const std::string not_object = item("d1", R"("[1,2]")");
  const std::string empty_container = R"({"items":[{"id":"items.Deck.Web2Deck","items":[]}]})";
  const std::string first_container_bad =
      R"({"items":[{"id":"items.Deck.Web2Deck","items":5},{"id":"items.Deck.Web2Deck","items":[)" +
      item("d1", R"("{\"DisplayName\":\"Second\"}")") + "]}]}";
  // An unrelated "other" item is put first, so the deck container must be found by its id rather
  // than by its position.
  auto wrap = [](const std::string& items) {
    return R"({"items":[{"id":"other"},{"id":"items.Deck.Web2Deck","items":[)" + items + "]}]}";
  };
  // The texts live in this array so that the c_str() pointers stored in `cases` stay valid for the
  // whole loop.
  const std::string cases_text[] = {wrap(empty_name), wrap(later_bad), wrap(later_good),
                                    wrap(not_object), empty_container, first_container_bad};
  // Where the newer file has a Web2Deck container, it decides alone, even when it yields no name
  // or no cards. Only where no container can be used ("items" being 5) is the older file read, and
  // then a later good container in the same file is not taken.
  const Case cases[] = {
      {"empty name, cards kept", cases_text[0].c_str(), std::nullopt, {"k1"}},
      {"a later item that does not parse leaves the earlier one", cases_text[1].c_str(), "Good", {}},
      {"a later item replaces the earlier one", cases_text[2].c_str(), "New", {}},
      {"a description that is not an object", cases_text[3].c_str(), std::nullopt, {}},
      {"an empty container counts as found", cases_text[4].c_str(), std::nullopt, {}},
      {"a container whose items is not an array: older files are tried",
       cases_text[5].c_str(),
       "Fallback",
       {"f1"}},
  };
  for (const Case& c : cases) {
    TempFolder root;
    SyntheticGameCache one(root.path());
    one.write_stats(kGame, "s.json", stats_at("t", "d1"), hours_ago(1));
    one.write(kGame, "newer.json", c.newer, hours_ago(2));
    one.write_decks(kGame, "older.json", {.decks = {{"d1", "Fallback", {"f1"}}}}, hours_ago(3));
    auto snapshot = reader.read(root.path());
    ASSERT_TRUE(snapshot) << c.what;
    EXPECT_EQ(snapshot->deck_name, c.name) << c.what;
    EXPECT_EQ(snapshot->card_keys, c.cards) << c.what;
    EXPECT_EQ(snapshot->last_match_played, "t") << c.what;
  }
}

// An active deck id that no deck item carries leaves the name empty and the cards empty, while the
// stats fields stay.
TEST_F(GameCacheTest, AnUnknownActiveDeckLeavesTheDeckEmpty) {
  cache.write_stats(kGame, "s.json", stats_at("t", "missing"), hours_ago(1));
  cache.write_decks(kGame, "d.json", {.decks = {{"d1", "Embers", {"c"}}}}, hours_ago(2));
  auto snapshot = read();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, (GameSnapshot{std::nullopt, {}, "t", "id-1", "WL"}));
}

// All six files get the same time, so no file is newer than another and the one that walk returns
// first is read.
TEST_F(GameCacheTest, EqualTimesAreReadInWalkOrder) {
  const auto when = hours_ago(1);
  for (int i = 0; i < 6; ++i) {
    cache.write_stats(kGame, "f" + std::to_string(i) + ".json", stats_at("s" + std::to_string(i)), when);
  }
  std::vector<CacheFile> files;
  walk(cache.cache_folder(kGame), 4, files);
  ASSERT_EQ(files.size(), 6u);
  auto snapshot = read();
  ASSERT_TRUE(snapshot);
  // For example, if walk returns f3.json first, its stem "f3" minus the leading "f" gives "3", so
  // "s3" is expected.
  EXPECT_EQ(*snapshot->last_match_played, "s" + files.front().path.stem().string().substr(1));
}

// A FIFO, a file one byte over kMaxCacheFileBytes and a folder named folder.json are all 1 hour
// old, newer than older.json at 3 hours. All three must be passed over. Opening a FIFO for reading
// blocks until a writer appears, which is why the read runs under a time limit.
TEST_F(GameCacheTest, OddFilesDoNotHangOrLoadTheReader) {
  cache.write_stats(kGame, "older.json", stats_at("good"), hours_ago(3));
  const fs::path folder = cache.cache_folder(kGame);
  ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);
  {
    // Sparse, so it costs no disk: just above the cap.
    int fd = ::open((folder / "huge.json").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate grows the file to one byte over the cap without writing any data.
    ASSERT_EQ(::ftruncate(fd, kMaxCacheFileBytes + 1), 0);
    ::close(fd);
  }
  SyntheticGameCache::set_mtime(folder / "huge.json", hours_ago(1));
  SyntheticGameCache::set_mtime(folder / "fifo.json", hours_ago(1));
  // Writing x.txt creates the folder folder.json and changes its time, so its time is set
  // afterwards.
  raw("folder.json/x.txt", "", 1);
  SyntheticGameCache::set_mtime(folder / "folder.json", hours_ago(1));

  std::promise<std::optional<GameSnapshot>> done;
  auto result = done.get_future();
  // The thread is detached because one that hangs could never be joined. The promise is moved into
  // it, so the future learns of the result.
  std::thread([&, promise = std::move(done)]() mutable { promise.set_value(read()); }).detach();
  // After 20 seconds, _Exit ends the process at once without running destructors, so the hung
  // thread and its captured references are never waited on or torn down.
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader hangs";
    std::_Exit(1);
  }
  auto snapshot = result.get();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->last_match_played, "good");
}

// The stats file is rewritten with the same modification time and with a text of the same length,
// so neither size nor time shows the change; the reader must still return the new text.
TEST_F(GameCacheTest, AChangedFileIsSeenEvenWithTheSameSizeAndTime) {
  StatsFile stats = stats_at("2026-01-01T00:00:01Z", "d1");
  const auto when = hours_ago(1);
  const fs::path path = cache.write_stats(kGame, "s.json", stats, when);
  const fs::path decks =
      cache.write_decks(kGame, "d.json", {.decks = {{"d1", "Embers", {"a"}}}}, hours_ago(2));
  ASSERT_EQ(read()->last_match_played, "2026-01-01T00:00:01Z");
  // A second read with nothing changed must give the same result from what the reader kept.
  ASSERT_EQ(read()->last_match_played, "2026-01-01T00:00:01Z") << "a read from what was kept";

  // "...:01Z" and "...:02Z" have the same length, so the file's size stays the same.
  stats.last_match_played = "2026-01-01T00:00:02Z";  // same length
  cache.write_stats(kGame, "s.json", stats, when);
  EXPECT_EQ(read()->last_match_played, "2026-01-01T00:00:02Z");

  cache.write_decks(kGame, "d.json", {.decks = {{"d1", "Embers", {"b"}}}}, hours_ago(2));
  EXPECT_EQ(read()->card_keys, std::vector<std::string>{"b"});

  // Once the stats file is gone, only the deck file is left, and a deck without stats gives no
  // snapshot.
  fs::remove(path);
  EXPECT_FALSE(read()) << "the deck part alone is no snapshot";
  (void)decks;
}

// Four threads read 30 times each, while the main thread rewrites s.json ten times with the same
// 1-hour time. Every read must still give a snapshot with the deck "Embers".
TEST_F(GameCacheTest, ReadsFromSeveralThreadsAtOnce) {
  cache.populate({.files = 200});
  StatsFile stats = stats_at("t0", "d1");
  const fs::path path = cache.write_stats(kGame, "s.json", stats, hours_ago(1));
  cache.write_decks(kGame, "d.json", {.decks = {{"d1", "Embers", {"a"}}}}, hours_ago(2));
  // What a read falls back on while it catches s.json half-written.
  cache.write_stats(kGame, "old.json", stats_at("old", "d1"), hours_ago(5));
  // The flag is set from several threads at once, hence the atomic.
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        auto snapshot = read();
        if (!snapshot || snapshot->deck_name != "Embers") bad = true;
      }
    });
  }
  for (int i = 0; i < 10; ++i) cache.play_match(path, stats, 'W', std::nullopt, std::nullopt, hours_ago(1));
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
  // "WL" plus one 'W' for each of the ten matches played gives twelve characters.
  EXPECT_EQ(read()->match_results, "WLWWWWWWWWWW");
}

// write_typical makes the cache with the fixed time, match id and result checked below. play_match
// then appends 'L' and moves both the time and the id on.
TEST_F(GameCacheTest, ATypicalCacheAndTheMatchesPlayedOnIt) {
  auto typical = cache.write_typical("Emberfall", testing::card_keys(3, "e"));
  auto before = read();
  ASSERT_TRUE(before);
  EXPECT_EQ(
      *before,
      (GameSnapshot{
          "Emberfall", {"e-000", "e-001", "e-002"}, "2026-03-05T07:04:09.1234567Z", "match-1001", "W"}));
  cache.play_match(typical.stats_path, typical.stats, 'L');
  auto after = read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->match_results, "WL");
  EXPECT_NE(after->last_match_played, before->last_match_played);
  EXPECT_NE(after->last_match_id, before->last_match_id);
  EXPECT_EQ(after->deck_name, "Emberfall");
}

// Runs `work` on a thread of its own and fails the whole run when it does not end within a generous bound.
template <class F>
auto within_bound(F work) {
  using T = decltype(work());
  std::promise<T> done;
  auto result = done.get_future();
  // The work is moved into a detached thread, so a hang costs only that thread until _Exit ends
  // the run.
  std::thread([promise = std::move(done), work = std::move(work)]() mutable {
    promise.set_value(work());
  }).detach();
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader hangs";
    std::_Exit(1);
  }
  return result.get();
}

// Every folder down to c gets `links` links back to itself and as many links back to the cache
// folder. Following every link would re-enter the same folders again and again (40 links per
// folder in the last case, over four levels), so each real folder must be walked once for the two
// files to be found once each.
TEST_F(GameCacheTest, LinksBackToAFolderAreWalkedOnce) {
  struct Case {
    const char* what;
    int links;   // links in each of the folders below
    int levels;  // folder levels that carry them (0: the cache folder itself)
  };
  const Case cases[] = {
      {"one link to itself", 1, 1},
      {"forty links to itself", 40, 1},
      {"links to themselves and to the cache folder at every level", 20, 4},
  };
  for (const Case& c : cases) {
    TempFolder root;
    SyntheticGameCache one(root.path());
    const fs::path top = one.cache_folder(kGame);
    one.write_stats(kGame, "a/b/c/d/stats.json", stats_at("deep", "d1"), hours_ago(1));
    one.write_decks(kGame, "a/decks.json", {.decks = {{"d1", "Embers", {"e"}}}}, hours_ago(2));
    fs::path folder = top;
    // Level 0 links the cache folder itself; each later level steps down one folder ("a", then
    // "b", ...), along the path to the stats file.
    for (int level = 0; level < c.levels; ++level) {
      for (int i = 0; i < c.links; ++i) {
        fs::create_directory_symlink(folder, folder / ("self-" + std::to_string(i)));
        fs::create_directory_symlink(top, folder / ("top-" + std::to_string(i)));
      }
      folder /= std::string(1, static_cast<char>('a' + level));
    }
    // Run under a time limit, so a walk that loops through the links fails the run instead of
    // hanging it.
    auto snapshot = within_bound([&] { return reader.read(root.path()); });
    ASSERT_TRUE(snapshot) << c.what;
    EXPECT_EQ(*snapshot, (GameSnapshot{"Embers", {"e"}, "deep", "id-1", "WL"})) << c.what;
    std::vector<CacheFile> files;
    walk(top, 4, files);
    // The two files are stats.json and decks.json; any duplicate would mean that a folder was
    // walked twice.
    EXPECT_EQ(files.size(), 2u) << c.what << ": each file once";
  }
}

// A text of exactly kMaxSnapshotText characters is kept, while one more character makes it
// unusable. The case table shows what each overlong part costs: only its own field, one card key,
// or the whole deck when there are over 1,000 cards.
TEST_F(GameCacheTest, OverlongTextsAndDecksAreUnusable) {
  const std::string limit(kMaxSnapshotText, 'x');
  const std::string over(kMaxSnapshotText + 1, 'x');
  // Builds stats whose time is "newest" and whose active deck is d1, plus one more pair with key
  // `key` and the raw JSON value `value_json`.
  auto stats_with = [](const std::string& key, const std::string& value_json) {
    return R"({"results":[{"stats":[{"k":"lastMatchPlayedDateTime","v":"newest"},{"k":"ActiveUserDeckItemId","v":"d1"},)"
           R"({"k":")" +
           key + R"(","v":)" + value_json + "}]}]}";
  };
  auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  // Builds "[[],[],...]" with 200,000 empty arrays: a small value per element, but a long text as
  // a whole.
  std::string tiny_arrays = "[";
  for (int i = 0; i < 200000; ++i) tiny_arrays += i ? ",[]" : "[]";
  tiny_arrays += "]";
  struct Case {
    const char* what;
    std::string stats;  // newest file
    DeckFile decks;
    std::optional<std::string> results;
    std::optional<std::string> name;
    std::size_t cards;
  };
  const DeckFile plain{.decks = {{"d1", "Embers", {"e"}}}};
  // Results are absent in every case except the first, because the other cases carry no
  // onboardingResults pair or carry an overlong one.
  const Case cases[] = {
      {"a value at the limit", stats_with("onboardingResults", quoted(limit)), plain, limit, "Embers", 1},
      {"a value over the limit", stats_with("onboardingResults", quoted(over)), plain, std::nullopt, "Embers",
       1},
      {"a huge value of tiny arrays", stats_with("onboardingResults", tiny_arrays), plain, std::nullopt,
       "Embers", 1},
      {"an overlong deck name", stats_with("x", "1"), DeckFile{.decks = {{"d1", over, {"e"}}}}, std::nullopt,
       std::nullopt, 1},
      {"an overlong card key", stats_with("x", "1"), DeckFile{.decks = {{"d1", "Embers", {"e", over}}}},
       std::nullopt, "Embers", 1},
      {"1,000 cards", stats_with("x", "1"), DeckFile{.decks = {{"d1", "Embers", testing::card_keys(1000)}}},
       std::nullopt, "Embers", 1000},
      {"1,001 cards", stats_with("x", "1"), DeckFile{.decks = {{"d1", "Embers", testing::card_keys(1001)}}},
       std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    TempFolder root;
    SyntheticGameCache one(root.path());
    one.write(kGame, "s.json", c.stats, hours_ago(1));
    one.write_decks(kGame, "d.json", c.decks, hours_ago(2));
    auto snapshot = reader.read(root.path());
    ASSERT_TRUE(snapshot) << c.what;
    EXPECT_EQ(snapshot->last_match_played, "newest") << c.what;
    EXPECT_EQ(snapshot->match_results, c.results) << c.what;
    EXPECT_EQ(snapshot->deck_name, c.name) << c.what;
    EXPECT_EQ(snapshot->card_keys.size(), c.cards) << c.what;
  }

  // An overlong match time leaves the newest file with no usable stats: an older file gives them.
  TempFolder root;
  SyntheticGameCache one(root.path());
  // This time the overlong value is the match time itself, so the newest file has no usable stats
  // at all and the older file gives them.
  one.write(kGame, "s.json",
            R"({"results":[{"stats":[{"k":"lastMatchPlayedDateTime","v":")" + over + R"("}]}]})",
            hours_ago(1));
  one.write_stats(kGame, "older.json", stats_at("older"), hours_ago(2));
  EXPECT_EQ(reader.read(root.path())->last_match_played, "older");
}

// look() returns the snapshot together with `settling`, which says whether the newest stats file
// may still be in the middle of a write.
TEST_F(GameCacheTest, AStatsFileBeingWrittenIsNotSettled) {
  StatsFile stats = stats_at("2026-03-05T07:00:00Z", "d1");
  const fs::path path = cache.write_stats(kGame, "stats/player.json", stats, hours_ago(1));
  cache.write_stats(kGame, "stats/older.json", stats_at("2026-01-01T00:00:00Z", "d1"), hours_ago(3));
  cache.write_decks(kGame, "d.json", {.decks = {{"d1", "Embers", {"e"}}}}, hours_ago(2));
  auto settled = reader.look(home.path());
  ASSERT_TRUE(settled.snapshot);
  EXPECT_FALSE(settled.settling);

  // The game rewrites its stats file in place, in pieces.
  const std::string text = testing::stats_json(stats);
  // O_TRUNC without O_CREAT empties the existing file in place, as the game does, instead of
  // replacing it with a new file.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size() / 2), static_cast<ssize_t>(text.size() / 2));
  // Half a text does not parse, so the older file's stats are given, and `settling` marks them as
  // possibly stale.
  auto half = reader.look(home.path());
  ASSERT_TRUE(half.snapshot);
  EXPECT_EQ(half.snapshot->last_match_played, "2026-01-01T00:00:00Z") << "the older file's stats";
  EXPECT_TRUE(half.settling);
  ASSERT_EQ(::write(fd, text.data() + text.size() / 2, text.size() - text.size() / 2),
            static_cast<ssize_t>(text.size() - text.size() / 2));
  ::close(fd);
  // The full text now parses, but `settling` stays true while the file's time is only a moment
  // old.
  auto written = reader.look(home.path());
  EXPECT_EQ(written.snapshot->last_match_played, "2026-03-05T07:00:00Z");
  EXPECT_TRUE(written.settling) << "changed a moment ago";

  // Three seconds back is old enough for the file to count as settled.
  SyntheticGameCache::set_mtime(path, testing::ago(std::chrono::seconds(3)));
  auto later = reader.look(home.path());
  EXPECT_EQ(later.snapshot->last_match_played, "2026-03-05T07:00:00Z");
  EXPECT_FALSE(later.settling);

  // A file written a moment ago that parses and holds no stats does not hold the stats back.
  cache.write(kGame, "other.json", R"({"id":"heartbeat"})", testing::ago(std::chrono::seconds(0)));
  // heartbeat.json was written just now and parses, but holds no stats, so it does not make the
  // reading settle.
  EXPECT_FALSE(reader.look(home.path()).settling);
}

// Files read in pieces of any size give what they give read in one: every token of them is cut at some
// piece's end, and broken or cut-short files are passed over as before.
TEST(GameCacheInPieces, EveryPieceSizeGivesTheSameSnapshot) {
  // Multi-byte UTF-8 characters, so pieces of 1, 2 or 3 bytes end in the middle of a character.
  const std::string accents =
      "D\xC3\xA9"
      "ck \xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::string good_stats = testing::stats_json(stats_at("2026-03-05T07:04:09Z", "d1"));
  const std::string numbers =
      R"({"results":[{"stats":[{"k":"lastMatchPlayedDateTime","v":-12.5e-3},{"k":"ActiveUserDeckItemId","v":17},)"
      R"({"k":"onboardingLastMatchId","v":{"b":[true,null],"a":18446744073709551615}},)"
      R"({"k":"onboardingResults","v":"W\u00e9\"L\\"}]}]})";
  // Config is a JSON string that itself holds JSON, so its escapes are doubled and are undone
  // twice: "k\\n1" ends as k, a newline, then 1.
  const std::string deck_17 =
      R"({"items":[{"id":"items.Deck.Web2Deck","items":[{"id":17,"properties":[{"name":"Config","value":)"
      R"("{\"DisplayName\":\"Fl\\u00e2mme\",\"Cards\":[{\"CardKey\":\"k\\n1\"},{\"CardKey\":\"k2\"}]}"}]}]}]})";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name and text, newest first
    std::optional<std::string> played;
    std::optional<std::string> id;
    std::optional<std::string> results;
    std::optional<std::string> deck;
    std::vector<std::string> cards;
  };
  const std::string decks =
      testing::decks_json({.decks = {{"d1", accents, {"k\xC3\xA9", "\xF0\x9F\x98\x80"}}}});
  const Case cases[] = {
      {"stats and a deck",
       {{"s.json", good_stats}, {"d.json", decks}},
       "2026-03-05T07:04:09Z",
       "id-1",
       "WL",
       accents,
       {"k\xC3\xA9", "\xF0\x9F\x98\x80"}},
      {"values of every kind, escaped",
       {{"s.json", numbers}, {"d.json", deck_17}},
       "-0.0125",
       R"({"a":18446744073709551615,"b":[true,null]})",
       "W\xC3\xA9\"L\\",
       "Fl\xC3\xA2mme",
       {"k\n1", "k2"}},
      {"a stats file cut short",
       {{"s.json", good_stats.substr(0, good_stats.size() - 3)},
        {"older.json", testing::stats_json(stats_at("older"))}},
       "older",
       "id-1",
       "WL",
       std::nullopt,
       {}},
      {"a stats file cut inside a character",
       {{"s.json", R"({"results":[{"stats":[{"k":"lastMatchPlayedDateTime","v":"x)"
                   "\xE2\x82"},
        {"older.json", testing::stats_json(stats_at("older"))}},
       "older",
       "id-1",
       "WL",
       std::nullopt,
       {}},
      {"a broken character, a byte-order mark, a second value",
       {{"a.json", "{\"results\":[{\"stats\":[{\"k\":\"lastMatchPlayedDateTime\",\"v\":\"\xE2(\xAC\"}]}]}"},
        {"b.json", "\xEF\xBB\xBF" + good_stats},
        {"c.json", good_stats + " {}"},
        {"older.json", testing::stats_json(stats_at("older"))}},
       "older",
       "id-1",
       "WL",
       std::nullopt,
       {}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64},
                              kCachePieceBytes}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      TempFolder root;
      SyntheticGameCache one(root.path());
      int age = 1;
      // Ages count up from 1 hour in list order, so the first file listed is the newest.
      for (const auto& [name, text] : c.files) one.write(kGame, name, text, hours_ago(age++));
      // The piece size is the second argument; Walk mode is chosen so that the test depends on no
      // change notifications.
      GameCacheReader reader(GameCacheReader::Detection::Walk, piece);
      auto snapshot = reader.read(root.path());
      ASSERT_TRUE(snapshot);
      EXPECT_EQ(snapshot->last_match_played, c.played);
      EXPECT_EQ(snapshot->last_match_id, c.id);
      EXPECT_EQ(snapshot->match_results, c.results);
      EXPECT_EQ(snapshot->deck_name, c.deck);
      EXPECT_EQ(snapshot->card_keys, c.cards);
    }
  }
}

// A reader kept across changes of the cache sees at every read exactly what a fresh read gives, whether it
// learns of the changes from the kernel or walks every time.
class CacheChangesTest : public ::testing::TestWithParam<GameCacheReader::Detection> {};

// Each step changes the cache, then compares the kept reader with a fresh Walk reader twice. The
// second look checks that what the first one left in the kept reader does not change the result.
// Times run 9, 8, 7, 6, 5, 4, 3 and 0 seconds back, so each new stats file is the newest.
TEST_P(CacheChangesTest, WhatTheReaderSeesIsWhatAFreshReadGives) {
  using std::chrono::seconds;
  TempFolder home;
  SyntheticGameCache cache(home.path());
  cache.populate({.files = 60});
  // The typical cache with no unrelated files of its own, since populate has already added 60.
  auto typical = cache.write_typical("Embers", testing::card_keys(3, "e"), 0);
  const fs::path top = cache.cache_folder(kGame);
  TempFolder elsewhere;
  SyntheticGameCache other(elsewhere.path());
  const fs::path linked = other.cache_folder("x");
  // One reader is kept across every step, in the detection mode under test.
  GameCacheReader watching(GetParam());

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The moves check the depth limit: x1/x2/x3/renamed/deeper puts s.json five folders down, where
  // it is not read, and moving it back up brings it into reach again. At l1/l2/l3/l4 a folder
  // named z.json sits where entries are judged by name.
  const Step steps[] = {
      {"nothing changes", [] {}},
      {"a match is played",
       [&] {
         cache.play_match(typical.stats_path, typical.stats, 'W', std::nullopt, std::nullopt,
                          testing::ago(seconds(9)));
       }},
      {"a newer stats file in a new folder",
       [&] {
         cache.write_stats(kGame, "new/deeper/s.json", stats_at("new folder", "deck-active"),
                           testing::ago(seconds(8)));
       }},
      {"that folder is renamed", [&] { fs::rename(top / "new", top / "renamed"); }},
      {"and moved below the last level",
       [&] {
         fs::create_directories(top / "x1/x2/x3");
         fs::rename(top / "renamed", top / "x1/x2/x3/renamed");
       }},
      {"and moved back up", [&] { fs::rename(top / "x1/x2/x3/renamed", top / "back"); }},
      {"its file is renamed away from json",
       [&] { fs::rename(top / "back/deeper/s.json", top / "back/deeper/s.json.bak"); }},
      {"and back", [&] { fs::rename(top / "back/deeper/s.json.bak", top / "back/deeper/s.json"); }},
      {"an older file's time alone moves it first",
       [&] { SyntheticGameCache::set_mtime(typical.stats_path, testing::ago(seconds(7))); }},
      {"a file is removed", [&] { fs::remove(typical.stats_path); }},
      {"the folder is removed", [&] { fs::remove_all(top / "back"); }},
      {"the stats come back",
       [&] {
         cache.write_stats(kGame, "stats/private/player.json", typical.stats, testing::ago(seconds(6)));
       }},
      {"the decks are rewritten",
       [&] {
         cache.write_decks(kGame, "content/inventory/items.json", {.decks = {{"deck-active", "Tide", {"t"}}}},
                           testing::ago(seconds(6)));
       }},
      {"a link to a folder elsewhere", [&] { fs::create_directory_symlink(linked, top / "link"); }},
      {"a newer stats file there",
       [&] {
         other.write_stats("x", "s.json", stats_at("through the link", "deck-active"),
                           testing::ago(seconds(5)));
       }},
      {"the link is removed", [&] { fs::remove(top / "link"); }},
      {"a folder named like a file at the last level",
       [&] {
         fs::create_directories(top / "l1/l2/l3/l4/z.json");
         SyntheticGameCache::set_mtime(top / "l1/l2/l3/l4/z.json", testing::ago(seconds(4)));
       }},
      {"gains a file, which moves its time",
       [&] { cache.write(kGame, "l1/l2/l3/l4/z.json/inner.txt", "x", testing::ago(seconds(4))); }},
      {"a file replaced with the same size and time",
       [&] {
         StatsFile same = typical.stats;
         same.results = std::string(same.results->size(), 'L');
         cache.write_stats(kGame, "stats/private/player.json", same, testing::ago(seconds(6)));
       }},
      {"a second game entry",
       [&] { cache.write_stats("Second", "s.json", stats_at("second entry"), testing::ago(seconds(3))); }},
      {"its cache folder is removed", [&] { fs::remove_all(cache.studio() / "Second" / "beamable"); }},
      {"a stats file written just now",
       [&] { cache.write_stats(kGame, "now.json", stats_at("just now"), testing::ago(seconds(0))); }},
      {"the whole studio folder goes", [&] { fs::remove_all(cache.studio()); }},
      {"and comes back",
       [&] { cache.write_stats(kGame, "s.json", stats_at("anew"), testing::ago(seconds(3))); }},
  };
  for (const Step& step : steps) {
    step.change();
    for (int look = 0; look < 2; ++look) {
      const CacheReading seen = watching.look(home.path());
      // A new reader for every look keeps nothing from before, so it shows what the cache holds
      // right now.
      GameCacheReader fresh(GameCacheReader::Detection::Walk);
      const CacheReading expected = fresh.look(home.path());
      EXPECT_EQ(seen.snapshot, expected.snapshot) << step.what << (look ? ", looked at again" : "");
      EXPECT_EQ(seen.settling, expected.settling) << step.what;
    }
  }
}

// Runs every step with both detection modes, each compared against a fresh Walk reader.
INSTANTIATE_TEST_SUITE_P(ByNotificationAndByWalking, CacheChangesTest,
                         ::testing::Values(GameCacheReader::Detection::Notify,
                                           GameCacheReader::Detection::Walk));

// A stats file the game rewrites through a shared mapping: its text changes while its size and time stamps
// stay, and no change notification is sent.
class MappedStats {
 public:
  // `first` and `second` must give texts of one length.
  MappedStats(SyntheticGameCache& cache, const StatsFile& first, const StatsFile& second)
      : first_(testing::stats_json(first)), second_(testing::stats_json(second)) {
    // The mapping covers first_.size() bytes and cannot make the file longer, so the two texts
    // must match in length.
    if (first_.size() != second_.size()) throw std::logic_error("the two stats texts differ in length");
    path_ = cache.write(kGame, "stats/player.json", first_, hours_ago(1));
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open the stats file");
    // MAP_SHARED makes stores through the mapping reach the file itself, not a private copy.
    void* at = ::mmap(nullptr, first_.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (at == MAP_FAILED) throw std::runtime_error("cannot map the stats file");
    map_ = static_cast<char*>(at);
    // The first store through the mapping marks the file modified; later stores to the same (still dirty)
    // page do not. Put the time back to an hour ago: from here on stores leave every stamp as it is.
    map_[0] = first_[0];
    // After the one store above, the page is dirty, so later stores leave the stamps alone;
    // setting the time back makes the file look an hour old.
    SyntheticGameCache::set_mtime(path_, hours_ago(1));
  }
  ~MappedStats() {
    ::munmap(map_, first_.size());
    ::close(fd_);
  }
  MappedStats(const MappedStats&) = delete;
  MappedStats& operator=(const MappedStats&) = delete;

  struct timespec mtime() const {
    return stamps().st_mtim;
  }
  struct stat stamps() const {
    struct stat st {};
    ::fstat(fd_, &st);
    return st;
  }
  // Stores the second text; true when the stamps stayed (the page had not been written back meanwhile).
  bool switch_text() {
    // The stamps are taken right before and right after the copy, so that nothing else comes
    // between them.
    const struct stat before = stamps();
    std::memcpy(map_, second_.data(), second_.size());
    const struct stat after = stamps();
    // A write-back of the page between the two fstat calls could move a stamp; the comparison then
    // fails and the test reports it.
    return before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
           before.st_ctim.tv_sec == after.st_ctim.tv_sec && before.st_ctim.tv_nsec == after.st_ctim.tv_nsec &&
           before.st_size == after.st_size;
  }

 private:
  std::string first_, second_;
  fs::path path_;
  int fd_ = -1;
  char* map_ = nullptr;
};

// The safety net, on a clock the test moves: a text written through a shared mapping is found at the first
// net after it, and the nets come further apart as each costs more: two thousand times its CPU time, ten
// seconds for each time it had to wait (cold folders read from the disk), at least five minutes.
TEST(GameCacheSafetyNet, FindsATextWrittenThroughAMappingAtTheNextNetWhichComesLaterAsItCostsMore) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The interval after a net is the largest of five minutes, 2,000 times its CPU time and 10
  // seconds per wait. For example: 150 ms × 2,000 = 300 s; 200 ms gives 400 s; 2.2 s gives 4,400
  // s; 25 waits give 250 s, so five minutes still; 570 waits give 5,700 s, which beats 4,400 s.
  struct Case {
    const char* what;
    milliseconds cost;   // CPU time of each safety net
    int waits;           // the times each net had to wait
    seconds not_before;  // after the first read, the change is not seen until the next net: not here
    seconds seen_at;     // but here
  };
  const Case cases[] = {
      {"a cheap net comes every five minutes", milliseconds(2), 0, seconds(299), seconds(301)},
      {"one of 150 ms still every five minutes", milliseconds(150), 0, seconds(299), seconds(301)},
      {"one of 200 ms every 400 s", milliseconds(200), 0, seconds(399), seconds(401)},
      {"one of 2.2 s every 4,400 s", milliseconds(2200), 0, seconds(4399), seconds(4401)},
      {"one that waited 25 times still every five minutes", milliseconds(2), 25, seconds(299), seconds(301)},
      {"one that waited 570 times every 5,700 s", milliseconds(40), 570, seconds(5699), seconds(5701)},
      {"the larger of the two costs", milliseconds(2200), 570, seconds(5699), seconds(5701)},
  };
  for (const Case& c : cases) {
    for (auto detection : {GameCacheReader::Detection::Notify, GameCacheReader::Detection::Walk}) {
      const std::string what = std::string(c.what) +
                               (detection == GameCacheReader::Detection::Notify ? ", notified" : ", walking");
      TempFolder home;
      SyntheticGameCache cache(home.path());
      cache.populate({.files = 40});
      MappedStats stats(cache, stats_at("2026-03-05T07:04:09Z"), stats_at("2026-03-05T07:31:40Z"));
      // The clock starts an hour in, and only the test moves it.
      std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
      std::chrono::nanoseconds cpu{};
      // With a cost of 200 ms, the two calls around a net return 200 ms and 400 ms, so the net's
      // cost is 200 ms.
      std::int64_t waits = 0;
      // Each call moves the count on: a net's cost is the difference between its two calls.
      GameCacheReader reader(detection, {.now = [&] { return now; },
                                         .thread_cpu = [&] { return cpu += c.cost; },
                                         .thread_waits = [&] { return waits += c.waits; }});

      auto played = [&] {
        auto snapshot = reader.read(home.path());
        return snapshot ? snapshot->last_match_played.value_or("") : "none";
      };
      // The first read counts as a net, so the intervals in the cases run from here.
      const auto start = now;
      ASSERT_EQ(played(), "2026-03-05T07:04:09Z") << what;
      // Had a stamp moved, the reader could see the change through it, and the check for the net
      // would prove nothing.
      ASSERT_TRUE(stats.switch_text()) << what << ": the store through the mapping moved a time stamp";
      // Five seconds is far short of any interval in the cases.
      now = start + seconds(5);
      EXPECT_EQ(played(), "2026-03-05T07:04:09Z") << what << ": no notification, no stamp: not seen yet";
      now = start + c.not_before;
      EXPECT_EQ(played(), "2026-03-05T07:04:09Z") << what;
      // Just past the interval, so this read is the next net and must find the new text.
      now = start + c.seen_at;
      EXPECT_EQ(played(), "2026-03-05T07:31:40Z") << what;
    }
  }
}

// The watches stay in place across a safety net: a change after it, in a folder it walked, is seen at the
// next read, long before the next net.
TEST(GameCacheSafetyNet, ChangesAfterANetAreStillNotified) {
  using std::chrono::seconds;
  TempFolder home;
  SyntheticGameCache cache(home.path());
  cache.populate({.files = 40});
  cache.write_stats(kGame, "stats/a/player.json", stats_at("first"), hours_ago(2));
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // No CPU cost and no waits, so the nets come every five minutes (300 s).
  GameCacheReader reader(GameCacheReader::Detection::Notify,
                         {.now = [&] { return now; }, .thread_cpu = {}, .thread_waits = [] { return 0; }});
  auto played = [&] {
    auto snapshot = reader.read(home.path());
    return snapshot ? snapshot->last_match_played.value_or("") : "none";
  };
  ASSERT_EQ(played(), "first");
  // 301 seconds is past the five-minute interval, so this read is a net.
  now += seconds(301);
  ASSERT_EQ(played(), "first");  // a net
  struct Write {
    const char* relative;
    const char* played;
    int minutes_old;
  };
  // Each write is newer than the one before it (50, 40 and then 30 minutes back, all newer than
  // the first file at 2 hours). Five seconds after each, long before the next net at about 600 s,
  // the reader must already see it, including the file in the new folder b.
  for (const Write& w :
       {Write{"stats/a/player.json", "rewritten", 50}, Write{"stats/a/b/newer.json", "in a new folder", 40},
        Write{"stats/a/player.json", "rewritten again", 30}}) {
    cache.write_stats(kGame, w.relative, stats_at(w.played),
                      testing::ago(std::chrono::minutes(w.minutes_old)));
    now += seconds(5);
    EXPECT_EQ(played(), w.played);
  }
}

// read_game_cache finds its root from USERPROFILE only: with just HOME pointing at the cache, it
// gives nothing.
TEST(ReadGameCache, TakesTheRootFromUserProfileOnly) {
  TempFolder home;
  SyntheticGameCache cache(home.path());
  cache.write_stats(kGame, "s.json", stats_at("from-env"), hours_ago(1));
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("USERPROFILE");
  // HOME points at the profile, but USERPROFILE is unset.
  EXPECT_FALSE(read_game_cache());
  ::setenv("USERPROFILE", home.path().c_str(), 1);
  auto snapshot = read_game_cache();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->last_match_played, "from-env");
  ::unsetenv("USERPROFILE");
}

}  // namespace
}  // namespace tracker
