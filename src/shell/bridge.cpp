/*
 * Builds the pieces of the page bridge: the injected script with the handler name and the run's
 * token substituted, the tests deciding whether a page message or address is accepted, the reply
 * envelopes the script splits by their first character, and the random token itself. The token
 * from make_bridge_token is meant to be the same string passed to bridge_script and to
 * caller_allowed, whose comparison is what separates the injected script's messages from others.
 */
#include "shell/bridge.h"

#include <glib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tracker::shell {

namespace {

bool starts_with(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && text.substr(0, head.size()) == head;
}

// The injected script. `@TOKEN@` is replaced with the run's token.
constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  if (window.top !== window || window.__TRACKER__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.@HANDLER@;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = "@TOKEN@";
  const listeners = new Map();
  const send = (message) => {
    message.token = token;
    message.href = String(window.location.href);
    message.top = window.top === window;
    // The reply is "1" or "0" (resolved or rejected) followed by the value as JSON text, so the value reaches the
    // page exactly as the shell wrote it.
    return post(message).then((reply) => {
      if (typeof reply !== "string" || reply.length < 2) throw "the tracker gave no reply";
      const value = JSON.parse(reply.slice(1));
      if (reply[0] === "1") return value;
      throw value;
    });
  };
  const api = {
    invoke(cmd, args) {
      return send({ kind: "invoke", cmd: String(cmd), args: args === undefined ? null : args });
    },
    // The handler gets { event, payload } each time the event arrives; resolves to a function that stops it.
    listen(event, handler) {
      event = String(event);
      if (typeof handler !== "function") return Promise.reject("listen needs a function");
      let set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      const entry = { handler };
      set.add(entry);
      const stop = () => { set.delete(entry); };
      return send({ kind: "listen", event }).then(() => stop, (error) => { stop(); throw error; });
    },
  };
  Object.defineProperty(window, "__TRACKER_DELIVER__", {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const entry of Array.from(set)) {
        try { entry.handler({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, "__TRACKER__", { value: Object.freeze(api), enumerable: true });
})();
)JS";

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement containing the searched text is
  // never rescanned.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

bool is_own_uri(std::string_view uri) {
  if (!starts_with(uri, kOwnOrigin)) return false;
  std::string_view rest = uri.substr(kOwnOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_browser_uri(std::string_view uri) {
  auto lower_starts = [&](std::string_view head) {
    if (uri.size() < head.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i) {
      if (g_ascii_tolower(uri[i]) != head[i]) return false;
    }
    return uri.size() > head.size();
  };
  return lower_starts("http://") || lower_starts("https://");
}

std::string bridge_script(std::string_view token) {
  std::string script(kBridgeScript);
  replace_all(script, "@HANDLER@", kMessageHandler);
  replace_all(script, "@TOKEN@", token);
  return script;
}

bool caller_allowed(std::string_view window_label, std::string_view view_uri, const json::Value& message,
                    std::string_view token) {
  // The window label and the view's current address are checked before the message's own fields
  // are examined.
  if (window_label != "main" || !is_own_uri(view_uri)) return false;
  if (!message.is_object()) return false;
  auto field = [&](const char* key) -> const json::Value* {
    auto it = message.find(key);
    return it == message.end() ? nullptr : &*it;
  };
  const json::Value* t = field("token");
  const json::Value* href = field("href");
  const json::Value* top = field("top");
  // An empty token is refused even when the message carries an equal empty string, so an unset
  // token never matches.
  if (!t || !t->is_string() || t->get_ref<const std::string&>() != token || token.empty()) return false;
  if (!href || !href->is_string() || !is_own_uri(href->get_ref<const std::string&>())) return false;
  // top must be a real boolean true; a truthy string or number is refused.
  return top && top->is_boolean() && top->get<bool>();
}

std::string resolve_envelope(std::string_view json_text) {
  // Takes JSON text already serialized by the caller and only prefixes the flag, e.g.
  // "{\"ok\":true}" becomes "1{\"ok\":true}".
  return "1" + std::string(json_text);
}

std::string reject_envelope(const json::Value& error) {
  return "0" + error.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

Result<std::string> make_bridge_token() {
  unsigned char bytes[16];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    // getrandom may return fewer bytes than requested or be interrupted by a signal. EINTR
    // retries, and partial reads accumulate until all 16 bytes are filled.
    const ssize_t got = getrandom(bytes + have, sizeof bytes - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_error(std::string("no random bytes for the page token: ") + std::strerror(errno));
    }
    have += static_cast<std::size_t>(got);
  }
  std::string token;
  for (const unsigned char b : bytes) {
    char part[3];
    // Each byte becomes two lowercase hex digits; the three-byte buffer leaves room for the
    // terminator, so 16 bytes give 32 characters.
    std::snprintf(part, sizeof part, "%02x", b);
    token += part;
  }
  return token;
}

}  // namespace tracker::shell
