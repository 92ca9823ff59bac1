#pragma once
// The records the service sends back, and their typed readers on the strict pull reader.
//
// A record may come as an object (members in any order, each required member once, unknown members skipped
// and held to the grammar only, so a number out of a double's range there is no error) or as an array of its
// members in declaration order. Errors are reported in the order the reader meets them,
// each with its position: "invalid type: integer `5`, expected a string", "duplicate field `token`",
// "missing field `token`", "invalid length 1, expected struct Linked with 2 elements", "trailing characters",
// the reader's own syntax errors and "recursion limit exceeded".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/result.h"
#include "tracking/app.h"

namespace tracker::api {

// The most Legendaries an account reply gives: the first ones in the reply's order are kept, and the entries
// after them are read past without being built (they must still be valid JSON, but need not be Legendaries).
inline constexpr std::size_t kMaxLegendaries = 1000;

struct Me {
  std::string name;
  std::vector<Legendary> legendaries;
};

struct Linked {
  std::string token;
  std::string name;
};

// Each reads exactly one value from the reader; the error text is the description and its position.
Result<Legendary> read_legendary(json::PullReader& reader);
Result<Me> read_me(json::PullReader& reader);
Result<Linked> read_linked(json::PullReader& reader);

// A whole reply body holding one record and nothing but white space around it. The error text is the one the
// user may see: "Failed to read JSON: " followed by the description and its position.
Result<Me> parse_me(std::string_view body);
Result<Linked> parse_linked(std::string_view body);

}  // namespace tracker::api
