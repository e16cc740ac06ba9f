#pragma once
// Builders of the four runtime-detail documents from a working set and the
// metadata of a runtime snapshot. Every metadata value is parsed once per
// document into the protocol's inputs; a node builder only selects from them.
// A node builder advances `position` over the working set's nodes to the
// next node of its protocol and answers that node's record, or none at the
// end of the list.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "runtime_detail/documents.h"
#include "runtime_detail/metadata.h"
#include "runtime_detail/trace.h"
#include "runtime_detail/values.h"
#include "runtime_detail/working_set.h"

namespace quorb::runtime_detail {

// `metadata` is the snapshot instance's metadata, or null without a snapshot.

// ---- VLESS ----

struct VlessInputs {
  TextList session_results;
  TextList handshake_results;
  CountMap user_auth_successes;
  CountMap user_session_counts;
  CountMap user_ip_counts;
  CountMap user_device_counts;

  static VlessInputs read(const StringMap* metadata);
};

std::optional<VlessNodeRuntimeDetail> build_vless_node_detail(const WorkingSet& ws, const VlessInputs& in,
                                                              std::size_t& position);
VlessRuntimeDetail build_vless_runtime_detail(const WorkingSet& ws, const StringMap* metadata);

// ---- Trojan ----

// Fallback totals per node key, computed from the entries of the trace
// stored under "listener.mixed_trace_json"; empty when it is missing or does
// not read.
std::map<std::string, MixedListenerNodeSummary> summarize_mixed_trace(const StringMap* metadata);
// The key of the highest count, "none" never chosen; of equal counts the greatest key.
OptText most_frequent_key(const CountMap& counts);

struct TrojanInputs {
  std::uint64_t auth_failure_count = 0;
  TextList auth_failures;
  TextList session_results;
  TextList handshake_results;
  CountMap user_auth_successes;
  CountMap user_auth_failures;
  CountMap user_session_counts;
  CountMap user_ip_counts;
  CountMap user_device_counts;
  std::map<std::string, MixedListenerNodeSummary> fallback_summaries;

  static TrojanInputs read(const StringMap* metadata);
};

std::optional<TrojanNodeRuntimeDetail> build_trojan_node_detail(const WorkingSet& ws, const TrojanInputs& in,
                                                                std::size_t& position);
TrojanRuntimeDetail build_trojan_runtime_detail(const WorkingSet& ws, const StringMap* metadata);

// ---- Shadowsocks ----

struct ShadowsocksInputs {
  std::uint64_t auth_failure_count = 0;
  std::uint64_t limit_hit_count = 0;
  TextList auth_failures;
  TextList limit_hits;
  TextList session_results;
  TextList limit_results;
  TextList handshake_results;
  TextList eih_results;
  CountMap user_auth_successes;
  CountMap user_auth_failures;
  CountMap user_limit_hits;
  SessionCounterMap user_session_counts;
  CountMap user_ip_counts;
  CountMap user_device_counts;

  static ShadowsocksInputs read(const StringMap* metadata);
};

std::optional<ShadowsocksNodeRuntimeDetail> build_shadowsocks_node_detail(const WorkingSet& ws,
                                                                          const ShadowsocksInputs& in,
                                                                          std::size_t& position);
ShadowsocksRuntimeDetail build_shadowsocks_runtime_detail(const WorkingSet& ws, const StringMap* metadata);

// ---- AnyTLS ----

struct AnyTlsInputs {
  TextList session_results;
  TextList handshake_results;
  TextList auth_failures;
  TextList reject_results;
  CountMap user_auth_successes;
  CountMap user_auth_failures;
  SessionCounterMap user_session_counts;
  CountMap user_ip_counts;
  CountMap user_device_counts;
  StringMap cert_modes;
  StringMap cert_statuses;
  CertSummaryMap cert_summaries;

  static AnyTlsInputs read(const StringMap* metadata);
};

std::optional<AnyTlsNodeRuntimeDetail> build_anytls_node_detail(const WorkingSet& ws, const AnyTlsInputs& in,
                                                                std::size_t& position);
// Also fills the certificate task's status and last error.
AnyTlsRuntimeDetail build_anytls_runtime_detail(const WorkingSet& ws, const StringMap* metadata);

}  // namespace quorb::runtime_detail
