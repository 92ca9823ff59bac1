#include "api/service_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace tracker::api {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
      code = c & 0x1fu;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      code = c & 0x0fu;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      code = c & 0x07u;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0u) != 0x80u) return false;
      code = (code << 6) | (cc & 0x3fu);
    }
    if ((extra == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10ffff)))
      return false;
    i += extra + 1;
  }
  return true;
}

// The body of a 401 or of a "not now" reply is never read: its status alone says what it means.
bool wants_reply_body(long status) {
  return status != 401 && !is_not_now(status);
}

// An upload's reply is read only when it is a rejection that may carry an `error` text.
bool wants_rejection_body(long status) {
  return status >= 400 && wants_reply_body(status);
}

// The last top-level `error` member of a rejection body when it is a string, or nothing. Only that member is
// built; everything else is checked as the tree reader would read it and dropped, so a body of any shape
// costs no more memory than its `error` text, and one the tree reader refuses gives nothing.
std::optional<std::string> rejection_text(std::string_view body) {
  json::PullReader reader(body);
  auto first = reader.next();
  if (!first || first->kind != json::EventKind::BeginObject) return std::nullopt;
  std::optional<std::string> error;
  for (;;) {
    auto event = reader.next();
    if (!event) return std::nullopt;
    if (event->kind == json::EventKind::EndObject) break;
    if (event->text != "error") {
      if (!reader.check_value()) return std::nullopt;
      continue;
    }
    // A repeated `error` counts by its last value, whatever came before.
    auto kind = reader.peek();
    if (!kind) return std::nullopt;
    if (*kind == json::EventKind::String) {
      auto text = reader.next();
      if (!text) return std::nullopt;
      error = std::move(text->text);
    } else {
      if (!reader.check_value()) return std::nullopt;
      error.reset();
    }
  }
  if (!reader.finish()) return std::nullopt;
  return error;
}

// A link put off for now is the user's to try again, so the service's words on it (how long to wait) tell
// more than the unreachable text.
std::string link_error_message(const HttpReply& reply) {
  if (is_not_now(reply.status) && reply.body_read) {
    if (auto text = rejection_text(reply.body)) return *text;
  }
  return api_error_message(reply);
}

HttpRequest make_request(std::string method, const std::string& path) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = base_url() + path;
  request.user_agent = kUserAgent;
  return request;
}

template <class T>
Result<T> read_record(const Result<HttpReply>& outcome, Result<T> (*parse)(std::string_view),
                      std::string (*failure_message)(const HttpReply&) = &api_error_message) {
  if (!outcome) return Error{api_error_message(outcome.error())};
  const HttpReply& reply = outcome.value();
  if (reply.status >= 400) return Error{failure_message(reply)};
  if (reply.body_timed_out) return Error{*reply.body_error};
  if (reply.body_error) return Error{"Failed to read JSON: " + *reply.body_error};
  return parse(reply.body);
}

}  // namespace

const std::string& unreachable_message() {
  static const std::string text = [] {
    std::string_view host(default_base_url);
    host.remove_prefix(host.find("://") + 3);
    return "Can't reach " + std::string(host) + ". Will retry.";
  }();
  return text;
}

std::string base_url() {
  std::string url = default_base_url;
  if (const char* value = std::getenv(kBaseUrlVariable); value != nullptr && valid_utf8(value)) url = value;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string api_error_message(const Error&) {
  return unreachable_message();
}

std::string api_error_message(const HttpReply& reply) {
  if (reply.status == 401) return kUnlinked;
  if (is_not_now(reply.status)) return unreachable_message();
  if (!reply.body_read) return kRejected;
  return rejection_text(reply.body).value_or(kRejected);
}

bool is_not_now(long status) {
  switch (status) {
    case 408:  // request timeout
    case 425:  // too early
    case 429:  // too many requests
    case 502:  // bad gateway
    case 503:  // service unavailable
    case 504:  // gateway timeout
    case 507:  // insufficient storage
    case 511:  // network authentication required
    case 520:  // the origin's reply was unusable
    case 521:  // the origin is down
    case 522:  // the origin did not answer the connection
    case 523:  // the origin is unreachable
    case 524:  // the origin did not reply in time
    case 530:  // the origin could not be found or reached
    case 598:  // a proxy's read time-out
    case 599:  // a proxy's connect time-out
      return true;
    default:
      return false;
  }
}

std::optional<std::chrono::seconds> retry_after_delay(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  constexpr auto kMax = std::chrono::seconds(kMaxRetryAfter);
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::chrono::seconds::rep seconds = 0;
    for (char c : value) {
      seconds = std::min<std::chrono::seconds::rep>(seconds * 10 + (c - '0'), kMax.count());
    }
    return std::chrono::seconds(seconds);
  }
  // An HTTP date in any of its three forms (and libcurl's other readings of a date, which can only ever ask
  // for a wait within the cap).
  const std::time_t at = curl_getdate(std::string(value).c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const auto wait =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::from_time_t(at) - now);
  return std::clamp(wait, std::chrono::seconds(0), kMax);
}

bool is_unlinked(std::string_view message) {
  return message == kUnlinked;
}

bool is_unreachable(std::string_view message) {
  return message.substr(0, 11) == "Can't reach";
}

Result<Me> fetch_me(const std::string& token) {
  HttpRequest request = make_request("GET", "/api/tracker/me");
  request.headers = {{"authorization", "Bearer " + token}};
  request.wants_body = wants_reply_body;
  return read_record<Me>(http_request(request), &parse_me);
}

Result<Linked> link_request(const std::string& code) {
  HttpRequest request = make_request("POST", "/api/tracker/link");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::write_compact(json::Value::object({{"code", code}}));
  request.wants_body = [](long status) { return status != 401; };
  return read_record<Linked>(http_request(request), &parse_linked, &link_error_message);
}

Result<void> upload_match(const std::string& token, const json::Value& record, UploadReply* said) {
  HttpRequest request = make_request("POST", "/api/tracker/matches");
  request.headers = {{"authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = json::write_compact(record);
  request.wants_body = wants_rejection_body;
  if (said != nullptr) *said = UploadReply{};
  auto outcome = http_request(request);
  if (!outcome) return Error{api_error_message(outcome.error())};
  const HttpReply& reply = outcome.value();
  // Whatever a redirected GET was answered (a 401 included: it carried no token), the match never reached the
  // service.
  if (reply.method_changed) return Error{unreachable_message()};
  if (said != nullptr) *said = UploadReply{reply.status, reply.header("Retry-After")};
  if (reply.status >= 400) return Error{api_error_message(reply)};
  if (reply.status >= 200 && reply.status < 300) return {};
  return Error{unreachable_message()};
}

}  // namespace tracker::api
