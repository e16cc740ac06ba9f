#pragma once
// The built configuration document that the mobile service runs from: typed
// sections, one outbound group, the warnings, and the runtime configuration
// (with the node list) as embedded JSON text. Written as a generic value
// (members sorted); read back from text with every member required.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/mobile_config.h"

namespace quorb::config {

struct QuorbRoutePlan {
  QuorbProxyMode proxy_mode = QuorbProxyMode::Global;
  std::string final_outbound;
  QuorbRouteAction default_action = QuorbRouteAction::Direct;

  bool operator==(const QuorbRoutePlan&) const = default;
};

constexpr auto describe(json::Tag<QuorbRoutePlan>) {
  using P = QuorbRoutePlan;
  return json::record<P>("QuorbRoutePlan", json::required("proxy_mode", &P::proxy_mode),
                         json::required("final_outbound", &P::final_outbound),
                         json::required("default_action", &P::default_action));
}

// The URL-test members are written only when they hold a value.
struct QuorbOutboundInfo {
  std::string tag;
  std::string protocol;
  bool is_selected = false;
  bool is_group = false;
  std::optional<std::uint64_t> url_test_time_ms;
  std::optional<std::uint64_t> url_test_delay;
  std::optional<bool> url_test_success;
  std::optional<std::uint16_t> url_test_http_status;
  std::optional<std::string> url_test_error_code;
  std::optional<std::string> url_test_error_message;

  bool operator==(const QuorbOutboundInfo&) const = default;
};

constexpr auto describe(json::Tag<QuorbOutboundInfo>) {
  using O = QuorbOutboundInfo;
  return json::record<O>("QuorbOutboundInfo", json::required("tag", &O::tag),
                         json::required("protocol", &O::protocol),
                         json::required("is_selected", &O::is_selected),
                         json::required("is_group", &O::is_group),
                         json::optional("url_test_time_ms", &O::url_test_time_ms).omit_if_empty(),
                         json::optional("url_test_delay", &O::url_test_delay).omit_if_empty(),
                         json::optional("url_test_success", &O::url_test_success).omit_if_empty(),
                         json::optional("url_test_http_status", &O::url_test_http_status).omit_if_empty(),
                         json::optional("url_test_error_code", &O::url_test_error_code).omit_if_empty(),
                         json::optional("url_test_error_message", &O::url_test_error_message).omit_if_empty());
}

// `items` is written only when it is not empty.
struct QuorbOutboundGroup {
  std::string tag;
  std::string group_type;
  std::string selected_outbound;
  std::vector<std::string> children;
  std::vector<QuorbOutboundInfo> items;

  bool operator==(const QuorbOutboundGroup&) const = default;
};

constexpr auto describe(json::Tag<QuorbOutboundGroup>) {
  using G = QuorbOutboundGroup;
  return json::record<G>("QuorbOutboundGroup", json::required("tag", &G::tag),
                         json::required("group_type", &G::group_type),
                         json::required("selected_outbound", &G::selected_outbound),
                         json::required("children", &G::children),
                         json::defaulted("items", &G::items).omit_if_empty());
}

struct QuorbMobileBuiltConfig {
  std::uint32_t config_schema_version = 1;
  std::uint32_t sdk_api_version = 1;
  QuorbPlatform platform = QuorbPlatform::Unknown;
  std::string config_digest;
  std::string selected_outbound;
  std::string runtime_config_json;
  QuorbTunOptions tun_options;
  QuorbMobileTransportConfig transport_options;
  QuorbMobileDiagnosticsConfig diagnostics_options;
  QuorbDnsPlan dns_plan;
  QuorbRoutePlan route_plan;
  std::vector<QuorbOutboundGroup> groups;
  std::vector<QuorbError> warnings;
  std::vector<policy::RuleSet> rule_sets;
  std::vector<policy::GeoIpEntry> geoip_entries;
  std::vector<policy::GeoSiteEntry> geosite_entries;

  bool operator==(const QuorbMobileBuiltConfig&) const = default;
};

constexpr auto describe(json::Tag<QuorbMobileBuiltConfig>) {
  using B = QuorbMobileBuiltConfig;
  return json::record<B>("QuorbMobileBuiltConfig",
                         json::required("config_schema_version", &B::config_schema_version),
                         json::required("sdk_api_version", &B::sdk_api_version),
                         json::required("platform", &B::platform),
                         json::required("config_digest", &B::config_digest),
                         json::required("selected_outbound", &B::selected_outbound),
                         json::required("runtime_config_json", &B::runtime_config_json),
                         json::required("tun_options", &B::tun_options),
                         json::required("transport_options", &B::transport_options),
                         json::required("diagnostics_options", &B::diagnostics_options),
                         json::required("dns_plan", &B::dns_plan),
                         json::required("route_plan", &B::route_plan),
                         json::required("groups", &B::groups),
                         json::required("warnings", &B::warnings),
                         json::required("rule_sets", &B::rule_sets),
                         json::required("geoip_entries", &B::geoip_entries),
                         json::required("geosite_entries", &B::geosite_entries));
}

// The input's `selected_outbound`, else the route's `final_outbound`, else
// the first node's tag (validation requires a node).
std::string resolve_selected_outbound(const QuorbMobileConfigInput& input);

// Validates the parsed input again, writes its digest again and assembles
// the document. Errors: the validation's, unchanged.
Result<QuorbMobileBuiltConfig, QuorbError> build_mobile_config(const ParsedMobileConfig& parsed);

// The document as a generic value (members sorted by key).
json::Value built_config_to_value(const QuorbMobileBuiltConfig& built);
// The document from JSON text; the error's display text carries the position.
json::Result<QuorbMobileBuiltConfig> read_built_config(std::string_view text);

// Outbound lists: groups as an array; infos as an array stored under `key`
// of `object` ("items", "outbounds").
json::Value outbound_groups_to_value(const std::vector<QuorbOutboundGroup>& groups);
void put_outbound_infos(json::Value& object, std::string_view key, const std::vector<QuorbOutboundInfo>& infos);

}  // namespace quorb::config
