// The pull reader and the generic read. Both stand on the same Scanner, so a typed reader built on events and
// parse() agree on what is valid and on every error text and position.

#include <vector>

#include "json/json.h"
#include "json/scanner.h"

namespace tracker::json {

namespace {

// What the reader expects next inside each open array or object, and at the top level.
enum class Expect : std::uint8_t {
  TopValue,     // nothing read yet
  TopDone,      // the top-level value is complete
  ArrayFirst,   // after '['
  ArrayNext,    // after an element
  ObjectFirst,  // after '{'
  ObjectColon,  // after a key
  ObjectNext,   // after a member's value
};

void append_position(std::string& text, Position pos) {
  text += " at line ";
  text += std::to_string(pos.line);
  text += " column ";
  text += std::to_string(pos.column);
}

bool is_value_kind(EventKind kind) {
  return kind != EventKind::Key && kind != EventKind::EndObject && kind != EventKind::EndArray;
}

}  // namespace

struct PullReader::Impl {
  Impl(std::string_view input, int depth_limit) : scanner(input, depth_limit), max_depth(depth_limit) {}
  Impl(Source& source, std::size_t piece_bytes, int depth_limit)
      : scanner(source, piece_bytes, depth_limit), max_depth(depth_limit) {}

  detail::Scanner scanner;
  int max_depth;
  Expect top = Expect::TopValue;
  std::vector<Expect> open;  // one entry per open array or object, innermost last
  bool prepared = false;     // the cursor stands on the first byte of the next token, already classified
  EventKind prepared_kind = EventKind::Null;

  Expect& expect() { return open.empty() ? top : open.back(); }
  int depth() const { return static_cast<int>(open.size()); }

  // Asking for more after a complete value is an error for that call only: it must not spoil finish().
  std::string transient_error;

  Error error() const { return Error{scanner.failed() ? scanner.error_text() : transient_error}; }

  // Classifies the value that starts under the cursor.
  bool classify_value(EventKind& kind) {
    switch (*scanner.p_) {
      case '{':
        kind = EventKind::BeginObject;
        return true;
      case '[':
        kind = EventKind::BeginArray;
        return true;
      case '"':
        kind = EventKind::String;
        return true;
      case 't':
      case 'f':
        kind = EventKind::Boolean;
        return true;
      case 'n':
        kind = EventKind::Null;
        return true;
      default:
        if (*scanner.p_ == '-' || (*scanner.p_ >= '0' && *scanner.p_ <= '9')) {
          kind = EventKind::Number;
          return true;
        }
        return scanner.fail_at_cursor("expected value");
    }
  }

  // Moves over white space and separators to the start of the next token and tells its kind. Marks the
  // enclosing container as past this token, since the token will be taken next.
  bool prepare() {
    if (scanner.failed()) return false;
    if (prepared) return true;
    auto& s = scanner;
    Expect& e = expect();
    EventKind kind = EventKind::Null;
    s.skip_white_space();
    switch (e) {
      case Expect::TopValue:
        if (s.at_end()) return s.fail_at_end("EOF while parsing a value");
        if (!classify_value(kind)) return false;
        e = Expect::TopDone;
        break;
      case Expect::TopDone:
        // There is no next event: either something follows the value, or nothing does.
        if (!s.at_end()) return s.fail_at_cursor("trailing characters");
        transient_error = "EOF while parsing a value";
        append_position(transient_error, s.position_of(s.end_));
        return false;
      case Expect::ArrayFirst:
      case Expect::ArrayNext:
        if (s.at_end()) return s.fail_at_end("EOF while parsing a list");
        if (*s.p_ == ']') {
          kind = EventKind::EndArray;
          break;
        }
        if (e == Expect::ArrayNext) {
          if (*s.p_ != ',') return s.fail_at_cursor("expected `,` or `]`");
          ++s.p_;
          s.skip_white_space();
          if (s.at_end()) return s.fail_at_end("EOF while parsing a value");
          if (*s.p_ == ']') return s.fail_at_cursor("trailing comma");
        }
        if (!classify_value(kind)) return false;
        e = Expect::ArrayNext;
        break;
      case Expect::ObjectFirst:
      case Expect::ObjectNext:
        if (s.at_end()) return s.fail_at_end("EOF while parsing an object");
        if (*s.p_ == '}') {
          kind = EventKind::EndObject;
          break;
        }
        if (e == Expect::ObjectNext) {
          if (*s.p_ != ',') return s.fail_at_cursor("expected `,` or `}`");
          ++s.p_;
          s.skip_white_space();
          if (s.at_end()) return s.fail_at_end("EOF while parsing a value");
          if (*s.p_ == '}') return s.fail_at_cursor("trailing comma");
        }
        if (*s.p_ != '"') return s.fail_at_cursor("key must be a string");
        kind = EventKind::Key;
        e = Expect::ObjectColon;
        break;
      case Expect::ObjectColon:
        if (s.at_end()) return s.fail_at_end("EOF while parsing an object");
        if (*s.p_ != ':') return s.fail_at_cursor("expected `:`");
        ++s.p_;
        s.skip_white_space();
        if (s.at_end()) return s.fail_at_end("EOF while parsing a value");
        if (!classify_value(kind)) return false;
        e = Expect::ObjectNext;
        break;
    }
    prepared = true;
    prepared_kind = kind;
    return true;
  }

  bool take(Event& event, std::size_t text_limit = std::string::npos) {
    if (!prepare()) return false;
    prepared = false;
    auto& s = scanner;
    event.kind = prepared_kind;
    switch (prepared_kind) {
      case EventKind::BeginObject:
      case EventKind::BeginArray:
        if (depth() >= max_depth) return s.fail_at_cursor("recursion limit exceeded");
        ++s.p_;
        open.push_back(prepared_kind == EventKind::BeginObject ? Expect::ObjectFirst : Expect::ArrayFirst);
        return true;
      case EventKind::EndObject:
      case EventKind::EndArray:
        ++s.p_;
        open.pop_back();
        return true;
      case EventKind::Key:
      case EventKind::String:
        return s.read_string(event.text, text_limit, &event.cut);
      case EventKind::Number:
        return s.read_number(event.number);
      case EventKind::Boolean:
        event.boolean = *s.p_ == 't';
        return s.read_literal(event.boolean ? "true" : "false");
      case EventKind::Null:
        return s.read_literal("null");
    }
    return true;
  }

  // Takes a whole value when one comes next; anything else there (a key, the end of a container) is not one.
  bool begin_value() {
    if (!prepare()) return false;
    if (!is_value_kind(prepared_kind)) return scanner.fail_at_cursor("expected value");
    prepared = false;
    return true;
  }

  Position position() const {
    if (scanner.failed()) return scanner.error_position();
    const char* p = scanner.p_;
    if (prepared && p < scanner.end_) ++p;  // the byte looked at counts as read
    return scanner.position_of(p);
  }
};

PullReader::PullReader(std::string_view input, int max_depth) : impl_(new Impl(input, max_depth)) {}
PullReader::PullReader(Source& source, std::size_t piece_bytes, int max_depth)
    : impl_(new Impl(source, piece_bytes, max_depth)) {}

PullReader::~PullReader() {
  delete impl_;
}

Result<Event> PullReader::next() {
  return next(std::string::npos);
}

Result<Event> PullReader::next(std::size_t text_limit) {
  Event event;
  if (!impl_->take(event, text_limit)) return impl_->error();
  return event;
}

Result<EventKind> PullReader::peek() {
  if (!impl_->prepare()) return impl_->error();
  return impl_->prepared_kind;
}

Result<Value> PullReader::read_value() {
  if (!impl_->begin_value()) return impl_->error();
  Value value;
  if (!impl_->scanner.build(value, impl_->depth())) return impl_->error();
  return value;
}

Result<void> PullReader::skip_value() {
  if (!impl_->begin_value() || !impl_->scanner.skip(impl_->depth())) return impl_->error();
  return {};
}

Result<void> PullReader::check_value() {
  if (!impl_->begin_value() || !impl_->scanner.check(impl_->depth())) return impl_->error();
  return {};
}

Result<void> PullReader::finish() {
  // Whatever the caller left unread must still be valid JSON before the end is looked at; its values are
  // skipped, not built.
  Event event;
  while (impl_->top != Expect::TopDone || !impl_->open.empty() || impl_->prepared) {
    if (!impl_->prepare()) return impl_->error();
    if (is_value_kind(impl_->prepared_kind)) {
      impl_->prepared = false;
      if (!impl_->scanner.skip(impl_->depth())) return impl_->error();
    } else if (!impl_->take(event)) {
      return impl_->error();
    }
  }
  if (impl_->scanner.failed()) return impl_->error();
  auto& s = impl_->scanner;
  s.skip_white_space();
  if (!s.at_end()) {
    s.fail_at_cursor("trailing characters");
    return impl_->error();
  }
  return {};
}

Position PullReader::position() const {
  return impl_->position();
}

Error PullReader::error_here(std::string_view description) const {
  std::string text(description);
  append_position(text, position());
  return Error{std::move(text)};
}

Result<Value> parse(std::string_view text) {
  detail::Scanner s(text);
  s.skip_white_space();
  if (s.at_end()) {
    s.fail_at_end("EOF while parsing a value");
    return Error{s.error_text()};
  }
  Value value;
  if (!s.build(value, 0)) return Error{s.error_text()};
  s.skip_white_space();
  if (!s.at_end()) {
    s.fail_at_cursor("trailing characters");
    return Error{s.error_text()};
  }
  return value;
}

}  // namespace tracker::json
