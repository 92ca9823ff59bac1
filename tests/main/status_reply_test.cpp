#include "main/status_reply.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tracker {
namespace {

using json::Value;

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
                              app.saved.name = "Ann \"Q\"\n/\xc3\xa9";
                              app.saved.pending = {Value(5), Value::object()};
                              Value record = Value::object();
                              record["gameMatchId"] = "a";
                              record["playedAt"] = nullptr;
                              record["cardKeys"] = Value::array({"k1", "k\x01"});
                              record["result"] = 1.5;
                              app.saved.recent = {record, Value("not a record"), Value::array()};
                              app.legendaries = {{"zeta", "Zeta"}, {"alpha", "A\\b\t"}};
                              app.status_text = "Updating to v1.2.3\xe2\x80\xa6";
                            }},
                      Shown{"not_utf8",
                            [](App& app) {
                              app.saved.name = std::string("\xff\xfe", 2);
                              Value record = Value::object();
                              record["deckName"] = std::string("\xc3", 1);
                              app.saved.recent = {record};
                            }}),
    [](const auto& c) { return std::string(c.param.what); });

}  // namespace
}  // namespace tracker
