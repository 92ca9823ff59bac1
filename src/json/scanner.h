#pragma once
// The byte-level half of the strict reader, shared by the tree builder and the pull reader. Not part of the
// module's interface: only src/json includes it.
//
// Positions: an error found at byte i counts bytes [0, i] as read; one found at the end of the text counts
// the whole text. Line and column are worked out from that count only when an error is made, so the hot loops
// never track lines.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tracker::json::detail {

// Line and column after reading the first `consumed` bytes of `text`.
Position position_after(std::string_view text, std::size_t consumed);

// The text of a number literal being converted while it comes in pieces. A literal of ordinary length is
// kept as it stands; a longer one is condensed as it arrives into one that converts to the same double (the
// first significant digits, a digit standing for any non-zero rest, and the decimal exponent), so that its
// length costs no memory.
class NumberText {
 public:
  void clear();
  // More bytes of the literal, in order; the scanner has checked their form already.
  void append(const char* first, const char* last);
  std::string_view text() const;

 private:
  void condense(const char* first, const char* last);
  void keep_digit(char c);

  std::string raw_;
  bool condensed_ = false;
  enum class Phase : std::uint8_t { Integer, Fraction, Exponent } phase_ = Phase::Integer;
  bool negative_ = false;
  std::string digits_;      // significant digits, the first non-zero one on
  bool dropped_ = false;    // a non-zero digit beyond those kept
  long long point_ = 0;     // digits_ stands for 0.digits_ times ten to this power
  long long exponent_ = 0;  // the literal's own exponent, saturated
  bool exponent_negative_ = false;
  mutable std::string out_;
};

class Scanner {
 public:
  // The whole text at once.
  explicit Scanner(std::string_view text, int max_depth = kMaxDepth)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}
  // The text in pieces of at most `buffer_size` bytes, read from `source` as the cursor reaches them.
  Scanner(Source& source, std::size_t buffer_size, int max_depth = kMaxDepth);

  bool failed() const { return failed_; }
  const std::string& error_text() const { return error_; }
  Position error_position() const { return error_position_; }
  // Line and column after reading everything before `stop`, a place in the piece at hand.
  Position position_of(const char* stop) const;

  // Records the first error: `description` after reading up to (not including) `stop`.
  bool fail(std::string_view description, const char* stop);
  // Error at the byte under the cursor (that byte counts as read), or at the end of the text.
  bool fail_at_cursor(std::string_view description) { return fail(description, p_ < end_ ? p_ + 1 : end_); }
  bool fail_at_end(std::string_view description) { return fail(description, end_); }

  void skip_white_space() {
    for (;;) {
      while (p_ < end_ && is_white_space(static_cast<unsigned char>(*p_))) ++p_;
      if (p_ < end_ || !more()) return;
    }
  }
  // Reads on when the piece at hand is used up: true when a byte stands under the cursor.
  bool at_end() { return p_ == end_ && !more(); }

  // The cursor stands on the opening quote; reads the string and appends its unescaped bytes to `out`. A
  // string whose unescaped bytes would go beyond `limit` is read to its end, but `out` is left empty and
  // `cut` set.
  bool read_string(std::string& out, std::size_t limit = std::string::npos, bool* cut = nullptr);
  // A number literal as the grammar sees it, before it becomes a value.
  struct NumberToken {
    const char* start = nullptr;
    std::uint64_t mantissa = 0;  // the integer digits, when they fit
    bool negative = false;
    bool is_float = false;  // has a fraction or an exponent
    bool overflow = false;  // the integer digits do not fit 64 bits
  };
  // The cursor stands on '-' or a digit. Checks the literal's form only; nothing can be out of range.
  // With `text`, the literal's bytes are gathered there as well.
  bool scan_number(NumberToken& token, NumberText* text = nullptr);
  // The cursor stands on '-' or a digit. Also converts it: a literal beyond a double's range is an error.
  bool read_number(Value& out);
  // The cursor stands on the first letter of `word` ("true", "false", "null").
  bool read_literal(std::string_view word);

  // The cursor stands on the first byte of a value (white space already skipped, not at the end); `depth` is
  // the number of arrays and objects around it. Builds the tree straight into `out`.
  bool build(Value& out, int depth);
  // Same grammar and errors as build(), without making a tree; numbers are not converted, so one beyond a
  // double's range is no error here.
  bool skip(int depth);
  // Every rule and error of build(), a number's range included, without making a tree.
  bool check(int depth);

  // The piece of text at hand: [begin_, end_), the cursor within it.
  const char* begin_;
  const char* p_;
  const char* end_;

 private:
  static bool is_white_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  // Replaces the used-up piece with the next one; false at the end of the text. Whatever pointed into the
  // old piece is stale afterwards.
  bool more();
  bool more_slow();
  // A byte stands under the cursor (reading on when needed).
  bool have() { return p_ != end_ || more(); }
  // Moves over bytes that a string copies as they are.
  void skip_plain();
  bool read_escape(std::string& out);
  bool read_hex4(unsigned& out);
  // The cursor stands on a byte >= 0x80; checks the sequence and moves past it, appending it to `out`
  // when given.
  bool check_utf8_sequence(std::string* out);
  template <bool kBuild>
  bool read_array(Value* out, int depth);
  template <bool kBuild>
  bool read_object(Value* out, int depth);
  template <bool kBuild>
  bool read_any(Value* out, int depth);
  bool skip_string();
  // The cursor stands inside a string; moves past its closing quote.
  bool skip_string_rest();

  int max_depth_;
  bool check_numbers_ = false;  // while check() runs
  bool failed_ = false;
  Position error_position_;
  std::string error_;
  std::string key_;

  // Reading in pieces. Lines are counted per piece as it is left behind, so that positions stay exact.
  Source* source_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  std::size_t buffer_size_ = 0;
  std::size_t offset_ = 0;      // bytes before the piece at hand
  std::size_t lines_ = 0;       // line feeds before it
  std::size_t line_start_ = 0;  // where the line it starts in began
  // While a number literal is scanned for conversion: where its bytes in the piece at hand begin.
  NumberText* number_ = nullptr;
  const char* number_from_ = nullptr;
  NumberText number_text_;
};

}  // namespace tracker::json::detail
