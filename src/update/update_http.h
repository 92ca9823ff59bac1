#pragma once
// The self-update facility's own HTTP client, on libcurl: the system's proxy settings (the proxy environment
// variables, which libcurl reads by itself) and the system's certificate store. It is not the service client:
// no token, no deadline for the whole request, a user agent of its own.

#include <cstddef>
#include <string>

#include "json/result.h"

namespace tracker {

inline constexpr const char* kUpdaterUserAgent = "SolmereTessarkUpdater/1.0";

struct UpdateHttpReply {
  long status = 0;
  std::string body;
};

class UpdateHttpClient {
 public:
  virtual ~UpdateHttpClient() = default;
  // One GET with the given Accept header. A reply of any status is a value; only a failure to get one
  // (connect, TLS, a broken transfer, a body above max_body bytes) is an error.
  virtual Result<UpdateHttpReply> get(const std::string& url, const std::string& accept,
                                      std::size_t max_body) = 0;
};

// The libcurl client. Redirects are followed (HTTP and HTTPS only). A connection must be made within 30 s and
// a transfer that moves nothing for 5 minutes is given up, so a dead peer cannot hold the updater thread
// forever; there is no limit on the whole request.
class CurlUpdateHttpClient : public UpdateHttpClient {
 public:
  Result<UpdateHttpReply> get(const std::string& url, const std::string& accept,
                              std::size_t max_body) override;
};

}  // namespace tracker
