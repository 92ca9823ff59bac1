/*
 * Checks manual win/loss recording. It covers how a press is classified by the time since the last
 * accepted press, how one clock reading becomes both a match id and UTC text, and how the result
 * line is worded. It also covers how record() turns a press into a queued entry, a recent-list
 * update, a flush, a status line and a notification. RecordTest drives record() through
 * RecordSources, whose two clocks and cache reader it fakes, so each press lands at a chosen
 * offset from fixed steady and wall readings. The threaded cases check that simultaneous presses
 * are accepted once, that entries are queued in decision order, and that no lock is held across
 * the cache read.
 */
#include "tracking/manual_entry.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_host.h"
#include "game_cache_gen.h"
#include "tracking/saved_file.h"
#include "tracking/status.h"

namespace tracker {
namespace {

using namespace std::chrono_literals;
using json::Value;
using std::nullopt;
using std::optional;
using std::string;

// Tail of the status line after each accepted press; every status check below appends it to the
// result text.
constexpr const char* kPick = " logged. Pick the opponent's Legendary below if you like.";

TEST(ClassifyPress, DebounceAndCorrectionWindow) {
  struct Case {
    optional<std::chrono::steady_clock::duration> elapsed;
    PressKind expected;
  };
  // Expected bands: with no earlier press, a new entry. Under 1500 ms, and any negative elapsed
  // time, the press is ignored. From 1500 ms up to just below 90 s it is a correction. From 90 s
  // on it is a new entry again.
  const Case cases[] = {
      {nullopt, PressKind::NewEntry},   {0ms, PressKind::Ignored},       {1200ms, PressKind::Ignored},
      {1499ms, PressKind::Ignored},     {1500ms, PressKind::Correction}, {1600ms, PressKind::Correction},
      {89900ms, PressKind::Correction}, {90s, PressKind::NewEntry},      {95s, PressKind::NewEntry},
      {-3s, PressKind::Ignored},
  };
  for (const Case& c : cases) {
    // The streamed count names the failing case, with -1 standing for the case with no earlier
    // press.
    EXPECT_EQ(classify_press(c.elapsed), c.expected)
        << (c.elapsed ? std::chrono::duration_cast<std::chrono::milliseconds>(*c.elapsed).count() : -1);
  }
}

TEST(ManualTimeTexts, IdsAndTimesFromOneReading) {
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point at;
    std::int64_t millis;
    const char* text;
  };
  const auto from_ms = [](std::int64_t ms) {
    return system_clock::time_point(std::chrono::milliseconds(ms));
  };
  // Any time before the epoch clamps to 0 ms and the epoch text, whether one millisecond or 400
  // days back. The text drops milliseconds, so 1772694249987 keeps its 987 only in the millis.
  const Case cases[] = {
      {from_ms(1772694249987), 1772694249987, "2026-03-05T07:04:09Z"},
      {from_ms(0), 0, "1970-01-01T00:00:00Z"},
      {from_ms(-1), 0, "1970-01-01T00:00:00Z"},
      {from_ms(-86400000LL * 400), 0, "1970-01-01T00:00:00Z"},
      {from_ms(1709251199999), 1709251199999, "2024-02-29T23:59:59Z"},
      {from_ms(4102444800000), 4102444800000, "2100-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unix_millis(c.at), c.millis) << c.text;
    EXPECT_EQ(utc_time_text(c.at), c.text) << c.millis;
  }
}

TEST(ResultText, FourFormsAndTrimmedEnds) {
  struct Case {
    const char* result;
    bool correction;
    optional<string> deck;
    const char* expected;
  };
  // The result is capitalised, "(corrected)" follows it, and the deck follows " with ". Trailing
  // white space of the deck is trimmed, non-ASCII white space included. Leading spaces stay, and
  // an empty deck still yields "Win with".
  const Case cases[] = {
      {"win", false, nullopt, "Win"},
      {"loss", false, "Embers", "Loss with Embers"},
      {"win", true, nullopt, "Win (corrected)"},
      {"loss", true, "Embers", "Loss (corrected) with Embers"},
      {"win", false, "Embers \t", "Win with Embers"},
      {"win", false, "  Embers", "Win with   Embers"},
      {"win", false, "Embers\u3000\u00a0\u2029", "Win with Embers"},
      {"win", false, "Emb\u00e9rs\u200b",
       "Win with Emb\u00e9rs\u200b"},  // a zero-width space is not white space
      {"win", false, "", "Win with"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(result_text(c.result, c.correction, c.deck), c.expected) << c.expected;
}

// Each test gets a fresh app over a temporary tracker.json, and the fake host points at it.
// WhereTheWindowsEnd calls SetUp again to start over inside one test.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = make_app(folder.path() / "tracker.json", Loaded{},
                   std::make_shared<testing::MemoryCredentialStore>());
    host.app = app;
  }
  // One press `at` after the start, with the wall clock at `wall` + the same offset.
  void press(const string& result, std::chrono::milliseconds at) {
    // Both clocks move by the same `at`: the steady reading drives the press classification, and
    // the wall reading gives the id and playedAt.
    RecordSources sources;
    sources.system_now = [this, at] { return wall + at; };
    sources.steady_now = [this, at] { return start + at; };
    // Counts every cache read, so a test can tell whether record() asked for the game.
    sources.read_cache = [this] {
      ++cache_reads;
      return game;
    };
    record(host, app, result, sources);
  }
  // Copied under saved_mutex so a check never reads the state while another thread's record() is
  // changing it.
  Saved saved() {
    std::lock_guard lock(app->saved_mutex);
    return app->saved;
  }

  testing::TempFolder folder;
  std::shared_ptr<App> app;
  testing::FakeHost host;
  // A new entry pressed at offset 0 gets the id m-1772694249987 from this reading.
  const std::chrono::system_clock::time_point wall{std::chrono::milliseconds(1772694249987)};
  const std::chrono::steady_clock::time_point start{std::chrono::hours(1000)};
  // Default snapshot: deck Embers with card keys c1 and c2. Its other fields are not checked here.
  optional<GameSnapshot> game = GameSnapshot{"Embers", {"c1", "c2"}, "t", "g", "W"};
  int cache_reads = 0;
};

TEST_F(RecordTest, ANewEntryIsQueuedThenAnnounced) {
  std::vector<std::size_t> events_at_flush;
  host.on_flush = [&](const std::shared_ptr<App>&) { events_at_flush.push_back(host.events().size()); };
  press("win", 0ms);

  // A new entry carries "m-" plus the wall millis, the UTC text, the lowercase result and the deck
  // data from the cache. The same value goes to both pending and recent.
  const Value expected = {{"gameMatchId", "m-1772694249987"},
                          {"playedAt", "2026-03-05T07:04:09Z"},
                          {"result", "win"},
                          {"deckName", "Embers"},
                          {"cardKeys", Value::array({"c1", "c2"})}};
  EXPECT_EQ(saved().pending, std::vector<Value>{expected});
  EXPECT_EQ(saved().recent, std::vector<Value>{expected});
  EXPECT_EQ(events_at_flush, std::vector<std::size_t>{0})
      << "the flush comes before status, match, notification";
  EXPECT_EQ(status_text(*app), string("Win with Embers") + kPick);
  EXPECT_EQ(host.events(), (std::vector<string>{"changed", "match"}));
  ASSERT_EQ(host.notifications().size(), 1u);
  EXPECT_EQ(host.notifications()[0].title, "Solmere Tessark Tracker");
  EXPECT_EQ(host.notifications()[0].body, "Win with Embers logged.");
  // A new entry asks the host for no attention.
  EXPECT_EQ(host.attention_requests(), 0);
}

TEST_F(RecordTest, WithoutTheGameTheEntryHasNoDeck) {
  // With no snapshot, deckName is null and cardKeys is an empty array, and the texts drop the "
  // with" part.
  game = nullopt;
  press("loss", 0ms);
  ASSERT_EQ(saved().pending.size(), 1u);
  EXPECT_EQ(saved().pending[0]["deckName"], nullptr);
  EXPECT_EQ(saved().pending[0]["cardKeys"], Value::array());
  EXPECT_EQ(status_text(*app), string("Loss") + kPick);
  EXPECT_EQ(host.notifications().at(0).body, "Loss logged.");
}

TEST_F(RecordTest, ASecondPressWithinTheDebounceLeavesNoTrace) {
  press("win", 0ms);
  host.clear();
  // At 1200 ms the press is ignored entirely: no queue entry, no event, no notification and no
  // flush.
  press("loss", 1200ms);
  EXPECT_EQ(saved().pending.size(), 1u);
  EXPECT_TRUE(host.events().empty());
  EXPECT_TRUE(host.notifications().empty());
  EXPECT_EQ(host.flushes(), 0);

  press("loss", 1600ms);  // measured from the first press, which is still the last accepted one
  ASSERT_EQ(saved().pending.size(), 2u);
  // A correction queues only the id, the original playedAt and the new result. The single recent
  // entry is patched in place, so its deck stays.
  EXPECT_EQ(
      saved().pending[1],
      (Value{{"gameMatchId", "m-1772694249987"}, {"playedAt", "2026-03-05T07:04:09Z"}, {"result", "loss"}}));
  EXPECT_EQ(saved().recent.size(), 1u);
  EXPECT_EQ(saved().recent[0]["result"], "loss");
  EXPECT_EQ(saved().recent[0]["deckName"], "Embers");
  EXPECT_EQ(status_text(*app), string("Loss (corrected) with Embers") + kPick);
  EXPECT_EQ(cache_reads, 1) << "a correction does not read the game cache";
}

TEST_F(RecordTest, WhereTheWindowsEnd) {
  struct Case {
    std::chrono::milliseconds second;
    bool corrects;
  };
  // Each case restarts the fixture and presses twice. At 95000 ms the second entry gets its own
  // id, m-1772694344987 (1772694249987 + 95000).
  const Case cases[] = {{1500ms, true}, {89900ms, true}, {90000ms, false}, {95000ms, false}};
  for (const Case& c : cases) {
    SetUp();
    press("win", 0ms);
    press("win", c.second);
    const Saved s = saved();
    ASSERT_EQ(s.pending.size(), 2u) << c.second.count();
    EXPECT_EQ(s.recent.size(), c.corrects ? 1u : 2u) << c.second.count();
    EXPECT_EQ(s.pending[1]["gameMatchId"] == s.pending[0]["gameMatchId"], c.corrects) << c.second.count();
    if (!c.corrects) {
      EXPECT_EQ(s.pending[1]["gameMatchId"], "m-" + std::to_string(1772694249987 + c.second.count()));
    }
    EXPECT_EQ(status_text(*app),
              string(c.corrects ? "Win (corrected) with Embers" : "Win with Embers") + kPick);
  }
}

// Each correction counts from the previous accepted press, so 80 s steps stay inside the 90 s
// window. All three share one id even though 160 s is past the window from the first press.
TEST_F(RecordTest, AChainOfPressesKeepsCorrectingOneMatch) {
  press("win", 0ms);
  press("loss", 80s);
  press("win", 160s);
  const Saved s = saved();
  ASSERT_EQ(s.pending.size(), 3u);
  for (const auto& p : s.pending) EXPECT_EQ(p["gameMatchId"], "m-1772694249987");
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0]["result"], "win");
}

TEST_F(RecordTest, ACorrectionOfAMatchNoLongerListed) {
  press("win", 0ms);
  {
    std::lock_guard lock(app->saved_mutex);
    // Replaces recent with a number and another match, so the id being corrected is no longer
    // listed.
    app->saved.recent = {7, Value{{"gameMatchId", "other"}, {"deckName", "Other"}}};
  }
  press("loss", 10s);
  const Saved s = saved();
  // With nothing in recent to patch, the correction keeps a null playedAt and is inserted as it is
  // at the front of recent. The text then has no deck.
  EXPECT_EQ(s.pending.back(),
            (Value{{"gameMatchId", "m-1772694249987"}, {"playedAt", nullptr}, {"result", "loss"}}));
  EXPECT_EQ(s.recent.front(), s.pending.back());
  EXPECT_EQ(status_text(*app), string("Loss (corrected)") + kPick);
  EXPECT_EQ(host.notifications().back().body, "Loss (corrected) logged.");
}

TEST_F(RecordTest, ACorrectionNeverOvertakesTheEntryItCorrects) {
  // The first press stalls between its decision and its queueing (a slow cache read); the second, 1.5 s
  // later, is decided meanwhile. It must not reach the queue first, or the first press's result would
  // overwrite it.
  std::promise<void> first_decided;
  std::promise<void> second_done;
  auto second_finished = second_done.get_future();
  RecordSources first;
  first.system_now = [&] { return wall; };
  first.steady_now = [&] { return start; };
  // Signals that the first press has decided, then waits up to 1 s for the second press to finish
  // before returning the snapshot.
  first.read_cache = [&]() -> optional<GameSnapshot> {
    first_decided.set_value();
    second_finished.wait_for(1s);
    return game;
  };
  RecordSources second;
  second.system_now = [&] { return wall + 1500ms; };
  second.steady_now = [&] { return start + 1500ms; };
  second.read_cache = [&]() -> optional<GameSnapshot> { return game; };

  std::thread a([&] { record(host, app, "win", first); });
  // The second thread starts only after the first has decided, so both decisions come before
  // either entry is queued.
  first_decided.get_future().wait();
  std::thread b([&] {
    record(host, app, "loss", second);
    second_done.set_value();
  });
  a.join();
  b.join();

  const Saved s = saved();
  ASSERT_EQ(s.pending.size(), 2u);
  EXPECT_EQ(s.pending[0]["result"], "win");
  EXPECT_EQ(s.pending[1]["result"], "loss");
  // The correction reuses the first entry's playedAt, although its own wall reading is 1500 ms
  // later.
  EXPECT_EQ(s.pending[1]["playedAt"], "2026-03-05T07:04:09Z");
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0]["result"], "loss");
}

TEST_F(RecordTest, ASlowCacheReadHoldsUpNoOtherPressDecision) {
  // While a new entry waits for its cache read, a press within the debounce is turned away at once: no
  // lock is held across the read.
  std::promise<void> reading;
  std::promise<void> release;
  auto released = release.get_future().share();
  RecordSources slow;
  slow.system_now = [&] { return wall; };
  slow.steady_now = [&] { return start; };
  slow.read_cache = [&, released]() -> optional<GameSnapshot> {
    reading.set_value();
    released.wait();
    return game;
  };
  std::thread first([&] { record(host, app, "win", slow); });
  reading.get_future().wait();
  // A press at 1200 ms falls inside the debounce. It must return while the first press is still
  // blocked in its cache read.
  auto second = std::async(std::launch::async, [&] { press("loss", 1200ms); });
  // The 60 s limit turns a hang into a failure. The release that follows frees the first thread in
  // either case.
  const bool second_returned = second.wait_for(60s) == std::future_status::ready;
  release.set_value();
  first.join();
  EXPECT_TRUE(second_returned);
  EXPECT_EQ(saved().pending.size(), 1u);
  EXPECT_EQ(saved().pending[0]["result"], "win");
}

TEST_F(RecordTest, OfTwoPressesAtOnceExactlyOneIsAccepted) {
  std::vector<std::thread> threads;
  // The offsets run 100 ms * i / 8, from 0 to 87 ms, so all eight presses fall inside the debounce
  // of whichever press is accepted first.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { press(i % 2 ? "win" : "loss", 100ms * i / 8); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(saved().pending.size(), 1u);
  EXPECT_EQ(host.notifications().size(), 1u);
}

// Builds a synthetic game cache under a temporary home set through USERPROFILE. The stats file
// names d1 as the active deck, and the deck file maps d1 to "Embers " with key k1.
TEST(RecordWithARealCache, TakesTheActiveDeck) {
  testing::TempFolder home;
  testing::SyntheticGameCache cache(home.path());
  testing::StatsFile stats;
  stats.last_match_played = "t";
  stats.active_deck = "d1";
  cache.write_stats("Solmere TCG", "s.json", stats, testing::hours_ago(1));
  cache.write_decks("Solmere TCG", "d.json", {.decks = {{"d1", "Embers ", {"k1"}}}}, testing::hours_ago(2));
  ::setenv("USERPROFILE", home.path().c_str(), 1);
  testing::TempFolder data;
  auto app =
      make_app(data.path() / "tracker.json", Loaded{}, std::make_shared<testing::MemoryCredentialStore>());
  testing::FakeHost host;
  // The three-argument record() takes its clocks and cache reader itself, reading the cache from
  // the home set above.
  record(host, app, "loss");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(status_text(*app), string("Loss with Embers") + kPick);
  std::lock_guard lock(app->saved_mutex);
  ASSERT_EQ(app->saved.pending.size(), 1u);
  // The stored deck name keeps its trailing space; only the status text trims it.
  EXPECT_EQ(app->saved.pending[0]["deckName"], "Embers ");
  EXPECT_EQ(app->saved.pending[0]["cardKeys"], Value::array({"k1"}));
  // The clock is real here, so only the id's prefix can be checked.
  EXPECT_TRUE(app->saved.pending[0]["gameMatchId"].get<string>().starts_with("m-"));
}

}  // namespace
}  // namespace tracker
