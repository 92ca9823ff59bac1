#pragma once
// The blocking HTTP client of the service link, on libcurl.
//
// Every call builds a new easy handle, so no connection, TLS session or cookie survives from one request to
// the next. The client speaks HTTP/1.1 only, verifies TLS 1.2/1.3 peers against the roots compiled into the
// program (never the system's files), never uses a proxy, follows redirects itself (at most four) and
// inflates gzip, the one content coding it offers; a body in any other coding, known or not, is one it never
// asked for and is taken as the bytes that came. Nothing it does is ever printed: the requests carry the
// bearer token.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/result.h"

namespace tracker::api {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::string user_agent;
  // Sent after Host, User-Agent and Accept, in this order. Content-Length is added for a body.
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  // Whether the body of a final reply with this status is wanted; null wants every body. A reply whose body
  // is not wanted ends the transfer as soon as its head has arrived.
  std::function<bool(long status)> wants_body;
};

struct HttpReply {
  long status = 0;
  std::vector<HttpHeader> headers;  // of the final reply, names as sent
  std::string body;        // inflated when gzip; empty when the body was not wanted or could not be read
  bool body_read = false;  // the whole body arrived
  // Reading the body failed after the head had arrived: the connection failed, the reply grew past the cap,
  // or the deadline passed (then body_timed_out).
  std::optional<std::string> body_error;
  bool body_timed_out = false;
  int redirects = 0;            // redirects followed
  bool method_changed = false;  // a 301-303 turned the request into a GET without body
  std::string final_method;
  std::string final_url;

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

inline constexpr int kMaxRedirects = 4;
inline constexpr std::size_t kMaxReplyBody = 16u * 1024u * 1024u;  // inflated bytes
inline constexpr std::chrono::milliseconds kDeadline{15'000};
inline constexpr std::chrono::milliseconds kConnectLimit{30'000};

// Performs the request and every redirect it leads to. An error is a transport failure: no HTTP reply was
// obtained (bad address or header value, name resolution, connection, TLS, deadline, too many redirects, bad
// redirect address). Any reply, whatever its status, is a value.
Result<HttpReply> http_request(const HttpRequest& request);

// True when every byte is visible ASCII, space or tab.
bool valid_header_value(std::string_view value);

}  // namespace tracker::api
