/*
 * Runs the record and variant reads and writes that the templates in record.h reach through a
 * RecordInfo and its table of type-erased MemberOps, so each loop exists once for all record
 * types. Text reads step a TextReader: object keys are matched to members, each value goes to that
 * member's read_text, and finish_object settles the absent ones; the array form walks members in
 * declaration order through read_positional. Parsed values take the same paths through read_value
 * and give the same error texts.
 */
#include "json/record.h"

#include <vector>

#include <fmt/format.h>

namespace quorb::json::detail {
namespace {

std::string expecting(const RecordInfo& info) { return fmt::format("{} {}", info.kind, info.name); }

Error too_short(const RecordInfo& info, std::size_t index) {
  const std::size_t n = info.members.size();
  return invalid_length(index, fmt::format("{} {} with {} element{}", info.kind, info.name, n, n == 1 ? "" : "s"));
}

// The member a key names (canonical name or alias), or -1.
int find_member(const RecordInfo& info, std::string_view key) {
  // Scans members in declaration order and then each member's names, so the first member declaring
  // a key wins.
  for (std::size_t i = 0; i < info.members.size(); ++i) {
    const MemberOps& m = info.members[i];
    for (std::size_t k = 0; k < m.key_count; ++k) {
      if (m.keys[k] == key) return static_cast<int>(i);
    }
  }
  return -1;
}

Error unknown_field(std::string_view key, const RecordInfo& info) {
  std::vector<std::string_view> names;
  for (const MemberOps& m : info.members) names.push_back(m.keys[0]);
  return json::unknown_field(key, names);
}

// After an object: the first absent required member fails; absent optional
// members are none; absent defaulted members keep their value.
Result<void> finish_object(const RecordInfo& info, const std::vector<bool>& seen, void* record) {
  // Walks in declaration order, so of several absent required members the first declared one is
  // reported, and optional members before it have already been cleared.
  for (std::size_t i = 0; i < info.members.size(); ++i) {
    if (seen[i]) continue;
    const MemberOps& m = info.members[i];
    if (m.presence == Presence::required) return fail(missing_field(m.keys[0]));
    if (m.presence == Presence::optional) m.clear(record);
  }
  return {};
}

// The array form: `next(member)` reads the next element into the record,
// answering false when the array has ended.
template <class Next>
Result<void> read_positional(const RecordInfo& info, Next&& next) {
  // Once next answers false it is not called again, so the closing ']' stays unread and each later
  // member must be defaulted. After the last member next is not called either, so extra elements
  // are not noticed here.
  bool ended = false;
  for (std::size_t i = 0; i < info.members.size(); ++i) {
    const MemberOps& m = info.members[i];
    if (!ended) {
      auto more = next(m);
      if (!more) return fail(std::move(more.error()));
      ended = !*more;
    }
    // For Peer, ["x"] reads name, ends at port (defaulted, kept), then fails at note with invalid
    // length 2, expected struct Peer with 3 elements.
    if (ended && m.presence != Presence::defaulted) return fail(too_short(info, i));
  }
  return {};
}

Result<void> read_object(TextReader& r, const RecordInfo& info, void* record) {
  std::vector<bool> seen(info.members.size());
  bool first = true;
  while (true) {
    auto key = r.next_key(first);
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    const int idx = find_member(info, **key);
    // A repeated member fails before its value is read.
    if (idx >= 0 && seen[static_cast<std::size_t>(idx)]) {
      // Fires for a member seen under any of its names, e.g. Peer's "name" followed by "tag".
      return fail(duplicate_field(info.members[static_cast<std::size_t>(idx)].keys[0]));
    }
    // The colon is read before the unknown-key check, so fix places that error at the colon, not
    // at the key.
    if (auto e = r.parse_object_colon(); !e) return e;
    if (idx < 0) {
      if (info.deny_unknown) return fail(r.fix(unknown_field(**key, info)));
      if (auto e = r.ignore_value(); !e) return e;
      continue;
    }
    seen[static_cast<std::size_t>(idx)] = true;
    if (auto e = info.members[static_cast<std::size_t>(idx)].read_text(r, record); !e) return e;
  }
  return finish_object(info, seen, record);
}

Result<void> read_array(TextReader& r, const RecordInfo& info, void* record) {
  bool first = true;
  return read_positional(info, [&](const MemberOps& m) -> Result<bool> {
    auto more = r.next_element(first);
    // An error, or false at ']', is passed back unchanged.
    if (!more || !*more) return more;
    if (auto e = m.read_text(r, record); !e) return fail(std::move(e.error()));
    return true;
  });
}

// The index is the name's position in names, which EnumCodec casts to the enumerator.
Result<std::size_t> find_variant(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return fail(unknown_variant(name, names));
}

}  // namespace

Result<void> read_record(TextReader& r, const RecordInfo& info, void* record) {
  // Only '[' or '{' may open a record; the lambda receives the byte found and picks the form from
  // it.
  return read_container<void>(
      r, "[{", [&] { return expecting(info); },
      [&](int c) { return c == '[' ? read_array(r, info, record) : read_object(r, info, record); });
}

Result<void> read_record(const Value& v, const RecordInfo& info, void* record) {
  if (v.is_object()) {
    // Members in ascending byte order of their names.
    std::vector<bool> seen(info.members.size());
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Names in a parsed object are unique, so a duplicate here means two names of one member:
      // Peer's {"name":…,"tag":…} fails at "tag", the later name in byte order.
      const int idx = find_member(info, it.key());
      if (idx < 0 && info.deny_unknown) return fail(unknown_field(it.key(), info));
      if (idx < 0) continue;
      const auto i = static_cast<std::size_t>(idx);
      if (seen[i]) return fail(duplicate_field(info.members[i].keys[0]));
      seen[i] = true;
      if (auto e = info.members[i].read_value(it.value(), record); !e) return e;
    }
    return finish_object(info, seen, record);
  }
  if (!v.is_array()) return fail(invalid_type(describe_value(v), expecting(info)));
  std::size_t next = 0;
  auto res = read_positional(info, [&](const MemberOps& m) -> Result<bool> {
    if (next >= v.size()) return false;
    if (auto e = m.read_value(v[next++], record); !e) return fail(std::move(e.error()));
    return true;
  });
  // Extra elements are checked only after every member read without fault, so an element error is
  // reported first; two members given three good elements gives invalid length 3.
  if (res && v.size() > info.members.size()) return fail(invalid_length(v.size(), "fewer elements in array"));
  return res;
}

void write_record(Writer& w, const RecordInfo& info, const void* record) {
  w.begin_object();
  for (const MemberOps& m : info.members) {
    // Members that are none or empty are left out, not written as null.
    if (m.skip_empty && m.is_empty(record)) continue;
    w.key(m.keys[0]);
    m.write(w, record);
  }
  w.end_object();
}

Value record_value(const RecordInfo& info, const void* record) {
  Value obj = Value::object();
  for (const MemberOps& m : info.members) {
    if (m.skip_empty && m.is_empty(record)) continue;
    obj[std::string(m.keys[0])] = m.to_value(record);
  }
  return obj;
}

Result<std::size_t> read_variant_name(TextReader& r, std::span<const std::string_view> names) {
  auto name = read_string(r, "variant identifier");
  if (!name) return fail(std::move(name.error()));
  auto idx = find_variant(*name, names);
  // fix places the unknown-variant error at the name's closing quote.
  if (!idx) return fail(r.fix(std::move(idx.error())));
  return idx;
}

Result<Tagged> variant_of(const Value& v, std::span<const std::string_view> names) {
  const Value* payload = nullptr;
  const std::string* name = nullptr;
  if (v.is_object()) {
    // An empty object and one with two or more members both fail here.
    if (v.size() != 1) return fail(invalid_value(kMap, "map with a single key"));
    name = &v.begin().key();
    payload = &v.begin().value();
  } else if (v.is_string()) {
    // The bare string form leaves payload null, which VariantValue treats as having no payload.
    name = &v.get_ref<const std::string&>();
  } else {
    return fail(invalid_type(describe_value(v), "string or map"));
  }
  auto idx = find_variant(*name, names);
  if (!idx) return fail(std::move(idx.error()));
  return Tagged{*idx, payload};
}

Error unit_for_newtype() { return invalid_type(kUnitVariant, "newtype variant"); }

}  // namespace quorb::json::detail
