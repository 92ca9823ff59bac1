/*
 * Tests the status reply sent to the page: writing it straight from App must give the same bytes
 * as writing a copy taken with take_status, and status_reply_differs must report a change only
 * when the reply text would differ from the one fetch_status_reply last handed out. Parameterised
 * cases fill or change App one way each, and a threaded test checks that a page told only on
 * differences always ends with the latest state. The SOLMERE_TESSARK_API environment variable
 * affects the reply, so each test sets or clears it.
 */
#include "main/status_reply.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "fake_host.h"
#include "tracking/status.h"

namespace tracker {
namespace {

using json::Value;

// One way to fill App; what becomes the test's name.
struct Shown {
  const char* what;
  void (*fill)(App& app);
};

class StatusReplyInPlace : public ::testing::TestWithParam<Shown> {};

// Written straight from App, the reply has the bytes of the one written from a copy taken under the locks.
TEST_P(StatusReplyInPlace, IsTheReplyOfACopy) {
  ::setenv("SOLMERE_TESSARK_API", "http://127.0.0.1:9/x/", 1);
  App app;
  GetParam().fill(app);
  EXPECT_EQ(status_reply_text(app), write_status_reply(take_status(app)));
  ::unsetenv("SOLMERE_TESSARK_API");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusReplyInPlace,
    ::testing::Values(Shown{"first_start", [](App&) {}},
                      Shown{"everything",
                            [](App& app) {
                              app.saved.token = "t";
                              // Quotation marks, a newline, a slash and a two-byte UTF-8 character
                              // exercise the escaping.
                              app.saved.name = "Ann \"Q\"\n/\xc3\xa9";
                              app.saved.pending = {Value(5), Value::object()};
                              Value record = Value::object();
                              record["gameMatchId"] = "a";
                              record["playedAt"] = nullptr;
                              // Records of unexpected shapes, with a null playedAt, a control byte
                              // in a key and a number result, beside recent entries that are not
                              // records at all.
                              record["cardKeys"] = Value::array({"k1", "k\x01"});
                              record["result"] = 1.5;
                              app.saved.recent = {record, Value("not a record"), Value::array()};
                              // Legendaries out of order, one with a backslash and a tab.
                              app.legendaries = {{"zeta", "Zeta"}, {"alpha", "A\\b\t"}};
                              app.status_text = "Updating to v1.2.3\xe2\x80\xa6";
                            }},
                      Shown{"not_utf8",
                            [](App& app) {
                              // Bytes that are not valid UTF-8 and a truncated two-byte sequence
                              // must be written the same way by both paths.
                              app.saved.name = std::string("\xff\xfe", 2);
                              Value record = Value::object();
                              record["deckName"] = std::string("\xc3", 1);
                              app.saved.recent = {record};
                            }}),
    [](const auto& c) { return std::string(c.param.what); });

// The page is told `changed` only when its next fetch would show it something: what each change of App
// means for a page that has just fetched.
struct Change {
  const char* what;
  void (*apply)(App& app, Host& host);
  bool shows_something_new;
};

class FetchedReply : public ::testing::TestWithParam<Change> {};

// A record with the three fields the page is sent.
Value record(const char* id) {
  return Value{{"gameMatchId", id}, {"playedAt", "2026-03-05T07:04:09Z"}, {"result", "win"}};
}

TEST_P(FetchedReply, DiffersExactlyWhenTheChangeShows) {
  ::unsetenv("SOLMERE_TESSARK_API");
  // The service address was cleared above so every case starts from the same reply.
  App app;
  app.saved.token = "t";
  app.saved.name = "Ann";
  app.saved.pending = {record("m-1")};
  app.saved.recent = {record("m-1")};
  app.legendaries = {{"tide", "Tide Warden"}};
  app.status_text = "Match recorded.";
  testing::FakeHost host;

  // Nothing has been fetched yet, so any reply differs.
  EXPECT_TRUE(status_reply_differs(app)) << "before the page's first fetch";
  const std::string fetched = fetch_status_reply(app);
  // The fetch hands out the current text, and afterwards nothing differs.
  EXPECT_EQ(fetched, status_reply_text(app));
  EXPECT_FALSE(status_reply_differs(app));

  GetParam().apply(app, host);
  EXPECT_EQ(status_reply_differs(app), GetParam().shows_something_new);
  // Until the page fetches again, a change stays due however often it is asked about.
  EXPECT_EQ(status_reply_differs(app), GetParam().shows_something_new);
  (void)fetch_status_reply(app);
  // A fetch clears the due change.
  EXPECT_FALSE(status_reply_differs(app));
  ::unsetenv("SOLMERE_TESSARK_API");
}

// Each change is applied just after a fetch; as these cases expect, the queue matters only by its
// size, since swapping the one pending record is no change while emptying the queue is.
INSTANTIATE_TEST_SUITE_P(
    Cases, FetchedReply,
    ::testing::Values(
        Change{"the_same_status_text", [](App& app, Host& host) { set_status(host, app, "Match recorded."); },
               false},
        Change{"another_status_text", [](App& app, Host& host) { set_status(host, app, "Unlinked."); }, true},
        Change{"the_baseline_only",
               [](App& app, Host&) {
                 // As this case expects, the last-match fields are not shown by the reply.
                 app.saved.lastMatchAt = "2026-03-05T08:00:00Z";
                 app.saved.lastResults = "WLW";
                 app.saved.lastMatchId = "g-9";
               },
               false},
        Change{"an_equal_legendary_list",
               [](App& app, Host&) {
                 app.legendaries = {{"tide", "Tide Warden"}};
               },
               false},
        Change{"a_last_press",
               [](App& app, Host&) {
                 // A last press does not change the reply either.
                 app.last_press = LastPress{"m-1", {}};
               },
               false},
        Change{"an_upload_left_the_queue", [](App& app, Host&) { app.saved.pending.clear(); }, true},
        Change{"a_queued_patch_with_the_same_count",
               [](App& app, Host&) { app.saved.pending = {record("m-2")}; }, false},
        Change{"a_match_result_corrected", [](App& app, Host&) { app.saved.recent[0]["result"] = "loss"; },
               true},
        Change{"a_new_match",
               [](App& app, Host&) { app.saved.recent.insert(app.saved.recent.begin(), record("m-2")); },
               true},
        Change{"unlinked", [](App& app, Host&) { app.saved.token.reset(); }, true},
        Change{"another_name", [](App& app, Host&) { app.saved.name = "Bea"; }, true},
        Change{"another_legendary",
               [](App& app, Host&) {
                 // A legendary added to the list changes the reply.
                 app.legendaries.push_back({"ash", "Ash Queen"});
               },
               true},
        Change{"another_service_address",
               [](App&, Host&) { ::setenv("SOLMERE_TESSARK_API", "http://127.0.0.1:9", 1); }, true}),
    [](const auto& c) { return std::string(c.param.what); });

// Changes from one thread while the page fetches on another, told only by `changed` sent when the reply
// differs: the page never ends up behind, however the two interleave.
TEST(FetchedReply, APageToldOnlyOfDifferencesEndsUpWithTheLastState) {
  // The page thread waits until told, clears due, then fetches outside the lock, so new notices
  // can arrive while a fetch is running.
  App app;
  testing::FakeHost host;
  std::mutex mutex;
  std::condition_variable told;
  int due = 0;
  bool done = false;
  std::string last_fetched;
  std::thread page([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      told.wait(lock, [&] { return due > 0 || done; });
      // The page stops only when done is set and nothing is due, so a notice sent just before done
      // is still fetched.
      if (due == 0) return;
      due = 0;
      lock.unlock();
      std::string reply = fetch_status_reply(app);
      lock.lock();
      last_fetched = std::move(reply);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Back and forth between a few texts, so that a text the page fetched long ago comes round again.
    set_status(host, app, "text " + std::to_string(i % 3));
    if (i % 7 == 0) {
      // pending is changed under saved_mutex because the page thread's fetch reads App at the same
      // time.
      std::lock_guard lock(app.saved_mutex);
      // Only multiples of 7 get here, so the queue alternates between empty (0, 14, …) and one
      // entry (7, 21, …).
      app.saved.pending.resize(static_cast<std::size_t>(i % 2));
    }
    // The page is told only when the reply differs from what it last fetched.
    if (status_reply_differs(app)) {
      std::lock_guard lock(mutex);
      ++due;
      told.notify_one();
    }
  }
  {
    std::lock_guard lock(mutex);
    done = true;
    told.notify_one();
  }
  page.join();
  // Whatever the interleaving, the last fetch equals the final reply.
  EXPECT_EQ(last_fetched, status_reply_text(app));
}

}  // namespace
}  // namespace tracker
