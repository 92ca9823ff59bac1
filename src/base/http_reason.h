#pragma once
// The standard reason phrases of HTTP status codes, for every part that writes or reports a status line.

#include <string_view>

namespace tracker {

// "Not Found" for 404, "Internal Server Error" for 500, ...; empty for a code without a standard phrase.
std::string_view http_reason_phrase(long status);

}  // namespace tracker
