/*
 * Holds the listener ingress settings as plain records, each paired with a describe function that
 * names its JSON keys and marks each one required or optional for the json record layer.
 * ListenerIngressConfig nests the other four records, two as lists and two as single records, and
 * compares member by member through its defaulted equality.
 */
#pragma once
// Listener ingress of a working-set node: trusted forwarders, sniff
// redirects, full-cone NAT and source-address candidates. Texts are kept as
// given; addresses and suffixes are not parsed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace quorb::runtime_detail {

struct TrustedForwarderConfig {
  std::vector<std::string> trusted_peers;
  // Defaults to false for a record built in code; the JSON form must carry the key, since describe
  // marks it required.
  bool allow_loopback = false;

  bool operator==(const TrustedForwarderConfig&) const = default;
};

constexpr auto describe(json::Tag<TrustedForwarderConfig>) {
  using S = TrustedForwarderConfig;
  return json::record<S>("TrustedForwarderConfig", json::required("trusted_peers", &S::trusted_peers),
                         json::required("allow_loopback", &S::allow_loopback));
}

struct SniffRedirectRuleConfig {
  std::string match_suffix;
  std::string redirect_host;
  std::string reason;

  bool operator==(const SniffRedirectRuleConfig&) const = default;
};

constexpr auto describe(json::Tag<SniffRedirectRuleConfig>) {
  using S = SniffRedirectRuleConfig;
  return json::record<S>("SniffRedirectRuleConfig", json::required("match_suffix", &S::match_suffix),
                         json::required("redirect_host", &S::redirect_host), json::required("reason", &S::reason));
}

struct FullConeConfig {
  bool enabled = false;
  // A default-built record has the feature off and a zero idle time; the _ms suffix gives the unit
  // as milliseconds.
  std::uint64_t idle_ttl_ms = 0;

  bool operator==(const FullConeConfig&) const = default;
};

constexpr auto describe(json::Tag<FullConeConfig>) {
  using S = FullConeConfig;
  return json::record<S>("FullConeConfig", json::required("enabled", &S::enabled),
                         json::required("idle_ttl_ms", &S::idle_ttl_ms));
}

struct SourceSelectionCandidateConfig {
  std::string name;
  std::string source_ip;
  // The only optional member among the ingress records; every other key in this header is
  // required.
  std::optional<std::string> inbound_source;
  // Held in 16 bits, so a priority runs from 0 to 65535.
  std::uint16_t priority = 0;

  bool operator==(const SourceSelectionCandidateConfig&) const = default;
};

constexpr auto describe(json::Tag<SourceSelectionCandidateConfig>) {
  using S = SourceSelectionCandidateConfig;
  return json::record<S>("SourceSelectionCandidateConfig", json::required("name", &S::name),
                         json::required("source_ip", &S::source_ip),
                         json::optional("inbound_source", &S::inbound_source),
                         json::required("priority", &S::priority));
}

struct ListenerIngressConfig {
  TrustedForwarderConfig trusted_forwarders;  // one record, not a list
  // Rules keep the order in which the JSON array lists them.
  std::vector<SniffRedirectRuleConfig> sniff_redirects;
  FullConeConfig fullcone;
  std::vector<SourceSelectionCandidateConfig> source_selection;

  bool operator==(const ListenerIngressConfig&) const = default;
};

constexpr auto describe(json::Tag<ListenerIngressConfig>) {
  using S = ListenerIngressConfig;
  return json::record<S>("ListenerIngressConfig", json::required("trusted_forwarders", &S::trusted_forwarders),
                         json::required("sniff_redirects", &S::sniff_redirects),
                         json::required("fullcone", &S::fullcone),
                         json::required("source_selection", &S::source_selection));
}

}  // namespace quorb::runtime_detail
