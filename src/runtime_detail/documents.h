/*
 * Declares the JSON shape of each runtime-detail record by pairing every struct with a describe
 * overload that lists its members and marks each one required, optional or defaulted. The VLESS
 * and Trojan node records inherit NodeDetailHead and splice head_members() in front of their own
 * entries, so both begin with the same eight members. Each top-level document holds a vector of
 * node records and is read and written in documents.cpp through these descriptions. Defaulted
 * equality compares every member, so a document read back from text can be compared with one built
 * in code.
 */
#pragma once
// Runtime-detail documents: the per-protocol node records and the four
// top-level answers. Read back from stored text (strictly, no partial
// result) and written pretty: two spaces per level, every member in
// declaration order, absent values as null, empty lists and maps as [] and
// {} on their member's line, maps in ascending byte order of their keys, no
// line break at the end.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "runtime_detail/values.h"

namespace quorb::runtime_detail {

// Per-user session counts of a Shadowsocks or AnyTLS node: {tcp, udp} or [tcp, udp].
struct ShadowsocksUserSessionCounters {
  // Both counters are required, so an entry lacking either one fails to read, and with strict
  // reading the whole document fails.
  std::uint64_t tcp = 0;
  std::uint64_t udp = 0;

  bool operator==(const ShadowsocksUserSessionCounters&) const = default;
};

// Each describe overload is selected by its Tag type; the order of its member list is the order
// the members are written, here tcp then udp.
constexpr auto describe(json::Tag<ShadowsocksUserSessionCounters>) {
  using S = ShadowsocksUserSessionCounters;
  return json::record<S>("ShadowsocksUserSessionCounters", json::required("tcp", &S::tcp),
                         json::required("udp", &S::udp));
}

using SessionCounterMap = std::map<std::string, ShadowsocksUserSessionCounters>;

// The leading members of the VLESS and Trojan records.
struct NodeDetailHead {
  // Required in both head-based records, so a stored VLESS or Trojan node without node_id fails
  // the whole document.
  std::string node_id;
  OptText transport;
  TextList transport_layers;
  OptText transport_combo;
  TextList users;
  TextList session_results;
  // Both counts read as 0 when left out, unlike the required lists above them.
  std::uint64_t tcp_session_count = 0;
  std::uint64_t udp_session_count = 0;

  bool operator==(const NodeDetailHead&) const = default;
};

// Kept as a tuple rather than a describe of its own so each derived record can tuple_cat its own
// entries after it. The member pointers name NodeDetailHead members, which apply to the derived
// records through public inheritance. transport and transport_combo may be absent or null, the two
// session counts fall back to 0, and node_id and the three lists must appear.
constexpr auto head_members() {
  using S = NodeDetailHead;
  return std::tuple{json::required("node_id", &S::node_id),
                    json::optional("transport", &S::transport),
                    json::required("transport_layers", &S::transport_layers),
                    json::optional("transport_combo", &S::transport_combo),
                    json::required("users", &S::users),
                    json::required("session_results", &S::session_results),
                    json::defaulted("tcp_session_count", &S::tcp_session_count),
                    json::defaulted("udp_session_count", &S::udp_session_count)};
}

// The VLESS node: exactly the members that the other node records share by name.
struct VlessNodeRuntimeDetail : NodeDetailHead {
  TextList handshake_results;
  // These four maps may be left out of stored text and then read as empty; when written they
  // always appear, as {} if empty.
  CountMap user_auth_successes;
  CountMap user_session_counts;
  CountMap user_ip_counts;
  CountMap user_device_counts;

  bool operator==(const VlessNodeRuntimeDetail&) const = default;
};

// Concatenates the eight head entries with the five VLESS ones, so the written order is the head
// members first, then handshake_results and the four user maps.
constexpr auto describe(json::Tag<VlessNodeRuntimeDetail>) {
  using S = VlessNodeRuntimeDetail;
  return record_of<S>("VlessNodeRuntimeDetail",
                      std::tuple_cat(head_members(),
                                     std::tuple{json::required("handshake_results", &S::handshake_results),
                                                json::defaulted("user_auth_successes", &S::user_auth_successes),
                                                json::defaulted("user_session_counts", &S::user_session_counts),
                                                json::defaulted("user_ip_counts", &S::user_ip_counts),
                                                json::defaulted("user_device_counts", &S::user_device_counts)}));
}

// Unlike the VLESS record, the user maps are required here.
struct TrojanNodeRuntimeDetail : NodeDetailHead {
  // Of the Trojan-only members, only the four fallback ones may be left out: fallback_taken reads
  // as false, fallback_success_count as 0, and target and behavior as absent.
  bool fallback_taken = false;
  OptText fallback_target;
  OptText fallback_behavior;
  std::uint64_t fallback_success_count = 0;
  TextList handshake_results;
  // Read and written independently of auth_failures; the record does not check the count against
  // the list's length.
  std::uint64_t auth_failure_count = 0;
  TextList auth_failures;
  CountMap user_auth_successes;
  CountMap user_auth_failures;
  // A plain CountMap, unlike the SessionCounterMap used for this member in the Shadowsocks and
  // AnyTLS records.
  CountMap user_session_counts;  // one count per user
  CountMap user_ip_counts;
  CountMap user_device_counts;

  bool operator==(const TrojanNodeRuntimeDetail&) const = default;
};

// Head entries first, then the fallback group, then the handshake, failure and user members, each
// in declaration order.
constexpr auto describe(json::Tag<TrojanNodeRuntimeDetail>) {
  using S = TrojanNodeRuntimeDetail;
  return record_of<S>("TrojanNodeRuntimeDetail",
                      std::tuple_cat(head_members(),
                                     std::tuple{json::defaulted("fallback_taken", &S::fallback_taken),
                                                json::optional("fallback_target", &S::fallback_target),
                                                json::optional("fallback_behavior", &S::fallback_behavior),
                                                json::defaulted("fallback_success_count", &S::fallback_success_count),
                                                json::required("handshake_results", &S::handshake_results),
                                                json::required("auth_failure_count", &S::auth_failure_count),
                                                json::required("auth_failures", &S::auth_failures),
                                                json::required("user_auth_successes", &S::user_auth_successes),
                                                json::required("user_auth_failures", &S::user_auth_failures),
                                                json::required("user_session_counts", &S::user_session_counts),
                                                json::required("user_ip_counts", &S::user_ip_counts),
                                                json::required("user_device_counts", &S::user_device_counts)}));
}

// No defaults: every member but the five optional texts is required.
struct ShadowsocksNodeRuntimeDetail {
  std::string node_id;
  OptText cipher;
  OptText traffic_mode;
  OptText plugin_kind;
  OptText plugin_runtime;
  OptText plugin_mode;
  TextList plugin_opts;
  // Required when read despite the false initialiser; the initialiser only applies when the struct
  // is built in code.
  bool plugin_dedicated_port_required = false;
  bool plugin_same_port_multiplex_supported = false;
  TextList users;
  TextList limits;
  TextList session_results;
  TextList limit_results;
  TextList handshake_results;
  // Kept separately from auth_failures; the record does not check one against the other, and the
  // same holds for limit_hit_count and limit_hits.
  std::uint64_t auth_failure_count = 0;
  TextList auth_failures;
  CountMap user_auth_successes;
  CountMap user_auth_failures;
  std::uint64_t limit_hit_count = 0;
  TextList limit_hits;
  CountMap user_limit_hits;
  // Per-user tcp and udp pairs rather than the single counts used by the VLESS and Trojan records.
  SessionCounterMap user_session_counts;
  CountMap user_ip_counts;
  CountMap user_device_counts;
  // The EIH result list and the five hit, miss and invalid counters are all required, so stored
  // text must carry every one of them.
  TextList aead2022_eih_results;
  std::uint64_t aead2022_eih_tcp_hit_count = 0;
  std::uint64_t aead2022_eih_tcp_miss_count = 0;
  std::uint64_t aead2022_eih_udp_hit_count = 0;
  std::uint64_t aead2022_eih_udp_miss_count = 0;
  std::uint64_t aead2022_eih_invalid_count = 0;

  bool operator==(const ShadowsocksNodeRuntimeDetail&) const = default;
};

// Listed flat with json::record because there is no shared head to concatenate; the order of the
// list matches declaration order and fixes the written order.
constexpr auto describe(json::Tag<ShadowsocksNodeRuntimeDetail>) {
  using S = ShadowsocksNodeRuntimeDetail;
  return json::record<S>(
      "ShadowsocksNodeRuntimeDetail", json::required("node_id", &S::node_id), json::optional("cipher", &S::cipher),
      json::optional("traffic_mode", &S::traffic_mode), json::optional("plugin_kind", &S::plugin_kind),
      json::optional("plugin_runtime", &S::plugin_runtime), json::optional("plugin_mode", &S::plugin_mode),
      json::required("plugin_opts", &S::plugin_opts),
      json::required("plugin_dedicated_port_required", &S::plugin_dedicated_port_required),
      json::required("plugin_same_port_multiplex_supported", &S::plugin_same_port_multiplex_supported),
      json::required("users", &S::users), json::required("limits", &S::limits),
      json::required("session_results", &S::session_results), json::required("limit_results", &S::limit_results),
      json::required("handshake_results", &S::handshake_results),
      json::required("auth_failure_count", &S::auth_failure_count),
      json::required("auth_failures", &S::auth_failures),
      json::required("user_auth_successes", &S::user_auth_successes),
      json::required("user_auth_failures", &S::user_auth_failures),
      json::required("limit_hit_count", &S::limit_hit_count), json::required("limit_hits", &S::limit_hits),
      json::required("user_limit_hits", &S::user_limit_hits),
      json::required("user_session_counts", &S::user_session_counts),
      json::required("user_ip_counts", &S::user_ip_counts),
      json::required("user_device_counts", &S::user_device_counts),
      json::required("aead2022_eih_results", &S::aead2022_eih_results),
      json::required("aead2022_eih_tcp_hit_count", &S::aead2022_eih_tcp_hit_count),
      json::required("aead2022_eih_tcp_miss_count", &S::aead2022_eih_tcp_miss_count),
      json::required("aead2022_eih_udp_hit_count", &S::aead2022_eih_udp_hit_count),
      json::required("aead2022_eih_udp_miss_count", &S::aead2022_eih_udp_miss_count),
      json::required("aead2022_eih_invalid_count", &S::aead2022_eih_invalid_count));
}

// The most lenient record: only node_id is required.
struct AnyTlsNodeRuntimeDetail {
  std::string node_id;
  OptText sni;
  // Holds three states, written as null, true or false, so an unknown setting stays distinct from
  // an explicit false.
  std::optional<bool> allow_insecure;
  OptText padding_scheme;
  // Defaulted, so a stored node without it reads as UDP disabled.
  bool udp_enabled = false;
  OptText fallback_target;
  TextList users;
  TextList session_results;
  std::uint64_t tcp_session_count = 0;
  std::uint64_t udp_session_count = 0;
  TextList handshake_results;
  std::uint64_t auth_failure_count = 0;
  TextList auth_failures;
  CountMap user_auth_successes;
  CountMap user_auth_failures;
  // Per-user tcp and udp pairs, the same shape as in the Shadowsocks record.
  SessionCounterMap user_session_counts;
  CountMap user_ip_counts;
  CountMap user_device_counts;
  // Kept separately from reject_results; nothing here keeps the count equal to the list's length.
  std::uint64_t reject_count = 0;
  TextList reject_results;
  // Per-node certificate details, all optional; the document-level task status and last error are
  // held in AnyTlsRuntimeDetail instead.
  OptText cert_mode;
  OptText cert_status;
  OptText cert_provider;
  OptText cert_dns_provider;
  OptText cert_subject;
  OptText cert_last_result;

  bool operator==(const AnyTlsNodeRuntimeDetail&) const = default;
};

// Every member but node_id is optional or defaulted, so an object holding only node_id reads as a
// node with empty lists and maps, zero counts, udp_enabled false and every optional value absent.
constexpr auto describe(json::Tag<AnyTlsNodeRuntimeDetail>) {
  using S = AnyTlsNodeRuntimeDetail;
  return json::record<S>(
      "AnyTlsNodeRuntimeDetail", json::required("node_id", &S::node_id), json::optional("sni", &S::sni),
      json::optional("allow_insecure", &S::allow_insecure), json::optional("padding_scheme", &S::padding_scheme),
      json::defaulted("udp_enabled", &S::udp_enabled), json::optional("fallback_target", &S::fallback_target),
      json::defaulted("users", &S::users), json::defaulted("session_results", &S::session_results),
      json::defaulted("tcp_session_count", &S::tcp_session_count),
      json::defaulted("udp_session_count", &S::udp_session_count),
      json::defaulted("handshake_results", &S::handshake_results),
      json::defaulted("auth_failure_count", &S::auth_failure_count),
      json::defaulted("auth_failures", &S::auth_failures),
      json::defaulted("user_auth_successes", &S::user_auth_successes),
      json::defaulted("user_auth_failures", &S::user_auth_failures),
      json::defaulted("user_session_counts", &S::user_session_counts),
      json::defaulted("user_ip_counts", &S::user_ip_counts),
      json::defaulted("user_device_counts", &S::user_device_counts),
      json::defaulted("reject_count", &S::reject_count), json::defaulted("reject_results", &S::reject_results),
      json::optional("cert_mode", &S::cert_mode), json::optional("cert_status", &S::cert_status),
      json::optional("cert_provider", &S::cert_provider), json::optional("cert_dns_provider", &S::cert_dns_provider),
      json::optional("cert_subject", &S::cert_subject), json::optional("cert_last_result", &S::cert_last_result));
}

// ---- the four top-level documents ----

struct AnyTlsRuntimeDetail {
  // Certificate task state for the whole document, filled by build_anytls_runtime_detail; either
  // one may be absent or null.
  OptText cert_task_status;
  OptText cert_last_error;
  std::vector<AnyTlsNodeRuntimeDetail> nodes;  // may be left out (never null)

  static json::Result<AnyTlsRuntimeDetail> from_json(std::string_view text);

  bool operator==(const AnyTlsRuntimeDetail&) const = default;
};

// With nodes defaulted and both cert members optional, the text {} reads as a document with no
// certificate state and an empty node list.
constexpr auto describe(json::Tag<AnyTlsRuntimeDetail>) {
  using S = AnyTlsRuntimeDetail;
  return json::record<S>("AnyTlsRuntimeDetail", json::optional("cert_task_status", &S::cert_task_status),
                         json::optional("cert_last_error", &S::cert_last_error), json::defaulted("nodes", &S::nodes));
}

struct TrojanRuntimeDetail {
  std::vector<TrojanNodeRuntimeDetail> nodes;

  static json::Result<TrojanRuntimeDetail> from_json(std::string_view text);

  bool operator==(const TrojanRuntimeDetail&) const = default;
};

// Here and in the Shadowsocks and VLESS documents, nodes is required, so text without it fails to
// read, while an empty [] reads as a document with no nodes.
constexpr auto describe(json::Tag<TrojanRuntimeDetail>) {
  return json::record<TrojanRuntimeDetail>("TrojanRuntimeDetail", json::required("nodes", &TrojanRuntimeDetail::nodes));
}

struct ShadowsocksRuntimeDetail {
  std::vector<ShadowsocksNodeRuntimeDetail> nodes;

  static json::Result<ShadowsocksRuntimeDetail> from_json(std::string_view text);

  bool operator==(const ShadowsocksRuntimeDetail&) const = default;
};

constexpr auto describe(json::Tag<ShadowsocksRuntimeDetail>) {
  return json::record<ShadowsocksRuntimeDetail>("ShadowsocksRuntimeDetail",
                                                json::required("nodes", &ShadowsocksRuntimeDetail::nodes));
}

struct VlessRuntimeDetail {
  std::vector<VlessNodeRuntimeDetail> nodes;

  static json::Result<VlessRuntimeDetail> from_json(std::string_view text);

  bool operator==(const VlessRuntimeDetail&) const = default;
};

constexpr auto describe(json::Tag<VlessRuntimeDetail>) {
  return json::record<VlessRuntimeDetail>("VlessRuntimeDetail", json::required("nodes", &VlessRuntimeDetail::nodes));
}

// Pretty text of a document.
std::string to_pretty_json(const AnyTlsRuntimeDetail& doc);
// The four overloads differ only in argument type, and each writes with the same indent width set
// in documents.cpp.
std::string to_pretty_json(const TrojanRuntimeDetail& doc);
std::string to_pretty_json(const ShadowsocksRuntimeDetail& doc);
std::string to_pretty_json(const VlessRuntimeDetail& doc);

}  // namespace quorb::runtime_detail
