/*
 * Produces the wording of reader errors: the display form with or without a position, fixed text
 * for each syntax code, descriptions of an unexpected number, boolean or string, and the message
 * templates of the typed readers. The describe_* results fill the first slot of invalid_type and
 * invalid_value, while unknown_variant and unknown_field share one helper that turns the accepted
 * names into an English list. None of the templates sets a position; one can be stamped on
 * afterwards from the reader's cursor.
 */
#include "json/error.h"

#include <fmt/format.h>

#include "json/text_format.h"

namespace quorb::json {

std::string Error::to_string() const {
  // A zero line marks an error made without a position, such as the templates below, so only the
  // message is shown.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string_view syntax_text(Syntax code) {
  switch (code) {
    case Syntax::EofWhileParsingList: return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::EofWhileParsingString: return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent: return "expected ident";
    case Syntax::ExpectedSomeValue: return "expected value";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString: return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only for a value outside the listed enumerators, since every named code returns above.
  return "invalid JSON";
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return fmt::format("integer `{}`", n.u);
    case Number::Kind::I64: return fmt::format("integer `{}`", n.i);
    // F64 leaves the switch so the floating-point text is the single fall-through return, which
    // also covers any other Kind value.
    case Number::Kind::F64: break;
  }
  return fmt::format("floating point `{}`", format_f64(n.f));
}

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

Error missing_field(std::string_view name) { return {fmt::format("missing field `{}`", name)}; }

Error duplicate_field(std::string_view name) { return {fmt::format("duplicate field `{}`", name)}; }

Error invalid_length(std::size_t len, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", len, expected)};
}

Error invalid_type(std::string_view unexpected, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", unexpected, expected)};
}

Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", unexpected, expected)};
}

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> expected) {
  // Both callers reject an empty list first, so at least one name arrives here.
  if (expected.size() == 1) return fmt::format("`{}`", expected[0]);
  if (expected.size() == 2) return fmt::format("`{}` or `{}`", expected[0], expected[1]);
  // Three or more names, e.g. a, b, c, give one of `a`, `b`, `c`, with a comma before every name
  // but the first.
  std::string list = "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  return list;
}

}  // namespace

Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  // An empty list gets its own wording instead of an empty expected clause; unknown_field below
  // follows the same pattern.
  if (expected.empty()) return {fmt::format("unknown variant `{}`, there are no variants", variant)};
  return {fmt::format("unknown variant `{}`, expected {}", variant, expected_names(expected))};
}

Error unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return {fmt::format("unknown field `{}`, there are no fields", field)};
  return {fmt::format("unknown field `{}`, expected {}", field, expected_names(expected))};
}

}  // namespace quorb::json
