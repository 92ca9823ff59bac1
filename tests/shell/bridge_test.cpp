#include "shell/bridge.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "shell/notification.h"
#include "shell/page_call.h"
#include "shell/state_registry.h"

#include <thread>
#include <vector>

namespace {

using tracker::json::Value;
using namespace tracker::shell;

Value message(const std::string& token, const std::string& href, Value top = true) {
  return Value{{"kind", "invoke"}, {"cmd", "status"}, {"token", token}, {"href", href}, {"top", top}};
}

TEST(Bridge, OnlyTheMainWindowShowingOurOriginWithTheTokenIsAnswered) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string page = "app://localhost/index.html";
  struct Case {
    const char* what;
    std::string label;
    std::string view_uri;
    Value msg;
    bool allowed;
  };
  const Case cases[] = {
      {"our page", "main", page, message(token, page), true},
      {"our page with a query", "main", "app://localhost/?x=1", message(token, "app://localhost/#a"), true},
      {"another window", "other", page, message(token, page), false},
      {"the view shows another origin", "main", "https://example.test/", message(token, page), false},
      {"a look-alike host", "main", "app://localhost.evil/", message(token, "app://localhost.evil/"), false},
      {"no token (a frame posting by itself)", "main", page, message("", page), false},
      {"a guessed token", "main", page, message("guess", page), false},
      {"a frame that says so", "main", page, message(token, page, false), false},
      {"another origin's address", "main", page, message(token, "http://127.0.0.1/"), false},
      {"top not a boolean", "main", page, message(token, page, "yes"), false},
      {"not an object", "main", page, Value::array({token}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(caller_allowed(c.label, c.view_uri, c.msg, token), c.allowed) << c.what;
  }
  EXPECT_FALSE(caller_allowed("main", page, message("", page), "")) << "an empty token never matches";
}

TEST(Bridge, OwnAndBrowserAddresses) {
  EXPECT_TRUE(is_own_uri("app://localhost"));
  EXPECT_TRUE(is_own_uri("app://localhost/main.js"));
  EXPECT_FALSE(is_own_uri("app://localhost:8080/"));
  EXPECT_FALSE(is_own_uri("app://localhostile/"));
  EXPECT_FALSE(is_own_uri("about:blank"));
  for (const char* uri : {"https://solmeretessark.com/tracker", "http://127.0.0.1:1/", "HTTPS://X.TEST/"}) {
    EXPECT_TRUE(is_browser_uri(uri)) << uri;
  }
  for (const char* uri : {"file:///etc/passwd", "javascript:alert(1)", "app://localhost/", "https://",
                          "mailto:a@b", "ftp://x/"}) {
    EXPECT_FALSE(is_browser_uri(uri)) << uri;
  }
}

TEST(Bridge, EnvelopesCarryTheValueAsJsonText) {
  EXPECT_EQ(resolve_envelope(R"({"b":1,"a":2})"), R"(1{"b":1,"a":2})");
  EXPECT_EQ(reject_envelope("result must be win or loss"), R"(0"result must be win or loss")");
  EXPECT_EQ(reject_envelope(Value::object({{"code", 3}})), R"(0{"code":3})");
}

TEST(Bridge, TokensAreFreshForEveryRun) {
  auto made = make_bridge_token();
  ASSERT_TRUE(made) << made.error_text();
  const std::string a = *made;
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, *make_bridge_token());
  EXPECT_NE(bridge_script(a).find('"' + a + '"'), std::string::npos);
}

TEST(Bridge, TokensDoNotFollowASeededGenerator) {
  // Anything in the process may seed GLib's generator; the token must not repeat after the same seed.
  g_random_set_seed(7);
  const auto first = make_bridge_token();
  g_random_set_seed(7);
  const auto second = make_bridge_token();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

TEST(Notification, MarkupCharactersBecomeEntities) {
  EXPECT_EQ(escape_notification_markup("Win logged with <Dawn & Dusk>."),
            "Win logged with &lt;Dawn &amp; Dusk&gt;.");
  EXPECT_EQ(escape_notification_markup("Loss (corrected) logged."), "Loss (corrected) logged.");
  EXPECT_EQ(escape_notification_markup("\"quotes\" and 'apostrophes' stay"),
            "\"quotes\" and 'apostrophes' stay");
  EXPECT_EQ(escape_notification_markup("&amp;"), "&amp;amp;");
}

TEST(PageCallArguments, RequiredAndOptionalTexts) {
  PageCall call{"answer",
                Value{{"gameMatchId", "m1"}, {"playedAt", Value()}, {"result", 3}, {"opponent", ""}},
                nullptr};
  EXPECT_EQ(required_text(call, "gameMatchId").value(), "m1");
  auto missing = required_text(call, "code");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error_text().find("code"), std::string::npos);
  EXPECT_NE(missing.error_text().find("answer"), std::string::npos);
  EXPECT_FALSE(required_text(call, "playedAt").ok()) << "null is not a text";
  EXPECT_FALSE(required_text(call, "result").ok());
  EXPECT_EQ(optional_text(call, "opponent").value(), std::optional<std::string>(""));
  EXPECT_EQ(optional_text(call, "playedAt").value(), std::nullopt);
  EXPECT_EQ(optional_text(call, "absent").value(), std::nullopt);
  auto wrong = optional_text(call, "result");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error_text().find("result"), std::string::npos);
  PageCall bare{"log", Value(), nullptr};
  EXPECT_FALSE(required_text(bare, "result").ok());
  EXPECT_EQ(optional_text(bare, "result").value(), std::nullopt);
  EXPECT_NE(command_not_found_text("Status").find("Status"), std::string::npos);
}

TEST(StateRegistry, OneValuePerTypeAndNullWhenAbsent) {
  struct Counter {
    int n = 0;
  };
  StateRegistry registry;
  EXPECT_EQ(registry.state<Counter>(), nullptr);
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(registry.manage(first));
  EXPECT_FALSE(registry.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_FALSE(registry.manage(std::shared_ptr<int>()));
  EXPECT_EQ(registry.state<Counter>(), first);
  EXPECT_EQ(registry.state<int>(), nullptr);

  // Many threads racing to register one type: exactly one wins, and all see the winner.
  StateRegistry race;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (race.manage(std::make_shared<Counter>(Counter{i}))) ++wins;
      EXPECT_NE(race.state<Counter>(), nullptr);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

}  // namespace
