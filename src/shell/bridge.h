#pragma once
// The script bridge between the page and the shell, in pure parts: the script injected into our own pages,
// the check of a page message's caller, and the envelopes of replies.
//
// The page posts every call to the message handler "tracker" and gets a reply envelope back, a string: "1"
// and the reply's JSON text, or "0" and the rejection value's JSON text. The injected script turns it into a
// resolved or rejected promise (rejected with the value itself).

#include <string>
#include <string_view>

#include "json/json.h"
#include "json/result.h"

namespace tracker::shell {

inline constexpr std::string_view kOwnOrigin = "app://localhost";
inline constexpr std::string_view kMessageHandler = "tracker";

// Whether an address belongs to our own origin (app://localhost, with any path).
bool is_own_uri(std::string_view uri);

// Whether an address may be handed to the system browser (http and https only).
bool is_browser_uri(std::string_view uri);

// The script that defines window.__TRACKER__ (invoke, listen) in our own top frame. `token` is a secret of
// this run: only the injected script knows it, so a message without it did not come from our own top frame.
std::string bridge_script(std::string_view token);

// A page message is answered only when it comes from the window labelled "main" while that window's web view
// shows our own origin, from its top frame (the injected script's token and the page address it reports).
bool caller_allowed(std::string_view window_label, std::string_view view_uri, const json::Value& message,
                    std::string_view token);

std::string resolve_envelope(std::string_view json_text);
std::string reject_envelope(const json::Value& error);

// A random token of 32 hex digits from the kernel's cryptographic random source, or why none could be had.
Result<std::string> make_bridge_token();

}  // namespace tracker::shell
