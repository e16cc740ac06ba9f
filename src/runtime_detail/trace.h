/*
 * Declares the records a stored mixed-listener trace is parsed into. Beside each record is a
 * describe overload that pairs every JSON member name with the field it fills and marks the member
 * required, optional or defaulted. The trace nests a vector of entries and two vectors of
 * summaries, so one parse reads all three shapes. Each defaulted operator== compares fields in
 * declaration order and vectors element by element. Two traces are equal only when their entries
 * and both summary lists match in the same order.
 */
#pragma once
// The mixed listener's trace: one entry per classified inbound connection,
// with totals per listener and per node. Stored as JSON text in the
// snapshot metadata; read only, and of it only the entries are used.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "runtime_detail/values.h"

namespace quorb::runtime_detail {

// One classified connection. The std::optional fields stay empty when the document leaves them
// out.
struct MixedListenerTraceEntry {
  std::string listener_name;
  std::string inbound_tag;  // "inbound:<node>" names the node
  std::string protocol;
  std::string classifier_source;
  std::string candidate_hit;
  std::optional<std::string> transport_unwrap;
  std::optional<std::string> user_resolution;
  std::optional<std::string> contract_combo;
  bool fallback_taken = false;
  std::optional<std::string> fallback_target;
  std::optional<std::string> fallback_behavior;

  bool operator==(const MixedListenerTraceEntry&) const = default;
};

// The JSON keys are the quoted strings, not the field names. Renaming a field leaves the accepted
// document unchanged, while editing a string changes it.
constexpr auto describe(json::Tag<MixedListenerTraceEntry>) {
  using S = MixedListenerTraceEntry;
  return json::record<S>(
      "MixedListenerTraceEntry", json::required("listener_name", &S::listener_name),
      json::required("inbound_tag", &S::inbound_tag), json::required("protocol", &S::protocol),
      json::required("classifier_source", &S::classifier_source), json::required("candidate_hit", &S::candidate_hit),
      json::optional("transport_unwrap", &S::transport_unwrap),
      json::optional("user_resolution", &S::user_resolution), json::optional("contract_combo", &S::contract_combo),
      json::defaulted("fallback_taken", &S::fallback_taken), json::optional("fallback_target", &S::fallback_target),
      json::optional("fallback_behavior", &S::fallback_behavior));
}

struct MixedListenerListenerSummary {
  std::string listener_name;
  // CountMap is a std::map, so these counts come out in ascending byte order of their names,
  // whatever order the document used.
  CountMap candidate_hits;
  CountMap transport_unwraps;

  bool operator==(const MixedListenerListenerSummary&) const = default;
};

constexpr auto describe(json::Tag<MixedListenerListenerSummary>) {
  using S = MixedListenerListenerSummary;
  return json::record<S>("MixedListenerListenerSummary", json::required("listener_name", &S::listener_name),
                         json::required("candidate_hits", &S::candidate_hits),
                         json::required("transport_unwraps", &S::transport_unwraps));
}

struct MixedListenerNodeSummary {
  std::string node_id;
  CountMap user_resolutions;
  CountMap contract_combos;
  // A plain count beside the name-keyed maps. Its initializer makes it zero in a
  // default-constructed summary.
  std::uint64_t fallback_success_count = 0;
  CountMap fallback_targets;
  CountMap fallback_behaviors;

  bool operator==(const MixedListenerNodeSummary&) const = default;
};

constexpr auto describe(json::Tag<MixedListenerNodeSummary>) {
  using S = MixedListenerNodeSummary;
  return json::record<S>("MixedListenerNodeSummary", json::required("node_id", &S::node_id),
                         json::required("user_resolutions", &S::user_resolutions),
                         json::required("contract_combos", &S::contract_combos),
                         json::defaulted("fallback_success_count", &S::fallback_success_count),
                         json::defaulted("fallback_targets", &S::fallback_targets),
                         json::defaulted("fallback_behaviors", &S::fallback_behaviors));
}

struct MixedListenerTrace {
  // Entries keep document order. Nothing here sorts them or drops duplicates.
  std::vector<MixedListenerTraceEntry> entries;
  std::vector<MixedListenerListenerSummary> listener_summaries;  // read, not consulted
  std::vector<MixedListenerNodeSummary> node_summaries;          // read, not consulted

  // The whole stored text; callers treat a failure like an absent trace.
  static json::Result<MixedListenerTrace> from_json(std::string_view text);

  bool operator==(const MixedListenerTrace&) const = default;
};

// Only entries is marked required. The two summary lists are marked defaulted.
constexpr auto describe(json::Tag<MixedListenerTrace>) {
  using S = MixedListenerTrace;
  return json::record<S>("MixedListenerTrace", json::required("entries", &S::entries),
                         json::defaulted("listener_summaries", &S::listener_summaries),
                         json::defaulted("node_summaries", &S::node_summaries));
}

}  // namespace quorb::runtime_detail
