/*
 * Holds the shell's rejection texts and the two argument readers for page calls. Both readers look
 * a key up only when args is a JSON object. Null or non-object args therefore count as a missing
 * key: required_text turns that into an error, and optional_text into an empty optional.
 */
#include "runtime/page_call.h"

namespace tracker::runtime {

// For example, key "name", command "link" and reason "a text is required" give: invalid argument
// `name` for command `link`: a text is required.
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid argument `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string state_not_managed_text() {
  return "the tracker's state is not ready yet";
}

namespace {

const json::Value* find_argument(const PageCall& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

}  // namespace

Result<std::string> required_text(const PageCall& call, std::string_view key) {
  const json::Value* value = find_argument(call, key);
  if (value == nullptr) return make_error(invalid_argument_text(call.name, key, "a text is required"));
  if (!value->is_string()) {
    return make_error(
        invalid_argument_text(call.name, key, "expected a text, got " + std::string(value->type_name())));
  }
  return value->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const PageCall& call, std::string_view key) {
  const json::Value* value = find_argument(call, key);
  // A missing key and an explicit JSON null are treated alike: both give an empty optional, not an
  // error.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return make_error(invalid_argument_text(
        call.name, key, "expected a text or null, got " + std::string(value->type_name())));
  }
  return std::optional<std::string>(value->get<std::string>());
}

}  // namespace tracker::runtime
