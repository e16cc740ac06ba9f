/*
 * Implements the snapshot metadata parsers on two cutters. for_each_item splits a value at commas,
 * trims each piece and drops empty and "none" pieces. for_each_piece splits at one separator and
 * keeps every piece, empty ones too. Parsers of name=text items part them at the first "=" through
 * split_pair, so the text side may hold more "=" signs. Map keys and texts are copied into owned
 * strings, so results do not point into the metadata map.
 */
#include "runtime_detail/metadata.h"

#include "base/text.h"
#include "base/utf8.h"

namespace quorb::runtime_detail {
namespace {

constexpr std::string_view kNone = "none";

// Calls f for every item of a comma-separated value: pieces trimmed of white
// space, empty ones and "none" skipped.
template <class F>
void for_each_item(MetadataValue value, F&& f) {
  if (!value) return;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    // substr with npos takes the rest, so the last item needs no trailing comma; e.g. " a=1,
    // ,none,b=2" calls f with "a=1" and "b=2" only.
    const std::string_view item = trim_white_space(rest.substr(0, comma));
    if (!item.empty() && item != kNone) f(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// Splits at the first "="; none when there is no "=".
std::optional<std::pair<std::string_view, std::string_view>> split_pair(std::string_view item) {
  const auto eq = item.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::pair{item.substr(0, eq), item.substr(eq + 1)};
}

// Calls f for every piece of text between the separators.
template <class F>
void for_each_piece(std::string_view text, char sep, F&& f) {
  while (true) {
    const auto at = text.find(sep);
    f(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

MetadataValue metadata_value(const StringMap* metadata, std::string_view key) {
  if (!metadata) return std::nullopt;
  const auto it = metadata->find(std::string(key));
  if (it == metadata->end()) return std::nullopt;
  // The view points into the map's stored string and stays valid only while that entry lives
  // unchanged.
  return std::string_view(it->second);
}

std::optional<std::uint64_t> parse_u64_text(std::string_view text) {
  const auto v = parse_decimal<std::uint64_t>(text);
  return v ? std::optional(*v) : std::nullopt;
}

CountMap parse_metadata_counters(MetadataValue value) {
  CountMap out;
  for_each_item(value, [&](std::string_view item) {
    const auto pair = split_pair(item);
    if (!pair) return;
    // An item whose count does not read is dropped entirely rather than stored as 0.
    if (const auto n = parse_u64_text(pair->second)) out.insert_or_assign(std::string(pair->first), *n);
  });
  return out;
}

SessionCounterMap parse_metadata_tcp_udp_counts(MetadataValue value) {
  SessionCounterMap out;
  for_each_item(value, [&](std::string_view item) {
    const auto pair = split_pair(item);
    if (!pair) return;
    ShadowsocksUserSessionCounters counts;
    for_each_piece(pair->second, '|', [&](std::string_view part) {
      const auto colon = part.find(':');
      if (colon == std::string_view::npos) return;
      const std::string_view kind = part.substr(0, colon);
      // An unreadable number gives 0 and unknown kinds are ignored: "a=tcp:3|udp:x|quic:5" yields
      // tcp 3, udp 0.
      const std::uint64_t n = parse_u64_text(part.substr(colon + 1)).value_or(0);
      if (kind == "tcp") counts.tcp = n;
      if (kind == "udp") counts.udp = n;
    });
    out.insert_or_assign(std::string(pair->first), counts);
  });
  return out;
}

StringMap parse_metadata_strings(MetadataValue value) {
  StringMap out;
  for_each_item(value, [&](std::string_view item) {
    if (const auto pair = split_pair(item)) out.insert_or_assign(std::string(pair->first), std::string(pair->second));
  });
  return out;
}

OptText parse_metadata_none(MetadataValue value) {
  if (!value) return std::nullopt;
  const std::string_view text = trim_white_space(*value);
  if (text.empty() || text == kNone) return std::nullopt;
  return std::string(text);
}

std::uint64_t parse_metadata_count(MetadataValue value) {
  if (!value) return 0;
  return parse_u64_text(*value).value_or(0);
}

TextList parse_metadata_results(MetadataValue value) {
  TextList out;
  std::string current;
  for_each_item(value, [&](std::string_view item) {
    // A start item closes the entry built so far; items before the first start form one leading
    // entry, so "x,y,inbound:n=a,b" yields "x,y" and "inbound:n=a,b".
    if (item.starts_with("inbound:") || item.starts_with("listener:")) {
      if (!current.empty()) out.push_back(std::move(current));
      current.assign(item);
      return;
    }
    // Empty and "none" items were already dropped by for_each_item, so they vanish from the joined
    // entry.
    if (!current.empty()) current += ',';
    current += item;
  });
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

CertSummaryMap parse_cert_summary(MetadataValue value) {
  CertSummaryMap out;
  for_each_item(value, [&](std::string_view item) {
    const auto colon = item.find(':');
    const std::string_view node_id = item.substr(0, colon);
    CertSummary summary;
    if (colon != std::string_view::npos) {
      // Values are cut at every colon, so "subject=a:b" stores "a" and skips the piece "b", which
      // has no "=".
      for_each_piece(item.substr(colon + 1), ':', [&](std::string_view part) {
        const auto pair = split_pair(part);
        if (!pair) return;
        const auto& [key, text] = *pair;
        OptText* field = key == "mode"           ? &summary.mode
                         : key == "status"       ? &summary.status
                         : key == "provider"     ? &summary.provider
                         : key == "dns_provider" ? &summary.dns_provider
                         : key == "subject"      ? &summary.subject
                         : key == "last_result"  ? &summary.last_result
                                                 : nullptr;
        // Unknown keys are skipped; a value that trims to empty or "none" sets the field to none.
        if (field) *field = parse_metadata_none(text);
      });
    }
    out.insert_or_assign(std::string(node_id), std::move(summary));
  });
  return out;
}

TextList node_results(const TextList& entries, std::string_view node_id) {
  std::string prefix = "inbound:";
  prefix += node_id;
  TextList out;
  for (const auto& e : entries)
    if (e.starts_with(prefix)) out.push_back(e);
  return out;
}

std::uint64_t count_session_results(const TextList& entries, std::string_view kind) {
  // For kind "tcp" the search texts are "=tcp_in:" and ",tcp_in:", matching the first item after a
  // name or any later item of a joined entry.
  const std::string tail = std::string(kind) + "_in:";
  const std::string after_eq = "=" + tail;
  const std::string after_comma = "," + tail;
  std::uint64_t n = 0;
  for (const auto& e : entries)
    if (contains(e, after_eq) || contains(e, after_comma)) ++n;
  return n;
}

std::uint64_t count_eih_results(const TextList& node_entries, std::string_view kind, std::string_view outcome) {
  // Requiring ":" after the outcome inside an entry keeps outcome "o" from counting "=k:ok:"; the
  // ending test covers an entry whose last item is "=k:o".
  const std::string ending = "=" + std::string(kind) + ":" + std::string(outcome);
  const std::string inner = ending + ":";
  std::uint64_t n = 0;
  for (const auto& e : node_entries)
    if (contains(e, inner) || e.ends_with(ending)) ++n;
  return n;
}

}  // namespace quorb::runtime_detail
