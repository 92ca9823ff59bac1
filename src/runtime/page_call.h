#pragma once
// One call of a page command, as the shell delivers it to the command dispatcher.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/result.h"

namespace tracker::runtime {

// Answers one page call exactly once. Thread-safe: may be called from any thread; the reply reaches the page
// on the main thread. Calls after the first are ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  // The call's result, as a JSON text.
  virtual void resolve(std::string json_text) = 0;
  // The call's error value (every rejection of this program is a JSON string).
  virtual void reject(json::Value error) = 0;
};

struct PageCall {
  std::string name;
  json::Value args;  // the arguments object (may be null when the page sent none)
  std::shared_ptr<Responder> responder;
};

// The shell's own rejection texts.
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view why);
std::string command_not_found_text(std::string_view command);
std::string state_not_managed_text();

// Argument kinds. Required text: present and a JSON string. Optional text: a string, or missing or null.
// On a failure the error text is the shell's invalid-argument text naming the key and the command.
Result<std::string> required_text(const PageCall& call, std::string_view key);
Result<std::optional<std::string>> optional_text(const PageCall& call, std::string_view key);

}  // namespace tracker::runtime
