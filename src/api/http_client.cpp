#include "api/http_client.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

#include "api/builtin_roots.h"
#include "api/http_client_testing.h"

namespace tracker::api {
namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  std::mutex mutex;
  // The built-in roots and any extra ones, as handed to curl; rebuilt only when the extra roots change.
  std::shared_ptr<const std::string> roots;
  std::string extra_roots;
  std::chrono::milliseconds deadline = kDeadline;
  std::chrono::milliseconds connect_limit = kConnectLimit;
};

Settings& settings() {
  static Settings s;
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(handle, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
  }
};

// An absolute http or https address in curl's normal form, or nothing.
std::optional<std::string> normalise_url(const std::string& url, const std::string* base = nullptr) {
  if (url.empty()) return std::nullopt;
  CurlUrl u;
  if (u.handle == nullptr) return std::nullopt;
  if (base != nullptr && curl_url_set(u.handle, CURLUPART_URL, base->c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  if (curl_url_set(u.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = u.get(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  auto host = u.get(CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  return u.get(CURLUPART_URL);
}

// Makes room for `extra` more bytes of a body that never grows past kMaxReplyBody (the caller checks): the
// capacity doubles, but never past the cap. reserve() on a string that already holds a buffer may itself
// round a request below twice its capacity up to twice it (libstdc++ does), which near the cap would pass it;
// a new, empty string gets what it asks for.
void make_room(std::string& body, std::size_t extra) {
  const std::size_t need = body.size() + extra;
  if (need <= body.capacity()) return;
  std::string grown;
  grown.reserve(std::min(std::max(need, body.capacity() * 2), kMaxReplyBody));
  grown.append(body);
  body.swap(grown);
}

std::optional<std::string> find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// The announced length of a plain body, when the head gives a usable one.
std::optional<std::size_t> content_length(const std::vector<HttpHeader>& headers) {
  const auto text = find_header(headers, "Content-Length");
  if (!text || text->empty() || text->size() > 12) return std::nullopt;
  std::size_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// Inflates one gzip stream as its bytes arrive, into a body that may not grow past kMaxReplyBody.
class GzipBody {
 public:
  GzipBody() {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    // 16 + MAX_WBITS: the gzip wrapper only, never a bare zlib or deflate stream.
    ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipBody() {
    if (ready_) inflateEnd(&stream_);
  }
  GzipBody(const GzipBody&) = delete;
  GzipBody& operator=(const GzipBody&) = delete;

  enum class Outcome { Ok, TooBig, Broken };

  Outcome feed(const char* data, std::size_t size, std::string& body) {
    if (!ready_) return Outcome::Broken;
    if (size == 0) return Outcome::Ok;
    started_ = true;
    // Bytes after the end of the stream are not part of any body we asked for.
    if (ended_) return Outcome::Broken;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    unsigned char out[16384];
    while (stream_.avail_in > 0) {
      stream_.next_out = out;
      stream_.avail_out = sizeof out;
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Outcome::Broken;
      const std::size_t produced = sizeof out - stream_.avail_out;
      if (body.size() + produced > kMaxReplyBody) return Outcome::TooBig;
      make_room(body, produced);
      body.append(reinterpret_cast<const char*>(out), produced);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        if (stream_.avail_in > 0) return Outcome::Broken;
        break;
      }
      if (rc == Z_BUF_ERROR && produced == 0) return Outcome::Broken;  // no progress: cannot happen
    }
    return Outcome::Ok;
  }

  // The whole stream arrived, its length and checksum included; an empty body is no stream at all.
  bool complete() const { return !started_ || ended_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
  bool started_ = false;
  bool ended_ = false;
};

// Whether a reply's Content-Encoding is the one coding the client offers. Every other coding, known or not,
// is one we never asked for: the body is then taken as the bytes it is.
bool is_gzip_encoded(const std::vector<HttpHeader>& headers) {
  std::vector<std::string_view> codings;
  for (const auto& header : headers) {
    if (!iequals(header.name, "Content-Encoding")) continue;
    std::string_view list = header.value;
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view coding = trim(list.substr(0, comma));
      if (!coding.empty() && !iequals(coding, "identity")) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return codings.size() == 1 && (iequals(codings[0], "gzip") || iequals(codings[0], "x-gzip"));
}

// What one exchange (one hop of a request) saw; filled by curl's callbacks.
struct Exchange {
  Clock::time_point deadline_at;
  bool connected = false;
  bool timed_out = false;

  long status = 0;
  std::vector<HttpHeader> headers;
  bool head_done = false;
  std::function<bool(long, const std::vector<HttpHeader>&)> stop_at_head;
  bool stopped_at_head = false;

  std::string body;
  std::unique_ptr<GzipBody> gzip;  // set when the final head says the body is gzip
  bool too_big = false;
  bool broken_gzip = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new head: an interim 1xx reply is replaced by the one that follows it.
    x.headers.clear();
    x.status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long code = 0;
      for (size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + (line[i] - '0');
      x.status = code;
    }
    return n;
  }
  if (trim(line).empty()) {
    if (x.status >= 200) {
      x.head_done = true;
      if (is_gzip_encoded(x.headers)) x.gzip = std::make_unique<GzipBody>();
      if (x.stop_at_head && x.stop_at_head(x.status, x.headers)) {
        x.stopped_at_head = true;
        return 0;  // ends the transfer before any of the body is read
      }
      // A plain body that says how long it is gets its room at once (never more than the cap).
      if (!x.gzip) {
        if (auto length = content_length(x.headers)) x.body.reserve(std::min(*length, kMaxReplyBody));
      }
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    x.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (x.gzip) {
    switch (x.gzip->feed(data, n, x.body)) {
      case GzipBody::Outcome::Ok:
        return n;
      case GzipBody::Outcome::TooBig:
        x.too_big = true;
        return 0;
      case GzipBody::Outcome::Broken:
        x.broken_gzip = true;
        return 0;
    }
  }
  if (x.body.size() + n > kMaxReplyBody) {
    x.too_big = true;
    return 0;
  }
  make_room(x.body, n);
  x.body.append(data, n);
  return n;
}

// Connecting is bounded by the connection limit alone; from the moment the connection stands, the request's
// own deadline applies, and one that has already passed ends the request at once.
int on_connected(void* user, char*, char*, int, int) {
  auto& x = *static_cast<Exchange*>(user);
  x.connected = true;
  if (Clock::now() >= x.deadline_at) {
    x.timed_out = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.connected && Clock::now() >= x.deadline_at) {
    x.timed_out = true;
    return 1;
  }
  return 0;
}

struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  Easy() = default;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool follows(long status, std::string_view method) {
  if (status >= 301 && status <= 303) return true;
  if (status == 307 || status == 308) return is_safe_method(method);
  return false;
}

struct Hop {
  std::string method;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
};

// One exchange on a new handle. An error is a transport failure; a reply may still carry a body error.
Result<HttpReply> perform(const Hop& hop, const HttpRequest& request, int redirects_so_far,
                          Clock::time_point deadline_at, std::chrono::milliseconds connect_limit,
                          const std::string& roots) {
  Easy easy;
  if (easy.handle == nullptr) return make_error("could not create an HTTP handle");
  CURL* h = easy.handle;
  Exchange x;
  x.deadline_at = deadline_at;
  x.stop_at_head = [&](long status, const std::vector<HttpHeader>& headers) {
    if (status >= 300 && status <= 398) {
      if (redirects_so_far >= kMaxRedirects) return true;
      if (follows(status, hop.method) && find_header(headers, "Location")) return true;
    }
    return request.wants_body && !request.wants_body(status);
  };

  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  // curl would decode every coding it knows (and fail on one it does not), whatever was offered; the body is
  // taken raw and only gzip, the one coding offered, is inflated (on_body).
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));

  // TLS 1.2 at least; the highest the library has (1.3) at most.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);

  for (const auto& header : hop.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  }
  // A body is sent at once, never after waiting for "100 Continue".
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    const std::string& body = hop.body ? *hop.body : std::string();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body ? hop.body->data() : "");
  }

  const CURLcode rc = curl_easy_perform(h);
  auto describe = [&] {
    return error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
  };

  if (!x.head_done) {
    if (x.timed_out) return make_error("the request timed out");
    return make_error(rc == CURLE_OK ? std::string("the connection closed without a reply") : describe());
  }
  HttpReply reply;
  reply.status = x.status;
  reply.headers = std::move(x.headers);
  reply.final_method = hop.method;
  reply.final_url = hop.url;
  if (rc == CURLE_OK && x.gzip && !x.gzip->complete()) {
    reply.body_error = "the reply's gzip stream is cut short";
  } else if (rc == CURLE_OK) {
    reply.body = std::move(x.body);
    reply.body_read = true;
  } else if (x.stopped_at_head) {
    // Not wanted: left unread.
  } else if (x.timed_out) {
    reply.body_timed_out = true;
    reply.body_error = "timed out reading the reply";
  } else if (x.too_big) {
    reply.body_error = "the reply is larger than 16 MiB";
  } else if (x.broken_gzip) {
    reply.body_error = "the reply's gzip stream is broken";
  } else {
    reply.body_error = describe();
  }
  return reply;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  return find_header(headers, name);
}

bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

Result<HttpReply> http_request(const HttpRequest& request) {
  global_init();
  std::shared_ptr<const std::string> roots;
  std::chrono::milliseconds deadline;
  std::chrono::milliseconds connect_limit;
  {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    if (!s.roots) {
      auto all =
          std::make_shared<std::string>(reinterpret_cast<const char*>(kBuiltinRoots), kBuiltinRootsSize);
      if (!s.extra_roots.empty()) *all += "\n" + s.extra_roots;
      s.roots = std::move(all);
    }
    roots = s.roots;
    deadline = s.deadline;
    connect_limit = s.connect_limit;
  }
  const auto deadline_at = Clock::now() + deadline;

  // Everything that can be refused is refused before a connection is made.
  if (!valid_header_value(request.user_agent)) return make_error("invalid header value");
  for (const auto& header : request.headers)
    if (!valid_header_value(header.value) || header.name.empty()) return make_error("invalid header value");
  auto url = normalise_url(request.url);
  if (!url) return make_error("invalid address");

  Hop hop{request.method, *url, request.headers, request.body};
  // Sent by us rather than curl, so that it goes out in the lower-case form the service has always seen.
  hop.headers.push_back({"accept-encoding", "gzip"});
  bool method_changed = false;
  for (int redirects = 0;; ++redirects) {
    auto outcome = perform(hop, request, redirects, deadline_at, connect_limit, *roots);
    if (!outcome) return outcome;
    HttpReply& reply = outcome.value();
    reply.redirects = redirects;
    reply.method_changed = method_changed;
    if (reply.status < 300 || reply.status > 398) return outcome;
    if (redirects >= kMaxRedirects) return make_error("too many redirects");
    auto location = reply.header("Location");
    if (!location || !follows(reply.status, hop.method)) return outcome;
    auto next = normalise_url(*location, &hop.url);
    if (!next) return make_error("invalid redirect address");
    hop.url = *next;
    if (reply.status <= 303 && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.reset();
      method_changed = true;
    }
    std::erase_if(hop.headers, [](const HttpHeader& header) {
      return iequals(header.name, "authorization") || iequals(header.name, "content-length") ||
             iequals(header.name, "cookie") || iequals(header.name, "cookie2");
    });
  }
}

namespace testing {

void set_extra_roots(std::string pem) {
  auto& s = settings();
  std::lock_guard lock(s.mutex);
  s.extra_roots = std::move(pem);
  s.roots.reset();
}

void set_time_limits(std::chrono::milliseconds deadline, std::chrono::milliseconds connect_limit) {
  auto& s = settings();
  std::lock_guard lock(s.mutex);
  s.deadline = deadline;
  s.connect_limit = connect_limit;
}

}  // namespace testing
}  // namespace tracker::api
