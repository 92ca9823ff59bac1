#pragma once
// The public root certificates trusted by the HTTP client: Debian's Mozilla bundle as it was when the program
// was built (PEM text), compiled in so that no file of the running system is consulted.

#include <cstddef>

namespace tracker::api {

extern const unsigned char kBuiltinRoots[];
extern const std::size_t kBuiltinRootsSize;

}  // namespace tracker::api
