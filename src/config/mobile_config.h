#pragma once
// The mobile configuration input and its parse: the generic tree rewritten
// (values folded, aliases moved, runtime-detail lifts), the typed record
// read, validated, and named by the digest of its canonical JSON.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/node_config.h"
#include "config/quorb_error.h"
#include "config/sections.h"
#include "json/record.h"
#include "policy/geo_json.h"
#include "policy/rules_json.h"

namespace quorb::config {

// Rule sets read by the policy's codecs and written member by member in
// declaration order (a generic value would put PortRange's `end` first).
struct RuleSetListCodec {
  using List = std::vector<policy::RuleSet>;
  static json::Result<List> read(const json::Value& v);
  static json::Result<List> read(json::TextReader& r);
  static json::Value to_value(const List& sets);
  static void write(json::Writer& w, const List& sets);
};

struct QuorbMobileConfigInput {
  std::uint32_t schema_version = 0;
  QuorbPlatform platform = QuorbPlatform::Unknown;
  QuorbProxyMode proxy_mode = QuorbProxyMode::Global;
  std::vector<QuorbMobileNodeConfig> nodes;
  std::optional<std::string> selected_outbound;
  QuorbMobileDnsConfig dns;
  QuorbMobileTunConfig tun;
  QuorbMobileTransportConfig transport;
  QuorbMobileDiagnosticsConfig diagnostics;
  QuorbMobileRouteConfig route;
  std::vector<policy::RuleSet> rule_sets;
  std::vector<policy::GeoIpEntry> geoip_entries;
  std::vector<policy::GeoSiteEntry> geosite_entries;

  // Compact JSON of every member in declaration order (the digest's input).
  std::string to_canonical_json() const;
};

constexpr auto describe(json::Tag<QuorbMobileConfigInput>) {
  using I = QuorbMobileConfigInput;
  return json::record<I>("QuorbMobileConfigInput",
                         json::required("schema_version", &I::schema_version),
                         json::required("platform", &I::platform),
                         json::required("proxy_mode", &I::proxy_mode),
                         json::defaulted("nodes", &I::nodes),
                         json::optional("selected_outbound", &I::selected_outbound),
                         json::defaulted("dns", &I::dns),
                         json::defaulted("tun", &I::tun),
                         json::defaulted("transport", &I::transport),
                         json::defaulted("diagnostics", &I::diagnostics),
                         json::defaulted("route", &I::route),
                         json::defaulted("rule_sets", &I::rule_sets).as<RuleSetListCodec>(),
                         json::defaulted("geoip_entries", &I::geoip_entries),
                         json::defaulted("geosite_entries", &I::geosite_entries));
}

struct ParsedMobileConfig {
  QuorbMobileConfigInput config;
  std::vector<QuorbError> warnings;
  std::string config_digest;
};

// Reads, rewrites, validates and digests a whole input document.
Result<ParsedMobileConfig, QuorbError> parse_mobile_config(std::string_view text);

// 64-bit FNV-1a as 16 lower-case hex digits.
std::string config_digest(std::string_view bytes);

// The texts without repeats, first occurrences kept in order.
std::vector<std::string> dedup_strings(std::vector<std::string> texts);

// Trimmed; spaces, '-' and '.' become one '_'; a capital after a lower-case
// letter or digit starts a new word; lower case; trailing '_' dropped.
std::string to_snake_case(std::string_view text);

// Moves the first non-null alias to `canonical` unless that holds a non-null
// value; every alias member is removed.
void canonicalize_key(json::Value& object, std::string_view canonical, std::initializer_list<std::string_view> aliases);

// Copies the first non-null source from `detail` unless the node has a
// non-null `member`.
void lift_from_runtime_detail(json::Value& node, const json::Value& detail, std::string_view member,
                              std::initializer_list<std::string_view> sources);

// The generic tree rewrite that runs before the typed read.
void rewrite_mobile_config(json::Value& document);

}  // namespace quorb::config
