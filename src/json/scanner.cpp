/*
 * Scans strict JSON, held whole in memory or pulled from a Source one fixed-size piece at a time,
 * and builds an nlohmann value, skips a value against the grammar alone, or checks it as strictly
 * as a build would. Reading moves the cursor p_ through the current piece [begin_, end_). When a
 * piece is used up, more_slow() folds its bytes and newlines into offset_, lines_ and line_start_,
 * so positions stay those of the whole text. A number literal that spans pieces is gathered in a
 * NumberText. Only the first failure is kept.
 */
#include "json/scanner.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace tracker::json::detail {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidUtf8 = "invalid UTF-8";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";

// Bytes that a string copies as they are, without a closer look: printable ASCII but the quote and backslash.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = make_plain_table();

// Maps each byte to its hex digit value and every other byte to -1, which read_hex4 reports as an
// invalid escape.
constexpr std::array<signed char, 256> make_hex_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = 0; c < 10; ++c) t[static_cast<std::size_t>('0' + c)] = static_cast<signed char>(c);
  for (int c = 0; c < 6; ++c) {
    t[static_cast<std::size_t>('a' + c)] = static_cast<signed char>(10 + c);
    t[static_cast<std::size_t>('A' + c)] = static_cast<signed char>(10 + c);
  }
  return t;
}
constexpr std::array<signed char, 256> kHex = make_hex_table();

// True when any of the eight bytes needs a closer look: a quote, a backslash, a control character or a
// non-ASCII byte. It may flag a clean word now and then (borrows between bytes); the byte loop sorts that
// out.
inline bool word_needs_care(std::uint64_t w) {
  // XOR with the quote or the backslash copied into every byte zeroes exactly the bytes that
  // match. (x - kOnes) & ~x sets the high bit of a zero byte. Subtracting 0x20 from each byte
  // borrows into the high bit for a byte below 0x20, and w itself carries the high bit of a
  // non-ASCII byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t flags =
      ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (w - kOnes * 0x20) | w;
  return (flags & kHigh) != 0;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// read_escape passes only code points up to U+10FFFF. For example, 0xE9 becomes the two bytes 0xC3
// 0xA9.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Where counts of digits and exponents stop: far beyond any text that fits in memory.
constexpr long long kSaturated = 1'000'000'000'000'000LL;

// A literal too large or too small for a double: tells the two apart by its decimal magnitude, which is far
// from zero in either case. Digits and exponent are counted in full, so that a literal of any length is
// judged by what it stands for: however many zeros an exponent takes back, they count.
bool literal_overflows(const char* first, const char* last) {
  // magnitude counts integer digits from the first non-zero one, or counts down the zeros that
  // follow the point before the first non-zero digit. The literal is then 0.d times ten to the
  // power magnitude + exponent.
  const char* p = first;
  if (*p == '-') ++p;
  long long magnitude = 0;
  bool seen_nonzero = false;
  while (p < last && is_digit(*p)) {
    if (*p != '0') seen_nonzero = true;
    if (seen_nonzero && magnitude < kSaturated) ++magnitude;
    ++p;
  }
  if (p < last && *p == '.') {
    ++p;
    while (p < last && is_digit(*p)) {
      if (seen_nonzero) break;
      if (*p != '0') {
        seen_nonzero = true;
        break;
      }
      if (magnitude > -kSaturated) --magnitude;
      ++p;
    }
    while (p < last && is_digit(*p)) ++p;
  }
  long long exponent = 0;
  if (p < last && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    // scan_number has already checked the literal, so everything after the exponent's optional
    // sign is a digit.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    while (p < last) {
      if (exponent < kSaturated) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (negative) exponent = -exponent;
  }
  // For 1e400 this is 1 + 400, so the literal overflows. For 0.0001e-400 it is -3 - 400, which is
  // an underflow.
  return magnitude + exponent > 0;
}

// A literal up to this long is converted as it stands.
constexpr std::size_t kPlainLiteral = 1024;
// More significant digits than a double's correct rounding can depend on (767 at most): beyond them only
// whether a non-zero digit follows matters.
constexpr std::size_t kKeptDigits = 800;

}  // namespace

void NumberText::clear() {
  raw_.clear();
  condensed_ = false;
  phase_ = Phase::Integer;
  negative_ = false;
  digits_.clear();
  dropped_ = false;
  point_ = 0;
  exponent_ = 0;
  exponent_negative_ = false;
  out_.clear();
}

// Bytes are kept as they are while the literal totals at most kPlainLiteral. The first append that
// would pass that limit condenses everything, so a literal of any length holds at most kKeptDigits
// digits.
void NumberText::append(const char* first, const char* last) {
  if (first == last) return;
  if (!condensed_) {
    if (raw_.size() + static_cast<std::size_t>(last - first) <= kPlainLiteral) {
      raw_.append(first, last);
      return;
    }
    condensed_ = true;
    // The bytes kept so far are moved out and condensed from the start of the literal, so the
    // phase state sees the whole literal in order.
    std::string raw;
    raw.swap(raw_);
    condense(raw.data(), raw.data() + raw.size());
  }
  condense(first, last);
}

void NumberText::keep_digit(char c) {
  if (digits_.size() < kKeptDigits) {
    digits_.push_back(c);
  } else if (c != '0') {
    dropped_ = true;
  }
}

// Reduces the literal to its significant digits and a decimal point position. Leading zeros are
// dropped, each integer digit from the first non-zero one raises point_, and each fraction zero
// before any kept digit lowers it. For 120.05 the digits are 12005 with point_ 3; for 0.005 they
// are 5 with point_ -2.
void NumberText::condense(const char* first, const char* last) {
  for (const char* p = first; p < last; ++p) {
    const char c = *p;
    switch (phase_) {
      case Phase::Integer:
        if (c == '-') {
          negative_ = true;
        } else if (c == '.') {
          phase_ = Phase::Fraction;
        } else if (c == 'e' || c == 'E') {
          phase_ = Phase::Exponent;
        } else if (!digits_.empty() || c != '0') {
          if (point_ < kSaturated) ++point_;
          keep_digit(c);
        }
        break;
      case Phase::Fraction:
        if (c == 'e' || c == 'E') {
          phase_ = Phase::Exponent;
        } else if (!digits_.empty() || c != '0') {
          keep_digit(c);
        } else if (point_ > -kSaturated) {
          --point_;
        }
        break;
      case Phase::Exponent:
        if (c == '-') {
          exponent_negative_ = true;
        } else if (c != '+' && exponent_ < kSaturated) {
          exponent_ = exponent_ * 10 + (c - '0');
        }
        break;
    }
  }
}

// The view points into raw_ or out_ and holds until the next clear(), append() or text(). For
// digits 12005, point_ 3 and exponent 2, the result is 0.12005e5.
std::string_view NumberText::text() const {
  if (!condensed_) return raw_;
  // 0.<digits> times ten to the point, with a last digit standing for whatever non-zero rest was dropped.
  out_.clear();
  if (negative_) out_ += '-';
  if (digits_.empty()) {
    out_ += "0.0";
    return out_;
  }
  out_ += "0.";
  out_ += digits_;
  if (dropped_) out_ += '1';
  out_ += 'e';
  out_ += std::to_string(point_ + (exponent_negative_ ? -exponent_ : exponent_));
  return out_;
}

Position position_after(std::string_view text, std::size_t consumed) {
  if (consumed > text.size()) consumed = text.size();
  Position pos;
  std::size_t line_start = 0;
  const char* base = text.data();
  const char* cur = base;
  const char* stop = base + consumed;
  while (cur < stop) {
    const void* nl = std::memchr(cur, '\n', static_cast<std::size_t>(stop - cur));
    if (nl == nullptr) break;
    cur = static_cast<const char*>(nl) + 1;
    ++pos.line;
    line_start = static_cast<std::size_t>(cur - base);
  }
  pos.column = consumed - line_start;
  return pos;
}

// A buffer size of 0 becomes 1 so that every read can make progress. The scanner starts on an
// empty piece and reads nothing until more() is called.
Scanner::Scanner(Source& source, std::size_t buffer_size, int max_depth)
    : begin_(nullptr),
      p_(nullptr),
      end_(nullptr),
      max_depth_(max_depth),
      source_(&source),
      buffer_(new char[buffer_size == 0 ? 1 : buffer_size]),
      buffer_size_(buffer_size == 0 ? 1 : buffer_size) {
  begin_ = p_ = end_ = buffer_.get();
}

bool Scanner::more() {
  if (source_ == nullptr) return false;
  return more_slow();
}

bool Scanner::more_slow() {
  // The piece is left behind: count its lines, and hand on what a number being converted took of it.
  if (number_ != nullptr) number_->append(number_from_, end_);
  // Newlines are counted over the whole piece before it is overwritten. line_start_ is an offset
  // from the start of the text, so it can point into an earlier piece.
  const char* cur = begin_;
  while (cur < end_) {
    const void* nl = std::memchr(cur, '\n', static_cast<std::size_t>(end_ - cur));
    if (nl == nullptr) break;
    cur = static_cast<const char*>(nl) + 1;
    ++lines_;
    line_start_ = offset_ + static_cast<std::size_t>(cur - begin_);
  }
  offset_ += static_cast<std::size_t>(end_ - begin_);
  char* buffer = buffer_.get();
  const std::size_t n = source_->read(buffer, buffer_size_);
  begin_ = p_ = number_from_ = buffer;
  end_ = buffer + (n > buffer_size_ ? buffer_size_ : n);
  if (n == 0) source_ = nullptr;  // the end stays the end
  return n != 0;
}

Position Scanner::position_of(const char* stop) const {
  const auto consumed = static_cast<std::size_t>(stop - begin_);
  Position pos = position_after(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)), consumed);
  if (pos.line == 1) {
    pos.column = offset_ + consumed - line_start_;
  }
  pos.line += lines_;
  return pos;
}

// Returns false every time so that callers can return its result at once. A later failure never
// replaces the first one's text or position.
bool Scanner::fail(std::string_view description, const char* stop) {
  if (failed_) return false;
  failed_ = true;
  const Position pos = position_of(stop);
  error_position_ = pos;
  error_.reserve(description.size() + 40);
  error_.assign(description);
  error_ += " at line ";
  error_ += std::to_string(pos.line);
  error_ += " column ";
  error_ += std::to_string(pos.column);
  return false;
}

// Validates the multi-byte UTF-8 sequence under the cursor, moves past it, and appends its bytes
// to out when out is given. The checks on the second byte reject overlong three- and four-byte
// forms, surrogates, and code points above U+10FFFF.
bool Scanner::check_utf8_sequence(std::string* out) {
  const auto lead = static_cast<unsigned char>(*p_);
  int length;
  if (lead < 0xC2) {
    return fail_at_cursor(kInvalidUtf8);  // a stray continuation byte, or an overlong two-byte form
  } else if (lead < 0xE0) {
    length = 2;
  } else if (lead < 0xF0) {
    length = 3;
  } else if (lead < 0xF5) {
    length = 4;
  } else {
    return fail_at_cursor(kInvalidUtf8);
  }
  // The sequence may run on into the next piece, so it is taken byte by byte.
  char bytes[4];
  bytes[0] = static_cast<char>(lead);
  ++p_;
  for (int i = 1; i < length; ++i) {
    if (!have()) return fail_at_end(kEofString);
    const auto c = static_cast<unsigned char>(*p_);
    // The error is reported at p_ + 1, so the offending byte counts as read.
    if (!is_continuation(c)) return fail(kInvalidUtf8, p_ + 1);
    if (i == 1) {
      if ((lead == 0xE0 && c < 0xA0) || (lead == 0xF0 && c < 0x90))
        return fail(kInvalidUtf8, p_ + 1);                                    // overlong
      if (lead == 0xED && c >= 0xA0) return fail(kInvalidCodePoint, p_ + 1);  // a surrogate written as UTF-8
      if (lead == 0xF4 && c >= 0x90) return fail(kInvalidCodePoint, p_ + 1);  // above U+10FFFF
    }
    bytes[i] = static_cast<char>(c);
    ++p_;
  }
  if (out != nullptr) out->append(bytes, static_cast<std::size_t>(length));
  return true;
}

// Reads exactly four hex digits, so that 00e9 gives 0xE9. Running out of text fails as the end of
// a string, and any other byte fails as an invalid escape.
bool Scanner::read_hex4(unsigned& out) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    if (!have()) return fail_at_end(kEofString);
    const signed char h = kHex[static_cast<unsigned char>(*p_)];
    if (h < 0) return fail_at_cursor(kInvalidEscape);
    v = (v << 4) | static_cast<unsigned>(h);
    ++p_;
  }
  out = v;
  return true;
}

bool Scanner::read_escape(std::string& out) {
  // p_ stands just after the backslash.
  if (!have()) return fail_at_end(kEofString);
  char simple;
  switch (*p_) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u': {
      ++p_;
      unsigned cp = 0;
      if (!read_hex4(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(kLoneSurrogate, p_);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (!have()) return fail_at_end(kEofString);
        if (*p_ != '\\') return fail_at_cursor("unexpected end of hex escape");
        ++p_;
        if (!have()) return fail_at_end(kEofString);
        if (*p_ != 'u') return fail_at_cursor("unexpected end of hex escape");
        ++p_;
        unsigned low = 0;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail(kLoneSurrogate, p_);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(out, cp);
      return true;
    }
    default:
      return fail_at_cursor(kInvalidEscape);
  }
  out.push_back(simple);
  ++p_;
  return true;
}

// Moves only within the current piece: eight bytes at a time while a whole word remains, then byte
// by byte. It stops at the first byte that needs care. memcpy reads the word without assuming
// alignment.
void Scanner::skip_plain() {
  while (end_ - p_ >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p_, sizeof w);
    if (word_needs_care(w)) break;
    p_ += 8;
  }
  while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
}

// Appends the unescaped string to out in runs, where run marks the first byte not yet copied. Once
// the string's length would pass limit, out is cut back to its size on entry, *cut is set, and the
// rest of the string is only validated.
bool Scanner::read_string(std::string& out, std::size_t limit, bool* cut) {
  ++p_;  // the opening quote
  const std::size_t base = out.size();
  // Past the limit the rest is only checked.
  auto too_long = [&](std::size_t adding) {
    if (out.size() - base + adding <= limit) return false;
    out.resize(base);
    if (cut != nullptr) *cut = true;
    return true;
  };
  const char* run = p_;
  for (;;) {
    skip_plain();
    if (p_ == end_) {
      const auto n = static_cast<std::size_t>(p_ - run);
      if (too_long(n)) return skip_string_rest();
      // The run is copied before more() replaces the piece it lies in.
      out.append(run, p_);
      if (!more()) return fail_at_end(kEofString);
      run = p_;
      continue;
    }
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (too_long(static_cast<std::size_t>(p_ - run))) return skip_string_rest();
      out.append(run, p_);
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (too_long(static_cast<std::size_t>(p_ - run))) return skip_string_rest();
      out.append(run, p_);
      ++p_;
      if (!read_escape(out)) return false;
      // An escape can add up to four bytes, so the limit is checked again after it.
      if (too_long(0)) return skip_string_rest();
      run = p_;
    } else if (c < 0x20) {
      return fail_at_cursor("control character (\\u0000-\\u001F) found while parsing a string");
    } else if (source_ == nullptr || end_ - p_ >= 4) {
      // The whole sequence is in this piece: it stays part of the run.
      if (!check_utf8_sequence(nullptr)) return false;
    } else {
      // Near the end of a piece a sequence may continue into the next one, so the run is copied
      // first and check_utf8_sequence appends the sequence itself.
      if (too_long(static_cast<std::size_t>(p_ - run))) return skip_string_rest();
      out.append(run, p_);
      if (!check_utf8_sequence(&out)) return false;
      if (too_long(0)) return skip_string_rest();
      run = p_;
    }
  }
}

bool Scanner::skip_string() {
  ++p_;
  return skip_string_rest();
}

bool Scanner::skip_string_rest() {
  for (;;) {
    skip_plain();
    if (p_ == end_) {
      if (!more()) return fail_at_end(kEofString);
      continue;
    }
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (have() && *p_ != 'u') {
        // Simple escapes need no output; only their validity matters.
        switch (*p_) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            ++p_;
            continue;
          default:
            return fail_at_cursor(kInvalidEscape);
        }
      }
      key_.clear();
      if (!read_escape(key_)) return false;
    } else if (c < 0x20) {
      return fail_at_cursor("control character (\\u0000-\\u001F) found while parsing a string");
    } else if (!check_utf8_sequence(nullptr)) {
      return false;
    }
  }
}

// Checks the literal against the grammar and gathers its integer digits in token.mantissa. When
// text is given, number_ makes more_slow pass each finished piece's part of the literal to text.
// Gather passes on the last part and detaches text on every return.
bool Scanner::scan_number(NumberToken& token, NumberText* text) {
  token.start = p_;
  if (text != nullptr) {
    text->clear();
    number_ = text;
    number_from_ = p_;
  }
  // Whichever way the scan ends, the literal's bytes in the last piece are handed on.
  struct Gather {
    Scanner& s;
    ~Gather() {
      if (s.number_ != nullptr) s.number_->append(s.number_from_, s.p_);
      s.number_ = nullptr;
    }
  } gather{*this};
  if (*p_ == '-') {
    token.negative = true;
    ++p_;
    if (!have()) return fail_at_end(kEofValue);
  }
  if (*p_ == '0') {
    ++p_;
    // A leading zero must stand alone: 01 is an invalid number, while 0.1 is valid.
    if (have() && is_digit(*p_)) return fail_at_cursor(kInvalidNumber);
  } else if (is_digit(*p_)) {
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max();
    while (have() && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      // overflow is set once mantissa * 10 + d would exceed 2^64 - 1, as for 18446744073709551616.
      // After that the wrapped mantissa is no longer used.
      if (token.mantissa > (kLimit - d) / 10) token.overflow = true;
      token.mantissa = token.mantissa * 10 + d;
      ++p_;
    }
  } else {
    return fail_at_cursor(kInvalidNumber);
  }
  if (have() && *p_ == '.') {
    token.is_float = true;
    ++p_;
    if (!have()) return fail_at_end(kEofValue);
    if (!is_digit(*p_)) return fail_at_cursor(kInvalidNumber);
    while (have() && is_digit(*p_)) ++p_;
  }
  if (have() && (*p_ == 'e' || *p_ == 'E')) {
    token.is_float = true;
    ++p_;
    if (have() && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!have()) return fail_at_end(kEofValue);
    if (!is_digit(*p_)) return fail_at_cursor(kInvalidNumber);
    while (have() && is_digit(*p_)) ++p_;
  }
  return true;
}

// Integers without a fraction or exponent that fit are stored exactly: non-negative ones as
// unsigned, negative ones down to -9223372036854775808 as signed. Anything else, including
// -9223372036854775809, is converted to a double.
bool Scanner::read_number(Value& out) {
  NumberToken token;
  // Read in pieces, the literal may begin in an earlier piece than it ends in.
  NumberText* text = source_ != nullptr ? &number_text_ : nullptr;
  if (!scan_number(token, text)) return false;
  if (!token.is_float && !token.overflow) {
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (!token.negative) {
      out = token.mantissa;
      return true;
    }
    if (token.mantissa <= kMinMagnitude) {
      out = token.mantissa == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(token.mantissa);
      return true;
    }
  }
  const std::string_view literal =
      text != nullptr ? text->text()
                      : std::string_view(token.start, static_cast<std::size_t>(p_ - token.start));
  const char* first = literal.data();
  const char* last = first + literal.size();
  double d = 0;
  const auto [ptr, ec] = std::from_chars(first, last, d, std::chars_format::general);
  // An out-of-range result is either an overflow, which fails, or an underflow, which gives zero
  // with the literal's sign: 1e-400 reads as 0.0 and -1e-400 as -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (literal_overflows(first, last)) return fail("number out of range", p_);
    d = token.negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return fail(kInvalidNumber, p_);  // cannot happen for a literal of the grammar above
  }
  out = d;
  return true;
}

// The word is matched one byte at a time, so it may span pieces. Input "trux" fails with expected
// ident at the x.
bool Scanner::read_literal(std::string_view word) {
  for (char expected : word) {
    if (!have()) return fail_at_end(kEofValue);
    if (*p_ != expected) return fail_at_cursor("expected ident");
    ++p_;
  }
  return true;
}

// depth counts the containers that enclose this one. With max_depth_ 127, 127 nested arrays read
// and the 128th opening bracket fails.
template <bool kBuild>
bool Scanner::read_array(Value* out, int depth) {
  if (depth >= max_depth_) return fail_at_cursor("recursion limit exceeded");
  ++p_;
  Value::array_t* array = nullptr;
  if constexpr (kBuild) {
    *out = Value::array();
    array = &out->get_ref<Value::array_t&>();
  }
  skip_white_space();
  if (at_end()) return fail_at_end(kEofList);
  if (*p_ == ']') {
    ++p_;
    return true;
  }
  for (;;) {
    if constexpr (kBuild) {
      array->emplace_back();
      if (!read_any<true>(&array->back(), depth + 1)) return false;
    } else {
      if (!read_any<false>(nullptr, depth + 1)) return false;
    }
    skip_white_space();
    if (at_end()) return fail_at_end(kEofList);
    if (*p_ == ',') {
      ++p_;
      skip_white_space();
      if (at_end()) return fail_at_end(kEofValue);
      if (*p_ == ']') return fail_at_cursor("trailing comma");
    } else if (*p_ == ']') {
      ++p_;
      return true;
    } else {
      return fail_at_cursor("expected `,` or `]`");
    }
  }
}

template <bool kBuild>
bool Scanner::read_object(Value* out, int depth) {
  if (depth >= max_depth_) return fail_at_cursor("recursion limit exceeded");
  ++p_;
  Value::object_t* object = nullptr;
  if constexpr (kBuild) {
    *out = Value::object();
    object = &out->get_ref<Value::object_t&>();
  }
  skip_white_space();
  if (at_end()) return fail_at_end(kEofObject);
  if (*p_ == '}') {
    ++p_;
    return true;
  }
  for (;;) {
    if (*p_ != '"') return fail_at_cursor("key must be a string");
    if constexpr (kBuild) {
      key_.clear();
      if (!read_string(key_)) return false;
    } else {
      if (!skip_string()) return false;
    }
    skip_white_space();
    if (at_end()) return fail_at_end(kEofObject);
    if (*p_ != ':') return fail_at_cursor("expected `:`");
    ++p_;
    skip_white_space();
    if (at_end()) return fail_at_end(kEofValue);
    if constexpr (kBuild) {
      // Keys mostly come in ascending order; the hint makes that case cheap. A repeated key keeps its slot
      // and the new value replaces the old one.
      Value::object_t::iterator slot;
      if (object->empty() || object->rbegin()->first < key_) {
        slot = object->emplace_hint(object->end(), key_, Value());
      } else {
        slot = object->try_emplace(key_).first;
      }
      if (!read_any<true>(&slot->second, depth + 1)) return false;
    } else {
      if (!read_any<false>(nullptr, depth + 1)) return false;
    }
    skip_white_space();
    if (at_end()) return fail_at_end(kEofObject);
    if (*p_ == ',') {
      ++p_;
      skip_white_space();
      if (at_end()) return fail_at_end(kEofValue);
      if (*p_ == '}') return fail_at_cursor("trailing comma");
    } else if (*p_ == '}') {
      ++p_;
      return true;
    } else {
      return fail_at_cursor("expected `,` or `}`");
    }
  }
}

template <bool kBuild>
bool Scanner::read_any(Value* out, int depth) {
  // Dispatches on the first byte of the value. Every caller has already skipped white space and
  // made sure a byte is there.
  switch (*p_) {
    case '{':
      return read_object<kBuild>(out, depth);
    case '[':
      return read_array<kBuild>(out, depth);
    case '"':
      if constexpr (kBuild) {
        *out = Value::value_t::string;
        return read_string(out->get_ref<std::string&>());
      } else {
        return skip_string();
      }
    case 't':
      if (!read_literal("true")) return false;
      if constexpr (kBuild) *out = true;
      return true;
    case 'f':
      if (!read_literal("false")) return false;
      if constexpr (kBuild) *out = false;
      return true;
    case 'n':
      if (!read_literal("null")) return false;
      if constexpr (kBuild) *out = nullptr;
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if constexpr (kBuild) {
        return read_number(*out);
      } else {
        // check_numbers_ is set only while check() runs, so checked numbers face the same range
        // test as built ones, while skip() applies the grammar alone.
        if (check_numbers_) {
          Value ignored;  // a number needs no allocation
          return read_number(ignored);
        }
        // A value nobody keeps is held to the grammar only: its magnitude cannot matter.
        NumberToken ignored;
        return scan_number(ignored);
      }
    default:
      return fail_at_cursor("expected value");
  }
}

bool Scanner::build(Value& out, int depth) {
  return read_any<true>(&out, depth);
}
bool Scanner::skip(int depth) {
  return read_any<false>(nullptr, depth);
}
bool Scanner::check(int depth) {
  check_numbers_ = true;
  const bool ok = read_any<false>(nullptr, depth);
  check_numbers_ = false;
  return ok;
}

}  // namespace tracker::json::detail
