/*
 * Checks a parsed mobile configuration before it is built. validate_mobile_config rejects a schema
 * version above 1 and an empty node list. It then checks each node, the selected outbound against
 * the collected tags, and finally the transport, diagnostics and DNS sections. The first failure
 * returns as one QuorbError with source "mobile.validate". Protocols that are recognised but not
 * enabled only add warnings, which form the success value. Per node, tag, address and port come
 * first, then protocol credentials, then REALITY rules.
 */
#include "config/validate.h"

#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "config/mobile_config.h"
#include "net/protected_dial.h"
#include "protocol/coilpath/profile.h"
#include "transport/transport_config.h"

namespace quorb::config {
namespace {

using Node = QuorbMobileNodeConfig;
using Checked = Result<void, QuorbError>;

constexpr std::string_view kSource = "mobile.validate";

QuorbError error(std::string_view code, std::string message) { return QuorbError(code, std::move(message), kSource); }

// Every node error carries the detail "node" with the tag and "field" with the given name.
QuorbError node_error(std::string_view code, std::string message, const Node& n, std::string_view field) {
  return error(code, std::move(message)).with_detail("node", n.tag).with_field(field);
}

// Absent and whitespace-only text both count as blank.
bool blank(const std::optional<std::string>& text) { return !text || trim_white_space(*text).empty(); }

Checked require_text(const Node& n, const std::optional<std::string>& value, std::string_view field) {
  if (!blank(value)) return {};
  return fail(node_error("config.missing_field", fmt::format("node '{}' requires field '{}'", n.tag, field), n, field));
}

// All problems found by validate_reality are joined with "; " into one message.
Checked check_reality(const Node& n, const TrojanRealityConfig& r, std::string_view field) {
  const auto problems = transport::validate_reality(r);
  if (problems.empty()) return {};
  return fail(node_error("config.invalid_value",
                         fmt::format("node '{}' has invalid REALITY config: {}", n.tag, fmt::join(problems, "; ")), n,
                         field));
}

// The value is not trimmed here, so "ab12" passes while "abc" fails on length and " ab" fails on
// the space. An empty string would pass, but check_protocol calls this only after require_text has
// rejected blank keys.
bool even_length_hex(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

Checked check_coilpath(const Node& n) {
  const bool has_path = !blank(n.coilpath_profile_path);
  const bool has_json = !blank(n.coilpath_profile_json);
  // Exactly one profile source must be set; both and neither are separate errors.
  if (has_path && has_json) {
    return fail(node_error("config.invalid_value",
                           fmt::format("node '{}' must set only one of coilpath_profile_path or coilpath_profile_json",
                                       n.tag),
                           n, "nodes[].coilpath_profile_json"));
  }
  if (!has_path && !has_json) {
    return fail(node_error("config.missing_field",
                           fmt::format("node '{}' requires coilpath_profile_path or coilpath_profile_json", n.tag), n,
                           "nodes[].coilpath_profile_path"));
  }
  if (has_json) {
    // The trimmed profile text is parsed here, so a malformed profile fails validation instead of
    // failing later.
    if (auto e = coilpath_profile_json_error(trim_white_space(*n.coilpath_profile_json))) {
      return fail(node_error("config.invalid_value",
                             fmt::format("node '{}' coilpath_profile_json is invalid: {}", n.tag, *e), n,
                             "nodes[].coilpath_profile_json"));
    }
  }
  if (auto e = require_text(n, n.ca_cert_path, "ca_cert_path"); !e) return e;
  if (auto e = require_text(n, n.coilpath_target_meta, "coilpath_target_meta"); !e) return e;
  // Checked whenever present, even blank, unlike the text members above that pass through
  // require_text.
  if (n.coilpath_local_listen_addr) {
    auto invalid = [&](std::string_view why) {
      return fail(node_error("config.invalid_value",
                             fmt::format("node '{}' coilpath_local_listen_addr is invalid: {}", n.tag, why), n,
                             "nodes[].coilpath_local_listen_addr"));
    };
    auto addr = net::parse_socket_addr(*n.coilpath_local_listen_addr);
    if (!addr) return invalid("invalid socket address syntax");
    if (!addr->address().is_loopback()) return invalid("CoilPath ingress must listen on a loopback address");
  }
  // Unset means no limit is given; only an explicit zero is rejected.
  if (n.coilpath_max_connections && *n.coilpath_max_connections == 0) {
    return fail(node_error("config.invalid_value",
                           fmt::format("node '{}' coilpath_max_connections must be greater than zero", n.tag), n,
                           "nodes[].coilpath_max_connections"));
  }
  return {};
}

Checked check_uuid(const Node& n) {
  if (!blank(n.uuid)) return {};
  return fail(node_error("config.missing_field",
                         fmt::format("node '{}' ({}) requires a non-empty 'uuid'", n.tag, n.protocol), n,
                         "nodes[].uuid"));
}

// Credential checks and warnings by protocol.
Checked check_protocol(const Node& n, std::vector<QuorbError>& warnings) {
  const std::string& p = n.protocol;
  // Protocol names match exactly and case-sensitively, so "Trojan" falls to the unsupported error
  // below. Cipher is checked before password, so a node missing both reports cipher.
  if (p == "shadowsocks") {
    if (auto e = require_text(n, n.cipher, "cipher"); !e) return e;
    return require_text(n, n.password, "password");
  }
  if (p == "trojan" || p == "anytls") return require_text(n, n.password, "password");
  if (p == "zephel") {
    if (auto e = require_text(n, n.zephel_psk, "zephel_psk"); !e) return e;
    // Dereferencing is possible because require_text has just confirmed the key is present.
    if (!even_length_hex(*n.zephel_psk)) {
      return fail(node_error("config.invalid_value",
                             fmt::format("node '{}' field '{}' must be even-length hex", n.tag, "zephel_psk"), n,
                             "zephel_psk"));
    }
    return {};
  }
  if (p == "coilpath") return check_coilpath(n);
  // socks5 and http need no credentials here.
  if (p == "socks5" || p == "http") return {};
  if (p == "vmess" || p == "vless") return check_uuid(n);
  // The lambda records a warning with node and protocol details and returns success, so validation
  // goes on with the next check.
  auto warn = [&](std::string_view tail) {
    warnings.push_back(QuorbError::unsupported_protocol(fmt::format("protocol '{}' is recognized but {}", p, tail))
                           .with_detail("node", n.tag)
                           .with_detail("protocol", p));
    return Checked{};
  };
  if (p == "vontarelay") return warn("not enabled in this mobile build");
  if (p == "hysteria2" || p == "tuic" || p == "naive" || p == "snell" || p == "shadowtls") {
    return warn("not enabled in the mobile MVP");
  }
  // Unknown protocols fail with a node detail but no field detail.
  return fail(error("config.unsupported_protocol", fmt::format("unsupported protocol '{}'", p)).with_detail("node", n.tag));
}

Checked check_node_reality(const Node& n) {
  if (!n.uses_reality()) return {};
  // REALITY is allowed only on vless and trojan nodes.
  if (n.protocol != "vless" && n.protocol != "trojan") {
    return fail(node_error("config.unsupported_feature",
                           fmt::format("node '{}' protocol '{}' does not support REALITY transport", n.tag, n.protocol),
                           n, "nodes[].security"));
  }
  if (n.reality_server_port && *n.reality_server_port == 0) {
    return fail(node_error("config.invalid_value", fmt::format("node '{}' reality_server_port must not be zero", n.tag),
                           n, "nodes[].reality_server_port"));
  }
  // With no transport the node passes this test; with one, only tcp or grpc may carry REALITY.
  if (n.transport && n.transport->transport != TransportKind::Tcp && n.transport->transport != TransportKind::Grpc) {
    return fail(node_error(
        "config.unsupported_feature",
        fmt::format("node '{}' REALITY transport '{}' is not supported by the mobile live relay; use tcp/raw or grpc",
                    n.tag, transport::transport_kind_label(n.transport->transport)),
        n, "nodes[].transport"));
  }
  // A REALITY block inside the transport takes priority, and the node-level reality_* members are
  // then not checked.
  if (n.transport && n.transport->reality) {
    const TrojanRealityConfig& r = *n.transport->reality;
    if (auto e = require_text(n, r.server_name, "transport.reality.server_name"); !e) return e;
    if (auto e = require_text(n, r.public_key, "transport.reality.public_key"); !e) return e;
    return check_reality(n, r, "nodes[].transport.reality");
  }
  // The server name is the first non-blank entry in reality_server_name's chain, such as sni, then
  // reality_server_addr.
  if (auto e = require_text(n, n.reality_server_name(), "sni or reality_server_addr"); !e) return e;
  if (auto e = require_text(n, n.reality_public_key, "reality_public_key"); !e) return e;
  return check_reality(n, n.reality_config().value_or(TrojanRealityConfig{}), "nodes[].reality");
}

Checked check_node(const Node& n, std::set<std::string>& tags, std::vector<QuorbError>& warnings) {
  // The tag check trims, but the set stores the raw tag, so "a" and "a " count as different tags.
  if (trim_white_space(n.tag).empty()) {
    return fail(error("config.missing_field", "node tag must not be empty").with_field("nodes[].tag"));
  }
  // The tags collected here also decide whether selected_outbound names a real node.
  if (!tags.insert(n.tag).second) {
    return fail(error("config.duplicate_tag", fmt::format("duplicate node tag '{}'", n.tag)));
  }
  if (trim_white_space(n.server_addr).empty()) {
    return fail(error("config.missing_field", fmt::format("node '{}' server_addr must not be empty", n.tag))
                    .with_field("nodes[].server_addr"));
  }
  if (n.server_port == 0) {
    return fail(error("config.invalid_value", fmt::format("node '{}' server_port must not be zero", n.tag))
                    .with_field("nodes[].server_port"));
  }
  // Protocol checks run before REALITY checks, so a node missing its password reports that even
  // when its REALITY setup is also wrong.
  if (auto e = check_protocol(n, warnings); !e) return e;
  return check_node_reality(n);
}

Checked check_sections(const QuorbMobileConfigInput& c) {
  const auto& t = c.transport;
  const std::pair<std::string_view, std::uint64_t> positive[] = {
      {"transport.connect_timeout_ms", t.connect_timeout_ms},
      {"transport.udp_bridge_idle_ttl_ms", t.udp_bridge_idle_ttl_ms},
      {"transport.tcp_idle_timeout_ms", t.tcp_idle_timeout_ms},
      {"transport.udp_session_timeout_ms", t.udp_session_timeout_ms},
      {"transport.max_udp_bridge_sessions", t.max_udp_bridge_sessions},
      {"transport.adaptive_quic_degrade_failure_threshold", t.adaptive_quic_degrade_failure_threshold},
  };
  // The first zero in array order is reported, so a zero connect timeout hides any later zero.
  for (const auto& [path, value] : positive) {
    if (value == 0) {
      return fail(error("config.invalid_value", fmt::format("{} must be greater than zero", path)).with_field(path));
    }
  }
  const double rate = c.diagnostics.policy_log_sample_rate;
  // Written as a negated range test so that NaN, for which both comparisons are false, is rejected
  // too.
  if (!(rate >= 0.0 && rate <= 1.0)) {
    return fail(error("config.invalid_value", "diagnostics.policy_log_sample_rate must be between 0.0 and 1.0")
                    .with_field("diagnostics.policy_log_sample_rate"));
  }
  if (c.dns.cache_enabled && c.dns.cache_ttl_secs == 0) {
    return fail(error("config.invalid_value", "dns.cache_ttl_secs must be greater than zero when DNS cache is enabled")
                    .with_field("dns.cache_ttl_secs"));
  }
  const std::string& mode = c.dns.upstream_mode;
  // The comparison is exact and case-sensitive.
  if (mode != "disabled" && mode != "direct" && mode != "proxy" && mode != "policy") {
    return fail(error("config.invalid_value", "dns.upstream_mode must be one of: disabled, direct, proxy, policy")
                    .with_field("dns.upstream_mode"));
  }
  return {};
}

}  // namespace

// Returns the profile parser's error text, or none when the bytes parse; the view's characters are
// passed as bytes.
std::optional<std::string> coilpath_profile_json_error(std::string_view profile_json) {
  auto doc = protocol::coilpath::ProfileDocument::from_json(
      ByteView(reinterpret_cast<const std::uint8_t*>(profile_json.data()), profile_json.size()));
  if (!doc) return doc.error().to_string();
  return std::nullopt;
}

Result<std::vector<QuorbError>, QuorbError> validate_mobile_config(const QuorbMobileConfigInput& c) {
  // Versions 0 and 1 are accepted.
  if (c.schema_version > 1) {
    return fail(error("config.future_schema_version",
                      fmt::format("config schema version {} is newer than supported version {}", c.schema_version, 1)));
  }
  if (c.nodes.empty()) {
    return fail(error("config.missing_field", "at least one outbound node is required").with_field("nodes"));
  }
  std::set<std::string> tags;
  std::vector<QuorbError> warnings;
  // Validation stops at the first failing node, and the warnings gathered from earlier nodes are
  // then dropped with the success value.
  for (const Node& n : c.nodes) {
    if (auto e = check_node(n, tags, warnings); !e) return fail(std::move(e.error()));
  }
  // Compared exactly against the raw tags, so a selected outbound with a trailing space matches
  // only a tag that has one.
  if (c.selected_outbound && !tags.contains(*c.selected_outbound)) {
    return fail(error("config.invalid_selected_outbound",
                      fmt::format("selected_outbound '{}' does not match any node tag", *c.selected_outbound)));
  }
  // Sections are checked after all nodes, so a node error hides any section error.
  if (auto e = check_sections(c); !e) return fail(std::move(e.error()));
  return warnings;
}

ProtocolCapability ProtocolCapability::supported(std::string_view protocol, bool tun_supported, bool experimental) {
  // Every boolean other than tun_supported and experimental is set true.
  return {std::string(protocol), true, true, true, tun_supported, true, true, experimental};
}

ProtocolCapability ProtocolCapability::unsupported(std::string_view protocol, bool experimental) {
  // Every boolean other than experimental is set false.
  return {std::string(protocol), false, false, false, false, false, false, experimental};
}

std::vector<ProtocolCapability> protocol_capabilities() {
  using P = ProtocolCapability;
  // Fifteen entries. The six marked unsupported are the protocols for which check_protocol gives
  // warnings. socks5 and http are supported but without TUN.
  return {P::supported("shadowsocks", true, false), P::supported("trojan", true, false),
          P::supported("socks5", false, false),     P::supported("http", false, true),
          P::supported("vless", true, false),       P::supported("anytls", true, true),
          P::unsupported("vontarelay", true),       P::supported("zephel", true, true),
          P::supported("vmess", true, false),       P::supported("coilpath", true, true),
          P::unsupported("hysteria2", false),       P::unsupported("tuic", false),
          P::unsupported("naive", false),           P::unsupported("snell", false),
          P::unsupported("shadowtls", false)};
}

}  // namespace quorb::config
