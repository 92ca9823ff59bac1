/*
 * Tests dispatch_command's five page commands: status, log, answer, unlink and link. The fixture
 * builds an App from a given Saved in a temporary folder, with an in-memory credential store and a
 * FakeHost. Calls run through a real TaskRuntime and are answered on a RecordingResponder, which
 * stores the first answer and lets the test wait for it. After each call, tests check the exact
 * reply text, the saved state, the file on disk, host events, the status text and the credential
 * store. LinkCommand points the service variable at a local HttpTestServer, so link requests and
 * their follow-up uploads can be observed.
 */
#include "main/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "fake_host.h"
#include "http_test_server.h"
#include "temp_folder.h"
#include "tracking/saved_file.h"
#include "tracking/status.h"

namespace tracker {
namespace {

using json::Value;
using testing::FakeHost;
using testing::HttpTestServer;
using testing::MemoryCredentialStore;
using testing::Reply;

// Records the one answer of a call; `on_answer` runs at the moment of answering.
class RecordingResponder : public runtime::Responder {
 public:
  // Both outcomes go through answer, so a call that answers twice still records only its first
  // answer.
  void resolve(std::string json_text) override { answer(std::move(json_text), std::nullopt); }
  void reject(Value error) override { answer(std::nullopt, std::move(error)); }

  // Returns false if no answer arrives within 20 seconds, so a lost answer fails the test instead
  // of hanging it.
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return answers_ > 0; });
  }
  std::optional<std::string> resolved() {
    std::lock_guard lock(mutex_);
    return resolved_;
  }
  std::optional<Value> rejected() {
    std::lock_guard lock(mutex_);
    return rejected_;
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

  std::function<void()> on_answer;

 private:
  void answer(std::optional<std::string> resolved, std::optional<Value> rejected) {
    // on_answer runs before the answer is recorded and outside mutex_. It sees the host and App
    // exactly as they are when the command replies, before wait() can return.
    if (on_answer) on_answer();
    std::lock_guard lock(mutex_);
    // Only the first answer is stored. Later ones only raise the count, which is how an unanswered
    // or doubly answered call shows up.
    if (answers_++ == 0) {
      resolved_ = std::move(resolved);
      rejected_ = std::move(rejected);
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int answers_ = 0;
  std::optional<std::string> resolved_;
  std::optional<Value> rejected_;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds a stored match whose six keys are listed in the same sorted order the writer uses.
Value match(const std::string& id) {
  return Value{{"cardKeys", Value::array({"k1"})},
               {"deckName", "Embers"},
               {"gameMatchId", id},
               {"opponentChampionKey", "tide"},
               {"playedAt", "2026-03-05T07:04:09Z"},
               {"result", "win"}};
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "profile");
    ::unsetenv("SOLMERE_TESSARK_API");
    ::setenv("USERPROFILE", (dir_ / "profile").c_str(), 1);  // no game here
    // Every test starts from an empty Saved unless it calls build_app again.
    build_app(Saved{});
  }
  void TearDown() override {
    runtime_.reset();  // waits for follow-ups still writing into the folder
  }

  // Replaces the store, App and host each time. This lets a test rebuild from its own Saved. The
  // token goes into the credential store, and context_ is pointed at the new host. The runtime is
  // kept.
  void build_app(Saved saved) {
    store_ = std::make_shared<MemoryCredentialStore>();
    if (saved.token) store_->set(saved.token);
    Loaded loaded;
    loaded.saved = std::move(saved);
    app_ = make_app(file(), std::move(loaded), store_);
    host_ = std::make_shared<FakeHost>();
    host_->app = app_;
    context_.host = host_;
    context_.runtime = runtime_.get();
  }

  std::filesystem::path file() const { return dir_ / "tracker.json"; }

  // Dispatches a call and waits (bounded) for its answer.
  std::shared_ptr<RecordingResponder> call(const std::string& name, Value args,
                                           std::function<void()> on_answer = {}) {
    auto responder = std::make_shared<RecordingResponder>();
    responder->on_answer = std::move(on_answer);
    // A true return means the name was taken; an unanswered call is then caught by wait().
    EXPECT_TRUE(dispatch_command(context_, runtime::PageCall{name, std::move(args), responder})) << name;
    EXPECT_TRUE(responder->wait()) << name << " was never answered";
    return responder;
  }

  // The shell's invalid-argument text for this call, as its own argument readers word it.
  static std::string invalid(const std::string& name, const Value& args, const char* key, bool required) {
    // The probe has no responder; it exists only to get the shell's own error text, so the tests
    // never copy that wording.
    runtime::PageCall probe{name, args, nullptr};
    if (required) return runtime::required_text(probe, key).error_text();
    return runtime::optional_text(probe, key).error_text();
  }

  Saved saved() {
    // The copy is taken under saved_mutex because commands change saved from the worker pool.
    std::lock_guard lock(app_->saved_mutex);
    return app_->saved;
  }

  // Declared first, destroyed last: link follow-ups may still be talking to it while the runtime stops.
  HttpTestServer server_;
  testing::TempFolder folder_{"tracker-commands"};
  // Refers into folder_, which is declared just above and so is built first.
  const std::filesystem::path& dir_ = folder_.path();
  std::shared_ptr<MemoryCredentialStore> store_;
  std::shared_ptr<App> app_;
  std::shared_ptr<FakeHost> host_;
  // runtime_ is initialised before SetUp runs, so build_app can take its raw pointer.
  std::unique_ptr<runtime::TaskRuntime> runtime_ = std::make_unique<runtime::TaskRuntime>(2, 2);
  CommandContext context_;
};

TEST_F(Commands, StatusOnAFirstStartIsExactlyTheseBytes) {
  // A first start gives unlinked, no name, empty status and empty lists. Status neither writes the
  // file nor raises an event.
  auto r = call("status", nullptr);
  EXPECT_EQ(r->resolved(),
            R"({"linked":false,"name":null,"status":"","pending":0,"recent":[],"legendaries":[],)"
            R"("site":"https://solmeretessark.com","version":"0.1.4"})");
  EXPECT_TRUE(host_->events().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(Commands, StatusWritesWhatIsStoredInThePagesOrder) {
  Saved s;
  s.token = "";  // any text counts as linked, the empty one too
  s.name = "Ann \"Q\"\n/é";
  // pending reports the queue's length, 2 here, whatever the entries hold.
  s.pending = {match("a"), Value(5)};
  s.recent = {match("a"), Value{{"gameMatchId", "b"}, {"playedAt", nullptr}, {"result", "lo\tss"}}};
  build_app(std::move(s));
  {
    std::lock_guard lock(app_->legendaries_mutex);
    // Legendaries come out in stored order, zeta before alpha, not sorted.
    app_->legendaries = {{"zeta", "Zeta"}, {"alpha", "A\\b"}};
  }
  set_status(*host_, *app_, "Match recorded.");
  ::setenv("SOLMERE_TESSARK_API", "///", 1);

  auto r = call("status", nullptr);
  // The top-level members follow a fixed order that is not alphabetical. Strings use the writer's
  // escapes, while é and / stay raw.
  EXPECT_EQ(r->resolved(),
            R"({"linked":true,"name":"Ann \"Q\"\n/é","status":"Match recorded.","pending":2,"recent":[)"
            R"({"cardKeys":["k1"],"deckName":"Embers","gameMatchId":"a","opponentChampionKey":"tide",)"
            R"("playedAt":"2026-03-05T07:04:09Z","result":"win"},)"
            R"({"gameMatchId":"b","playedAt":null,"result":"lo\tss"}],)"
            R"("legendaries":[{"key":"zeta","name":"Zeta"},{"key":"alpha","name":"A\\b"}],)"
            R"("site":"","version":"0.1.4"})");
}

TEST_F(Commands, OnlyTheFiveNamesAreTakenAndOthersAreLeftUnanswered) {
  // Names must match exactly: a different case, padding, a prefix or an unknown name all make
  // dispatch return false. The responder is then left unanswered.
  for (const char* name : {"Status", " status", "status ", "statu", "links", "LOG", "", "answers"}) {
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_FALSE(dispatch_command(context_, runtime::PageCall{name, nullptr, responder})) << name;
    EXPECT_EQ(responder->answers(), 0) << name;
  }
  // The short sleep gives any stray background work a chance to show up as an event before the
  // check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(host_->events().empty());
}

TEST_F(Commands, LogRefusesAnythingButWinOrLossAndChangesNothing) {
  struct Case {
    Value args;
    std::string expected;
  };
  // The result is matched case-sensitively and without trimming; a wrong text gets kLogResultText.
  // Missing args, null args, a null result or a numeric result instead get the shell's own
  // argument error.
  const Case cases[] = {
      {Value{{"result", "Win"}}, kLogResultText},
      {Value{{"result", " win"}}, kLogResultText},
      {Value{{"result", "loss "}}, kLogResultText},
      {Value{{"result", ""}}, kLogResultText},
      {Value::object(), invalid("log", Value::object(), "result", true)},
      {nullptr, invalid("log", nullptr, "result", true)},
      {Value{{"result", nullptr}}, invalid("log", Value{{"result", nullptr}}, "result", true)},
      {Value{{"result", 1}}, invalid("log", Value{{"result", 1}}, "result", true)},
  };
  for (const auto& c : cases) {
    auto r = call("log", c.args);
    EXPECT_EQ(r->rejected(), Value(c.expected)) << c.args.dump();
    EXPECT_FALSE(r->resolved());
  }
  // The two texts differ, so the cases above really tell the two kinds of refusal apart.
  EXPECT_NE(invalid("log", nullptr, "result", true), kLogResultText);
  EXPECT_TRUE(host_->events().empty());
  EXPECT_TRUE(host_->notifications().empty());
  EXPECT_TRUE(saved().pending.empty());
  EXPECT_EQ(status_text(*app_), "");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(Commands, LogRecordsOnTheWorkerPoolAndAnswersNullAlsoWhenDebounced) {
  // Both presses answer null. Only the first is recorded, because the second falls within the
  // debounce time.
  auto first = call("log", Value{{"result", "win"}});
  EXPECT_EQ(first->resolved(), "null");
  auto second = call("log", Value{{"result", "loss"}});
  EXPECT_EQ(second->resolved(), "null");

  auto s = saved();
  ASSERT_EQ(s.recent.size(), 1u) << "the second press came within the debounce time";
  EXPECT_EQ(s.recent[0]["result"], "win");
  EXPECT_EQ(s.pending.size(), 1u);
  // One recorded match causes one flush.
  EXPECT_EQ(host_->flushes(), 1);
  EXPECT_EQ(status_text(*app_), "Win logged. Pick the opponent's Legendary below if you like.");
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(Commands, AnswerWithBothNullsKeepsTheStoredMatchAndQueuesTheNulls) {
  Saved s;
  s.recent = {match("m-1")};
  build_app(std::move(s));
  // Null result and opponent leave the stored match unchanged but still queue a four-member patch
  // with nulls.
  auto r = call("answer", Value{{"gameMatchId", "m-1"},
                                {"playedAt", "2026-03-05T07:04:09Z"},
                                {"result", nullptr},
                                {"opponent", nullptr}});
  EXPECT_EQ(r->resolved(), "null");
  auto after = saved();
  ASSERT_EQ(after.recent.size(), 1u);
  EXPECT_EQ(after.recent[0], match("m-1"));
  ASSERT_EQ(after.pending.size(), 1u);
  EXPECT_EQ(
      json::write_compact(after.pending[0]),
      R"({"gameMatchId":"m-1","opponentChampionKey":null,"playedAt":"2026-03-05T07:04:09Z","result":null})");
  EXPECT_EQ(host_->flushes(), 1);
  auto on_disk = json::parse(read_file(file()));
  ASSERT_TRUE(on_disk);
  // The queued patch on disk equals the one in memory.
  EXPECT_EQ((*on_disk)["pending"][0], after.pending[0]);
}

TEST_F(Commands, AnswerMergesWhatIsGivenAndPassesAnyTextUnchecked) {
  Saved s;
  s.recent = {match("m-1")};
  build_app(std::move(s));
  // opponent missing counts as null; a result other than win or loss is taken as it is
  auto r = call("answer", Value{{"gameMatchId", "m-1"}, {"playedAt", ""}, {"result", "draw"}});
  EXPECT_EQ(r->resolved(), "null");
  auto after = saved();
  Value expected = match("m-1");
  // Only result and playedAt change. The missing opponent leaves the stored opponentChampionKey
  // untouched.
  expected["result"] = "draw";
  expected["playedAt"] = "";
  EXPECT_EQ(after.recent[0], expected);
  EXPECT_EQ(
      after.pending[0],
      (Value{
          {"gameMatchId", "m-1"}, {"opponentChampionKey", nullptr}, {"playedAt", ""}, {"result", "draw"}}));
}

TEST_F(Commands, AnswerArgumentsAreCheckedInOrderAndAFailureQueuesNothing) {
  const Value full{{"gameMatchId", "m-1"}, {"playedAt", "t"}, {"result", "win"}, {"opponent", "tide"}};
  struct Case {
    const char* key;
    Value value;  // null here with `erase` means the key is missing
    bool erase;
    bool required;
  };
  // gameMatchId and playedAt are required. result and opponent may be missing but must be text
  // when present.
  const Case cases[] = {
      {"gameMatchId", nullptr, true, true},
      {"gameMatchId", 7, false, true},
      {"playedAt", nullptr, false, true},
      {"playedAt", Value::array(), false, true},
      {"result", 1, false, false},
      {"opponent", 3, false, false},
      {"opponent", Value::object(), false, false},
  };
  for (const auto& c : cases) {
    Value args = full;
    if (c.erase) {
      args.erase(c.key);
    } else {
      args[c.key] = c.value;
    }
    // A later failing key never hides an earlier one.
    if (std::string(c.key) == "playedAt") args["opponent"] = 9;
    auto r = call("answer", args);
    // The expected text comes from the same reader, chosen by whether the key is required.
    EXPECT_EQ(r->rejected(), Value(invalid("answer", args, c.key, c.required))) << args.dump();
  }
  EXPECT_TRUE(saved().pending.empty());
  EXPECT_EQ(host_->flushes(), 0);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(Commands, ACallBeforeTheStateIsRegisteredGetsTheShellsRejection) {
  // Clearing the host's App makes every command fail at the state lookup, before any argument or
  // network step.
  host_->app = nullptr;
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, Value>>{{"status", nullptr},
                                                  {"unlink", nullptr},
                                                  {"log", Value{{"result", "win"}}},
                                                  {"answer", Value{{"gameMatchId", "a"}, {"playedAt", "b"}}},
                                                  {"link", Value{{"code", "X"}}}}) {
    auto r = call(name, args);
    EXPECT_EQ(r->rejected(), Value(runtime::state_not_managed_text())) << name;
  }
  // log with a wrong result and no state: the state is looked up before the result is judged
  EXPECT_EQ(call("log", Value{{"result", "draw"}})->rejected(), Value(runtime::state_not_managed_text()));
  // None of these calls sends a request.
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(Commands, UnlinkWhenNotLinkedStillWritesTheFileAndSetsTheStatus) {
  // Unlinking with no token still saves, sets the status and raises one "changed" event.
  auto r = call("unlink", nullptr);
  EXPECT_EQ(r->resolved(), "null");
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(status_text(*app_), "Unlinked.");
  EXPECT_EQ(host_->events(), std::vector<std::string>{"changed"});
}

TEST_F(Commands, UnlinkClearsOnlyTheToken) {
  Saved s;
  s.token = "tok";
  s.name = "Ann";
  s.pending = {match("p")};
  s.recent = {match("p")};
  build_app(std::move(s));
  {
    std::lock_guard lock(app_->legendaries_mutex);
    app_->legendaries = {{"tide", "Tide"}};
  }
  EXPECT_EQ(call("unlink", nullptr)->resolved(), "null");
  ASSERT_TRUE(
      settle_credentials(*app_, std::chrono::seconds(10)));  // the store is written off the caller's thread
  // Only the credential is removed. The name, the queue and the legendaries survive, and status
  // then reports linked as false.
  EXPECT_EQ(store_->get(), std::nullopt);
  auto reply = json::parse(*call("status", nullptr)->resolved());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["linked"], false);
  EXPECT_EQ((*reply)["name"], "Ann");
  EXPECT_EQ((*reply)["pending"], 1);
  EXPECT_EQ((*reply)["legendaries"].size(), 1u);
}

class LinkCommand : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    ::setenv("SOLMERE_TESSARK_API", server_.url().c_str(), 1);
  }
};

TEST_F(LinkCommand, AnsweredWith401IsRejectedAsUnlinkedAndStoresNothing) {
  // A 401 from the service is rejected with the text "unlinked", not the service's message.
  server_.push(Reply::json(401, R"({"error":"bad code"})"));
  auto r = call("link", Value{{"code", " abcd1234 "}});
  EXPECT_EQ(r->rejected(), Value("unlinked"));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].body, R"({"code":" abcd1234 "})") << "the code goes out exactly as typed";
  EXPECT_FALSE(saved().token);
  EXPECT_FALSE(saved().name);
  ASSERT_TRUE(
      settle_credentials(*app_, std::chrono::seconds(10)));  // the store is written off the caller's thread
  EXPECT_EQ(store_->get(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(host_->events().empty());
  EXPECT_EQ(status_text(*app_), "");
}

TEST_F(LinkCommand, ARefusedCodeIsRejectedWithTheServicesText) {
  // A 400 passes the service's error text through.
  server_.push(Reply::json(400, R"({"error":"That code has expired."})"));
  EXPECT_EQ(call("link", Value{{"code", "ABCD1234"}})->rejected(), Value("That code has expired."));
  // A non-text code is refused by the argument reader before any request, which is why only one
  // request is counted.
  EXPECT_EQ(call("link", Value{{"code", 5}})->rejected(),
            Value(invalid("link", Value{{"code", 5}}, "code", true)));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(LinkCommand, SuccessStoresTheTokenSetsTheStatusThenRepliesWithTheName) {
  Saved s;
  s.token = "old";
  s.name = "Old";
  s.pending = {match("q")};
  build_app(std::move(s));
  // The follow-up's upload empties the queue: its reply waits until the file has been read below.
  std::promise<void> file_read;
  // The handler answers the link and account calls at once. Any other target, here the match
  // upload, waits up to 20 seconds for file_read.
  server_.set_handler([read = file_read.get_future().share()](const testing::RecordedRequest& request) {
    if (request.target == "/api/tracker/link")
      return Reply::json(200, R"({"token":"t-123","name":"Ann \"A\""})");
    if (request.target == "/api/tracker/me") {
      return Reply::json(200, R"({"name":"Ann \"A\"","legendaries":[{"key":"tide","name":"Tide"}]})");
    }
    read.wait_for(std::chrono::seconds(20));
    return Reply::json(200, "{}");
  });
  std::vector<std::string> events_at_reply;
  std::optional<std::string> status_at_reply;
  // Captures the events and status at the moment of replying, showing both are set before the page
  // gets the name.
  auto r = call("link", Value{{"code", "abcd1234"}}, [&] {
    events_at_reply = host_->events();
    status_at_reply = status_text(*app_);
  });
  // The reply is the name encoded as a JSON string.
  EXPECT_EQ(r->resolved(), R"("Ann \"A\"")");
  EXPECT_EQ(events_at_reply, std::vector<std::string>{"changed"});
  EXPECT_EQ(status_at_reply, "Ready. After each match press Ctrl+Alt+W for a win or Ctrl+Alt+L for a loss.");

  ASSERT_TRUE(
      settle_credentials(*app_, std::chrono::seconds(10)));  // the store is written off the caller's thread
  EXPECT_EQ(store_->get(), "t-123");
  auto on_disk = json::parse(read_file(file()));
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE((*on_disk)["token"].is_null()) << "the token never goes into the file";
  EXPECT_EQ((*on_disk)["name"], "Ann \"A\"");
  EXPECT_EQ((*on_disk)["pending"].size(), 1u) << "the queue stays for the new token";
  // Releases the held upload so the follow-up can finish.
  file_read.set_value();

  // The follow-up fetches the account with the new token, then drains the queue with it.
  ASSERT_TRUE(server_.wait_for_requests(3));
  auto requests = server_.requests();
  EXPECT_EQ(requests[1].target, "/api/tracker/me");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer t-123");
  EXPECT_EQ(requests[2].target, "/api/tracker/matches");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer t-123");
  // The upload body is the queued match, compact-written.
  EXPECT_EQ(requests[2].body, json::write_compact(match("q")));
  std::lock_guard lock(app_->legendaries_mutex);
  ASSERT_EQ(app_->legendaries.size(), 1u);
  EXPECT_EQ(app_->legendaries[0].key, "tide");
}

TEST_F(Commands, TheLinkReplyDoesNotWaitForTheFollowUp) {
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  // Replacing the link request and follow-up keeps the network out of this test. The follow-up
  // blocks until release, so a reply arriving first shows that the link answer does not wait for
  // it.
  context_.request_link = [](const std::string&) -> Result<api::Linked> { return api::Linked{"tok", "Ann"}; };
  context_.link_followup = [gate = release->get_future().share(), finished](Host&, std::shared_ptr<App>) {
    gate.wait_for(std::chrono::seconds(20));
    finished->set_value();
  };
  auto r = call("link", Value{{"code", "x"}});
  EXPECT_EQ(r->resolved(), R"("Ann")");
  release->set_value();
  // After release, the follow-up must run to its end within the bound.
  EXPECT_EQ(finished->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(AnswerPatch, HasExactlyFourMembersInKeyOrder) {
  // Arguments are gameMatchId, playedAt, result and opponent. The output has sorted keys, opponent
  // stored as opponentChampionKey and each nullopt written as null.
  EXPECT_EQ(json::write_compact(answer_patch("", "", std::nullopt, std::nullopt)),
            R"({"gameMatchId":"","opponentChampionKey":null,"playedAt":"","result":null})");
  EXPECT_EQ(json::write_compact(answer_patch("g", "p", "x", "o")),
            R"({"gameMatchId":"g","opponentChampionKey":"o","playedAt":"p","result":"x"})");
}

}  // namespace
}  // namespace tracker
