/*
 * Declares the working-set record and every nested record it is parsed into. Each comes with a
 * describe overload naming its JSON members and marking them required, optional or defaulted.
 * WorkingSet::from_json reads the whole document into the nested TUN, outbound, managed-rule-set
 * and effective node and user records. The file also declares three free helpers: a string-map
 * reader, a rule-set-list reader and the error for a missing rule_sets member. Enumerations are
 * read by the names listed in their describe overloads, and each record's defaulted operator==
 * compares every field in declaration order.
 */
#pragma once
// The control-plane working set of one server instance: identity, state
// store, client policy and managed rule sets, TUN session, outbounds, and
// the effective configuration of every node and user. Read only, once per
// call, by the rules of the JSON toolkit's typed records; nothing is checked
// beyond its JSON form.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "policy/rules_json.h"
#include "runtime_detail/ingress.h"
#include "runtime_detail/settings.h"
#include "runtime_detail/values.h"

namespace quorb::runtime_detail {

// An object whose member values are all strings (a repeated name keeps the
// later value); null or another value fails expecting "a map".
json::Result<StringMap> read_string_map(json::TextReader& r);
// An array of rule sets in document order; null or another value fails
// expecting "a sequence".
json::Result<std::vector<policy::RuleSet>> read_rule_set_list(json::TextReader& r);
// "missing field `rule_sets`": a client policy without rule sets.
json::Error missing_field_rule_sets();

// ---- TUN session ----

struct TunRoute {
  std::string cidr;
  // Both members are marked required. The false initializer only sets a default-constructed route.
  bool include = false;

  bool operator==(const TunRoute&) const = default;
};

constexpr auto describe(json::Tag<TunRoute>) {
  return json::record<TunRoute>("TunRoute", json::required("cidr", &TunRoute::cidr),
                                json::required("include", &TunRoute::include));
}

struct TunSessionConfig {
  std::string name;
  // Held in 16 bits, so any value from 0 to 65535 is accepted. Zero is just the
  // default-constructed value, not a checked minimum.
  std::uint16_t mtu = 0;
  OptText ipv4_addr;
  OptText ipv6_addr;
  TextList dns_servers;
  // Routes are kept in document order. Each holds its CIDR as unparsed text with its include flag.
  std::vector<TunRoute> routes;

  bool operator==(const TunSessionConfig&) const = default;
};

constexpr auto describe(json::Tag<TunSessionConfig>) {
  using S = TunSessionConfig;
  return json::record<S>("TunSessionConfig", json::required("name", &S::name), json::required("mtu", &S::mtu),
                         json::optional("ipv4_addr", &S::ipv4_addr), json::optional("ipv6_addr", &S::ipv6_addr),
                         json::required("dns_servers", &S::dns_servers), json::required("routes", &S::routes));
}

// ---- outbounds and managed rule sets ----

enum class OutboundTransport : std::uint8_t { Tcp, Udp };

constexpr auto describe(json::Tag<OutboundTransport>) {
  // These names are the texts the document uses for the two enumerators.
  return json::enumeration<OutboundTransport>("OutboundTransport", "Tcp", "Udp");
}

struct OutboundConfig {
  std::string tag;
  std::string protocol;  // any text
  // Empty when the document gives no transport, so "no transport" is distinct from both Tcp and
  // Udp.
  std::optional<OutboundTransport> transport;
  // StringMap is a std::map, so settings come out sorted by key bytes, and every value must be a
  // string.
  StringMap settings;
  TextList advanced_features;

  bool operator==(const OutboundConfig&) const = default;
};

constexpr auto describe(json::Tag<OutboundConfig>) {
  using S = OutboundConfig;
  return json::record<S>("OutboundConfig", json::required("tag", &S::tag), json::required("protocol", &S::protocol),
                         json::optional("transport", &S::transport), json::required("settings", &S::settings),
                         json::required("advanced_features", &S::advanced_features));
}

enum class ManagedRuleSetSource : std::uint8_t { Inline, LocalFile, RemoteUrl };

constexpr auto describe(json::Tag<ManagedRuleSetSource>) {
  return json::enumeration<ManagedRuleSetSource>("ManagedRuleSetSource", "Inline", "LocalFile", "RemoteUrl");
}

struct ManagedRuleSetRecord {
  std::string id;
  policy::RuleSet rule_set;
  // Inline is only the in-class default. The record marks origin required, so a parsed record
  // always takes it from the document.
  ManagedRuleSetSource origin = ManagedRuleSetSource::Inline;
  OptText source;
  OptText revision;
  OptText signature;
  // Optional 64-bit millisecond Unix times. Nothing relates last sync to next poll or checks their
  // order.
  std::optional<std::uint64_t> last_synced_at_unix_ms;
  std::optional<std::uint64_t> next_poll_at_unix_ms;
  // A 32-bit count, marked required. The document must carry it even when it is zero.
  std::uint32_t failure_count = 0;
  OptText last_error;

  bool operator==(const ManagedRuleSetRecord&) const = default;
};

constexpr auto describe(json::Tag<ManagedRuleSetRecord>) {
  using S = ManagedRuleSetRecord;
  return json::record<S>("ManagedRuleSetRecord", json::required("id", &S::id),
                         json::required("rule_set", &S::rule_set), json::required("origin", &S::origin),
                         json::optional("source", &S::source), json::optional("revision", &S::revision),
                         json::optional("signature", &S::signature),
                         json::optional("last_synced_at_unix_ms", &S::last_synced_at_unix_ms),
                         json::optional("next_poll_at_unix_ms", &S::next_poll_at_unix_ms),
                         json::required("failure_count", &S::failure_count),
                         json::optional("last_error", &S::last_error));
}

// ---- effective node and user configuration ----

// The protocol members are independent: a node may carry none, one or several.
struct EffectiveNodeConfig {
  std::string node_id;
  OptText server_type;
  OptText listen_addr;
  // Listen and advertised endpoints are separate optionals. A port may be present without its
  // address or host, and nothing checks the pairing.
  std::optional<std::uint16_t> listen_port;
  OptText advertised_host;
  std::optional<std::uint16_t> advertised_port;
  TextList transport_stack;
  // Not optional and marked required, so every node carries an ingress configuration.
  ListenerIngressConfig listener_ingress;
  StringMap settings;
  std::optional<ShadowsocksNodeConfig> shadowsocks;
  std::optional<TrojanNodeConfig> trojan;
  std::optional<VlessNodeConfig> vless;
  std::optional<AnyTlsNodeConfig> anytls;
  std::optional<VontaRelayNodeConfig> vontarelay;
  std::optional<ZephelNodeConfig> zephel;
  TextList sources;
  // A StringMap, so its entries are held sorted by key.
  StringMap field_sources;
  TextList diffs;

  bool operator==(const EffectiveNodeConfig&) const = default;
};

constexpr auto describe(json::Tag<EffectiveNodeConfig>) {
  using S = EffectiveNodeConfig;
  return json::record<S>(
      "EffectiveNodeConfig", json::required("node_id", &S::node_id), json::optional("server_type", &S::server_type),
      json::optional("listen_addr", &S::listen_addr), json::optional("listen_port", &S::listen_port),
      json::optional("advertised_host", &S::advertised_host), json::optional("advertised_port", &S::advertised_port),
      json::required("transport_stack", &S::transport_stack),
      json::required("listener_ingress", &S::listener_ingress), json::required("settings", &S::settings),
      json::optional("shadowsocks", &S::shadowsocks), json::optional("trojan", &S::trojan),
      json::optional("vless", &S::vless), json::optional("anytls", &S::anytls),
      json::optional("vontarelay", &S::vontarelay), json::optional("zephel", &S::zephel),
      json::required("sources", &S::sources), json::required("field_sources", &S::field_sources),
      json::required("diffs", &S::diffs));
}

// No VontaRelay member: a "vontarelay" member of a user is unknown and skipped.
struct EffectiveUserConfig {
  std::string node_id;
  // node_id and user_id are both required text. Nothing here checks that node_id names an entry of
  // nodes.
  std::string user_id;
  OptText server_type;
  StringMap credentials;
  StringMap settings;
  std::optional<ShadowsocksUserConfig> shadowsocks;
  std::optional<TrojanUserConfig> trojan;
  std::optional<VlessUserConfig> vless;
  std::optional<AnyTlsUserConfig> anytls;
  std::optional<ZephelUserConfig> zephel;
  TextList sources;
  StringMap field_sources;
  TextList diffs;

  bool operator==(const EffectiveUserConfig&) const = default;
};

constexpr auto describe(json::Tag<EffectiveUserConfig>) {
  using S = EffectiveUserConfig;
  return json::record<S>(
      "EffectiveUserConfig", json::required("node_id", &S::node_id), json::required("user_id", &S::user_id),
      json::optional("server_type", &S::server_type), json::required("credentials", &S::credentials),
      json::required("settings", &S::settings), json::optional("shadowsocks", &S::shadowsocks),
      json::optional("trojan", &S::trojan), json::optional("vless", &S::vless), json::optional("anytls", &S::anytls),
      json::optional("zephel", &S::zephel), json::required("sources", &S::sources),
      json::required("field_sources", &S::field_sources), json::required("diffs", &S::diffs));
}

// ---- the document ----

struct WorkingSet {
  std::string instance_id;
  std::string state_store_path;  // carried, never opened
  // Optional, so a missing revision is distinct from revision zero.
  std::optional<std::uint64_t> control_plane_revision;
  policy::PolicyConfig client_policy;
  // Managed rule sets in document order. Duplicate ids are kept as read.
  std::vector<ManagedRuleSetRecord> client_rule_sources;
  std::optional<TunSessionConfig> tun_session;
  std::vector<OutboundConfig> control_plane_outbounds;
  // Nodes and users are separate flat lists. A user refers to a node only through its node_id
  // text.
  std::vector<EffectiveNodeConfig> nodes;
  std::vector<EffectiveUserConfig> users;

  // The whole document; the error's display text ends in the position.
  static json::Result<WorkingSet> from_json(std::string_view text);

  bool operator==(const WorkingSet&) const = default;
};

constexpr auto describe(json::Tag<WorkingSet>) {
  using S = WorkingSet;
  // state_store_path is read through StringCodec labelled "path string" rather than the member's
  // usual reader.
  return json::record<S>(
      "WorkingSet", json::required("instance_id", &S::instance_id),
      json::required("state_store_path", &S::state_store_path).as<json::StringCodec<"path string">>(),
      json::optional("control_plane_revision", &S::control_plane_revision),
      json::required("client_policy", &S::client_policy),
      json::required("client_rule_sources", &S::client_rule_sources),
      json::optional("tun_session", &S::tun_session),
      json::required("control_plane_outbounds", &S::control_plane_outbounds), json::required("nodes", &S::nodes),
      json::required("users", &S::users));
}

}  // namespace quorb::runtime_detail
