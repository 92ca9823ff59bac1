#pragma once
// The client of the Solmere Tessark service: its address, its three requests, and the one message text every
// failed request turns into. Callers tell the kinds of failure apart by that text alone (is_unlinked,
// is_unreachable; anything else is a rejection or an unreadable reply). Nothing here keeps state: every
// request reads the address afresh and builds its own HTTP client.

#include <chrono>
#include <optional>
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
// above the string member `error` of its body, or kRejected. The body counts only when it reads as one JSON
// value, as strictly as the tree reader reads it (a number beyond a double's range spoils it, a repeated
// `error` counts by its last value), yet only `error` is built, so a hostile body costs no more than its own
// bytes.
std::string api_error_message(const Error& transport_failure);
std::string api_error_message(const HttpReply& reply);

// The service (or a network or proxy in front of it) is busy, away or not yet reachable, and has judged
// nothing, so the request is to be made again later, just as when there was no reply at all: 408, 425, 429,
// 502, 503, 504, 507, 511 (a captive portal), the statuses content-delivery networks send while the origin is
// down (520-524, 530) and the network time-outs of proxies (598, 599).
bool is_not_now(long status);

// The longest wait a Retry-After may ask for.
inline constexpr std::chrono::hours kMaxRetryAfter{1};

// The wait a Retry-After value asks for: its delay-seconds, or its HTTP date less `now`, never below zero nor
// above kMaxRetryAfter. Nothing for a value of neither form.
std::optional<std::chrono::seconds> retry_after_delay(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

bool is_unlinked(std::string_view message);
bool is_unreachable(std::string_view message);

// GET base + "/api/tracker/me" with the bearer token.
Result<Me> fetch_me(const std::string& token);
// POST base + "/api/tracker/link" with {"code": code}; no token. A link put off with a "not now" status fails
// with the reply's `error` string when it has one (the service's words on when to try again reach the user),
// else with the unreachable text.
Result<Linked> link_request(const std::string& code);

// What the reply to an upload said besides its message text, for the drain's pacing.
struct UploadReply {
  long status = 0;                         // of the final reply; 0 when there was none
  std::optional<std::string> retry_after;  // its Retry-After, as sent
};

// POST base + "/api/tracker/matches" with the bearer token and the record as compact JSON. Accepted only when
// the POST itself was answered with a 2xx: a reply of 300-399 left unfollowed, or a redirect that turned the
// POST into a GET, fails with the unreachable text, so the match stays queued until it really arrives. When
// `reply` is given, it receives what the reply to the POST itself said (nothing when there was none).
Result<void> upload_match(const std::string& token, const json::Value& record, UploadReply* reply = nullptr);

}  // namespace tracker::api
