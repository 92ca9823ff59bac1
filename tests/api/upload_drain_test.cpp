#include "api/upload_drain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "linked_app.h"
#include "tracking/status.h"

namespace tracker::api {
namespace {

using tracker::testing::RecordedRequest;
using tracker::testing::Reply;

const std::string kUnreachable = "Can't reach solmeretessark.com. Will retry.";

class UploadDrainTest : public tracker::testing::LinkedApp {
 protected:
  void queue_three() {
    queue(R"({"gameMatchId":"a","result":"win"})");
    queue(R"({"gameMatchId":"b","result":null})");
    queue(R"({"gameMatchId":"c","result":"loss"})");
  }
  std::vector<std::string> sent_ids() {
    std::vector<std::string> ids;
    for (const auto& r : server_.requests()) ids.push_back(json::parse(r.body).value().at("gameMatchId"));
    return ids;
  }
  std::vector<std::string> pending_ids() {
    std::vector<std::string> ids;
    for (const auto& r : pending()) ids.push_back(r.at("gameMatchId"));
    return ids;
  }
};

TEST_F(UploadDrainTest, WithoutATokenNothingHappens) {
  queue_three();
  flush_pending(host_, app_);
  EXPECT_EQ(server_.connections(), 0);
  EXPECT_TRUE(host_.events().empty());
  EXPECT_EQ(pending().size(), 3u);
  EXPECT_FALSE(saved_file());
}

TEST_F(UploadDrainTest, AnEmptyQueueOnlySendsChanged) {
  link("tok");
  flush_pending(host_, app_);
  EXPECT_EQ(server_.connections(), 0);
  EXPECT_EQ(host_.events(), std::vector<std::string>{"changed"});
}

TEST_F(UploadDrainTest, UploadsOldestFirstAndSavesAfterEach) {
  link("tok");
  queue_three();
  server_.set_handler([this](const RecordedRequest&) {
    // Each upload finds the file holding what was left after the previous one.
    auto file = saved_file();
    const std::size_t left = file ? file->at("pending").size() : 3u;
    EXPECT_EQ(left + server_.requests().size(), 4u);
    return Reply::json(201, "");
  });
  flush_pending(host_, app_);
  EXPECT_EQ(sent_ids(), (std::vector<std::string>{"a", "b", "c"}));
  for (const auto& r : server_.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok");
  EXPECT_TRUE(pending().empty());
  ASSERT_TRUE(saved_file());
  EXPECT_TRUE(saved_file()->at("pending").empty());
  EXPECT_EQ(host_.events(), std::vector<std::string>{"changed"});
  EXPECT_EQ(token(), "tok");
}

TEST_F(UploadDrainTest, UnlinkedOnTheSecondOfThree) {
  link("tok");
  queue_three();
  server_.push(Reply::json(201, ""));
  server_.push(Reply::json(401, ""));
  flush_pending(host_, app_);
  EXPECT_EQ(sent_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(token());
  ASSERT_TRUE(
      settle_credentials(*app_, std::chrono::seconds(10)));  // the store is written off the caller's thread
  EXPECT_FALSE(store_->get());
  EXPECT_EQ(status(), "This PC was unlinked. Link it again to keep tracking.");
  ASSERT_TRUE(saved_file());
  EXPECT_EQ(saved_file()->at("pending").size(), 2u);
  EXPECT_EQ(host_.events(), std::vector<std::string>{"changed"});  // from the status line
}

TEST_F(UploadDrainTest, ARejectionTextedUnlinkedUnlinksToo) {
  link("tok");
  queue_three();
  server_.push(Reply::json(400, R"({"error":"unlinked"})"));
  flush_pending(host_, app_);
  EXPECT_FALSE(token());
  EXPECT_EQ(pending().size(), 3u);
}

TEST_F(UploadDrainTest, UnreachableKeepsTheQueueAndDoesNotSave) {
  link("tok");
  queue_three();
  {
    tracker::testing::HttpTestServer gone;
    ::setenv(kBaseUrlVariable, gone.url().c_str(), 1);
  }
  flush_pending(host_, app_);
  EXPECT_EQ(pending().size(), 3u);
  EXPECT_EQ(token(), "tok");
  EXPECT_EQ(status(), kUnreachable);
  EXPECT_FALSE(saved_file());

  // The next drain starts again with the same oldest match.
  ::setenv(kBaseUrlVariable, server_.url().c_str(), 1);
  flush_pending(host_, app_);
  EXPECT_EQ(sent_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(status(), kUnreachable);  // a later success leaves the text alone
}

TEST_F(UploadDrainTest, AServiceTextBeginningCantReachStopsLikeUnreachable) {
  link("tok");
  queue_three();
  server_.push(Reply::json(500, R"({"error":"Can't reach the database"})"));
  flush_pending(host_, app_);
  EXPECT_EQ(status(), "Can't reach the database");
  EXPECT_EQ(pending().size(), 3u);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(UploadDrainTest, ARejectedMatchIsReportedOnceAndDropped) {
  link("tok");
  queue_three();
  server_.push(Reply::json(500, R"({"message":"no"})"));
  server_.push(Reply::json(422, R"({"error":"Too many."})"));
  // A text that tries to forge a second report and clear the terminal stays on its own line.
  server_.push(Reply::json(400, R"({"error":"bad\nupload rejected: \u001b[2Jforged\r"})"));
  ::testing::internal::CaptureStderr();
  flush_pending(host_, app_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "upload rejected: The server rejected the request.\nupload rejected: Too many.\n"
            "upload rejected: bad\\x0aupload rejected: \\x1b[2Jforged\\x0d\n");
  EXPECT_EQ(sent_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(status(), "");
}

TEST_F(UploadDrainTest, ABusyOrAbsentServiceKeepsTheQueueUntilTheNextDrain) {
  for (int status_code : {429, 502, 503, 504}) {
    tracker::testing::HttpTestServer server;
    ::setenv(kBaseUrlVariable, server.url().c_str(), 1);
    {
      std::lock_guard lock(app_->saved_mutex);
      app_->saved.pending.clear();
    }
    std::filesystem::remove(folder_ / "tracker.json");
    set_status(host_, *app_, "");
    link("tok");
    queue_three();
    server.push(Reply::json(201, ""));
    server.push(Reply::json(status_code, R"({"error":"Down for maintenance."})"));
    ::testing::internal::CaptureStderr();
    flush_pending(host_, app_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << status_code;
    EXPECT_EQ(server.requests().size(), 2u) << status_code;  // stopped at the second
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"b", "c"})) << status_code;
    ASSERT_TRUE(saved_file());
    EXPECT_EQ(saved_file()->at("pending").size(), 2u) << status_code;
    EXPECT_EQ(status(), kUnreachable) << status_code;
    EXPECT_EQ(token(), "tok");

    // The next drain starts again with the match that was kept.
    flush_pending(host_, app_);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u) << status_code;
    EXPECT_EQ(json::parse(requests[2].body).value().at("gameMatchId"), "b");
    EXPECT_TRUE(pending().empty());
  }
}

TEST_F(UploadDrainTest, ARedirectIsNotAnAcceptance) {
  for (int status_code : {307, 302}) {
    {
      std::lock_guard lock(app_->saved_mutex);
      app_->saved.pending.clear();
    }
    link("tok");
    queue_three();
    server_.push(Reply::redirect(status_code, "/elsewhere"));
    flush_pending(host_, app_);
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"a", "b", "c"})) << status_code;
    EXPECT_EQ(status(), kUnreachable) << status_code;
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);  // the 307 alone; the 302 and the GET it led to
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_FALSE(requests[2].header("authorization"));
}

TEST_F(UploadDrainTest, ASecondDrainReturnsAtOnce) {
  link("tok");
  queue_three();
  std::atomic<bool> release{false};
  server_.set_handler([&](const RecordedRequest&) {
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Reply::json(201, "");
  });
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    flush_pending(host_, app_);
    first_done = true;
  });
  ASSERT_TRUE(server_.wait_for_requests(1));
  tracker::testing::FakeHost other;
  flush_pending(other, app_);  // returns while the first drain waits on the service
  EXPECT_FALSE(first_done);
  EXPECT_TRUE(other.events().empty());
  release = true;
  first.join();
  EXPECT_EQ(sent_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(host_.events(), std::vector<std::string>{"changed"});

  // The lock was given back.
  queue(R"({"gameMatchId":"d"})");
  flush_pending(other, app_);
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(UploadDrainTest, ARelinkDuringTheDrainSurvivesItsUnlinkedReply) {
  link("old");
  queue_three();
  server_.set_handler([&](const RecordedRequest&) {
    link("new");  // the user links again while the upload is under way
    return Reply::json(401, "");
  });
  flush_pending(host_, app_);
  EXPECT_EQ(token(), "new");
  EXPECT_EQ(status(), "");
  EXPECT_EQ(pending().size(), 3u);
  EXPECT_EQ(server_.requests().at(0).header("authorization"), "Bearer old");
}

TEST(SameJson, NumbersMatchOnlyWithinTheirKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    json::Value a;
    json::Value b;
    bool same;
  };
  const Case cases[] = {
      {json::parse("1").value(), json::parse("1.0").value(), false},
      {json::parse("-1").value(), json::parse("-1.0").value(), false},
      {json::parse("1").value(), json::Value(1), true},  // unsigned and non-negative signed are one kind
      {json::parse("-3").value(), json::Value(-3), true},
      {json::parse("2.5").value(), json::Value(2.5), true},
      {json::Value(nan), json::Value(nan), false},
      {json::parse("true").value(), json::parse("1").value(), false},
      {json::parse("null").value(), json::parse("null").value(), true},
      {json::parse(R"({"a":[1,{"b":"x"}],"c":null})").value(),
       json::parse(R"({"c":null,"a":[1,{"b":"x"}]})").value(), true},
      {json::parse(R"({"a":[1,{"b":"x"}]})").value(), json::parse(R"({"a":[1,{"b":"y"}]})").value(), false},
      {json::parse(R"({"a":1})").value(), json::parse(R"({"a":1,"b":null})").value(), false},
      {json::parse(R"({"a":1})").value(), json::parse(R"({"a":1.0})").value(), false},
      {json::parse(R"([1,2])").value(), json::parse(R"([2,1])").value(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_json(c.a, c.b), c.same) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(same_json(c.b, c.a), c.same) << c.b.dump() << " vs " << c.a.dump();
  }
}

TEST_F(UploadDrainTest, DropUploadedRemovesOnlyAnEqualHead) {
  queue(R"({"gameMatchId":"a","n":1})");
  queue(R"({"gameMatchId":"a","n":1})");
  drop_uploaded(*app_, json::parse(R"({"gameMatchId":"a","n":1.0})").value());
  EXPECT_EQ(pending().size(), 2u);
  ASSERT_TRUE(saved_file());  // written even when nothing was removed
  drop_uploaded(*app_, json::parse(R"({"n":1,"gameMatchId":"a"})").value());
  EXPECT_EQ(pending().size(), 1u);  // the same record queued twice leaves one at a time
  EXPECT_EQ(saved_file()->at("pending").size(), 1u);
}

}  // namespace
}  // namespace tracker::api
