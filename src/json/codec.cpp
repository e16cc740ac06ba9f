/*
 * Implements the scalar readers shared by the codecs, each in two forms. One reads the token at a
 * TextReader's cursor, and the other checks an already parsed Value. Both forms classify numbers
 * through Number, so their errors read alike: a float where an integer is expected is an invalid
 * type, and an integer outside the range is an invalid value.
 */
#include "json/codec.h"

namespace quorb::json {
namespace {

// A parsed value's number as the text reader classifies it.
Number number_of(const Value& v) {
  // A non-negative signed integer is reclassified as unsigned, so 5 comes out as U64 whichever way
  // the parsed value stores it.
  if (v.is_number_unsigned()) return Number::of_u64(v.get<std::uint64_t>());
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return i >= 0 ? Number::of_u64(static_cast<std::uint64_t>(i)) : Number::of_i64(i);
  }
  return Number::of_f64(v.get<double>());
}

// Negative integers fall through to the same invalid-value error as too-large ones. For example,
// against a u16 max of 65535 both 70000 and -1 give an invalid value.
Result<std::uint64_t> to_unsigned(const Number& n, std::uint64_t max, std::string_view expected) {
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u <= max) return n.u;
      break;
    case Number::Kind::I64: break;
    case Number::Kind::F64: return fail(invalid_type(describe_number(n), expected));
  }
  return fail(invalid_value(describe_number(n), expected));
}

// Floats are a type error; integers outside [min, max] from either kind are a value error.
Result<std::int64_t> to_signed(const Number& n, std::int64_t min, std::int64_t max, std::string_view expected) {
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n.u);
      break;
    case Number::Kind::I64:
      if (n.i >= min && n.i <= max) return n.i;
      break;
    case Number::Kind::F64: return fail(invalid_type(describe_number(n), expected));
  }
  return fail(invalid_value(describe_number(n), expected));
}

// Every number converts, though 64-bit integers beyond a double's exact range lose precision.
double to_f64(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return static_cast<double>(n.u);
    case Number::Kind::I64: return static_cast<double>(n.i);
    case Number::Kind::F64: break;
  }
  return n.f;
}

// A number at the cursor turned by `visit`; another value is a type error.
template <class F>
auto read_number_as(TextReader& r, std::string_view expected, F visit) -> decltype(visit(Number{})) {
  // skip_ws yields the next character, or a negative value at the end of input.
  const int c = r.skip_ws();
  if (c < 0) return fail(r.peek_error(Syntax::EofWhileParsingValue));
  // Only '-' or a digit can start a number; anything else, such as a quoted "5", is reported as
  // the wrong type naming expected.
  if (c != '-' && (c < '0' || c > '9')) return fail(r.peek_invalid_type(expected));
  auto n = r.parse_number();
  if (!n) return fail(std::move(n.error()));
  auto v = visit(*n);
  // A range or type error from visit goes through r.fix before it is returned, while a parse error
  // is passed on unchanged.
  if (!v) return fail(r.fix(std::move(v.error())));
  return v;
}

}  // namespace

std::string describe_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return std::string(kNull);
    case Value::value_t::boolean: return describe_bool(v.get<bool>());
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return describe_number(number_of(v));
    case Value::value_t::string: return describe_string(v.get_ref<const std::string&>());
    case Value::value_t::array: return std::string(kSequence);
    case Value::value_t::object: return std::string(kMap);
    case Value::value_t::binary: return "byte array";
    // A discarded value falls back to the null description.
    case Value::value_t::discarded: break;
  }
  return std::string(kNull);
}

Result<std::string> read_string(TextReader& r, std::string_view expected) {
  const int c = r.skip_ws();
  if (c < 0) return fail(r.peek_error(Syntax::EofWhileParsingValue));
  if (c != '"') return fail(r.peek_invalid_type(expected));
  return r.parse_string();
}

Result<std::string> read_string(const Value& v, std::string_view expected) {
  if (!v.is_string()) return fail(invalid_type(describe_value(v), expected));
  return v.get<std::string>();
}

Result<bool> read_bool(TextReader& r) {
  const int c = r.skip_ws();
  if (c < 0) return fail(r.peek_error(Syntax::EofWhileParsingValue));
  if (c != 't' && c != 'f') return fail(r.peek_invalid_type("a boolean"));
  r.eat();
  // After the first letter is eaten, the rest of "true" or "false" must follow, so input such as
  // "tru" fails inside parse_ident.
  if (auto e = r.parse_ident(c == 't' ? "rue" : "alse"); !e) return fail(std::move(e.error()));
  return c == 't';
}

Result<bool> read_bool(const Value& v) {
  if (!v.is_boolean()) return fail(invalid_type(describe_value(v), "a boolean"));
  return v.get<bool>();
}

Result<std::uint64_t> read_unsigned(TextReader& r, std::uint64_t max, std::string_view expected) {
  return read_number_as(r, expected, [&](const Number& n) { return to_unsigned(n, max, expected); });
}

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  if (!v.is_number()) return fail(invalid_type(describe_value(v), expected));
  return to_unsigned(number_of(v), max, expected);
}

Result<std::int64_t> read_signed(TextReader& r, std::int64_t min, std::int64_t max, std::string_view expected) {
  return read_number_as(r, expected, [&](const Number& n) { return to_signed(n, min, max, expected); });
}

Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (!v.is_number()) return fail(invalid_type(describe_value(v), expected));
  return to_signed(number_of(v), min, max, expected);
}

Result<double> read_f64(TextReader& r) {
  return read_number_as(r, "f64", [](const Number& n) -> Result<double> { return to_f64(n); });
}

Result<double> read_f64(const Value& v) {
  if (!v.is_number()) return fail(invalid_type(describe_value(v), "f64"));
  return to_f64(number_of(v));
}

Result<bool> read_null(TextReader& r) {
  // Any other character, including the end of input, is not an error here. Nothing is consumed,
  // and false tells the caller to read a value instead.
  if (r.skip_ws() != 'n') return false;
  r.eat();
  if (auto e = r.parse_ident("ull"); !e) return fail(std::move(e.error()));
  return true;
}

// Unlike read_null, anything but null here is an error, and the end of input gets its own syntax
// error.
Result<void> read_unit(TextReader& r) {
  const int c = r.skip_ws();
  if (c < 0) return fail(r.peek_error(Syntax::EofWhileParsingValue));
  if (c != 'n') return fail(r.peek_invalid_type("unit"));
  r.eat();
  return r.parse_ident("ull");
}

Result<void> read_unit(const Value& v) {
  if (!v.is_null()) return fail(invalid_type(describe_value(v), "unit"));
  return {};
}

}  // namespace quorb::json
