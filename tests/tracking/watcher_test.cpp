/*
 * Tests the game-cache watcher at three levels: the helpers that turn a results string and game
 * ids into a match outcome and an id, single watcher cycles driven by a fake host and a snapshot
 * source, and the polling loop plus two runs against a synthetic cache on disk. The cycle fixture
 * builds an App over a temporary tracker.json and an in-memory credential store, and records how
 * many host events had gone out at each flush, so tests can check the order of saving, status
 * text, events and flushes. An inotify reader counts renames of temporary files to show one save
 * per cycle.
 */
#include "tracking/watcher.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <stdexcept>

#include "fake_host.h"
#include "game_cache_gen.h"
#include "tracking/saved_file.h"
#include "tracking/status.h"

namespace tracker {
namespace {

namespace fs = std::filesystem;
using json::Value;
using std::nullopt;
using std::optional;
using std::string;

// A result comes out only when the current string is the previous one plus exactly one upper-case
// W or L: "WLW" to "WLWL" is a loss. A lower-case w, a D, two added letters, a changed prefix, an
// equal or shorter string, or a missing side give nothing. An empty previous string still counts,
// so "" to "L" is a loss.
TEST(InferResult, OneAddedLetterDecides) {
  struct Case {
    optional<string> previous, current, expected;
  };
  const Case cases[] = {
      {"WLW", "WLWL", "loss"},   {"WLW", "WLWW", "win"},    {"WLW", "WLWw", nullopt},
      {"WLW", "WLWD", nullopt},  {"WLW", "WLWLW", nullopt}, {"WLW", "LLWL", nullopt},
      {"WLW", "WLW", nullopt},   {"WLW", "WL", nullopt},    {nullopt, "W", nullopt},
      {"WLW", nullopt, nullopt}, {"", "L", "loss"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(infer_result(c.previous, c.current), c.expected)
        << c.previous.value_or("(none)") << " -> " << c.current.value_or("(none)");
  }
}

// The game's id is used only when present and different from the previous one; otherwise the id
// falls back to "t-" followed by the time passed in, as the last three cases show.
TEST(WatcherMatchId, TheGameIdOnlyWhenItIsNew) {
  struct Case {
    optional<string> previous, current;
    string expected;
  };
  const Case cases[] = {
      {"g1", "g2", "g2"},
      {nullopt, "g2", "g2"},
      {"g1", "g1", "t-2026-03-05 07:04"},
      {"g1", nullopt, "t-2026-03-05 07:04"},
      {nullopt, nullopt, "t-2026-03-05 07:04"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(watcher_match_id(c.previous, c.current, "2026-03-05 07:04"), c.expected);
}

// Only the time must be given; note that GameSnapshot takes its fields in the order deck, cards,
// time, id, results, not in this helper's parameter order.
GameSnapshot snap(optional<string> at, optional<string> id = "g1", optional<string> results = "WLW",
                  optional<string> deck = "Embers", std::vector<string> cards = {"c1", "c2"}) {
  return GameSnapshot{std::move(deck), std::move(cards), std::move(at), std::move(id), std::move(results)};
}

class WatcherCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = make_app(folder.path() / "tracker.json", Loaded{},
                   std::make_shared<testing::MemoryCredentialStore>());
    host.app = app;
    // Each flush stores how many events had already been sent, so a test can tell whether a flush
    // came before or after a given event.
    host.on_flush = [this](const std::shared_ptr<App>&) { flush_marks.push_back(host.events().size()); };
  }
  // Runs one cycle that sees `snapshot`.
  void cycle(optional<GameSnapshot> snapshot) {
    // The source returns a copy of the captured snapshot each time the cycle asks for one.
    watcher_cycle(host, app, [&] { return snapshot; });
  }
  // Sets the baseline in memory only, under saved_mutex and without saving, which is why tests
  // that only set a baseline still find no file on disk.
  void set_baseline(optional<string> at, optional<string> id, optional<string> results) {
    std::lock_guard lock(app->saved_mutex);
    app->saved.lastMatchAt = std::move(at);
    app->saved.lastMatchId = std::move(id);
    app->saved.lastResults = std::move(results);
  }
  // Returns a copy taken under saved_mutex, so assertions read a consistent set of fields.
  Saved saved() {
    std::lock_guard lock(app->saved_mutex);
    return app->saved;
  }
  bool file_exists() const { return fs::exists(folder.path() / "tracker.json"); }

  testing::TempFolder folder;
  std::shared_ptr<App> app;
  testing::FakeHost host;
  std::vector<std::size_t> flush_marks;  // how many events had been sent at each flush
};

// With no previous baseline the snapshot only becomes the baseline and is written to disk; nothing
// is queued or listed as recent, the status turns to the ready text with one changed event and one
// flush, and no attention is asked for.
TEST_F(WatcherCycleTest, TheFirstSnapshotOnlySetsTheBaseline) {
  cycle(snap("t1", "g1", "WLW"));
  const Saved s = saved();
  EXPECT_EQ(s.lastMatchAt, "t1");
  EXPECT_EQ(s.lastMatchId, "g1");
  EXPECT_EQ(s.lastResults, "WLW");
  EXPECT_TRUE(s.pending.empty());
  EXPECT_TRUE(s.recent.empty());
  EXPECT_TRUE(file_exists());
  EXPECT_EQ(status_text(*app), kReadyText);
  EXPECT_EQ(host.events(), std::vector<string>{"changed"});
  EXPECT_EQ(host.flushes(), 1);
  EXPECT_EQ(host.attention_requests(), 0);
}

// With no snapshot each cycle sets the waiting text and flushes, leaves the baseline alone and
// writes no file; the later snapshot at t2 is then compared with the untouched t1 baseline and
// recorded.
TEST_F(WatcherCycleTest, WithoutASnapshotItWaitsAndTouchesNothing) {
  set_baseline("t1", "g1", "W");
  cycle(nullopt);
  cycle(nullopt);
  EXPECT_EQ(status_text(*app), kWaitingText);
  EXPECT_EQ(host.events(), (std::vector<string>{"changed", "changed"})) << "sent in every such cycle";
  EXPECT_EQ(host.flushes(), 2);
  EXPECT_FALSE(file_exists());
  EXPECT_EQ(saved().lastMatchAt, "t1");

  cycle(snap("t2", "g2", "WW"));  // the game is back with another match
  EXPECT_EQ(saved().recent.size(), 1u);
}

// Besides an empty status and the exact waiting text, a plain "Waiting" is replaced too, while
// error, recorded and win messages stay. After the first case the baseline is already t1, so later
// cycles with the same snapshot change only the status.
TEST_F(WatcherCycleTest, TheReadyTextReplacesOnlyAnEmptyOrWaitingStatus) {
  struct Case {
    string before;
    string after;
  };
  const Case cases[] = {
      {"", kReadyText},
      {kWaitingText, kReadyText},
      {"Waiting", kReadyText},
      {"Can't reach example.org. Will retry.", "Can't reach example.org. Will retry."},
      {kRecordedText, kRecordedText},
      {"Win logged. Pick the opponent's Legendary below if you like.",
       "Win logged. Pick the opponent's Legendary below if you like."},
  };
  for (const Case& c : cases) {
    set_status(host, *app, c.before);
    cycle(snap("t1"));
    EXPECT_EQ(status_text(*app), c.after) << c.before;
  }
}

// "WLW" plus one L makes a loss; the entry goes to both pending and recent under the game's id and
// the baseline moves to t2. Flush marks of 0 and 2 mean one flush before any event and one after
// both changed and match were sent. With no token the status is the unlinked variant, attention is
// requested once and no notification is shown.
TEST_F(WatcherCycleTest, ANewMatchIsRecordedQueuedAndAnnounced) {
  set_baseline("t1", "g1", "WLW");
  cycle(snap("t2", "g2", "WLWL", "Embers", {"c1", "c2"}));

  const Value expected = {{"gameMatchId", "g2"},
                          {"playedAt", "t2"},
                          {"result", "loss"},
                          {"deckName", "Embers"},
                          {"cardKeys", Value::array({"c1", "c2"})}};
  const Saved s = saved();
  EXPECT_EQ(s.pending, std::vector<Value>{expected});
  EXPECT_EQ(s.recent, std::vector<Value>{expected});
  EXPECT_EQ(s.lastMatchAt, "t2");
  EXPECT_EQ(s.lastResults, "WLWL");
  EXPECT_EQ(status_text(*app), kRecordedUnlinkedText);
  EXPECT_EQ(host.events(), (std::vector<string>{"changed", "match"}));
  EXPECT_EQ(flush_marks, (std::vector<std::size_t>{0, 2}))
      << "queue flush before the status, one more at the end";
  EXPECT_EQ(host.attention_requests(), 1);
  EXPECT_TRUE(host.notifications().empty());
}

// Every save renames a temporary file of its own over tracker.json, so the folder's rename events count the
// writes (by the temporary names: events alike in every field would be merged).
class Writes {
 public:
  // Only IN_MOVED_FROM is watched, so each temporary file renamed away gives one event; the
  // non-blocking descriptor lets taken() drain the queue without waiting.
  explicit Writes(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, folder.c_str(), IN_MOVED_FROM);
  }
  ~Writes() { close(fd_); }
  Writes(const Writes&) = delete;
  Writes& operator=(const Writes&) = delete;
  int taken() {
    int count = 0;
    // Aligned for inotify_event so the casts below read properly aligned headers.
    alignas(struct inotify_event) char buffer[4096];
    // Reads until read returns 0 or -1; with IN_NONBLOCK an empty queue ends the loop instead of
    // blocking.
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        // len is 0 when an event carries no name; only names with the temporary prefix are
        // counted.
        if (event->len > 0 && string(event->name).starts_with("tracker.json.tmp-")) ++count;
        // Each record is the fixed header followed by len bytes of name and padding, so this steps
        // to the next record.
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    return count;
  }

 private:
  int fd_;
};

// The baseline is saved before the watch starts so that write isn't counted, and the cycle must
// then cause exactly one rename. The first flush reads the file back, showing the new match and
// the moved baseline were already on disk together, with pending equal to recent, before the flush
// ran.
TEST_F(WatcherCycleTest, ANewMatchAndItsBaselineReachTheDiskInOneWrite) {
  set_baseline("t1", "g1", "W");
  save(*app);
  Writes writes(folder.path());
  std::optional<Loaded> at_flush;
  host.on_flush = [&](const std::shared_ptr<App>&) {
    if (!at_flush) at_flush = load_saved_file(folder.path() / "tracker.json");
  };
  cycle(snap("t2", "g2", "WL"));
  EXPECT_EQ(writes.taken(), 1);
  ASSERT_TRUE(at_flush && at_flush->usable);
  EXPECT_EQ(at_flush->saved.lastMatchAt, "t2");
  ASSERT_EQ(at_flush->saved.recent.size(), 1u);
  EXPECT_EQ(at_flush->saved.recent[0]["gameMatchId"], "g2");
  EXPECT_EQ(at_flush->saved.pending, at_flush->saved.recent);
}

// The token starts present but empty and the flush hook removes it; the status is still the
// recorded text, not the unlinked one, so the text follows the token as read before the flush.
// With the id unchanged and no results, the entry gets the id "t-t2", null result and deck, and no
// cards.
TEST_F(WatcherCycleTest, TheRecordedTextFollowsTheTokenSeenBeforeTheFlush) {
  {
    std::lock_guard lock(app->saved_mutex);
    app->saved.token = "";
  }
  host.on_flush = [this](const std::shared_ptr<App>&) {
    std::lock_guard lock(app->saved_mutex);
    app->saved.token.reset();  // the service said the PC is unlinked
  };
  set_baseline("t1", "g1", "W");
  cycle(snap("t2", "g1", nullopt, nullopt, {}));
  EXPECT_EQ(status_text(*app), kRecordedText);
  const Saved s = saved();
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0], (Value{{"gameMatchId", "t-t2"},
                                {"playedAt", "t2"},
                                {"result", nullptr},
                                {"deckName", nullptr},
                                {"cardKeys", Value::array()}}));
}

// A snapshot without a time clears lastMatchAt but still updates lastResults; the next snapshot
// then only sets a baseline, even though its results add a letter. t8 differs from t9 and counts
// as new although earlier, and since the id g9 repeats, the entry id falls back to "t-t8".
TEST_F(WatcherCycleTest, AClearedBaselineMakesTheNextTimeABaselineAgain) {
  set_baseline("t1", "g1", "W");
  cycle(snap(nullopt, "g1", "WW"));
  EXPECT_EQ(saved().lastMatchAt, nullopt);
  EXPECT_EQ(saved().lastResults, "WW");
  cycle(snap("t9", "g9", "WWL"));
  EXPECT_TRUE(saved().recent.empty());
  EXPECT_EQ(saved().lastMatchAt, "t9");
  cycle(snap("t8", "g9", "WWL"));  // earlier, but different: a new match
  ASSERT_EQ(saved().recent.size(), 1u);
  EXPECT_EQ(saved().recent[0]["gameMatchId"], "t-t8");
}

// An exception from the snapshot source is caught and the flush still runs; an exception thrown by
// the flush itself doesn't leave watcher_cycle either.
TEST_F(WatcherCycleTest, NothingACycleMeetsEscapesAndTheFlushStillRuns) {
  watcher_cycle(host, app, []() -> optional<GameSnapshot> { throw std::runtime_error("boom"); });
  EXPECT_EQ(host.flushes(), 1);
  host.on_flush = [](const std::shared_ptr<App>&) { throw std::runtime_error("flush failed"); };
  EXPECT_NO_THROW(cycle(snap("t1")));
}

// host.clear() resets the counts so only this cycle's flush is seen. The settling reading leaves
// baseline, queue, file and status alone, yet still flushes once; the following settled reading,
// equal to the baseline, records nothing and turns the waiting status to ready.
TEST_F(WatcherCycleTest, ASettlingReadingNeitherRecordsNorMovesTheBaseline) {
  set_baseline("t2", "g2", "WW");
  set_status(host, *app, kWaitingText);
  host.clear();
  watcher_cycle(host, app, [] {
    CacheReading reading(snap("t1", "g1", "W"));  // an older stats file, read while the newest is written
    reading.settling = true;
    return reading;
  });
  const Saved s = saved();
  EXPECT_EQ(s.lastMatchAt, "t2");
  EXPECT_EQ(s.lastResults, "WW");
  EXPECT_TRUE(s.pending.empty());
  EXPECT_FALSE(file_exists());
  EXPECT_EQ(status_text(*app), kWaitingText);
  EXPECT_EQ(host.flushes(), 1);

  cycle(snap("t2", "g2", "WW"));  // the next settled reading decides: nothing new
  EXPECT_TRUE(saved().pending.empty());
  EXPECT_EQ(status_text(*app), kReadyText);
}

// find_app returns nullptr twice, giving two short sleeps, then the third lookup finds the app and
// each cycle is followed by a five-second sleep. The fifth sleep throws Stop: by then three cycles
// ran, including the second whose read threw, and each flushed.
TEST(RunWatcher, WaitsForTheAppThenCyclesEveryFiveSeconds) {
  testing::TempFolder folder;
  auto app =
      make_app(folder.path() / "tracker.json", Loaded{}, std::make_shared<testing::MemoryCredentialStore>());
  struct CountingHost : testing::FakeHost {
    int lookups = 0;
    std::shared_ptr<App> ready;
    std::shared_ptr<App> find_app() override { return ++lookups < 3 ? nullptr : ready; }
  } host;
  host.ready = app;
  struct Stop {};
  std::vector<std::chrono::milliseconds> sleeps;
  int reads = 0;
  try {
    run_watcher(
        host,
        [&](std::chrono::milliseconds d) {
          sleeps.push_back(d);
          if (sleeps.size() == 5) throw Stop{};
        },
        [&]() -> optional<GameSnapshot> {
          if (++reads == 2) throw std::runtime_error("a bad cycle");
          return nullopt;
        });
  } catch (Stop&) {
  }
  EXPECT_EQ(host.lookups, 3);
  ASSERT_EQ(sleeps.size(), 5u);
  EXPECT_LT(sleeps[0], std::chrono::seconds(1));
  EXPECT_LT(sleeps[1], std::chrono::seconds(1));
  EXPECT_EQ(sleeps[2], std::chrono::seconds(5));
  EXPECT_EQ(sleeps[4], std::chrono::seconds(5));
  EXPECT_EQ(reads, 3) << "the cycle after a failing one still runs";
  EXPECT_EQ(host.flushes(), 3);
}

// USERPROFILE points at the temporary home so the watcher finds the synthetic cache. The first
// cycle sets the baseline from "WL"; play_match then appends W with id g2, giving a win, with deck
// name and cards taken from the decks file entry for active deck d2.
TEST(WatcherWithARealCache, RecordsWhatTheGameWrites) {
  testing::TempFolder home;
  testing::SyntheticGameCache cache(home.path());
  cache.populate({.files = 50});
  testing::StatsFile stats{.last_match_played = "2026-03-05T07:00:00Z",
                           .last_match_id = "g1",
                           .results = "WL",
                           .active_deck = "d2"};
  const fs::path stats_path =
      cache.write_stats("Solmere TCG", "stats/player.json", stats, testing::hours_ago(1));
  cache.write_decks("Solmere TCG", "inventory/a/b/decks.json",
                    {.decks = {{"d1", "Embers", {"e"}}, {"d2", "Tidecall", {"t1", "t2"}}}},
                    testing::hours_ago(2));
  ::setenv("USERPROFILE", home.path().c_str(), 1);

  testing::TempFolder data;
  auto app =
      make_app(data.path() / "tracker.json", Loaded{}, std::make_shared<testing::MemoryCredentialStore>());
  testing::FakeHost host;
  watcher_cycle(host, app);
  // Written a few seconds ago: a file changed within the last two seconds may still be in the middle of a
  // write.
  cache.play_match(stats_path, stats, 'W', "2026-03-05T07:20:00Z", "g2",
                   testing::ago(std::chrono::seconds(3)));
  watcher_cycle(host, app);
  ::unsetenv("USERPROFILE");

  std::lock_guard lock(app->saved_mutex);
  ASSERT_EQ(app->saved.recent.size(), 1u);
  EXPECT_EQ(app->saved.recent[0], (Value{{"gameMatchId", "g2"},
                                         {"playedAt", "2026-03-05T07:20:00Z"},
                                         {"result", "win"},
                                         {"deckName", "Tidecall"},
                                         {"cardKeys", Value::array({"t1", "t2"})}}));
  EXPECT_EQ(app->saved.lastResults, "WLW");
}

// The baseline comes from the newer stats file at 07:20 with "WLW", not from the older backup.
// Cycles run while the stats file is truncated and rewritten piece by piece and right after the
// write ends; none records a match or moves the baseline, and after the mtime is set three seconds
// back the settled reading equals the baseline.
TEST(WatcherWithARealCache, ARewriteInPiecesBesideAnOlderStatsFileRecordsNothing) {
  testing::TempFolder home;
  testing::SyntheticGameCache cache(home.path());
  testing::StatsFile stats{.last_match_played = "2026-03-05T07:20:00Z",
                           .last_match_id = "g2",
                           .results = "WLW",
                           .active_deck = "d1"};
  const fs::path stats_path =
      cache.write_stats("Solmere TCG", "stats/player.json", stats, testing::hours_ago(1));
  cache.write_stats("Solmere TCG", "stats/backup/player.json",
                    {.last_match_played = "2026-03-04T21:00:00Z",
                     .last_match_id = "g1",
                     .results = "WL",
                     .active_deck = {}},
                    testing::hours_ago(5));
  cache.write_decks("Solmere TCG", "decks.json", {.decks = {{"d1", "Embers", {"e"}}}}, testing::hours_ago(2));
  ::setenv("USERPROFILE", home.path().c_str(), 1);
  testing::TempFolder data;
  auto app =
      make_app(data.path() / "tracker.json", Loaded{}, std::make_shared<testing::MemoryCredentialStore>());
  testing::FakeHost host;
  watcher_cycle(host, app);  // the baseline

  // The game rewrites the same stats in place, a few bytes at a time, and the watcher looks in between.
  const std::string text = testing::stats_json(stats);
  const int fd = ::open(stats_path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  // Splits the text into at most five writes; for a 101-byte text the piece is 101 / 5 + 1 = 21,
  // giving writes of 21, 21, 21, 21 and 17 bytes.
  const std::size_t piece = text.size() / 5 + 1;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    // A cycle runs before each write, so the first one sees the file just truncated to empty.
    watcher_cycle(host, app);
    const std::size_t n = std::min(piece, text.size() - at);
    ASSERT_EQ(::write(fd, text.data() + at, n), static_cast<ssize_t>(n));
  }
  ::close(fd);
  watcher_cycle(host, app);  // complete, but changed a moment ago
  testing::SyntheticGameCache::set_mtime(stats_path, testing::ago(std::chrono::seconds(3)));
  watcher_cycle(host, app);  // settled
  ::unsetenv("USERPROFILE");

  std::lock_guard lock(app->saved_mutex);
  EXPECT_TRUE(app->saved.pending.empty());
  EXPECT_TRUE(app->saved.recent.empty());
  EXPECT_EQ(app->saved.lastMatchAt, "2026-03-05T07:20:00Z");
  EXPECT_EQ(app->saved.lastResults, "WLW");
}

}  // namespace
}  // namespace tracker
