#pragma once
// The strict JSON reader and the writer.
//
// The value tree is nlohmann::json: objects keep their keys sorted in byte order (std::map with std::less),
// so every object is written with its keys ascending.
//
// The reader is strict: only space, tab, CR and LF are white space (a byte-order mark is an error), nothing
// but white space may follow the value, 127 levels of arrays and objects nest and 128 do not, strings must be
// valid UTF-8, and a member repeated in one object keeps its last value where a generic value is read. Every
// error text ends with " at line L column C" (line from 1, column from 1 at the byte where reading stopped; 0
// before the first byte of a line).
//
// PullReader hands out the events of one JSON text in reading order, so that typed readers can stand on it
// and report their errors in the order a streaming reader meets them.
//
// Bytes inside a string that are not UTF-8 give "invalid UTF-8" (a stray or missing continuation byte, an
// overlong form, a byte that UTF-8 never uses) or "invalid unicode code point" (a surrogate written as UTF-8,
// a code point above U+10FFFF), at the byte where the sequence goes wrong. Outside strings such bytes are
// simply unexpected ("expected value", "trailing characters", ...).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/result.h"

namespace tracker::json {

using Value = nlohmann::json;

inline constexpr int kMaxDepth = 127;

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

enum class EventKind : std::uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,      // text holds the member name, unescaped
  String,   // text holds the string, unescaped
  Number,   // number holds an integer (signed or unsigned) or a double
  Boolean,  // boolean
  Null,
};

struct Event {
  EventKind kind = EventKind::Null;
  std::string text;
  bool cut = false;  // a Key or String longer than the limit asked for: `text` is left empty
  Value number;
  bool boolean = false;
};

// Where a reader that takes its text in pieces gets them.
class Source {
 public:
  virtual ~Source() = default;
  // Up to `size` bytes of the text into `buffer`; 0 only at its end. A source that fails says so on its own
  // and gives 0 from then on: to the reader that is the end of the text.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

inline constexpr std::size_t kDefaultPieceBytes = 64 * 1024;

class PullReader {
 public:
  explicit PullReader(std::string_view input, int max_depth = kMaxDepth);
  // Reads the text from `source` in pieces of at most `piece_bytes`: what it holds at any time is one piece
  // and the values taken, never the whole text. Events, errors and positions are those of the whole text.
  explicit PullReader(Source& source, std::size_t piece_bytes = kDefaultPieceBytes,
                      int max_depth = kMaxDepth);
  ~PullReader();
  PullReader(const PullReader&) = delete;
  PullReader& operator=(const PullReader&) = delete;

  // The next event in reading order, or the error that stopped reading ("EOF while parsing a value",
  // "expected value", "expected `,` or `}`", "recursion limit exceeded", ...; with the position appended).
  // After an error every call gives that error again. Position after an event: just past its token (a key's
  // closing quote; the colon is read with the value that follows).
  // Past the complete top-level value there is no event: "trailing characters" when something follows, else
  // "EOF while parsing a value" for that call only (finish() still succeeds).
  Result<Event> next();
  // As next(), but a key or string whose text is longer than `text_limit` bytes is only checked: the event
  // comes with `cut` set and an empty text, so that a long one costs no memory.
  Result<Event> next(std::size_t text_limit);
  // The kind of the next event without taking it. Position after a peek: on the first byte of that token
  // (counted as read), which is where "trailing characters" and the like are reported.
  Result<EventKind> peek();
  // Takes the whole next value (scalar, array or object) as a tree; a repeated member keeps its last value.
  Result<Value> read_value();
  // Takes the whole next value and drops it. It must still be valid JSON, but it is held to the grammar only:
  // a number too large for a double is no error in a value that is thrown away.
  Result<void> skip_value();
  // Takes the whole next value and drops it, held to every rule that read_value() applies (a number beyond a
  // double's range is an error), without building it: for a text whose validity as a whole matters but
  // whose values mostly do not.
  Result<void> check_value();
  // Skips whatever of the top-level value is still unread (as skip_value does); then only white space may
  // remain, else "trailing characters".
  Result<void> finish();

  // Where reading stands now.
  Position position() const;
  // description + " at line L column C" at the current position.
  Error error_here(std::string_view description) const;

 private:
  struct Impl;
  Impl* impl_;
};

// Parses the whole text as exactly one strict JSON value.
Result<Value> parse(std::string_view text);

// Compact output: no white space between tokens.
std::string write_compact(const Value& value);
// Pretty output: two spaces per level, "[]" and "{}" for empty containers, no final newline.
std::string write_pretty(const Value& value);
// Appends one JSON string literal with exactly the escapes of the saved file: \" \\ \b \t \n \f \r, other
// bytes below 0x20 as \u00xx (lower-case hex), everything else (non-ASCII and "/" included) unchanged.
void write_string(std::string& out, std::string_view text);

// How a typed reader names what it met, for "invalid type: {}, expected ...": "integer `5`", "floating point
// `1.5`", "string \"x\"", "boolean `true`", "null", "map", "sequence".
std::string describe(const Event& event);

}  // namespace tracker::json
