/*
 * Checks merge_into_recent, which folds a match record into the recent list, and queue_match,
 * which merges a record, appends it to pending, saves tracker.json and then flushes through the
 * host. merge_into_recent puts an unknown id first and caps the list at 20. It patches the first
 * object with the same string id, and a null member leaves the existing field as it is. It refuses
 * values without a string gameMatchId. QueueMatchTest builds an app over a temporary file with an
 * in-memory credential store and checks the key order on disk, the lock state during the flush,
 * and concurrent calls.
 */
#include "tracking/match_queue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_host.h"
#include "game_cache_gen.h"
#include "tracking/saved_file.h"

namespace tracker {
namespace {

using json::Value;

// A full record for `id`: playedAt is "at-" plus the id, the deck is Embers and the cards are a
// and b.
Value entry(const std::string& id, Value result = "win") {
  return Value{{"gameMatchId", id},
               {"playedAt", "at-" + id},
               {"result", std::move(result)},
               {"deckName", "Embers"},
               {"cardKeys", Value::array({"a", "b"})}};
}

// Ids r0 up to r(count-1), in that order, so r0 comes first.
std::vector<Value> recent_of(int count) {
  std::vector<Value> recent;
  for (int i = 0; i < count; ++i) recent.push_back(entry("r" + std::to_string(i)));
  return recent;
}

TEST(MergeIntoRecent, ANewIdGoesFirstAndTheListStopsAtTwenty) {
  // The sizes 0, 19 and 20 cover an empty list, the last size below the cap, and a full list where
  // the new id pushes out r19.
  for (int before : {0, 19, 20}) {
    auto recent = recent_of(before);
    ASSERT_TRUE(merge_into_recent(recent, entry("new")));
    EXPECT_EQ(recent.size(), std::min<std::size_t>(static_cast<std::size_t>(before) + 1, 20)) << before;
    EXPECT_EQ(recent.front()["gameMatchId"], "new");
    if (before > 0) {
      EXPECT_EQ(recent[1]["gameMatchId"], "r0");
    }
    if (before == 20) {
      EXPECT_EQ(recent.back()["gameMatchId"], "r18") << "the former 20th is gone";
    }
  }
}

TEST(MergeIntoRecent, AKnownIdIsUpdatedInPlaceAndNullsOverwriteNothing) {
  struct Case {
    const char* what;
    Value patch;
    Value expected;
  };
  Value base = entry("r4");
  base["opponentChampionKey"] = "old-opponent";
  auto with = [&](std::initializer_list<std::pair<const char*, Value>> changes) {
    Value e = base;
    for (const auto& [k, v] : changes) e[k] = v;
    return e;
  };
  // Each patch targets r4 at index 4. A member given as null keeps the base value, any other given
  // member replaces it, and members absent from the patch stay.
  const Case cases[] = {
      {"answer with result null sets the opponent",
       {{"gameMatchId", "r4"}, {"playedAt", "at-r4"}, {"result", nullptr}, {"opponentChampionKey", "lk-7"}},
       with({{"opponentChampionKey", "lk-7"}})},
      {"answer with opponent null sets the result",
       {{"gameMatchId", "r4"}, {"playedAt", "at-r4"}, {"result", "loss"}, {"opponentChampionKey", nullptr}},
       with({{"result", "loss"}})},
      {"a correction",
       {{"gameMatchId", "r4"}, {"playedAt", nullptr}, {"result", "loss"}},
       with({{"result", "loss"}})},
      {"a full record replaces given members",
       {{"gameMatchId", "r4"}, {"cardKeys", Value::array()}, {"deckName", nullptr}, {"result", "win"}},
       with({{"cardKeys", Value::array()}})},
  };
  for (const Case& c : cases) {
    auto recent = recent_of(8);
    recent[4] = base;
    ASSERT_TRUE(merge_into_recent(recent, c.patch)) << c.what;
    ASSERT_EQ(recent.size(), 8u) << c.what;
    EXPECT_EQ(recent[4], c.expected) << c.what;
    // Entries with other ids are left untouched.
    EXPECT_EQ(recent[0], entry("r0")) << c.what;
  }
}

TEST(MergeIntoRecent, APatchForAnUnknownIdIsInsertedAsItIs) {
  auto recent = recent_of(3);
  // A patch for an unlisted id goes to the front unchanged, nulls included. Below the cap nothing
  // is dropped.
  Value patch = {{"gameMatchId", "gone"}, {"playedAt", nullptr}, {"result", "loss"}};
  ASSERT_TRUE(merge_into_recent(recent, patch));
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent.front(), patch);
}

TEST(MergeIntoRecent, OnlyTheFirstObjectWithTheSameIdIsUpdatedAndOddEntriesStay) {
  // Non-objects, an object without an id, and one with the numeric id 7 are skipped over. Only the
  // first of the two "dup" entries is patched.
  std::vector<Value> recent = {5,
                               "text",
                               nullptr,
                               Value::array({1}),
                               Value{{"playedAt", "no id"}},
                               Value{{"gameMatchId", 7}},
                               entry("dup"),
                               entry("dup")};
  const auto before = recent;
  ASSERT_TRUE(merge_into_recent(recent, Value{{"gameMatchId", "dup"}, {"result", "loss"}}));
  ASSERT_EQ(recent.size(), before.size());
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(recent[i], before[i]) << i;
  EXPECT_EQ(recent[6]["result"], "loss");
  EXPECT_EQ(recent[7]["result"], "win");

  // The string "7" does not match the numeric 7, so the patch counts as unknown and is inserted at
  // the front.
  ASSERT_TRUE(merge_into_recent(recent, Value{{"gameMatchId", "7"}, {"result", "loss"}}));
  EXPECT_EQ(recent.front(), (Value{{"gameMatchId", "7"}, {"result", "loss"}})) << "7 and \"7\" differ";
}

TEST(MergeIntoRecent, RefusesWhatIsNotARecord) {
  // Refused values: non-objects, an empty object, and ids that are a number or null. A refused
  // value leaves the list exactly as it was.
  for (const Value& bad : {Value(5), Value("m-1"), Value::array(), Value::object(), Value{{"gameMatchId", 3}},
                           Value{{"gameMatchId", nullptr}, {"result", "win"}}}) {
    std::vector<Value> recent = {Value{{"result", "x"}}, 4};
    EXPECT_FALSE(merge_into_recent(recent, bad)) << bad.dump();
    EXPECT_EQ(recent, (std::vector<Value>{Value{{"result", "x"}}, 4}));
  }
}

class QueueMatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = make_app(folder.path() / "tracker.json", Loaded{}, credentials);
    host.app = app;
  }
  // Reads the whole saved file as text; the flush callback uses it to see what was on disk at that
  // moment.
  std::string file_text() const {
    std::ifstream in(folder.path() / "tracker.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempFolder folder;
  std::shared_ptr<testing::MemoryCredentialStore> credentials =
      std::make_shared<testing::MemoryCredentialStore>();
  std::shared_ptr<App> app;
  testing::FakeHost host;
};

TEST_F(QueueMatchTest, MergesQueuesSavesAndThenFlushes) {
  {
    std::lock_guard lock(app->saved_mutex);
    // Odd pending entries stay: queue_match appends without checking what is already queued.
    app->saved.pending = {7, "odd"};
  }
  Value record = {{"gameMatchId", "m-1"},
                  {"playedAt", "2026-03-05T07:04:09Z"},
                  {"result", "win"},
                  {"deckName", nullptr},
                  {"cardKeys", Value::array()}};
  std::string seen_by_flush;
  bool saved_free = false;
  // Runs inside queue_match's flush. It checks the target is this app, probes saved_mutex with
  // try_lock, and snapshots the file.
  host.on_flush = [&](const std::shared_ptr<App>& target) {
    EXPECT_EQ(target, app);
    saved_free = app->saved_mutex.try_lock();
    if (saved_free) app->saved_mutex.unlock();
    seen_by_flush = file_text();
  };
  queue_match(host, app, record);

  EXPECT_EQ(host.flushes(), 1);
  EXPECT_TRUE(saved_free) << "the flush runs with no lock held";
  std::lock_guard lock(app->saved_mutex);
  EXPECT_EQ(app->saved.pending, (std::vector<Value>{7, "odd", record})) << "queued as given, nulls kept";
  EXPECT_EQ(app->saved.recent, std::vector<Value>{record});
  // On disk before the flush, keys ascending.
  const auto at = [&](const char* key) { return seen_by_flush.rfind(std::string("\"") + key + "\""); };
  ASSERT_NE(at("cardKeys"), std::string::npos) << seen_by_flush;
  EXPECT_LT(at("cardKeys"), at("deckName"));
  EXPECT_LT(at("deckName"), at("gameMatchId"));
  EXPECT_LT(at("gameMatchId"), at("playedAt"));
  EXPECT_LT(at("playedAt"), at("result"));
}

TEST_F(QueueMatchTest, ARefusedRecordChangesNothing) {
  // A record without gameMatchId is refused: there is no flush and neither list changes.
  queue_match(host, app, Value{{"result", "win"}});
  EXPECT_EQ(host.flushes(), 0);
  std::lock_guard lock(app->saved_mutex);
  EXPECT_TRUE(app->saved.pending.empty());
  EXPECT_TRUE(app->saved.recent.empty());
}

TEST_F(QueueMatchTest, ConcurrentCallsKeepOneEntryPerMatch) {
  std::vector<std::thread> threads;
  // Four threads each make 25 calls over 5 ids. Every call is queued and flushed, 100 in all,
  // while recent ends with one entry per id.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        queue_match(host, app,
                    Value{{"gameMatchId", "m-" + std::to_string(i % 5)}, {"result", t % 2 ? "win" : "loss"}});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::lock_guard lock(app->saved_mutex);
  EXPECT_EQ(app->saved.pending.size(), 100u);
  EXPECT_EQ(app->saved.recent.size(), 5u);
  EXPECT_EQ(host.flushes(), 100);
}

}  // namespace
}  // namespace tracker
