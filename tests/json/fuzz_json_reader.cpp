// libFuzzer target for the strict reader. Beyond "does not crash" it checks that the ways of reading agree
// (the tree reader, the event stream, events at the top with whole values below, and a check of the whole
// value without a tree), that whatever reads writes back to the same value in both layouts, and that the
// reader accepts what the value tree's own parser accepts, apart from the places where this reader is
// stricter on purpose.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "json/json.h"

namespace {

using tracker::Result;
using tracker::json::Event;
using tracker::json::EventKind;
using tracker::json::PullReader;
using tracker::json::Value;

[[noreturn]] void violated(const char* what, std::string_view input, const std::string& detail) {
  std::fprintf(stderr, "property violated: %s\ninput (%zu bytes)\ndetail: %s\n", what, input.size(),
               detail.c_str());
  std::abort();
}

Result<Value> value_from(PullReader& reader, const Event& event, std::string_view input);

Result<Value> next_value(PullReader& reader, std::string_view input) {
  auto event = reader.next();
  if (!event.ok()) return event.error();
  return value_from(reader, *event, input);
}

Result<Value> value_from(PullReader& reader, const Event& event, std::string_view input) {
  switch (event.kind) {
    case EventKind::BeginArray: {
      Value array = Value::array();
      for (;;) {
        auto element = reader.next();
        if (!element.ok()) return element.error();
        if (element->kind == EventKind::EndArray) return array;
        auto v = value_from(reader, *element, input);
        if (!v.ok()) return v;
        array.push_back(std::move(*v));
      }
    }
    case EventKind::BeginObject: {
      Value object = Value::object();
      for (;;) {
        auto key = reader.next();
        if (!key.ok()) return key.error();
        if (key->kind == EventKind::EndObject) return object;
        if (key->kind != EventKind::Key) violated("a member did not start with a key", input, key->text);
        auto v = next_value(reader, input);
        if (!v.ok()) return v;
        object[key->text] = std::move(*v);
      }
    }
    case EventKind::String:
      return Value(event.text);
    case EventKind::Number:
      if (!event.number.is_number()) violated("a number event without a number", input, event.number.dump());
      return event.number;
    case EventKind::Boolean:
      return Value(event.boolean);
    case EventKind::Null:
      return Value(nullptr);
    case EventKind::Key:
    case EventKind::EndArray:
    case EventKind::EndObject:
      break;
  }
  violated("an event out of place", input, tracker::json::describe(event));
}

// Hands the text out a few bytes per read.
class PieceSource : public tracker::json::Source {
 public:
  PieceSource(std::string_view text, std::size_t step) : text_(text), step_(step) {}
  std::size_t read(char* buffer, std::size_t size) override {
    std::size_t n = std::min(std::min(size, step_), text_.size());
    std::memcpy(buffer, text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  std::size_t step_;
};

// The whole text as events, from the text at once or from a source in pieces.
Result<Value> read_by_events(PullReader& reader, std::string_view input) {
  auto value = next_value(reader, input);
  if (!value.ok()) return value;
  auto done = reader.finish();
  if (!done.ok()) return done.error();
  return value;
}

Result<Value> read_by_events(std::string_view input) {
  PullReader reader(input);
  return read_by_events(reader, input);
}

// The top-level container as events, each of its elements or member values as a whole value (read or skipped,
// in turn).
Result<Value> read_mixed(std::string_view input) {
  PullReader reader(input);
  auto peeked = reader.peek();
  if (!peeked.ok()) return peeked.error();
  Value result;
  if (*peeked != EventKind::BeginArray && *peeked != EventKind::BeginObject) {
    auto v = reader.read_value();
    if (!v.ok()) return v;
    result = std::move(*v);
  } else {
    const bool object = *peeked == EventKind::BeginObject;
    result = object ? Value::object() : Value::array();
    (void)reader.next();
    bool skip = false;
    for (;;) {
      auto kind = reader.peek();
      if (!kind.ok()) return kind.error();
      if (*kind == EventKind::EndArray || *kind == EventKind::EndObject) {
        (void)reader.next();
        break;
      }
      std::string key;
      if (object) {
        auto k = reader.next();
        if (!k.ok()) return k.error();
        key = k->text;
      }
      if (skip) {
        auto s = reader.skip_value();
        if (!s.ok()) return s.error();
        result = Value("skipped");  // the value is no longer comparable; only the outcome is
      } else {
        auto v = reader.read_value();
        if (!v.ok()) return v;
        if (result.is_object()) {
          result[key] = std::move(*v);
        } else if (result.is_array()) {
          result.push_back(std::move(*v));
        }
      }
      skip = !skip;
    }
  }
  auto done = reader.finish();
  if (!done.ok()) return done.error();
  return result;
}

void check_round_trip(const Value& value, std::string_view input) {
  for (const std::string& written :
       {tracker::json::write_compact(value), tracker::json::write_pretty(value)}) {
    auto again = tracker::json::parse(written);
    if (!again.ok()) violated("written text does not read", input, again.error_text() + " in " + written);
    if (*again != value) violated("written text reads as another value", input, written);
  }
  const std::string compact = tracker::json::write_compact(value);
  if (tracker::json::write_compact(*tracker::json::parse(compact)) != compact) {
    violated("compact output is not stable", input, compact);
  }
}

bool starts_with_bom(std::string_view input) {
  return input.substr(0, 3) == "\xEF\xBB\xBF";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto tree = tracker::json::parse(input);
  const auto events = read_by_events(input);
  const auto mixed = read_mixed(input);
  // Pieces small enough that tokens cross their ends, of a size the input picks.
  const std::size_t piece = size == 0 ? 1 : 1 + data[size - 1] % 8;
  PieceSource source(input, size == 0 ? 1 : 1 + data[0] % 5);
  PullReader piece_reader(source, piece);
  const auto pieces = read_by_events(piece_reader, input);
  if (pieces.ok() != events.ok() || (!pieces.ok() && pieces.error_text() != events.error_text()) ||
      (pieces.ok() && *pieces != *events)) {
    violated("reading in pieces differs", input, pieces.ok() ? events.error_text() : pieces.error_text());
  }

  if (tree.ok() != events.ok()) {
    violated("tree and events disagree", input, tree.ok() ? events.error_text() : tree.error_text());
  }
  // A value checked without being built is held to every rule of the tree, at the same place, whole or in
  // pieces.
  PieceSource check_source(input, size == 0 ? 1 : 1 + data[0] % 7);
  PullReader whole_checker(input);
  PullReader piece_checker(check_source, piece);
  for (PullReader* checker : {&whole_checker, &piece_checker}) {
    auto checked = checker->check_value();
    const tracker::Result<void> done = checked.ok() ? checker->finish() : checked;
    if (done.ok() != tree.ok() || (!tree.ok() && done.error_text() != tree.error_text())) {
      violated("checking differs from the tree", input, done.ok() ? tree.error_text() : done.error_text());
    }
  }
  // A skipped value is held to the grammar only, so a number beyond a double in one is no error there: the
  // mixed reading may then go on past the point where the tree stopped.
  const bool tree_out_of_range =
      !tree.ok() && tree.error_text().find("number out of range") != std::string::npos;
  if (tree.ok() != mixed.ok() && !(tree_out_of_range && mixed.ok())) {
    violated("tree and mixed reading disagree", input, tree.ok() ? mixed.error_text() : tree.error_text());
  }
  if (!tree.ok()) {
    if (tree.error_text() != events.error_text()) {
      violated("different errors", input, tree.error_text() + " / " + events.error_text());
    }
    if (!mixed.ok() && tree.error_text() != mixed.error_text() && !tree_out_of_range) {
      violated("different errors (mixed)", input, tree.error_text() + " / " + mixed.error_text());
    }
  } else {
    if (*tree != *events)
      violated("events build another value", input, tracker::json::write_compact(*events));
    check_round_trip(*tree, input);
  }

  // The value tree's own parser as a second opinion. This reader is stricter on purpose about a byte-order
  // mark, nesting depth and numbers beyond a double, and that parser takes a NUL byte for the end of the
  // text; everywhere else the two must agree.
  const Value theirs = Value::parse(input.begin(), input.end(), nullptr, false);
  const bool they_accept = !theirs.is_discarded();
  if (tree.ok()) {
    if (!they_accept) violated("accepted what the value tree's parser rejects", input, "");
    if (theirs != *tree) violated("a different value than the value tree's parser", input, theirs.dump());
  } else if (they_accept && !starts_with_bom(input) && input.find('\0') == std::string_view::npos &&
             tree.error_text().find("recursion limit exceeded") == std::string::npos &&
             tree.error_text().find("number out of range") == std::string::npos) {
    violated("rejected what the value tree's parser accepts", input, tree.error_text());
  }
  return 0;
}
