/*
 * Builds the runtime-detail documents for VLESS, Trojan, Shadowsocks and AnyTLS from a working set
 * and an optional metadata map. Each protocol reads its metadata keys once into an Inputs value.
 * collect then calls the protocol's node builder with a shared position; each call skips ahead to
 * the protocol's next node and returns its record, or none at the end. A record joins the node's
 * configuration, its users from the working set, and the slices of metadata results and per-user
 * counters that belong to that node's id.
 */
#include "runtime_detail/builders.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "base/utf8.h"

namespace quorb::runtime_detail {
namespace {

// ---- shared helpers ----

bool has_element(const TextList& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The first of grpc, ws and tcp that is a whole element of the stack.
OptText known_transport_in(const TextList& stack) {
  // Order sets priority, not position in the stack; e.g. a stack of tls, ws, grpc gives grpc.
  for (std::string_view word : {"grpc", "ws", "tcp"})
    if (has_element(stack, word)) return std::string(word);
  return std::nullopt;
}

bool is_type(const EffectiveNodeConfig& node, std::string_view type) { return node.server_type == type; }
// Nodes whose server_type is exactly `type`.
auto of_type(std::string_view type) {
  // The lambda keeps the string_view, so type must outlive the predicate; the callers pass
  // literals.
  return [type](const EffectiveNodeConfig& node) { return is_type(node, type); };
}
bool is_type(const EffectiveUserConfig& user, std::string_view type) { return user.server_type == type; }

bool has_key(const StringMap& map, std::string_view key) { return map.contains(std::string(key)); }

// The value under `key` is there and not blank.
bool has_filled(const StringMap& map, std::string_view key) {
  // A value of only white space counts as not filled, e.g. a uuid of two spaces.
  const auto it = map.find(std::string(key));
  return it != map.end() && !trim_white_space(it->second).empty();
}

// The value under `key`, or null.
template <class Map>
const typename Map::mapped_type* find_value(const Map& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Advances to the next node that `ours` accepts.
template <class Pred>
const EffectiveNodeConfig* next_node(const WorkingSet& ws, std::size_t& position, Pred ours) {
  // position moves past each node it looks at, including the one returned, so the next call
  // resumes after it; at the end it equals nodes.size().
  while (position < ws.nodes.size()) {
    const EffectiveNodeConfig& node = ws.nodes[position++];
    if (ours(node)) return &node;
  }
  return nullptr;
}

// Every record the node builder gives, in walking order.
template <class Record, class Inputs, class Build>
std::vector<Record> collect(const WorkingSet& ws, const Inputs& in, Build build) {
  std::vector<Record> out;
  std::size_t position = 0;
  // Stops at the first none. Reserving only when a first record arrives keeps an empty result from
  // allocating.
  while (auto record = build(ws, in, position)) {
    if (out.empty()) out.reserve(4);
    out.push_back(std::move(*record));
  }
  return out;
}

TextList results_of(const StringMap* metadata, std::string_view key) {
  return parse_metadata_results(metadata_value(metadata, key));
}

CountMap counters_of(const StringMap* metadata, std::string_view key) {
  return parse_metadata_counters(metadata_value(metadata, key));
}

TextList containing(TextList entries, std::string_view part) {
  // Keeps, in order, the entries that contain part anywhere; e.g. with part "ab", "xaby" is kept
  // and "xy" dropped.
  std::erase_if(entries, [&](const std::string& e) { return e.find(part) == std::string::npos; });
  return entries;
}

// The node's session results with their TCP and UDP counts.
template <class Detail>
void fill_sessions(Detail& d, const TextList& all, const std::string& id) {
  // The TCP and UDP counts are taken from the node's own results, not from the whole list.
  d.session_results = node_results(all, id);
  d.tcp_session_count = count_session_results(d.session_results, "tcp");
  d.udp_session_count = count_session_results(d.session_results, "udp");
}

// The node's members of the per-user maps its record has.
template <class Detail, class Inputs>
void fill_user_maps(Detail& d, const Inputs& in, const std::string& id) {
  d.user_auth_successes = node_user_map(in.user_auth_successes, id);
  // Auth failures and limit hits are filled only for record types that have those fields; such a
  // type needs an Inputs with the matching map.
  if constexpr (requires { d.user_auth_failures; }) d.user_auth_failures = node_user_map(in.user_auth_failures, id);
  if constexpr (requires { d.user_limit_hits; }) d.user_limit_hits = node_user_map(in.user_limit_hits, id);
  d.user_session_counts = node_user_map(in.user_session_counts, id);
  d.user_ip_counts = node_user_map(in.user_ip_counts, id);
  d.user_device_counts = node_user_map(in.user_device_counts, id);
}

// The node's users that `ours` accepts, in working-set order with repeats.
template <class Pred>
TextList node_users(const WorkingSet& ws, const std::string& id, Pred ours) {
  TextList out;
  // Users are matched by node id and the predicate; a user listed twice appears twice here, and
  // only user_set removes repeats.
  for (const auto& user : ws.users)
    if (user.node_id == id && ours(user)) out.push_back(user.user_id);
  return out;
}

// Users as an ordered set, with "node:<id>" when the node's own credential counts.
TextList user_set(TextList users, const EffectiveNodeConfig& node, bool with_node_entry) {
  // The set sorts and removes repeats; e.g. users b, a, b on node n1 with its own credential give
  // a, b, node:n1.
  std::set<std::string> set(std::make_move_iterator(users.begin()), std::make_move_iterator(users.end()));
  if (with_node_entry) set.insert("node:" + node.node_id);
  return {set.begin(), set.end()};
}

// ---- VLESS ----

bool is_vless_node(const EffectiveNodeConfig& node) { return is_type(node, "vless") || node.vless.has_value(); }

bool is_vless_user(const EffectiveUserConfig& user) {
  // Any of a VLESS uuid, a uuid key in credentials or settings, or the server type vless marks the
  // user.
  return (user.vless && user.vless->uuid) || has_key(user.credentials, "uuid") || has_key(user.settings, "uuid") ||
         is_type(user, "vless");
}

OptText vless_transport(const EffectiveNodeConfig& node) {
  // The VLESS settings' transport wins over a transport key in the generic settings; with neither,
  // the result is none.
  if (node.vless && node.vless->transport) return node.vless->transport;
  const auto it = node.settings.find("transport");
  if (it != node.settings.end()) return it->second;
  return std::nullopt;
}

std::string vless_transport_combo(const OptText& transport, const TextList& stack) {
  // Without a configured transport the stack decides, defaulting to tcp; then at most one suffix
  // is added, reality before tls. E.g. no transport and a stack of ws, tls gives ws+tls; transport
  // grpc with reality and tls in the stack gives grpc+reality.
  std::string base = transport ? *transport : known_transport_in(stack).value_or("tcp");
  if (has_element(stack, "reality") && !base.ends_with("+reality")) return base + "+reality";
  if (has_element(stack, "tls") && !base.ends_with("+tls")) return base + "+tls";
  return base;
}

// ---- Trojan ----

bool is_trojan_user(const EffectiveUserConfig& user) {
  // A password key in credentials marks the user even when its server type names another protocol.
  return (user.trojan && user.trojan->password) || has_key(user.credentials, "password") || is_type(user, "trojan");
}

// "inbound:<node>[:...]" names the node; any other tag counts as "unknown".
std::string trace_node_key(std::string_view tag) {
  constexpr std::string_view kInbound = "inbound:";
  if (!tag.starts_with(kInbound)) return "unknown";
  tag.remove_prefix(kInbound.size());
  // E.g. inbound:n1:tcp gives n1; inbound:n1 also gives n1, since find returns npos and substr
  // takes the rest; inbound: alone gives an empty key.
  return std::string(tag.substr(0, tag.find(':')));
}

std::string trojan_transport_combo(const EffectiveNodeConfig& node) {
  const TextList& stack = node.transport_stack;
  // An empty stack uses the Trojan settings' transport or tcp; otherwise the layers are joined,
  // e.g. tcp, tls gives tcp+tls, and the settings' transport is not used.
  if (stack.empty()) return node.trojan && node.trojan->transport ? *node.trojan->transport : "tcp";
  std::string out;
  for (const auto& layer : stack) {
    if (!out.empty()) out += '+';
    out += layer;
  }
  return out;
}

// ---- Shadowsocks ----

bool is_shadowsocks_user(const EffectiveUserConfig& user) {
  // As for Trojan, a password key in credentials alone marks the user.
  return (user.shadowsocks && user.shadowsocks->password) || has_key(user.credentials, "password") ||
         is_type(user, "shadowsocks");
}

std::string_view traffic_mode_name(ShadowsocksTrafficMode mode) {
  switch (mode) {
    case ShadowsocksTrafficMode::TcpOnly:
      return "tcp_only";
    case ShadowsocksTrafficMode::UdpOnly:
      return "udp_only";
    case ShadowsocksTrafficMode::TcpAndUdp:
      // TcpAndUdp and any value outside the enumeration give tcp_and_udp.
      break;
  }
  return "tcp_and_udp";
}

// Adds "<prefix><name>=<value>" for each limit that is set.
template <class Config>
void add_limits(TextList& out, const std::string& prefix, const Config& c) {
  // Each set limit becomes one line; e.g. prefix node. with max_tcp_connections 10 gives
  // node.max_tcp_connections=10, and an unset limit adds nothing.
  auto add = [&](std::string_view name, const std::optional<std::uint32_t>& v) {
    if (v) out.push_back(prefix + std::string(name) + "=" + std::to_string(*v));
  };
  add("max_tcp_connections", c.max_tcp_connections);
  add("max_udp_associations", c.max_udp_associations);
  add("max_chunk_payload_bytes", c.max_chunk_payload_bytes);
}

TextList shadowsocks_limits(const WorkingSet& ws, const std::string& node_id) {
  TextList out;
  // Node limits come only from the first node with the id; user lines follow in working-set order,
  // each prefixed with user.<user id>.
  const auto first = std::find_if(ws.nodes.begin(), ws.nodes.end(),
                                  [&](const EffectiveNodeConfig& n) { return n.node_id == node_id; });
  if (first != ws.nodes.end() && first->shadowsocks) add_limits(out, "node.", *first->shadowsocks);
  for (const auto& user : ws.users)
    if (user.node_id == node_id && user.shadowsocks) add_limits(out, "user." + user.user_id + ".", *user.shadowsocks);
  return out;
}

std::uint64_t count_containing_any(const TextList& entries, std::string_view a, std::string_view b) {
  // An entry that contains both texts is still counted once.
  return static_cast<std::uint64_t>(std::count_if(entries.begin(), entries.end(), [&](const std::string& e) {
    return e.find(a) != std::string::npos || e.find(b) != std::string::npos;
  }));
}

// ---- AnyTLS ----

bool is_anytls_user(const EffectiveUserConfig& user) {
  return (user.anytls && user.anytls->password) || has_key(user.credentials, "password") || is_type(user, "anytls");
}

// The map's text for the node, else the summary's field.
OptText cert_field(const StringMap& map, const std::string& node_id, const CertSummary* summary,
                   OptText CertSummary::*field) {
  // A per-node entry in the map wins over the summary's field; with neither, the result is none.
  if (const std::string* text = find_value(map, node_id)) return *text;
  return summary ? summary->*field : std::nullopt;
}

}  // namespace

// ---- VLESS ----

VlessInputs VlessInputs::read(const StringMap* metadata) {
  // Each Inputs reads its metadata once per document, and every node record takes its own slice;
  // the handshake list is shared by all protocols under one key.
  return {.session_results = results_of(metadata, "vless.session_results"),
          .handshake_results = results_of(metadata, "listener.handshake_results"),
          .user_auth_successes = counters_of(metadata, "vless.user_auth_successes"),
          .user_session_counts = counters_of(metadata, "vless.user_session_counts"),
          .user_ip_counts = counters_of(metadata, "vless.user_ip_counts"),
          .user_device_counts = counters_of(metadata, "vless.user_device_counts")};
}

std::optional<VlessNodeRuntimeDetail> build_vless_node_detail(const WorkingSet& ws, const VlessInputs& in,
                                                              std::size_t& position) {
  const EffectiveNodeConfig* node = next_node(ws, position, is_vless_node);
  if (!node) return std::nullopt;
  const std::string& id = node->node_id;
  VlessNodeRuntimeDetail d;
  d.node_id = id;
  d.transport = vless_transport(*node);
  d.transport_layers = node->transport_stack;
  d.transport_combo = vless_transport_combo(d.transport, node->transport_stack);

  // The node's own entry is added when its VLESS settings have a uuid or its generic settings hold
  // a non-blank uuid.
  d.users = user_set(node_users(ws, id, is_vless_user), *node,
                     (node->vless && node->vless->uuid) || has_filled(node->settings, "uuid"));

  fill_sessions(d, in.session_results, id);
  // Handshake results are narrowed to the node, then to the VLESS user marker.
  d.handshake_results = containing(node_results(in.handshake_results, id), "=vless:user=");
  fill_user_maps(d, in, id);
  return d;
}

VlessRuntimeDetail build_vless_runtime_detail(const WorkingSet& ws, const StringMap* metadata) {
  return {.nodes = collect<VlessNodeRuntimeDetail>(ws, VlessInputs::read(metadata), build_vless_node_detail)};
}

// ---- Trojan ----

std::map<std::string, MixedListenerNodeSummary> summarize_mixed_trace(const StringMap* metadata) {
  std::map<std::string, MixedListenerNodeSummary> out;
  const auto text = metadata_value(metadata, "listener.mixed_trace_json");
  // A missing or unreadable trace gives an empty map, and then no Trojan record finds a summary.
  if (!text) return out;
  auto trace = MixedListenerTrace::from_json(*text);
  if (!trace) return out;
  const std::string none = "none";
  for (const auto& entry : trace->entries) {
    // Entries are grouped by the node named in the inbound tag; tags not of that shape all go
    // under unknown.
    std::string key = trace_node_key(entry.inbound_tag);
    auto [it, fresh] = out.try_emplace(key);
    MixedListenerNodeSummary& s = it->second;
    // The node id is set only when the key is first seen; try_emplace has already copied key into
    // the map, so the move leaves the map key intact.
    if (fresh) s.node_id = std::move(key);
    // Missing fields are counted under none, so each entry adds one to both of these tallies.
    ++s.user_resolutions[entry.user_resolution.value_or(none)];
    ++s.contract_combos[entry.contract_combo.value_or(none)];
    // The fallback tallies count only entries where the fallback was taken.
    if (!entry.fallback_taken) continue;
    ++s.fallback_success_count;
    ++s.fallback_targets[entry.fallback_target.value_or(none)];
    ++s.fallback_behaviors[entry.fallback_behavior.value_or(none)];
  }
  return out;
}

OptText most_frequent_key(const CountMap& counts) {
  const std::pair<const std::string, std::uint64_t>* best = nullptr;
  for (const auto& item : counts) {
    // none is never chosen, whatever its count; with >= a tie goes to the item met last, e.g. a:2
    // then b:2 gives b. An empty map, or one holding only none, gives none.
    if (item.first == "none") continue;
    if (!best || item.second >= best->second) best = &item;
  }
  return best ? OptText(best->first) : std::nullopt;
}

TrojanInputs TrojanInputs::read(const StringMap* metadata) {
  return {.auth_failure_count = parse_metadata_count(metadata_value(metadata, "trojan.auth_failure_count")),
          .auth_failures = results_of(metadata, "trojan.auth_failures"),
          .session_results = results_of(metadata, "trojan.session_results"),
          .handshake_results = results_of(metadata, "listener.handshake_results"),
          .user_auth_successes = counters_of(metadata, "trojan.user_auth_successes"),
          .user_auth_failures = counters_of(metadata, "trojan.user_auth_failures"),
          .user_session_counts = counters_of(metadata, "trojan.user_session_counts"),
          .user_ip_counts = counters_of(metadata, "trojan.user_ip_counts"),
          .user_device_counts = counters_of(metadata, "trojan.user_device_counts"),
          .fallback_summaries = summarize_mixed_trace(metadata)};
}

std::optional<TrojanNodeRuntimeDetail> build_trojan_node_detail(const WorkingSet& ws, const TrojanInputs& in,
                                                                std::size_t& position) {
  // Trojan nodes are picked by exact server type only, unlike VLESS, which also takes nodes that
  // have VLESS settings.
  const EffectiveNodeConfig* node = next_node(ws, position, of_type("trojan"));
  if (!node) return std::nullopt;
  const std::string& id = node->node_id;
  const auto& settings = node->trojan;
  TrojanNodeRuntimeDetail d;
  d.node_id = id;
  // The configured Trojan transport wins; otherwise the first of grpc, ws and tcp in the stack, or
  // none.
  d.transport = settings && settings->transport ? settings->transport : known_transport_in(node->transport_stack);
  d.transport_layers = node->transport_stack;
  d.transport_combo = trojan_transport_combo(*node);
  d.users = node_users(ws, id, is_trojan_user);

  fill_sessions(d, in.session_results, id);

  const MixedListenerNodeSummary* summary = find_value(in.fallback_summaries, id);
  // Without a trace summary for the node, the fallback count and target keep the record's own
  // initial values.
  if (summary) {
    d.fallback_success_count = summary->fallback_success_count;
    d.fallback_target = most_frequent_key(summary->fallback_targets);
  }
  // fallback_taken follows the count alone.
  d.fallback_taken = d.fallback_success_count != 0;
  // A configured auth-fail behaviour wins over the one seen most often in the trace.
  if (settings && settings->auth_fail_behavior) {
    d.fallback_behavior = settings->auth_fail_behavior;
  } else if (summary) {
    d.fallback_behavior = most_frequent_key(summary->fallback_behaviors);
  }

  d.handshake_results = containing(node_results(in.handshake_results, id), "=trojan:");
  // The auth failure count and list are copied whole, not narrowed by node, so every Trojan node
  // carries the same values.
  d.auth_failure_count = in.auth_failure_count;
  d.auth_failures = in.auth_failures;
  fill_user_maps(d, in, id);
  return d;
}

TrojanRuntimeDetail build_trojan_runtime_detail(const WorkingSet& ws, const StringMap* metadata) {
  return {.nodes = collect<TrojanNodeRuntimeDetail>(ws, TrojanInputs::read(metadata), build_trojan_node_detail)};
}

// ---- Shadowsocks ----

ShadowsocksInputs ShadowsocksInputs::read(const StringMap* metadata) {
  // Per-user session counts go through the TCP/UDP parser here, unlike the plain counters.
  return {
      .auth_failure_count = parse_metadata_count(metadata_value(metadata, "shadowsocks.auth_failure_count")),
      .limit_hit_count = parse_metadata_count(metadata_value(metadata, "shadowsocks.limit_hit_count")),
      .auth_failures = results_of(metadata, "shadowsocks.auth_failures"),
      .limit_hits = results_of(metadata, "shadowsocks.limit_hits"),
      .session_results = results_of(metadata, "shadowsocks.session_results"),
      .limit_results = results_of(metadata, "shadowsocks.limit_results"),
      .handshake_results = results_of(metadata, "listener.handshake_results"),
      .eih_results = results_of(metadata, "shadowsocks.aead2022_eih_results"),
      .user_auth_successes = counters_of(metadata, "shadowsocks.user_auth_successes"),
      .user_auth_failures = counters_of(metadata, "shadowsocks.user_auth_failures"),
      .user_limit_hits = counters_of(metadata, "shadowsocks.user_limit_hits"),
      .user_session_counts =
          parse_metadata_tcp_udp_counts(metadata_value(metadata, "shadowsocks.user_session_counts")),
      .user_ip_counts = counters_of(metadata, "shadowsocks.user_ip_counts"),
      .user_device_counts = counters_of(metadata, "shadowsocks.user_device_counts")};
}

std::optional<ShadowsocksNodeRuntimeDetail> build_shadowsocks_node_detail(const WorkingSet& ws,
                                                                          const ShadowsocksInputs& in,
                                                                          std::size_t& position) {
  const EffectiveNodeConfig* node = next_node(ws, position, of_type("shadowsocks"));
  if (!node) return std::nullopt;
  const std::string& id = node->node_id;
  ShadowsocksNodeRuntimeDetail d;
  d.node_id = id;
  // Cipher and traffic mode stay unset when the node has no Shadowsocks settings.
  if (node->shadowsocks) {
    d.cipher = node->shadowsocks->cipher;
    d.traffic_mode = std::string(traffic_mode_name(node->shadowsocks->traffic_mode));
  }

  const StringMap& map = node->settings;
  // An obfs key fills the plugin fields: http is builtin and needs a dedicated port, any other
  // value is unsupported, and both are TCP only.
  if (const auto obfs = map.find("obfs"); obfs != map.end()) {
    d.plugin_kind = obfs->second;
    d.plugin_runtime = obfs->second == "http" ? "builtin" : "unsupported";
    d.plugin_mode = "tcp_only";
    d.plugin_dedicated_port_required = obfs->second == "http";
  }
  // Host and path options are added even without an obfs key.
  if (const auto host = map.find("obfs_host"); host != map.end()) d.plugin_opts.push_back("host=" + host->second);
  if (const auto path = map.find("obfs_path"); path != map.end()) d.plugin_opts.push_back("path=" + path->second);
  d.plugin_same_port_multiplex_supported = false;

  d.users = node_users(ws, id, is_shadowsocks_user);
  d.limits = shadowsocks_limits(ws, id);

  // These results are narrowed only by node, with no protocol marker, and the TCP and UDP session
  // counts are not filled here.
  d.session_results = node_results(in.session_results, id);
  d.limit_results = node_results(in.limit_results, id);
  d.handshake_results = node_results(in.handshake_results, id);
  // These four are global, copied whole to every Shadowsocks node.
  d.auth_failure_count = in.auth_failure_count;
  d.auth_failures = in.auth_failures;
  d.limit_hit_count = in.limit_hit_count;
  d.limit_hits = in.limit_hits;
  fill_user_maps(d, in, id);

  d.aead2022_eih_results = node_results(in.eih_results, id);
  // Hit and miss counts are taken per transport from the node's own eih results; the invalid count
  // takes any entry with =tcp:invalid: or =udp:invalid:.
  d.aead2022_eih_tcp_hit_count = count_eih_results(d.aead2022_eih_results, "tcp", "hit");
  d.aead2022_eih_tcp_miss_count = count_eih_results(d.aead2022_eih_results, "tcp", "miss");
  d.aead2022_eih_udp_hit_count = count_eih_results(d.aead2022_eih_results, "udp", "hit");
  d.aead2022_eih_udp_miss_count = count_eih_results(d.aead2022_eih_results, "udp", "miss");
  d.aead2022_eih_invalid_count = count_containing_any(d.aead2022_eih_results, "=tcp:invalid:", "=udp:invalid:");
  return d;
}

ShadowsocksRuntimeDetail build_shadowsocks_runtime_detail(const WorkingSet& ws, const StringMap* metadata) {
  return {.nodes = collect<ShadowsocksNodeRuntimeDetail>(ws, ShadowsocksInputs::read(metadata),
                                                         build_shadowsocks_node_detail)};
}

// ---- AnyTLS ----

AnyTlsInputs AnyTlsInputs::read(const StringMap* metadata) {
  return {.session_results = results_of(metadata, "anytls.session_results"),
          .handshake_results = results_of(metadata, "listener.handshake_results"),
          .auth_failures = results_of(metadata, "anytls.auth_failures"),
          .reject_results = results_of(metadata, "anytls.reject_results"),
          .user_auth_successes = counters_of(metadata, "anytls.user_auth_successes"),
          .user_auth_failures = counters_of(metadata, "anytls.user_auth_failures"),
          .user_session_counts =
              parse_metadata_tcp_udp_counts(metadata_value(metadata, "anytls.user_session_counts")),
          .user_ip_counts = counters_of(metadata, "anytls.user_ip_counts"),
          .user_device_counts = counters_of(metadata, "anytls.user_device_counts"),
          .cert_modes = parse_metadata_strings(metadata_value(metadata, "anytls.cert.modes")),
          .cert_statuses = parse_metadata_strings(metadata_value(metadata, "anytls.cert.statuses")),
          .cert_summaries = parse_cert_summary(metadata_value(metadata, "anytls.cert.summary"))};
}

std::optional<AnyTlsNodeRuntimeDetail> build_anytls_node_detail(const WorkingSet& ws, const AnyTlsInputs& in,
                                                                std::size_t& position) {
  const EffectiveNodeConfig* node = next_node(ws, position, of_type("anytls"));
  if (!node) return std::nullopt;
  const std::string& id = node->node_id;
  const auto& settings = node->anytls;
  AnyTlsNodeRuntimeDetail d;
  d.node_id = id;
  if (settings) {
    d.sni = settings->sni;
    d.padding_scheme = settings->padding_scheme;
    d.fallback_target = settings->fallback_target;
    d.allow_insecure = settings->allow_insecure;
    // With settings present, a missing udp_enabled counts as false.
    d.udp_enabled = settings->udp_enabled.value_or(false);
  }

  // The node's own entry is added for a settings password, or for a non-blank password or uuid key
  // in the generic settings.
  d.users = user_set(node_users(ws, id, is_anytls_user), *node,
                     (settings && settings->password) || has_filled(node->settings, "password") ||
                         has_filled(node->settings, "uuid"));

  fill_sessions(d, in.session_results, id);
  d.handshake_results = containing(node_results(in.handshake_results, id), "=anytls:");
  // Auth failures are kept when they contain inbound:<id>, and the count is the length of that
  // filtered list, not a metadata counter.
  d.auth_failures = containing(in.auth_failures, "inbound:" + id);
  d.auth_failure_count = d.auth_failures.size();
  fill_user_maps(d, in, id);
  d.reject_results = node_results(in.reject_results, id);
  // The reject count is likewise the length of the node's reject results.
  d.reject_count = d.reject_results.size();

  // Mode and status prefer the per-node maps, then the summary; the other certificate fields come
  // only from the summary.
  const CertSummary* summary = find_value(in.cert_summaries, id);
  d.cert_mode = cert_field(in.cert_modes, id, summary, &CertSummary::mode);
  d.cert_status = cert_field(in.cert_statuses, id, summary, &CertSummary::status);
  if (summary) {
    d.cert_provider = summary->provider;
    d.cert_dns_provider = summary->dns_provider;
    d.cert_subject = summary->subject;
    d.cert_last_result = summary->last_result;
  }
  return d;
}

AnyTlsRuntimeDetail build_anytls_runtime_detail(const WorkingSet& ws, const StringMap* metadata) {
  // Task status and last error belong to the whole document, not to a node.
  return {.cert_task_status = parse_metadata_none(metadata_value(metadata, "anytls.cert.task_status")),
          .cert_last_error = parse_metadata_none(metadata_value(metadata, "anytls.cert.last_error")),
          .nodes = collect<AnyTlsNodeRuntimeDetail>(ws, AnyTlsInputs::read(metadata), build_anytls_node_detail)};
}

}  // namespace quorb::runtime_detail
