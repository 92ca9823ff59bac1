#pragma once
// Serving the embedded page files: the lookup of a request path, Brotli decompression and the
// Content-Security-Policy of HTML replies. Pure functions over the page-file table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.h"
#include "shell/shell_config.h"

namespace tracker::shell {

struct PageReply {
  std::string key;                             // the table entry served, e.g. "/index.html"
  std::string content_type;                    // e.g. "text/html; charset=utf-8"
  std::string body;                            // the decompressed bytes
  std::optional<std::string> security_policy;  // the header value, on HTML replies only
};

// The table key for a request path (the part of the address after the origin): cut at the first "?" or "#",
// drop one trailing "/", percent-decode, then try the path, path + ".html", path + "/index.html" and finally
// "/index.html". None when even "/index.html" is missing.
std::optional<std::string> find_page_file(const PageFileTable& table, std::string_view request_path);

// Decompresses a raw Brotli stream, whole.
Result<std::string> brotli_decompress(std::span<const std::uint8_t> stream);

// The policy header of an HTML page: the policy's directives (split at ";") with 'self' and then the hash
// sources added to script-src (created when missing) and the style sources to style-src; a directive without
// sources to add stays as written. Directives are joined by "; ", sources by single spaces.
std::string build_security_policy(std::string_view policy, const std::vector<std::string>& script_sources,
                                  const std::vector<std::string>& style_sources);

// The whole reply for a request path; an error when the table has no page to serve or an entry is corrupt.
Result<PageReply> serve_page_file(const PageFileTable& table, const std::optional<std::string>& policy,
                                  std::string_view request_path);

}  // namespace tracker::shell
