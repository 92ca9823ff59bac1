/*
 * Runs one bounded GET through libcurl. get configures an easy handle and streams the body into a
 * Sink through on_data. It then turns the flags on_data sets, together with libcurl's result code,
 * into either one error or a reply with its status and body. curl_global_init runs once per
 * process, on the first call.
 */
#include "update/update_http.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>

namespace tracker {
namespace {

struct Sink {
  CURL* handle = nullptr;
  std::string body;
  std::size_t max_body = 0;
  bool reserved = false;
  bool too_large = false;
  bool out_of_memory = false;
};

// Returning less than it was given aborts the transfer. Nothing may throw through libcurl.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // body.size() never exceeds max_body, because appending happens only after this check, so the
  // subtraction cannot wrap; returning 0 makes libcurl end the transfer.
  if (n > sink->max_body - sink->body.size()) {
    sink->too_large = true;
    return 0;
  }
  try {
    if (!sink->reserved) {
      // One allocation of the announced size (within the limit) rather than a doubling string.
      sink->reserved = true;
      // Stays -1 when the server gave no length; then nothing is reserved and the string grows as
      // the chunks arrive.
      curl_off_t length = -1;
      if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > 0 && static_cast<std::uint64_t>(length) <= sink->max_body) {
        sink->body.reserve(static_cast<std::size_t>(length));
      }
    }
    sink->body.append(data, n);
  } catch (...) {
    sink->out_of_memory = true;
    return 0;
  }
  return n;
}

std::string size_text(std::size_t bytes) {
  // 268435456 gives "256 MiB"; 1000 gives "1000 bytes".
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes) + " bytes";
}

void init_curl_once() {
  // A function-local static is initialised once, even under concurrent first calls.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

Result<UpdateHttpReply> CurlUpdateHttpClient::get(const std::string& url, const std::string& accept,
                                                  std::size_t max_body) {
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return make_error("could not create an HTTP request");
  std::string accept_header = "Accept: " + accept;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, accept_header.c_str()), &curl_slist_free_all);
  Sink sink;
  sink.handle = curl.get();
  sink.max_body = max_body;
  char error[CURL_ERROR_SIZE] = {};

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUpdaterUserAgent);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 300L);
  // CURLOPT_MAXFILESIZE_LARGE takes a signed value, so larger limits are enforced by on_data
  // alone.
  if (max_body < static_cast<std::size_t>(INT64_MAX)) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  CURLcode rc = curl_easy_perform(h);
  // Checked before rc, because a callback that returns 0 makes curl_easy_perform report a write
  // error rather than the size.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return make_error("the reply from " + url + " is larger than the limit of " + size_text(max_body));
  }
  if (sink.out_of_memory) return make_error("not enough memory for the reply from " + url);
  if (rc != CURLE_OK) {
    std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    return make_error("error sending request for url (" + url + "): " + text);
  }
  UpdateHttpReply reply;
  // Any status, 404 or 500 included, comes back as a reply; the caller judges it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace tracker
