#pragma once
// Typed records and enumerations.
//
// A record is a default-constructible struct described next to it by a
// constexpr function found by argument-dependent lookup:
//
//   struct Peer {
//     std::string name;
//     std::uint16_t port = 443;
//     std::optional<std::string> note;
//   };
//   constexpr auto describe(json::Tag<Peer>) {
//     return json::record<Peer>("Peer",
//         json::required("name", &Peer::name).alias("tag"),
//         json::defaulted("port", &Peer::port),
//         json::optional("note", &Peer::note));
//   }
//
// Reading (from text or from a parsed value):
// - object form: members by exact name or alias, unknown names skipped with
//   their value, a member met twice (under any of its names) fails with
//   "duplicate field `<name>`", and after the object the first absent
//   required member in declaration order fails with "missing field `<name>`";
//   absent optional members are none, absent defaulted members keep the
//   value the struct's initializer gives them;
//   (with deny_unknown_fields() an unknown name fails instead);
// - array form: the members in declaration order; defaulted members may be
//   left off the end, any other missing one fails with "invalid length <i>,
//   expected struct <Name> with <N> elements". Extra elements fail with
//   "trailing characters" in text and "invalid length <len>, expected fewer
//   elements in array" in a parsed value;
// - anything else: "invalid type: <found>, expected struct <Name>".
// Members of a parsed value are met in ascending byte order of their names,
// members of text in text order; the first fault met is the one reported.
//
// Enumerations are stored as their position in the name list:
//
//   enum class Mode : std::uint8_t { Fast, Slow };
//   constexpr auto describe(json::Tag<Mode>) { return json::enumeration<Mode>("Mode", "fast", "slow"); }
//
// and read from a string equal to a name, or an object whose one member is
// named after it with null as value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/codec.h"

namespace quorb::json {

template <class T>
struct Tag {};

// ---- declarations ----

enum class Presence : std::uint8_t {
  required,   // must be given (and hold a slot in the array form)
  optional,   // std::optional member: absent or null is none; holds a slot in the array form
  defaulted,  // absent (or missing at the end of the array form) keeps the struct's default
};

template <class Owner, class M, class C = Codec<M>>
struct Member {
  static constexpr std::size_t kMaxKeys = 6;
  using codec = C;

  M Owner::*ptr;
  Presence presence;
  std::array<std::string_view, kMaxKeys> keys{};  // keys[0] is the canonical name
  std::size_t key_count = 1;
  bool skip_empty = false;

  constexpr std::string_view name() const { return keys[0]; }
  constexpr bool matches(std::string_view key) const {
    for (std::size_t i = 0; i < key_count; ++i) {
      if (keys[i] == key) return true;
    }
    return false;
  }
  // Further names under which the member is read.
  template <class... K>
  constexpr Member alias(K... more) const {
    static_assert(sizeof...(K) + 1 <= kMaxKeys, "too many aliases");
    Member m = *this;
    ((m.keys[m.key_count++] = std::string_view(more)), ...);
    return m;
  }
  // Another codec for the member's value (a width name, a custom reader).
  template <class C2>
  constexpr Member<Owner, M, C2> as() const {
    return {ptr, presence, keys, key_count, skip_empty};
  }
  // Writers leave the member out when it is none or empty.
  constexpr Member omit_if_empty() const {
    Member m = *this;
    m.skip_empty = true;
    return m;
  }
};

template <class Owner, class M>
constexpr Member<Owner, M> required(std::string_view key, M Owner::*ptr) {
  return {ptr, Presence::required, {key}};
}

template <class Owner, class M>
constexpr Member<Owner, std::optional<M>> optional(std::string_view key, std::optional<M> Owner::*ptr) {
  return {ptr, Presence::optional, {key}};
}

template <class Owner, class M>
constexpr Member<Owner, M> defaulted(std::string_view key, M Owner::*ptr) {
  return {ptr, Presence::defaulted, {key}};
}

// Presence chosen by the caller (records that share members but not rules).
template <class Owner, class M>
constexpr Member<Owner, M> member(std::string_view key, M Owner::*ptr, Presence presence) {
  return {ptr, presence, {key}};
}

template <class T, class... Ms>
struct RecordDesc {
  std::string_view name;
  std::string_view kind;  // "struct"
  std::tuple<Ms...> members;
  bool deny_unknown = false;

  // Reading fails on a member name the record does not declare:
  // "unknown field `<name>`, expected ...".
  constexpr RecordDesc deny_unknown_fields() const {
    RecordDesc d = *this;
    d.deny_unknown = true;
    return d;
  }
};

template <class T, class... Ms>
constexpr RecordDesc<T, Ms...> record(std::string_view name, Ms... members) {
  return {name, "struct", {members...}};
}

template <class E, std::size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<std::string_view, N> names;
};

template <class E, class... S>
constexpr EnumDesc<E, sizeof...(S)> enumeration(std::string_view name, S... names) {
  return {name, {std::string_view(names)...}};
}

// ---- codecs for declared types ----

namespace detail {

template <class D>
struct is_record_desc : std::false_type {};
template <class T, class... Ms>
struct is_record_desc<RecordDesc<T, Ms...>> : std::true_type {};
template <class D>
struct is_enum_desc : std::false_type {};
template <class E, std::size_t N>
struct is_enum_desc<EnumDesc<E, N>> : std::true_type {};

template <class T>
bool is_empty(const T& x) {
  if constexpr (requires { x.has_value(); }) {
    return !x.has_value();
  } else if constexpr (requires { x.empty(); }) {
    return x.empty();
  } else {
    return false;
  }
}

Result<std::size_t> read_variant_name(TextReader& r, std::span<const std::string_view> names);
struct Tagged {
  std::size_t index;
  const Value* payload;  // null for the string form
};
Result<Tagged> variant_of(const Value& v, std::span<const std::string_view> names);
Error unit_for_newtype();

}  // namespace detail

template <class T>
concept DescribedRecord = requires { describe(Tag<T>{}); } &&
                          detail::is_record_desc<decltype(describe(Tag<T>{}))>::value;
template <class T>
concept DescribedEnum = requires { describe(Tag<T>{}); } &&
                        detail::is_enum_desc<decltype(describe(Tag<T>{}))>::value;

// The payload side of an externally tagged value ("Name" or {"Name": payload}).
class VariantText {
 public:
  VariantText(TextReader& r, bool has_payload) : r_(r), has_payload_(has_payload) {}
  bool has_payload() const { return has_payload_; }
  // A variant without data: the payload, if any, must be null.
  Result<void> unit() { return has_payload_ ? read_unit(r_) : Result<void>{}; }
  // A variant carrying one value read by codec C.
  template <class C>
  auto newtype() -> decltype(C::read(std::declval<TextReader&>())) {
    if (!has_payload_) return fail(detail::unit_for_newtype());
    return C::read(r_);
  }

 private:
  TextReader& r_;
  bool has_payload_;
};

class VariantValue {
 public:
  explicit VariantValue(const Value* payload) : payload_(payload) {}
  bool has_payload() const { return payload_ != nullptr; }
  Result<void> unit() { return payload_ ? read_unit(*payload_) : Result<void>{}; }
  template <class C>
  auto newtype() -> decltype(C::read(std::declval<const Value&>())) {
    if (!payload_) return fail(detail::unit_for_newtype());
    return C::read(*payload_);
  }

 private:
  const Value* payload_;
};

// Reads an externally tagged value: a string naming a variant, or an object
// with one member named after it. `on_variant(index, access)` reads the
// payload through access.unit() or access.newtype<C>() and returns Result<T>.
// From text, an object with a second member fails with "expected value";
// from a parsed value, an object without exactly one member fails with
// "invalid value: map, expected map with a single key" and a value that is
// neither string nor object with "invalid type: ..., expected string or map".
template <class T, class F>
Result<T> read_variant(TextReader& r, std::span<const std::string_view> names, F&& on_variant) {
  const int c = r.skip_ws();
  if (c == '"') {
    auto idx = detail::read_variant_name(r, names);
    if (!idx) return fail(std::move(idx.error()));
    VariantText access(r, false);
    return on_variant(*idx, access);
  }
  if (c != '{') return fail(r.peek_error(c < 0 ? Syntax::EofWhileParsingValue : Syntax::ExpectedSomeValue));
  if (auto e = r.enter()) return fail(std::move(*e));
  r.eat();
  auto idx = detail::read_variant_name(r, names);
  if (!idx) return fail(std::move(idx.error()));
  if (auto e = r.parse_object_colon(); !e) return fail(std::move(e.error()));
  VariantText access(r, true);
  Result<T> out = on_variant(*idx, access);
  if (!out) return out;
  r.leave();
  const int end = r.skip_ws();
  if (end == '}') {
    r.eat();
    return out;
  }
  return fail(r.error(end < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedSomeValue));
}

template <class T, class F>
Result<T> read_variant(const Value& v, std::span<const std::string_view> names, F&& on_variant) {
  auto tagged = detail::variant_of(v, names);
  if (!tagged) return fail(std::move(tagged.error()));
  VariantValue access(tagged->payload);
  return on_variant(tagged->index, access);
}

template <class E>
struct EnumCodec {
  static constexpr auto desc = describe(Tag<E>{});

  static std::string_view name_of(E e) { return desc.names[static_cast<std::size_t>(e)]; }

  static Result<E> read(TextReader& r) { return read_variant<E>(r, desc.names, pick); }
  static Result<E> read(const Value& v) { return read_variant<E>(v, desc.names, pick); }
  static Value to_value(E e) { return Value(std::string(name_of(e))); }
  static void write(Writer& w, E e) { w.string_value(name_of(e)); }

 private:
  static constexpr auto pick = [](std::size_t i, auto& access) -> Result<E> {
    if (auto e = access.unit(); !e) return fail(std::move(e.error()));
    return static_cast<E>(i);
  };
};

namespace detail {

// One member of a record, type-erased: the record loops in record.cpp are
// compiled once and reach each member through these functions.
struct MemberOps {
  const std::string_view* keys;  // keys[0] is the canonical name
  std::size_t key_count;
  Presence presence;
  bool skip_empty;
  Result<void> (*read_text)(TextReader&, void* record);
  Result<void> (*read_value)(const Value&, void* record);
  void (*clear)(void* record);  // an absent optional member: none
  void (*write)(Writer&, const void* record);
  Value (*to_value)(const void* record);
  bool (*is_empty)(const void* record);
};

struct RecordInfo {
  std::string_view kind;
  std::string_view name;
  std::span<const MemberOps> members;
  bool deny_unknown = false;
};

Result<void> read_record(TextReader& r, const RecordInfo& info, void* record);
Result<void> read_record(const Value& v, const RecordInfo& info, void* record);
void write_record(Writer& w, const RecordInfo& info, const void* record);
Value record_value(const RecordInfo& info, const void* record);

}  // namespace detail

template <class T>
struct RecordCodec {
  static constexpr auto desc = describe(Tag<T>{});

  static Result<T> read(TextReader& r) { return read_into(r); }
  static Result<T> read(const Value& v) { return read_into(v); }
  static Value to_value(const T& x) { return detail::record_value(info, &x); }
  // Members in declaration order.
  static void write(Writer& w, const T& x) { detail::write_record(w, info, &x); }

 private:
  template <class Src>
  static Result<T> read_into(Src& src) {
    T out{};
    if (auto e = detail::read_record(src, info, &out); !e) return fail(std::move(e.error()));
    return out;
  }

  template <std::size_t I>
  static constexpr const auto& member() {
    return std::get<I>(desc.members);
  }
  template <std::size_t I>
  using codec_at = typename std::decay_t<decltype(std::get<I>(desc.members))>::codec;

  template <std::size_t I, class Src>
  static Result<void> read_at(Src& src, void* record) {
    auto v = codec_at<I>::read(src);
    if (!v) return fail(std::move(v.error()));
    static_cast<T*>(record)->*(member<I>().ptr) = std::move(*v);
    return {};
  }
  template <std::size_t I>
  static Result<void> read_text_at(TextReader& r, void* record) {
    return read_at<I>(r, record);
  }
  template <std::size_t I>
  static Result<void> read_value_at(const Value& v, void* record) {
    return read_at<I>(v, record);
  }
  template <std::size_t I>
  static void clear_at(void* record) {
    static_cast<T*>(record)->*(member<I>().ptr) = {};
  }
  template <std::size_t I>
  static void write_at(Writer& w, const void* record) {
    codec_at<I>::write(w, static_cast<const T*>(record)->*(member<I>().ptr));
  }
  template <std::size_t I>
  static Value to_value_at(const void* record) {
    return codec_at<I>::to_value(static_cast<const T*>(record)->*(member<I>().ptr));
  }
  template <std::size_t I>
  static bool is_empty_at(const void* record) {
    return detail::is_empty(static_cast<const T*>(record)->*(member<I>().ptr));
  }

  template <std::size_t... I>
  static constexpr auto make_ops(std::index_sequence<I...>) {
    return std::array<detail::MemberOps, sizeof...(I)>{detail::MemberOps{
        member<I>().keys.data(), member<I>().key_count, member<I>().presence, member<I>().skip_empty,
        &read_text_at<I>, &read_value_at<I>, &clear_at<I>, &write_at<I>, &to_value_at<I>, &is_empty_at<I>}...};
  }

  static constexpr auto ops = make_ops(std::make_index_sequence<std::tuple_size_v<decltype(desc.members)>>());
  static constexpr detail::RecordInfo info{desc.kind, desc.name, ops, desc.deny_unknown};
};

template <DescribedRecord T>
struct Codec<T> : RecordCodec<T> {};
template <DescribedEnum T>
struct Codec<T> : EnumCodec<T> {};

// ---- whole documents ----

// A document of type T from text; only white space may follow it. Errors
// carry the position where reading stopped.
template <class T, class C = Codec<T>>
Result<T> from_text(std::string_view text) {
  TextReader r(text);
  auto v = C::read(r);
  if (!v) return v;
  if (auto e = r.end(); !e) return fail(std::move(e.error()));
  return v;
}

template <class T, class C = Codec<T>>
Result<T> from_value(const Value& v) {
  return C::read(v);
}

// A generic value: objects list their members sorted by name.
template <class T, class C = Codec<T>>
Value to_value(const T& x) {
  return C::to_value(x);
}

// Text with record members in declaration order: compact, or pretty with
// `indent` spaces per level.
template <class T, class C = Codec<T>>
std::string to_text(const T& x, int indent = 0) {
  Writer w(indent);
  C::write(w, x);
  return w.take();
}

}  // namespace quorb::json
