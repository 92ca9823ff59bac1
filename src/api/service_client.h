#pragma once
// The client of the Solmere Tessark service: its address, its three requests, and the one message text every
// failed request turns into. Callers tell the kinds of failure apart by that text alone (is_unlinked,
// is_unreachable; anything else is a rejection or an unreadable reply). Nothing here keeps state: every
// request reads the address afresh and builds its own HTTP client.

#include <string>
#include <string_view>

#include "api/http_client.h"
#include "api/records.h"
#include "base/identity.h"
#include "json/json.h"
#include "json/result.h"

namespace tracker::api {

inline constexpr const char* default_base_url = "https://solmeretessark.com";
using ::tracker::kUserAgent;
inline constexpr const char* kBaseUrlVariable = "SOLMERE_TESSARK_API";
inline constexpr const char* kUnlinked = "unlinked";
inline constexpr const char* kRejected = "The server rejected the request.";

// "Can't reach " + the host of default_base_url + ". Will retry.", whatever address is in use.
const std::string& unreachable_message();

// SOLMERE_TESSARK_API when it is set and valid UTF-8 (even empty), else default_base_url; every trailing "/"
// removed.
std::string base_url();

// The text of a failed request: the unreachable text for a transport failure, "unlinked" for a 401, the
// unreachable text again for a reply that only says "not now" (is_not_now), and for any other reply of 400 or
// above the last top-level string member `error` of its JSON object, or kRejected. The body is read with the
// pull reader and only `error` is built, so a hostile body costs no more than its own bytes.
std::string api_error_message(const Error& transport_failure);
std::string api_error_message(const HttpReply& reply);

// 429, 502, 503 and 504: the service (or a proxy in front of it) is busy or away for now and has judged
// nothing, so the request is to be made again later, just as when there was no reply at all.
bool is_not_now(long status);

bool is_unlinked(std::string_view message);
bool is_unreachable(std::string_view message);

// GET base + "/api/tracker/me" with the bearer token.
Result<Me> fetch_me(const std::string& token);
// POST base + "/api/tracker/link" with {"code": code}; no token.
Result<Linked> link_request(const std::string& code);
// POST base + "/api/tracker/matches" with the bearer token and the record as compact JSON. Accepted only when
// the POST itself was answered with a 2xx: a reply of 300-399 left unfollowed, or a redirect that turned the
// POST into a GET, fails with the unreachable text, so the match stays queued until it really arrives.
Result<void> upload_match(const std::string& token, const json::Value& record);

}  // namespace tracker::api
