/*
 * Turns a parsed mobile config into the built form. The input is validated, its canonical JSON is
 * digested and the selected outbound is resolved once. That one outbound then feeds the runtime
 * JSON, the route plan and the single selector group. On iOS with tun enabled, node addresses are
 * turned into excluded routes, and hostnames left unresolved raise a warning. The remaining
 * helpers convert the built form and its parts to and from JSON.
 */
#include "config/built_config.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "config/endpoint_routes.h"
#include "config/validate.h"

namespace quorb::config {
namespace {

constexpr std::string_view kBuildSource = "mobile.build_config";
constexpr std::string_view kIosRouteWarning =
    "iOS PacketTunnel cannot protect SDK outbound sockets by fd; resolve node endpoint hostnames and add their IPv4 "
    "/32 routes to NEIPv4Settings.excludedRoutes before starting the QuorB service";

// Writes the resolved outbound, not the raw selection, so the runtime JSON agrees with the route
// plan and the group.
std::string runtime_config_json(const QuorbMobileConfigInput& in, const std::string& selected) {
  json::Value rc = json::Value::object();
  rc["selected_outbound"] = selected;
  rc["proxy_mode"] = json::to_value(in.proxy_mode);
  rc["nodes"] = node_list_to_value(in.nodes);
  rc["dns"] = json::to_value(in.dns);
  rc["transport"] = json::to_value(in.transport);
  rc["diagnostics"] = json::to_value(in.diagnostics);
  rc["route"] = json::to_value(in.route);
  rc["rule_sets"] = policy::rule_sets_to_value(in.rule_sets);
  rc["geoip_entries"] = policy::geoip_entries_to_value(in.geoip_entries);
  rc["geosite_entries"] = policy::geosite_entries_to_value(in.geosite_entries);
  return json::dump(rc);
}

}  // namespace

// Precedence: explicit selection, then route.final_outbound, then the first node's tag, else
// empty. With no selection, final "b" and nodes [a, b], the result is "b".
std::string resolve_selected_outbound(const QuorbMobileConfigInput& in) {
  if (in.selected_outbound) return *in.selected_outbound;
  if (in.route.final_outbound) return *in.route.final_outbound;
  return in.nodes.empty() ? std::string() : in.nodes.front().tag;
}

Result<QuorbMobileBuiltConfig, QuorbError> build_mobile_config(const ParsedMobileConfig& parsed) {
  const QuorbMobileConfigInput& in = parsed.config;
  // Nothing is built when validation fails; its error is returned as it is.
  if (auto v = validate_mobile_config(in); !v) return fail(std::move(v.error()));

  QuorbMobileBuiltConfig out;
  out.platform = in.platform;
  // The digest covers the input's canonical JSON, not the runtime JSON, which carries the resolved
  // outbound.
  out.config_digest = config_digest(in.to_canonical_json());
  out.selected_outbound = resolve_selected_outbound(in);
  out.runtime_config_json = runtime_config_json(in, out.selected_outbound);

  // Copies only the part of tun_options typed QuorbMobileTunConfig; fields beyond it keep their
  // defaults.
  static_cast<QuorbMobileTunConfig&>(out.tun_options) = in.tun;
  // An empty tun DNS list falls back to the DNS config's servers.
  if (in.tun.dns_servers.empty()) out.tun_options.dns_servers = in.dns.servers;
  // The parsed warnings come first; the iOS route warning is appended after them.
  out.warnings = parsed.warnings;
  std::vector<std::string>& excluded = out.tun_options.excluded_routes;
  if (in.platform == QuorbPlatform::Ios && in.tun.enabled) {
    std::vector<std::string> hosts = node_endpoint_hostnames(in.nodes);
    for (const auto& n : in.nodes) {
      // Addresses that ipv4_host_route turns into a route are excluded; node_endpoint_hostnames
      // collected the names for the warning above.
      if (auto route = ipv4_host_route(n.server_addr)) excluded.push_back(std::move(*route));
    }
    for (const auto& n : in.nodes) {
      if (!n.reality_server_addr) continue;
      if (auto route = ipv4_host_route(*n.reality_server_addr)) excluded.push_back(std::move(*route));
    }
    // Both lists are deduplicated before the warning joins them with commas.
    excluded = dedup_strings(std::move(excluded));
    hosts = dedup_strings(std::move(hosts));
    // The warning is raised only when hostnames remain, listing them next to the routes already
    // excluded.
    if (!hosts.empty()) {
      out.warnings.push_back(QuorbError("mobile.ios_tun_endpoint_route_requires_resolution",
                                        std::string(kIosRouteWarning), kBuildSource)
                                 .with_detail("hosts", fmt::format("{}", fmt::join(hosts, ",")))
                                 .with_detail("excluded_routes", fmt::format("{}", fmt::join(excluded, ","))));
    }
  } else {
    // Other platforms keep whatever routes in.tun carried, only deduplicated.
    excluded = dedup_strings(std::move(excluded));
  }

  out.transport_options = in.transport;
  out.diagnostics_options = in.diagnostics;
  static_cast<QuorbMobileDnsConfig&>(out.dns_plan) = in.dns;
  // The route plan uses the same resolved outbound as the runtime JSON.
  out.route_plan = {in.proxy_mode, out.selected_outbound, in.route.default_action};
  // One group named "default" of kind "selector", with the resolved outbound as its choice and
  // every node tag as a child, in input order.
  QuorbOutboundGroup group{"default", "selector", out.selected_outbound, {}, {}};
  for (const auto& n : in.nodes) group.children.push_back(n.tag);
  out.groups.push_back(std::move(group));
  out.rule_sets = in.rule_sets;
  out.geoip_entries = in.geoip_entries;
  out.geosite_entries = in.geosite_entries;
  return out;
}

json::Value built_config_to_value(const QuorbMobileBuiltConfig& built) { return json::to_value(built); }

// Malformed text yields an error inside json::Result rather than a partial config.
json::Result<QuorbMobileBuiltConfig> read_built_config(std::string_view text) {
  return json::from_text<QuorbMobileBuiltConfig>(text);
}

json::Value outbound_groups_to_value(const std::vector<QuorbOutboundGroup>& groups) { return json::to_value(groups); }

void put_outbound_infos(json::Value& object, std::string_view key, const std::vector<QuorbOutboundInfo>& infos) {
  object[std::string(key)] = json::to_value(infos);
}

}  // namespace quorb::config
