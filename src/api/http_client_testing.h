#pragma once
// Hooks for tests of the HTTP client only; the program itself never includes this header. They change what
// every later request of the process does, so a test that sets one restores it when it ends.

#include <chrono>
#include <string>

namespace tracker::api::testing {

// PEM certificates trusted in addition to the built-in roots (a test CA); empty for none.
void set_extra_roots(std::string pem);

// Replaces the request deadline and the connection limit; pass the kDeadline / kConnectLimit constants of
// http_client.h to restore them.
void set_time_limits(std::chrono::milliseconds deadline, std::chrono::milliseconds connect_limit);

}  // namespace tracker::api::testing
