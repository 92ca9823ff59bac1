#pragma once
// The byte-level half of the strict reader, shared by the tree builder and the pull reader. Not part of the
// module's interface: only src/json includes it.
//
// Positions: an error found at byte i counts bytes [0, i] as read; one found at the end of the text counts
// the whole text. Line and column are worked out from that count only when an error is made, so the hot loops
// never track lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tracker::json::detail {

// Line and column after reading the first `consumed` bytes of `text`.
Position position_after(std::string_view text, std::size_t consumed);

class Scanner {
 public:
  explicit Scanner(std::string_view text, int max_depth = kMaxDepth)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  bool failed() const { return failed_; }
  const std::string& error_text() const { return error_; }
  std::size_t error_consumed() const { return error_consumed_; }
  std::string_view text() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }

  // Records the first error: `description` after reading up to (not including) `stop`.
  bool fail(std::string_view description, const char* stop);
  // Error at the byte under the cursor (that byte counts as read), or at the end of the text.
  bool fail_at_cursor(std::string_view description) { return fail(description, p_ < end_ ? p_ + 1 : end_); }
  bool fail_at_end(std::string_view description) { return fail(description, end_); }

  void skip_white_space() {
    while (p_ < end_ && is_white_space(static_cast<unsigned char>(*p_))) ++p_;
  }
  bool at_end() const { return p_ == end_; }

  // The cursor stands on the opening quote; reads the string and appends its unescaped bytes to `out`.
  bool read_string(std::string& out);
  // A number literal as the grammar sees it, before it becomes a value.
  struct NumberToken {
    const char* start = nullptr;
    std::uint64_t mantissa = 0;  // the integer digits, when they fit
    bool negative = false;
    bool is_float = false;  // has a fraction or an exponent
    bool overflow = false;  // the integer digits do not fit 64 bits
  };
  // The cursor stands on '-' or a digit. Checks the literal's form only; nothing can be out of range.
  bool scan_number(NumberToken& token);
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

  const char* begin_;
  const char* p_;
  const char* end_;

 private:
  static bool is_white_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  // Moves over bytes that a string copies as they are.
  void skip_plain();
  bool read_escape(std::string& out);
  bool read_hex4(unsigned& out);
  bool check_utf8_sequence();
  template <bool kBuild>
  bool read_array(Value* out, int depth);
  template <bool kBuild>
  bool read_object(Value* out, int depth);
  template <bool kBuild>
  bool read_any(Value* out, int depth);
  bool skip_string();

  int max_depth_;
  bool failed_ = false;
  std::size_t error_consumed_ = 0;
  std::string error_;
  std::string key_;
};

}  // namespace tracker::json::detail
