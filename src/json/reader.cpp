/*
 * Turns JSON text into values through TextReader, a byte cursor whose methods each read one token
 * or structural step and report failure as a Syntax code placed at a line and column worked out
 * from the text only when needed. Strings are scanned in runs between escapes, with raw runs
 * checked for UTF-8 and escapes decoded to UTF-8, and numbers are classified as U64, I64 or F64.
 * Containers are stepped by the caller: next_element or next_key until they report the end, then
 * end_seq or end_map, with parse_object_colon between a key and its value. read_value drives
 * parse_any with a ValueBuilder, ignore_value walks a value without building it, and parse_value
 * also requires that only whitespace follows.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "json/detail/value_parser.h"

namespace quorb::json {
namespace {

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes that end a run of plain string content.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// -1 marks a byte that is not a hex digit; decode_hex_escape tests for it.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as 1 to 4 bytes, e.g. U+00E9 gives 0xC3 0xA9 (0xC0|0x03, 0x80|0x29).
// parse_escape, its only caller, rejects lone surrogates before calling it.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 could only start overlong 2-byte forms, and 0xF5 and up would
    // exceed U+10FFFF, so they and stray continuation bytes take the failure branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong 3- and 4-byte forms and encoded surrogates show only after decoding, e.g. ED A0 80
    // decodes to 0xD800 and is rejected.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

// Skips only the four JSON whitespace bytes and returns the next byte as peek gives it, negative
// at end of text, so callers branch on the result without peeking again.
int TextReader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

// Rescans from the start of the text up to index, so the cost is linear and paid only when a
// position is asked for. Columns count bytes, not characters, and restart after each newline.
Position TextReader::position_of(std::size_t index) const {
  Position p;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

Position TextReader::position() const { return position_of(pos_); }

// Counting one byte past pos_ makes the column name the byte about to be read, while position()
// names the last byte consumed; in "[1x" with pos_ at the x, this gives one column more than
// position().
Position TextReader::peek_position() const { return position_of(std::min(text_.size(), pos_ + 1)); }

Error TextReader::error(Syntax code) const {
  const auto p = position();
  return Error{std::string(syntax_text(code)), p.line, p.column};
}

Error TextReader::peek_error(Syntax code) const {
  const auto p = peek_position();
  return Error{std::string(syntax_text(code)), p.line, p.column};
}

// Templates such as invalid_type carry no position; this stamps the current one on them and leaves
// errors that already have one untouched.
Error TextReader::fix(Error e) const {
  if (e.has_position()) return e;
  const auto p = position();
  e.line = p.line;
  e.column = p.column;
  return e;
}

std::optional<Error> TextReader::enter() {
  // The budget is spent before the test, so a depth_ of N lets N-1 containers be open at once.
  // parse_any calls this before eating the bracket, so the error points at the bracket itself.
  if (--depth_ == 0) return peek_error(Syntax::RecursionLimitExceeded);
  return std::nullopt;
}

Result<void> TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    // Each byte is consumed before comparing, so nulx reports ExpectedSomeIdent at the x; running
    // out of text reports EOF instead.
    if (pos_ >= text_.size()) return fail(error(Syntax::EofWhileParsingValue));
    if (text_[pos_++] != expected) return fail(error(Syntax::ExpectedSomeIdent));
  }
  return {};
}

// ---- numbers ----

// Integers that fit stay integers (U64, or I64 when negative); -0, fractions,
// exponents and integers beyond 64 bits become the nearest double. A
// magnitude beyond the double range fails with "number out of range".
Result<Number> TextReader::parse_number() {
  const std::size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) eat();
  if (pos_ >= text_.size()) return fail(error(Syntax::EofWhileParsingValue));
  const int lead = static_cast<unsigned char>(text_[pos_++]);
  // A leading zero must stand alone: 0 and 0.5 pass, 01 fails at the second digit.
  if (lead == '0') {
    if (is_digit(peek())) return fail(peek_error(Syntax::InvalidNumber));
  } else if (lead >= '1' && lead <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return fail(error(Syntax::InvalidNumber));
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) {
      // A dot needs a digit after it: 1.x is InvalidNumber at the x, while 1. at end of text is an
      // EOF.
      return fail(peek_error(pos_ < text_.size() ? Syntax::InvalidNumber : Syntax::EofWhileParsingValue));
    }
    while (is_digit(peek())) eat();
    is_float = true;
  }
  std::int64_t exp10 = 0;  // saturated; only its sign and size matter below
  if (peek() == 'e' || peek() == 'E') {
    eat();
    const bool exp_negative = peek() == '-';
    if (peek() == '+' || peek() == '-') eat();
    if (pos_ >= text_.size()) return fail(error(Syntax::EofWhileParsingValue));
    if (!is_digit(peek())) {
      // The offending byte is consumed so the error points at it, e.g. the x in 1e+x.
      eat();
      return fail(error(Syntax::InvalidNumber));
    }
    while (is_digit(peek())) {
      // The cap keeps exp10 * 10 from overflowing however many exponent digits follow.
      exp10 = std::min<std::int64_t>(exp10 * 10 + (peek() - '0'), 1'000'000'000);
      eat();
    }
    if (exp_negative) exp10 = -exp10;
    is_float = true;
  }
  // The integer part without its sign, e.g. 12 for -12.5e3; it feeds both the integer path and the
  // range check below.
  const std::string_view digits = text_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
  if (!is_float) {
    std::uint64_t magnitude = 0;
    // Magnitudes beyond 64 bits, e.g. 18446744073709551616, make from_chars fail, so they fall
    // through to the double path.
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (res.ec == std::errc()) {
      if (!negative) return Number::of_u64(magnitude);
      // Negatives down to -2^63 fit I64; negating in unsigned arithmetic maps 9223372036854775808
      // to the minimum int64 without signed overflow. Magnitude 0 is excluded, so -0 becomes the
      // double -0.0.
      if (magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
        return Number::of_i64(static_cast<std::int64_t>(std::uint64_t{0} - magnitude));
      }
    }
  }
  double value = 0;
  const std::string_view lexeme = text_.substr(start, pos_ - start);
  // The whole lexeme, sign included, is converted; from_chars leaves value unchanged when it
  // reports out of range, so that case is settled below.
  const auto res = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small: the power of ten of the leading digit decides.
    std::int64_t scale = exp10;
    // scale approximates the decimal exponent of the leading significant digit: with a non-zero
    // integer part it is exp10 plus the digit count (1e400 gives 401 and fails), otherwise exp10
    // minus the zeros right after the point (0.001e-400 gives -402 and underflows).
    if (digits != "0") {
      scale += static_cast<std::int64_t>(digits.size());
    } else {
      std::size_t i = int_end + 1;
      while (i < text_.size() && text_[i] == '0') ++i;
      scale -= static_cast<std::int64_t>(i - int_end - 1);
    }
    if (scale > 0) return fail(error(Syntax::NumberOutOfRange));
    // A non-positive scale means underflow, which gives a zero with the number's sign rather than
    // an error.
    value = negative ? -0.0 : 0.0;
  }
  return Number::of_f64(value);
}

// ---- strings ----

Result<std::uint16_t> TextReader::decode_hex_escape() {
  // With fewer than four bytes left the cursor jumps to the end, so the EOF error points at the
  // end of text.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail(error(Syntax::EofWhileParsingString));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(static_cast<unsigned char>(text_[pos_++]));
    if (v < 0) return fail(error(Syntax::InvalidEscape));
    n = static_cast<std::uint16_t>((n << 4) + v);
  }
  return n;
}

Result<void> TextReader::parse_escape(std::string* out) {
  if (pos_ >= text_.size()) return fail(error(Syntax::EofWhileParsingString));
  const char c = text_[pos_++];
  char simple = 0;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return fail(error(Syntax::InvalidEscape));
  }
  if (simple) {
    if (out) *out += simple;
    return {};
  }
  auto n1 = decode_hex_escape();
  if (!n1) return fail(std::move(n1.error()));
  std::uint32_t cp = *n1;
  // A trailing surrogate with no leading one before it is rejected under the lone-surrogate code.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error(Syntax::LoneLeadingSurrogateInHexEscape));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char want : {'\\', 'u'}) {
      if (pos_ >= text_.size()) return fail(error(Syntax::EofWhileParsingString));
      if (text_[pos_++] != want) return fail(error(Syntax::UnexpectedEndOfHexEscape));
    }
    auto n2 = decode_hex_escape();
    if (!n2) return fail(std::move(n2.error()));
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail(error(Syntax::LoneLeadingSurrogateInHexEscape));
    cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000;
  }
  // With out null the escape is only validated, as when ignore_value skips a string.
  if (out) append_utf8(*out, cp);
  return {};
}

// After the opening quote: up to and including the closing quote. The raw
// runs between escapes must be UTF-8; escapes always give valid UTF-8.
Result<void> TextReader::scan_string(std::string* out) {
  // An invalid raw run is remembered rather than reported, so a later EOF, bad escape or control
  // byte in the same string takes precedence; the UTF-8 error is raised only after the closing
  // quote is consumed.
  bool utf8_ok = true;
  std::size_t start = pos_;
  while (true) {
    while (pos_ < text_.size() && !needs_escape(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    if (pos_ == text_.size()) return fail(error(Syntax::EofWhileParsingString));
    const std::string_view run = text_.substr(start, pos_ - start);
    utf8_ok = utf8_ok && valid_utf8(run);
    const char c = text_[pos_];
    if (c == '"') {
      // Each raw run is appended before the quote or escape that ends it, so out receives the
      // decoded string in order.
      if (out) out->append(run);
      ++pos_;
      if (!utf8_ok) return fail(error(Syntax::InvalidUnicodeCodePoint));
      return {};
    }
    if (c == '\\') {
      if (out) out->append(run);
      ++pos_;
      if (auto e = parse_escape(out); !e) return e;
      start = pos_;
      continue;
    }
    // Only a raw byte below 0x20 gets here; it is consumed so the error points at it.
    ++pos_;
    return fail(error(Syntax::ControlCharacterWhileParsingString));
  }
}

Result<std::string> TextReader::parse_string() {
  eat();  // '"'
  std::string out;
  if (auto e = scan_string(&out); !e) return fail(std::move(e.error()));
  return out;
}

// Names what actually comes next in an invalid type error. Scalars are read in full so they can be
// described, e.g. string "abc" or integer `5`; containers are only named and left unread. A
// malformed scalar returns its own syntax error, and otherwise the position after the scalar is
// stamped on.
Error TextReader::peek_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      eat();
      if (auto e = parse_ident("ull"); !e) return e.error();
      found = kNull;
      break;
    case 't':
    case 'f': {
      const bool value = peek() == 't';
      eat();
      if (auto e = parse_ident(value ? "rue" : "alse"); !e) return e.error();
      found = describe_bool(value);
      break;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      auto n = parse_number();
      if (!n) return n.error();
      found = describe_number(*n);
      break;
    }
    case '"': {
      auto s = parse_string();
      if (!s) return s.error();
      found = describe_string(*s);
      break;
    }
    case '[': found = kSequence; break;
    case '{': found = kMap; break;
    default: return peek_error(Syntax::ExpectedSomeValue);
  }
  return fix(invalid_type(found, expected));
}

// ---- containers ----

Result<bool> TextReader::next_element(bool& first) {
  // Returns true when an element follows and false at a ] left for end_seq to consume. A comma is
  // accepted only after an element and first is cleared at the first one, so [1 2] fails with
  // ExpectedListCommaOrEnd at the 2, and [1,] fails with TrailingComma.
  int c = skip_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) return fail(peek_error(Syntax::ExpectedListCommaOrEnd));
    first = false;
  } else {
    return fail(peek_error(Syntax::EofWhileParsingList));
  }
  if (c == ']') return fail(peek_error(Syntax::TrailingComma));
  if (c < 0) return fail(peek_error(Syntax::EofWhileParsingValue));
  return true;
}

// Mirrors next_element: an empty optional at an unconsumed }, otherwise the decoded key, with the
// colon left for parse_object_colon; {"a":1,} fails with TrailingComma and {1:2} with
// KeyMustBeAString.
Result<std::optional<std::string>> TextReader::next_key(bool& first) {
  int c = skip_ws();
  if (c == '}') return std::optional<std::string>{};
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) return fail(peek_error(Syntax::ExpectedObjectCommaOrEnd));
    first = false;
  } else {
    return fail(peek_error(Syntax::EofWhileParsingObject));
  }
  if (c == '"') {
    auto s = parse_string();
    if (!s) return fail(std::move(s.error()));
    return std::optional<std::string>(std::move(*s));
  }
  if (c == '}') return fail(peek_error(Syntax::TrailingComma));
  if (c < 0) return fail(peek_error(Syntax::EofWhileParsingValue));
  return fail(peek_error(Syntax::KeyMustBeAString));
}

Result<void> TextReader::parse_object_colon() {
  const int c = skip_ws();
  if (c == ':') {
    eat();
    return {};
  }
  return fail(peek_error(c < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedColon));
}

Result<void> TextReader::end_seq() {
  const int c = skip_ws();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    // A comma where ] is required is a trailing comma when ] follows it and trailing characters
    // otherwise.
    return fail(peek_error(skip_ws() == ']' ? Syntax::TrailingComma : Syntax::TrailingCharacters));
  }
  return fail(peek_error(c < 0 ? Syntax::EofWhileParsingList : Syntax::TrailingCharacters));
}

Result<void> TextReader::end_map() {
  const int c = skip_ws();
  if (c == '}') {
    eat();
    return {};
  }
  // Unlike end_seq, a comma is called a trailing comma without looking past it.
  if (c == ',') return fail(peek_error(Syntax::TrailingComma));
  return fail(peek_error(c < 0 ? Syntax::EofWhileParsingObject : Syntax::TrailingCharacters));
}

Result<void> TextReader::end() {
  if (skip_ws() >= 0) return fail(peek_error(Syntax::TrailingCharacters));
  return {};
}

// ---- skipping ----

Result<void> TextReader::ignore_integer() {
  // Reads the first digit; callers eat a leading - beforehand. At end of text c is 0, which
  // matches no digit and gives InvalidNumber. Only the shape is checked, so 1e400 passes here
  // though parse_number rejects it.
  const int c = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : 0;
  if (c == '0') {
    if (is_digit(peek())) return fail(peek_error(Syntax::InvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return fail(error(Syntax::InvalidNumber));
  }
  if (peek() == '.') return ignore_decimal();
  if (peek() == 'e' || peek() == 'E') return ignore_exponent();
  return {};
}

Result<void> TextReader::ignore_decimal() {
  eat();
  bool any_digit = false;
  while (is_digit(peek())) {
    eat();
    any_digit = true;
  }
  if (!any_digit) return fail(peek_error(Syntax::InvalidNumber));
  if (peek() == 'e' || peek() == 'E') return ignore_exponent();
  return {};
}

Result<void> TextReader::ignore_exponent() {
  eat();
  if (peek() == '+' || peek() == '-') eat();
  const int c = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : 0;
  if (!is_digit(c)) return fail(error(Syntax::InvalidNumber));
  while (is_digit(peek())) eat();
  return {};
}

// Skips one value without building it or recursing. enclosing is the container whose next value is
// being read and frames holds those around it, one byte per level, and the depth budget is not
// spent. Each pass reads one value, then the separator loop eats commas and closing brackets until
// another value is due or the outermost container closes.
Result<void> TextReader::ignore_value() {
  // Open containers as '[' / '{'; the innermost is `enclosing`.
  std::string frames;
  std::optional<char> enclosing;
  while (true) {
    const int c = skip_ws();
    if (c < 0) return fail(peek_error(Syntax::EofWhileParsingValue));
    std::optional<char> opened;
    switch (c) {
      case 'n': eat(); if (auto e = parse_ident("ull"); !e) return e; break;
      case 't': eat(); if (auto e = parse_ident("rue"); !e) return e; break;
      case 'f': eat(); if (auto e = parse_ident("alse"); !e) return e; break;
      case '-':
        eat();
        if (auto e = ignore_integer(); !e) return e;
        break;
      case '"':
        eat();
        if (auto e = scan_string(nullptr); !e) return e;
        break;
      case '[':
      case '{':
        // Opening pushes the current enclosing container onto frames; the new one waits in opened
        // until its first separator is read.
        if (enclosing) frames += *enclosing;
        enclosing.reset();
        eat();
        opened = static_cast<char>(c);
        break;
      default:
        if (!is_digit(c)) return fail(peek_error(Syntax::ExpectedSomeValue));
        if (auto e = ignore_integer(); !e) return e;
    }

    bool accept_comma;
    char frame;
    if (opened) {
      // Right after an opening bracket no comma is allowed: the next byte either closes it at once
      // or starts its first value.
      accept_comma = false;
      frame = *opened;
    } else if (enclosing) {
      accept_comma = true;
      frame = *enclosing;
      enclosing.reset();
    } else if (!frames.empty()) {
      accept_comma = true;
      frame = frames.back();
      frames.pop_back();
    } else {
      // A scalar outside any container is the whole value.
      return {};
    }

    while (true) {
      const int n = skip_ws();
      if (n == ',' && accept_comma) {
        eat();
        break;
      }
      const bool closes = (n == ']' && frame == '[') || (n == '}' && frame == '{');
      if (!closes) {
        if (n < 0) {
          return fail(peek_error(frame == '[' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject));
        }
        if (accept_comma) {
          return fail(
              peek_error(frame == '[' ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd));
        }
        // Not a closer right after an opening bracket: the byte is left to start the first value.
        break;
      }
      // The closed container was an element of the next outer frame, whose separator comes next;
      // in [[1],2] the inner ] pops the outer [ and the comma is then accepted for it.
      eat();
      if (frames.empty()) return {};
      frame = frames.back();
      frames.pop_back();
      accept_comma = true;
    }

    // In an object each value is preceded by a string key and a colon, read here.
    if (frame == '{') {
      const int k = skip_ws();
      if (k == '"') {
        eat();
      } else {
        return fail(peek_error(k < 0 ? Syntax::EofWhileParsingObject : Syntax::KeyMustBeAString));
      }
      if (auto e = scan_string(nullptr); !e) return e;
      const int colon = skip_ws();
      if (colon != ':') {
        return fail(peek_error(colon < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedColon));
      }
      eat();
    }
    enclosing = frame;
  }
}

// ---- generic values ----

namespace {

// Builder for parse_any that grows a Value tree in place. stack_ points at the open containers,
// innermost last; each pointer stays valid while on the stack because values are added only to the
// innermost container, leaving its parent untouched until it closes. The offsets parse_any passes
// are ignored.
class ValueBuilder {
 public:
  void scalar(Value v, std::size_t) { slot() = std::move(v); }
  void begin(bool object, std::size_t) {
    Value& s = slot();
    s = object ? Value::object() : Value::array();
    stack_.push_back(&s);
  }
  void key(std::string k) { key_ = std::move(k); }
  void end() { stack_.pop_back(); }
  Value take() { return std::move(root_); }

  static Value number(const Number& n) { return number_value(n); }
  static Value null() { return Value(nullptr); }
  static Value boolean(bool b) { return Value(b); }
  static Value string(std::string s) { return Value(std::move(s)); }

 private:
  // The root when nothing is open, a new element at the back of an open array, or the entry under
  // the last key() in an open object; parse_any calls key before each object value.
  Value& slot() {
    if (stack_.empty()) return root_;
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(Value());
      return top.back();
    }
    return top[key_];  // a repeated name replaces the earlier value
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
};

}  // namespace

Value number_value(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return Value(n.u);
    case Number::Kind::I64: return Value(n.i);
    case Number::Kind::F64: break;
  }
  return Value(n.f);
}

// Reads one value and leaves the cursor right after it; parse_value adds the check that only
// whitespace follows.
Result<Value> read_value(TextReader& r) {
  ValueBuilder b;
  if (auto e = detail::parse_any(r, b); !e) return fail(std::move(e.error()));
  return b.take();
}

Result<Value> parse_value(std::string_view text) {
  TextReader r(text);
  auto v = read_value(r);
  if (!v) return v;
  if (auto e = r.end(); !e) return fail(std::move(e.error()));
  return v;
}

}  // namespace quorb::json
