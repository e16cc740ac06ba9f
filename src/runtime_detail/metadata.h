#pragma once
// Parsers of the flat text values that a server instance reports in its
// snapshot metadata: counters, session counters, text maps, counts, result
// lists and certificate summaries, plus the per-node selections applied to
// them. No parser fails: text it cannot use is skipped, and an absent value
// gives the empty form.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime_detail/documents.h"
#include "runtime_detail/values.h"

namespace quorb::runtime_detail {

// One metadata value; none when the key is missing or there is no snapshot.
using MetadataValue = std::optional<std::string_view>;

// The value under `key`; `metadata` may be null (no snapshot).
MetadataValue metadata_value(const StringMap* metadata, std::string_view key);

// The certificate state the runtime side reports for one node.
struct CertSummary {
  OptText mode;
  OptText status;
  OptText provider;
  OptText dns_provider;
  OptText subject;
  OptText last_result;

  bool operator==(const CertSummary&) const = default;
};

using CertSummaryMap = std::map<std::string, CertSummary>;

// An unsigned decimal that fits in 64 bits: an optional "+", then digits only.
std::optional<std::uint64_t> parse_u64_text(std::string_view text);

// name=count,...: the last count of a name wins.
CountMap parse_metadata_counters(MetadataValue value);
// name=tcp:N|udp:M,...: both counts start at 0, the name is kept even when no part reads.
SessionCounterMap parse_metadata_tcp_udp_counts(MetadataValue value);
// name=text,...
StringMap parse_metadata_strings(MetadataValue value);
// The trimmed text; empty or "none" gives none.
OptText parse_metadata_none(MetadataValue value);
// The whole value as a count; 0 when it does not read.
std::uint64_t parse_metadata_count(MetadataValue value);
// Entries that begin with an "inbound:" or "listener:" item, the items that
// follow joined to them by ",".
TextList parse_metadata_results(MetadataValue value);
// id:key=value:key=value,...: a later item of the same id replaces the record.
CertSummaryMap parse_cert_summary(MetadataValue value);

// Entries of a parsed result list that begin with "inbound:" and the node id
// (a plain prefix test).
TextList node_results(const TextList& entries, std::string_view node_id);

// Members whose name begins with the node id and "/", names kept whole.
template <class Map>
Map node_user_map(const Map& all, std::string_view node_id) {
  std::string prefix(node_id);
  prefix += '/';
  Map out;
  for (auto it = all.lower_bound(prefix); it != all.end() && it->first.starts_with(prefix); ++it) out.insert(*it);
  return out;
}

// Entries holding "=<kind>_in:" or ",<kind>_in:", each counted once.
std::uint64_t count_session_results(const TextList& entries, std::string_view kind);
// Identity-header entries of one node holding "=<kind>:<outcome>:" or ending
// with "=<kind>:<outcome>", each counted once.
std::uint64_t count_eih_results(const TextList& node_entries, std::string_view kind, std::string_view outcome);

}  // namespace quorb::runtime_detail
