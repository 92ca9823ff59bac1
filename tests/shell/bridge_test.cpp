/*
 * Checks the page bridge through its free functions. caller_allowed decides whether a posted
 * message gets an answer, from the window label, the address the view shows, the message and the
 * run's token. is_own_uri and is_browser_uri sort addresses, and the envelope functions put a 1 or
 * 0 in front of JSON text. make_bridge_token and bridge_script give the per-run token and the
 * script that carries it. The last test covers the notification markup escaping.
 */
#include "shell/bridge.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "shell/notification.h"

namespace {

using tracker::json::Value;
using namespace tracker::shell;

// Builds an "invoke" message for the "status" command. top defaults to true and can be set to any
// Value, so a non-boolean can be tried.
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
  // Together the rows require all of these: the label "main", our origin both in the view's
  // address and in the message's href (query or fragment do not matter), the exact token, and top
  // being the boolean true.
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
  // An empty expected token must not match an empty message token, so plain string equality would
  // not be enough.
  EXPECT_FALSE(caller_allowed("main", page, message("", page), "")) << "an empty token never matches";
}

TEST(Bridge, OwnAndBrowserAddresses) {
  EXPECT_TRUE(is_own_uri("app://localhost"));
  EXPECT_TRUE(is_own_uri("app://localhost/main.js"));
  // A port makes the address not ours, and a host that only starts with "localhost" is not ours
  // either.
  EXPECT_FALSE(is_own_uri("app://localhost:8080/"));
  EXPECT_FALSE(is_own_uri("app://localhostile/"));
  EXPECT_FALSE(is_own_uri("about:blank"));
  // Only http and https with a host count, with the scheme matched whatever its case.
  for (const char* uri : {"https://solmeretessark.com/tracker", "http://127.0.0.1:1/", "HTTPS://X.TEST/"}) {
    EXPECT_TRUE(is_browser_uri(uri)) << uri;
  }
  for (const char* uri : {"file:///etc/passwd", "javascript:alert(1)", "app://localhost/", "https://",
                          "mailto:a@b", "ftp://x/"}) {
    EXPECT_FALSE(is_browser_uri(uri)) << uri;
  }
}

TEST(Bridge, EnvelopesCarryTheValueAsJsonText) {
  // The resolved text follows "1" exactly as given (keys stay b then a), while a rejected string
  // is JSON-quoted after "0".
  EXPECT_EQ(resolve_envelope(R"({"b":1,"a":2})"), R"(1{"b":1,"a":2})");
  EXPECT_EQ(reject_envelope("result must be win or loss"), R"(0"result must be win or loss")");
  EXPECT_EQ(reject_envelope(Value::object({{"code", 3}})), R"(0{"code":3})");
}

TEST(Bridge, TokensAreFreshForEveryRun) {
  auto made = make_bridge_token();
  ASSERT_TRUE(made) << made.error_text();
  const std::string a = *made;
  EXPECT_EQ(a.size(), 32u);
  // 32 lowercase hex characters, which is 16 random bytes.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, *make_bridge_token());
  // The script holds the token as a double-quoted literal.
  EXPECT_NE(bridge_script(a).find('"' + a + '"'), std::string::npos);
}

TEST(Bridge, TokensDoNotFollowASeededGenerator) {
  // Anything in the process may seed GLib's generator; the token must not repeat after the same seed.
  g_random_set_seed(7);
  // Both tokens come after the same seed, so any repeat would show that the token source follows
  // g_random.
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
  // Entities already in the text are escaped again, not recognised.
  EXPECT_EQ(escape_notification_markup("&amp;"), "&amp;amp;");
}

}  // namespace
