#pragma once
// Codecs: how one C++ type is read from JSON text, read from a parsed
// value, turned into a generic value and written to a Writer. Scalars,
// optionals, lists, maps of texts and generic values live here; records and
// enumerations are declared with record.h.
//
// A codec C for type T offers:
//   static Result<T> read(TextReader&);    // the value at the cursor
//   static Result<T> read(const Value&);
//   static Value to_value(const T&);
//   static void write(Writer&, const T&);
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace quorb::json {

// ---- scalar pieces shared by the codecs ----

// What a parsed value is, for "invalid type" messages.
std::string describe_value(const Value& v);

Result<std::string> read_string(TextReader& r, std::string_view expected);
Result<std::string> read_string(const Value& v, std::string_view expected);
Result<bool> read_bool(TextReader& r);
Result<bool> read_bool(const Value& v);
// Integers in [0, max] or [min, max]; `expected` names the width ("u16").
Result<std::uint64_t> read_unsigned(TextReader& r, std::uint64_t max, std::string_view expected);
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(TextReader& r, std::int64_t min, std::int64_t max, std::string_view expected);
Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected);
// Any JSON number.
Result<double> read_f64(TextReader& r);
Result<double> read_f64(const Value& v);
// Consumes a null at the cursor: true when there was one.
Result<bool> read_null(TextReader& r);
// The payload of a data-less variant: null.
Result<void> read_unit(TextReader& r);
Result<void> read_unit(const Value& v);

// A string literal usable as a template argument.
template <std::size_t N>
struct Lit {
  char s[N];
  constexpr Lit(const char (&a)[N]) { std::copy_n(a, N, s); }
  constexpr std::string_view view() const { return {s, N - 1}; }
};

template <class T>
struct Codec;  // defined for every readable type

// A container at the cursor opening with one of `brackets`: takes a depth
// level, lets `body(bracket)` read the inside, then reads the closing
// bracket. Another value is a type error naming `expected()`.
template <class T, class Expected, class Body>
Result<T> read_container(TextReader& r, std::string_view brackets, Expected&& expected, Body&& body) {
  const int c = r.skip_ws();
  if (c < 0) return fail(r.peek_error(Syntax::EofWhileParsingValue));
  if (brackets.find(static_cast<char>(c)) == std::string_view::npos) return fail(r.peek_invalid_type(expected()));
  if (auto e = r.enter()) return fail(std::move(*e));
  r.eat();
  Result<T> out = body(c);
  r.leave();
  auto end = c == '[' ? r.end_seq() : r.end_map();
  if (out && !end) out = fail(std::move(end.error()));
  if (!out) return fail(r.fix(std::move(out.error())));
  return out;
}

// ---- scalars ----

template <Lit Expected = "a string">
struct StringCodec {
  static Result<std::string> read(TextReader& r) { return read_string(r, Expected.view()); }
  static Result<std::string> read(const Value& v) { return read_string(v, Expected.view()); }
  static Value to_value(const std::string& s) { return Value(s); }
  static void write(Writer& w, const std::string& s) { w.string_value(s); }
};

struct BoolCodec {
  static Result<bool> read(TextReader& r) { return read_bool(r); }
  static Result<bool> read(const Value& v) { return read_bool(v); }
  static Value to_value(bool b) { return Value(b); }
  static void write(Writer& w, bool b) { w.bool_value(b); }
};

template <class T, Lit Name>
struct UnsignedCodec {
  static Result<T> read(TextReader& r) { return narrow(read_unsigned(r, max(), Name.view())); }
  static Result<T> read(const Value& v) { return narrow(read_unsigned(v, max(), Name.view())); }
  static Value to_value(T x) { return Value(static_cast<std::uint64_t>(x)); }
  static void write(Writer& w, T x) { w.uint_value(x); }

 private:
  static constexpr std::uint64_t max() { return std::numeric_limits<T>::max(); }
  static Result<T> narrow(Result<std::uint64_t> v) {
    if (!v) return fail(std::move(v.error()));
    return static_cast<T>(*v);
  }
};

template <class T, Lit Name>
struct SignedCodec {
  static Result<T> read(TextReader& r) { return narrow(read_signed(r, min(), max(), Name.view())); }
  static Result<T> read(const Value& v) { return narrow(read_signed(v, min(), max(), Name.view())); }
  static Value to_value(T x) { return Value(static_cast<std::int64_t>(x)); }
  static void write(Writer& w, T x) { w.int_value(x); }

 private:
  static constexpr std::int64_t min() { return std::numeric_limits<T>::min(); }
  static constexpr std::int64_t max() { return std::numeric_limits<T>::max(); }
  static Result<T> narrow(Result<std::int64_t> v) {
    if (!v) return fail(std::move(v.error()));
    return static_cast<T>(*v);
  }
};

// A count that reads and reports as "usize".
using Usize = UnsignedCodec<std::uint64_t, "usize">;

struct F64Codec {
  static Result<double> read(TextReader& r) { return read_f64(r); }
  static Result<double> read(const Value& v) { return read_f64(v); }
  static Value to_value(double d) { return Value(d); }
  static void write(Writer& w, double d) { w.float_value(d); }
};

// Any JSON value, kept as a generic value.
struct AnyCodec {
  static Result<Value> read(TextReader& r) { return read_value(r); }
  static Result<Value> read(const Value& v) { return v; }
  static Value to_value(const Value& v) { return v; }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// ---- wrappers ----

// Null (or, in a record, an absent member) is none.
template <class C>
struct OptionalOf {
  using Inner = typename decltype(C::read(std::declval<const Value&>()))::value_type;
  using Opt = std::optional<Inner>;

  static Result<Opt> read(TextReader& r) {
    auto null = read_null(r);
    if (!null) return fail(std::move(null.error()));
    if (*null) return Opt();
    auto v = C::read(r);
    if (!v) return fail(std::move(v.error()));
    return Opt(std::move(*v));
  }
  static Result<Opt> read(const Value& v) {
    if (v.is_null()) return Opt();
    auto x = C::read(v);
    if (!x) return fail(std::move(x.error()));
    return Opt(std::move(*x));
  }
  static Value to_value(const Opt& x) { return x ? C::to_value(*x) : Value(nullptr); }
  static void write(Writer& w, const Opt& x) {
    if (x) {
      C::write(w, *x);
    } else {
      w.null_value();
    }
  }
};

// A JSON array, elements in order; the first failing element ends the read.
template <class C>
struct ListOf {
  using Inner = typename decltype(C::read(std::declval<const Value&>()))::value_type;
  using List = std::vector<Inner>;

  static Result<List> read(TextReader& r) {
    return read_container<List>(r, "[", [] { return "a sequence"; }, [&](int) { return read_elements(r); });
  }
  static Result<List> read(const Value& v) {
    if (!v.is_array()) return fail(invalid_type(describe_value(v), "a sequence"));
    List out;
    out.reserve(std::min<std::size_t>(v.size(), (1u << 20) / sizeof(Inner) + 1));
    for (const auto& item : v) {
      auto x = C::read(item);
      if (!x) return fail(std::move(x.error()));
      out.push_back(std::move(*x));
    }
    return out;
  }
  static Value to_value(const List& xs) {
    Value out = Value::array();
    for (const auto& x : xs) out.push_back(C::to_value(x));
    return out;
  }
  static void write(Writer& w, const List& xs) {
    w.begin_array();
    for (const auto& x : xs) C::write(w, x);
    w.end_array();
  }

 private:
  static Result<List> read_elements(TextReader& r) {
    List out;
    bool first = true;
    while (true) {
      auto more = r.next_element(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return out;
      auto x = C::read(r);
      if (!x) return fail(std::move(x.error()));
      out.push_back(std::move(*x));
    }
  }
};

// A JSON object read as a map by name (ascending byte order); a repeated
// name keeps the later value.
template <class C>
struct MapOf {
  using Inner = typename decltype(C::read(std::declval<const Value&>()))::value_type;
  using Map = std::map<std::string, Inner>;

  static Result<Map> read(TextReader& r) {
    return read_container<Map>(r, "{", [] { return "a map"; }, [&](int) { return read_members(r); });
  }
  static Result<Map> read(const Value& v) {
    if (!v.is_object()) return fail(invalid_type(describe_value(v), "a map"));
    Map out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto x = C::read(it.value());
      if (!x) return fail(std::move(x.error()));
      out.insert_or_assign(it.key(), std::move(*x));
    }
    return out;
  }
  static Value to_value(const Map& m) {
    Value out = Value::object();
    for (const auto& [k, x] : m) out[k] = C::to_value(x);
    return out;
  }
  static void write(Writer& w, const Map& m) {
    w.begin_object();
    for (const auto& [k, x] : m) {
      w.key(k);
      C::write(w, x);
    }
    w.end_object();
  }

 private:
  static Result<Map> read_members(TextReader& r) {
    Map out;
    bool first = true;
    while (true) {
      auto key = r.next_key(first);
      if (!key) return fail(std::move(key.error()));
      if (!*key) return out;
      if (auto e = r.parse_object_colon(); !e) return fail(std::move(e.error()));
      auto x = C::read(r);
      if (!x) return fail(std::move(x.error()));
      out.insert_or_assign(std::move(**key), std::move(*x));
    }
  }
};

// A byte string of exactly N bytes: an array of N numbers 0-255. A shorter
// or longer array fails with "invalid length <len>, expected an array of
// length <N>".
template <std::size_t N>
struct FixedBytesCodec {
  using Array = std::array<std::uint8_t, N>;

  static Result<Array> read(TextReader& r) {
    return read_container<Array>(r, "[", expected, [&](int) { return read_elements(r); });
  }
  static Result<Array> read(const Value& v) {
    if (!v.is_array()) return fail(invalid_type(describe_value(v), expected()));
    if (v.size() != N) return fail(invalid_length(v.size(), expected()));
    Array out{};
    for (std::size_t i = 0; i < N; ++i) {
      auto b = UnsignedCodec<std::uint8_t, "u8">::read(v[i]);
      if (!b) return fail(std::move(b.error()));
      out[i] = *b;
    }
    return out;
  }
  static Value to_value(const Array& a) {
    Value out = Value::array();
    for (auto b : a) out.push_back(static_cast<std::uint64_t>(b));
    return out;
  }
  static void write(Writer& w, const Array& a) {
    w.begin_array();
    for (auto b : a) w.uint_value(b);
    w.end_array();
  }

 private:
  static std::string expected() { return "an array of length " + std::to_string(N); }
  static Result<Array> read_elements(TextReader& r) {
    Array out{};
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      auto more = r.next_element(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) {
        if (i == N) return out;
        return fail(invalid_length(i, expected()));
      }
      if (i == N) return fail(invalid_length(N + 1, expected()));
      auto b = UnsignedCodec<std::uint8_t, "u8">::read(r);
      if (!b) return fail(std::move(b.error()));
      out[i] = *b;
    }
  }
};

// ---- default codecs by type ----

template <>
struct Codec<std::string> : StringCodec<> {};
template <>
struct Codec<bool> : BoolCodec {};
template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t, "u8"> {};
template <>
struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t, "u16"> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, "u32"> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, "u64"> {};
template <>
struct Codec<std::int64_t> : SignedCodec<std::int64_t, "i64"> {};
template <>
struct Codec<double> : F64Codec {};
template <>
struct Codec<Value> : AnyCodec {};
template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>> {};
template <class T>
struct Codec<std::vector<T>> : ListOf<Codec<T>> {};
template <class T>
struct Codec<std::map<std::string, T>> : MapOf<Codec<T>> {};
template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> : FixedBytesCodec<N> {};

}  // namespace quorb::json
