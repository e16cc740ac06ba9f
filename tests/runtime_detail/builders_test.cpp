/*
 * Tests the runtime-detail builders for VLESS, Trojan, Shadowsocks and AnyTLS. Each test builds a
 * small working set of node and user configs, optionally passes a metadata map, and checks the
 * per-node documents. The tests expect each builder to pick nodes, derive transport, user lists
 * and limits from typed settings, the generic settings map and credentials, and keep only each
 * node's records out of comma-separated metadata lists. The Trojan section also serializes a
 * mixed-listener trace to JSON and reads it back through summarize_mixed_trace, and most builders
 * are also called with null metadata.
 */
#include "runtime_detail/builders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorb::runtime_detail {
namespace {

// ---- working-set fixtures ----

EffectiveNodeConfig node(std::string id, OptText type, TextList stack = {}) {
  // Only id, server type and layer stack are set; every protocol-specific member stays empty, so
  // each test adds just what its case needs.
  EffectiveNodeConfig n;
  n.node_id = std::move(id);
  n.server_type = std::move(type);
  n.transport_stack = std::move(stack);
  return n;
}

// Server type defaults to absent; the tests then tie a user to a protocol through typed settings,
// the settings map or credentials instead.
EffectiveUserConfig user(std::string node_id, std::string user_id, OptText type = std::nullopt) {
  EffectiveUserConfig u;
  u.node_id = std::move(node_id);
  u.user_id = std::move(user_id);
  u.server_type = std::move(type);
  return u;
}

// Users are optional, so node-only tests pass just the nodes.
WorkingSet set_of(std::vector<EffectiveNodeConfig> nodes, std::vector<EffectiveUserConfig> users = {}) {
  WorkingSet ws;
  ws.nodes = std::move(nodes);
  ws.users = std::move(users);
  return ws;
}

// Node ids of a built document in output order, so tests check selection, order and duplicates at
// once.
template <class Doc>
std::vector<std::string> ids(const Doc& doc) {
  std::vector<std::string> out;
  for (const auto& n : doc.nodes) out.push_back(n.node_id);
  return out;
}

// ---- VLESS ----

TEST(VlessBuilder, SelectsByTypeOrSettings) {
  // The variable names follow the settings attached, not the type: "t" is a trojan node carrying
  // VLESS settings, "v" a vless node carrying Trojan settings.
  auto with_vless = node("t", "trojan");
  with_vless.vless = VlessNodeConfig{};
  auto with_trojan = node("v", "vless");
  with_trojan.trojan = TrojanNodeConfig{};
  const WorkingSet ws = set_of({node("a", "vless"), with_vless, node("caps", "VLESS"), node("none", std::nullopt),
                                with_trojan, node("a", "vless")});
  // Expected selection: type "vless" matches and VLESS settings alone also select "t", while
  // "VLESS" in capitals and an absent type do not; the repeated id "a" appears twice, in set
  // order.
  EXPECT_EQ(ids(build_vless_runtime_detail(ws, nullptr)), (std::vector<std::string>{"a", "t", "v", "a"}));

  // The node builder walks one record at a time.
  const VlessInputs in = VlessInputs::read(nullptr);
  // pos is a cursor into ws.nodes: each call returns the next selected node and leaves pos one
  // past it.
  std::size_t pos = 0;
  EXPECT_EQ(build_vless_node_detail(ws, in, pos)->node_id, "a");
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(build_vless_node_detail(ws, in, pos)->node_id, "t");
  EXPECT_EQ(build_vless_node_detail(ws, in, pos)->node_id, "v");
  // After "t" pos is 2; the third call skips the capitalised and typeless nodes at 2 and 3 and
  // returns "v" from index 4, leaving pos at 5.
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(build_vless_node_detail(ws, in, pos)->node_id, "a");
  // Once past the end the builder keeps returning nothing on repeated calls.
  EXPECT_FALSE(build_vless_node_detail(ws, in, pos));
  EXPECT_FALSE(build_vless_node_detail(ws, in, pos));
}

TEST(VlessBuilder, TransportAndCombo) {
  struct Case {
    const char* name;
    OptText settings_transport;  // VLESS settings' transport (settings present when set)
    OptText map_transport;       // "transport" of the settings map
    TextList stack;
    OptText transport;
    std::string combo;
  };
  // Each row gives the expected transport and combo. In "map transport", with no VLESS settings
  // and map transport "h2", stack {"tls"} gives transport "h2" and combo "h2+tls". An empty map
  // transport stays "" and yields an empty combo rather than "tcp". "tls already there" shows tls
  // is not appended twice, and the last row shows layer names match only as whole lower-case
  // elements.
  const Case cases[] = {
      {"stack only", {}, {}, {"ws", "tls", "grpc"}, {}, "grpc+tls"},
      {"reality then tls", "tcp+reality", {}, {"reality", "tls"}, "tcp+reality", "tcp+reality+tls"},
      {"reality only", "tcp+reality", {}, {"reality"}, "tcp+reality", "tcp+reality"},
      {"reality before tls", {}, {}, {"tcp", "tls", "reality"}, {}, "tcp+reality"},
      {"empty", {}, {}, {}, {}, "tcp"},
      {"map transport", {}, "h2", {"tls"}, "h2", "h2+tls"},
      {"empty map transport", {}, "", {}, "", ""},
      {"settings over map", "ws", "grpc", {"ws"}, "ws", "ws"},
      {"tls already there", "ws+tls", {}, {"tls"}, "ws+tls", "ws+tls"},
      {"whole elements only", {}, {}, {"websocket", "TLS", "xtls"}, {}, "tcp"},
  };
  for (const auto& c : cases) {
    auto n = node("n", "vless", c.stack);
    // VLESS settings are attached only when a row sets a settings transport, so the other rows
    // exercise the map and stack paths.
    if (c.settings_transport) {
      n.vless = VlessNodeConfig{};
      n.vless->transport = c.settings_transport;
    }
    if (c.map_transport) n.settings["transport"] = *c.map_transport;
    const auto doc = build_vless_runtime_detail(set_of({n}), nullptr);
    ASSERT_EQ(doc.nodes.size(), 1u);
    const auto& d = doc.nodes[0];
    EXPECT_EQ(d.transport, c.transport) << c.name;
    EXPECT_EQ(d.transport_combo, c.combo) << c.name;
    // The stack is expected back unchanged as transport_layers in every row.
    EXPECT_EQ(d.transport_layers, c.stack) << c.name;
  }
}

TEST(VlessBuilder, UsersAreAnOrderedSet) {
  auto with_uuid = node("n", "vless");
  with_uuid.vless = VlessNodeConfig{};
  with_uuid.vless->uuid = "";  // set, even empty
  auto blank_map = node("n", "vless");
  // A map uuid of only spaces is expected to count as absent, one with text between spaces as
  // present.
  blank_map.settings["uuid"] = "  ";
  auto filled_map = node("n", "vless");
  filled_map.settings["uuid"] = " u ";

  // Users of node "n": zed has a VLESS uuid and is repeated as dup; cred has an empty credential
  // uuid, setting a map uuid, typed only the vless server type; nouuid has VLESS settings without
  // a uuid, other belongs to node "m", pw has only a password.
  auto zed = user("n", "zed");
  zed.vless = VlessUserConfig{.uuid = "x"};
  auto dup = zed;
  auto cred = user("n", "cred");
  cred.credentials["uuid"] = "";
  auto setting = user("n", "setting");
  setting.settings["uuid"] = "y";
  auto typed = user("n", "typed", "vless");
  auto no_uuid = user("n", "nouuid");
  no_uuid.vless = VlessUserConfig{};
  auto other_node = user("m", "other");
  other_node.vless = VlessUserConfig{.uuid = "z"};
  auto password_only = user("n", "pw");
  password_only.credentials["password"] = "p";
  const std::vector<EffectiveUserConfig> users = {zed, dup, cred, setting, typed, no_uuid, other_node, password_only};

  // Expected list: sorted and without zed's repeat; nouuid, other and pw are left out, so an empty
  // credential uuid counts but VLESS settings without a uuid do not.
  const TextList listed = {"cred", "setting", "typed", "zed"};
  auto users_of = [&](const EffectiveNodeConfig& n) { return build_vless_runtime_detail(set_of({n}, users), nullptr).nodes.at(0).users; };
  // The node's own "node:n" joins the set in sorted place when the node has a VLESS uuid, even an
  // empty one, or a non-blank map uuid.
  TextList with_node = {"cred", "node:n", "setting", "typed", "zed"};
  EXPECT_EQ(users_of(with_uuid), with_node);
  EXPECT_EQ(users_of(filled_map), with_node);
  EXPECT_EQ(users_of(blank_map), listed);
  EXPECT_EQ(users_of(node("n", "vless")), listed);
}

TEST(VlessBuilder, MetadataSelections) {
  // Records in these values hold commas of their own, so the expected lists below keep each
  // "inbound:..." record whole rather than split at every comma.
  const StringMap md = {
      {"vless.session_results", "inbound:v,src=a=tcp_in:1,inbound:v,=udp_in:2,inbound:w,=tcp_in:3"},
      {"listener.handshake_results", "inbound:v,x=vless:user=a,inbound:v,x=trojan:user=b,inbound:w,x=vless:user=c"},
      {"vless.user_auth_successes", "v/a=1,w/b=2,v=3"},
      {"vless.user_session_counts", "v/a=4"},
      {"vless.user_ip_counts", "v/a=5"},
      {"vless.user_device_counts", "v/a=6,vv/a=7"},
  };
  const auto doc = build_vless_runtime_detail(set_of({node("v", "vless")}), &md);
  const auto& d = doc.nodes.at(0);
  // Only inbound v's records are kept; one tcp_in and one udp_in record give one of each session
  // count.
  EXPECT_EQ(d.session_results, (TextList{"inbound:v,src=a=tcp_in:1", "inbound:v,=udp_in:2"}));
  EXPECT_EQ(d.tcp_session_count, 1u);
  EXPECT_EQ(d.udp_session_count, 1u);
  // Handshake records are also filtered by protocol: the trojan record of the same inbound is
  // dropped.
  EXPECT_EQ(d.handshake_results, (TextList{"inbound:v,x=vless:user=a"}));
  // Per-user maps keep keys that start with "v/": "v=3" has no slash and "vv/a" belongs to another
  // node, so both are dropped.
  EXPECT_EQ(d.user_auth_successes, (CountMap{{"v/a", 1}}));
  EXPECT_EQ(d.user_session_counts, (CountMap{{"v/a", 4}}));
  EXPECT_EQ(d.user_ip_counts, (CountMap{{"v/a", 5}}));
  EXPECT_EQ(d.user_device_counts, (CountMap{{"v/a", 6}}));
}

// ---- Trojan ----

TEST(TrojanBuilder, SelectsByTypeOnly) {
  auto vless_with_trojan = node("v", "vless");
  vless_with_trojan.trojan = TrojanNodeConfig{};
  // Trojan settings on a vless node do not select it, and the type must match exactly, so "Trojan"
  // is left out.
  const WorkingSet ws = set_of({vless_with_trojan, node("t", "trojan"), node("T", "Trojan"), node("t2", "trojan")});
  EXPECT_EQ(ids(build_trojan_runtime_detail(ws, nullptr)), (std::vector<std::string>{"t", "t2"}));
}

TEST(TrojanBuilder, TransportAndCombo) {
  struct Case {
    const char* name;
    OptText settings_transport;
    TextList stack;
    OptText transport;
    std::string combo;
  };
  // Read from the rows: the combo is the stack joined with "+" when the stack is non-empty, else
  // the settings transport, else "tcp". "settings over stack" has transport "h2" but combo
  // "tcp+tls". Without settings the transport comes from the stack, grpc before ws, and tls alone
  // gives none.
  const Case cases[] = {
      {"ws and tls", {}, {"ws", "tls"}, "ws", "ws+tls"},
      {"settings only", "grpc", {}, "grpc", "grpc"},
      {"settings over stack", "h2", {"tcp", "tls"}, "h2", "tcp+tls"},
      {"grpc first", {}, {"ws", "grpc"}, "grpc", "ws+grpc"},
      {"unknown layers", {}, {"tls"}, {}, "tls"},
      {"nothing", {}, {}, {}, "tcp"},
  };
  for (const auto& c : cases) {
    auto n = node("t", "trojan", c.stack);
    // The map transport is set in every row and never appears in the results.
    n.settings["transport"] = "ignored";
    if (c.settings_transport) {
      n.trojan = TrojanNodeConfig{};
      n.trojan->transport = c.settings_transport;
    }
    const auto d = build_trojan_runtime_detail(set_of({n}), nullptr).nodes.at(0);
    EXPECT_EQ(d.transport, c.transport) << c.name;
    EXPECT_EQ(d.transport_combo, c.combo) << c.name;
  }
}

TEST(TrojanBuilder, UsersKeepRepeatsAndOrder) {
  auto b = user("t", "b");
  b.trojan = TrojanUserConfig{.password = "p"};
  auto a = user("t", "a");
  a.credentials["password"] = "";
  auto typed = user("t", "typed", "trojan");
  auto none = user("t", "none");
  none.trojan = TrojanUserConfig{};
  auto other = user("x", "other", "trojan");
  auto n = node("t", "trojan");
  n.trojan = TrojanNodeConfig{};
  n.trojan->password = "node";  // no entry for the node itself
  // Users keep input order and repeats: b twice, a through an empty credential password, typed by
  // server type; none has Trojan settings but no password, and other belongs to node "x".
  const auto d = build_trojan_runtime_detail(set_of({n}, {b, a, b, typed, none, other}), nullptr).nodes.at(0);
  EXPECT_EQ(d.users, (TextList{"b", "a", "b", "typed"}));
}

MixedListenerTraceEntry entry(std::string tag, bool taken, OptText target = std::nullopt,
                              OptText behavior = std::nullopt) {
  // Target and behaviour stay absent unless given, for rows that test their absence.
  MixedListenerTraceEntry e;
  e.inbound_tag = std::move(tag);
  e.fallback_taken = taken;
  e.fallback_target = std::move(target);
  e.fallback_behavior = std::move(behavior);
  return e;
}

// Wraps the entries in a MixedListenerTrace and stores its JSON under the metadata key the Trojan
// tests read the trace from.
StringMap trace_metadata(std::vector<MixedListenerTraceEntry> entries) {
  MixedListenerTrace t;
  t.entries = std::move(entries);
  return {{"listener.mixed_trace_json", json::to_text(t)}};
}

TEST(TrojanBuilder, TraceSummaries) {
  const StringMap md = trace_metadata({entry("inbound:east:443", true, "a", "proxy"), entry("inbound:east", false),
                                       entry("mixed:east", true, "x"), entry("inbound:", true),
                                       entry("inbound::9", false)});
  // Node ids come from the inbound tag: "inbound:east:443" and "inbound:east" both give east, so a
  // port suffix is dropped; a tag without the "inbound:" prefix goes under "unknown"; "inbound:"
  // and "inbound::9" give the empty id.
  const auto s = summarize_mixed_trace(&md);
  ASSERT_EQ(s.size(), 3u);
  const auto& east = s.at("east");
  EXPECT_EQ(east.node_id, "east");
  // Every entry counts once under "none" for user resolution and contract combo, taken or not;
  // only taken entries add to the success count, targets and behaviours.
  EXPECT_EQ(east.user_resolutions, (CountMap{{"none", 2}}));
  EXPECT_EQ(east.contract_combos, (CountMap{{"none", 2}}));
  EXPECT_EQ(east.fallback_success_count, 1u);
  EXPECT_EQ(east.fallback_targets, (CountMap{{"a", 1}}));
  EXPECT_EQ(east.fallback_behaviors, (CountMap{{"proxy", 1}}));
  EXPECT_EQ(s.at("unknown").fallback_targets, (CountMap{{"x", 1}}));
  EXPECT_EQ(s.at("").fallback_success_count, 1u);
  EXPECT_EQ(s.at("").user_resolutions, (CountMap{{"none", 2}}));

  // Text that is not JSON, JSON with trailing text, an object without entries, and null each yield
  // no summaries at all.
  for (const char* bad : {"not json", "{\"entries\": []} x", "{}", "null"}) {
    const StringMap broken = {{"listener.mixed_trace_json", bad}};
    EXPECT_TRUE(summarize_mixed_trace(&broken).empty()) << bad;
  }
  EXPECT_TRUE(summarize_mixed_trace(nullptr).empty());
}

TEST(TrojanBuilder, MostFrequentKey) {
  // Ties go to the greater key ("b" over "a", "c" over "b"), "none" never wins even with 9, and a
  // map with only "none" or nothing gives no key.
  EXPECT_EQ(most_frequent_key({{"a", 2}, {"b", 1}}), "a");
  EXPECT_EQ(most_frequent_key({{"a", 1}, {"b", 1}}), "b");
  EXPECT_EQ(most_frequent_key({{"a", 1}, {"b", 3}, {"c", 3}, {"none", 9}}), "c");
  EXPECT_EQ(most_frequent_key({{"none", 2}}), std::nullopt);
  EXPECT_EQ(most_frequent_key({}), std::nullopt);
}

TEST(TrojanBuilder, FallbackMembers) {
  struct Case {
    const char* name;
    std::vector<MixedListenerTraceEntry> entries;
    OptText settings_behavior;
    std::uint64_t count;
    OptText target;
    OptText behavior;
  };
  // Each row lists trace entries and the expected fallback count, target and behaviour for node
  // east. The target is the most frequent among taken entries, with ties going to "b". A behaviour
  // appears only when taken entries carry one. A port suffix still matches east, but "eastern"
  // does not.
  const Case cases[] = {
      // The b entry took no fallback: it adds nothing to the fallback totals.
      {"two to a, b not taken",
       {entry("inbound:east", true, "a", "close"), entry("inbound:east", true, "a", "close"),
        entry("inbound:east", false, "b", "drop")},
       {}, 2, "a", "close"},
      {"two to a, one to b", {entry("inbound:east", true, "a"), entry("inbound:east", true, "a"), entry("inbound:east", true, "b")},
       {}, 3, "a", {}},
      {"equal counts", {entry("inbound:east", true, "a"), entry("inbound:east", true, "b")}, {}, 2, "b", {}},
      {"targets absent", {entry("inbound:east", true)}, {}, 1, {}, {}},
      {"settings behaviour wins", {entry("inbound:east:443", true, "a", "close")}, "reject", 1, "a", "reject"},
      {"other node only", {entry("inbound:eastern", true, "a", "close")}, {}, 0, {}, {}},
      {"no fallback taken", {entry("inbound:east", false, "a", "close")}, {}, 0, {}, {}},
  };
  for (const auto& c : cases) {
    auto n = node("east", "trojan");
    // In the settings row the settings behaviour "reject" replaces the trace's "close", while the
    // settings target "unused" never shows and the target still comes from the trace.
    if (c.settings_behavior) {
      n.trojan = TrojanNodeConfig{};
      n.trojan->auth_fail_behavior = c.settings_behavior;
      n.trojan->auth_fail_fallback_target = "unused";
    }
    const StringMap md = trace_metadata(c.entries);
    const auto d = build_trojan_runtime_detail(set_of({n}), &md).nodes.at(0);
    EXPECT_EQ(d.fallback_success_count, c.count) << c.name;
    // fallback_taken is expected exactly when the count is non-zero.
    EXPECT_EQ(d.fallback_taken, c.count != 0) << c.name;
    EXPECT_EQ(d.fallback_target, c.target) << c.name;
    EXPECT_EQ(d.fallback_behavior, c.behavior) << c.name;
  }
}

TEST(TrojanBuilder, UnreadableTraceIsNoTrace) {
  auto with_behavior = node("b", "trojan");
  with_behavior.trojan = TrojanNodeConfig{};
  with_behavior.trojan->auth_fail_behavior = "close";
  const WorkingSet ws = set_of({node("a", "trojan"), with_behavior});
  const StringMap md = {{"listener.mixed_trace_json", "{\"entries\": [oops"}};
  // Broken JSON and absent metadata are expected to behave alike: no fallback, zero count, no
  // target, and only node b's settings behaviour survives.
  for (const StringMap* metadata : {&md, static_cast<const StringMap*>(nullptr)}) {
    const auto doc = build_trojan_runtime_detail(ws, metadata);
    for (const auto& d : doc.nodes) {
      EXPECT_FALSE(d.fallback_taken);
      EXPECT_EQ(d.fallback_success_count, 0u);
      EXPECT_EQ(d.fallback_target, std::nullopt);
    }
    EXPECT_EQ(doc.nodes[0].fallback_behavior, std::nullopt);
    EXPECT_EQ(doc.nodes[1].fallback_behavior, "close");
  }
}

TEST(TrojanBuilder, SharedAuthFailuresAndPerNodeSelections) {
  const StringMap md = {
      {"trojan.auth_failure_count", "12"},
      {"trojan.auth_failures", "inbound:a,user=x,inbound:b,user=y"},
      {"trojan.session_results", "inbound:a,=tcp_in:1,inbound:b,=udp_in:1"},
      {"listener.handshake_results", "inbound:a,h=trojan:ok,inbound:a,h=vless:user=q,inbound:b,h=trojan:bad"},
      {"trojan.user_auth_failures", "a/x=2,b/y=3"},
      {"trojan.user_session_counts", "a/x=9"},
  };
  const auto doc = build_trojan_runtime_detail(set_of({node("a", "trojan"), node("b", "trojan")}), &md);
  ASSERT_EQ(doc.nodes.size(), 2u);
  // The auth failure count and list are shared: both nodes get 12 and both records, unlike the
  // per-node selections checked below.
  for (const auto& d : doc.nodes) {
    EXPECT_EQ(d.auth_failure_count, 12u);
    EXPECT_EQ(d.auth_failures, (TextList{"inbound:a,user=x", "inbound:b,user=y"}));
  }
  // Handshake records keep only node a's trojan record; user maps split by the "a/" and "b/" key
  // prefix, so b gets no session entry.
  EXPECT_EQ(doc.nodes[0].handshake_results, (TextList{"inbound:a,h=trojan:ok"}));
  EXPECT_EQ(doc.nodes[0].tcp_session_count, 1u);
  EXPECT_EQ(doc.nodes[1].udp_session_count, 1u);
  EXPECT_EQ(doc.nodes[0].user_auth_failures, (CountMap{{"a/x", 2}}));
  EXPECT_EQ(doc.nodes[1].user_auth_failures, (CountMap{{"b/y", 3}}));
  EXPECT_EQ(doc.nodes[0].user_session_counts, (CountMap{{"a/x", 9}}));
  EXPECT_EQ(doc.nodes[1].user_session_counts, CountMap{});
}

// ---- Shadowsocks ----

ShadowsocksNodeConfig ss_settings() {
  // Baseline Shadowsocks settings, a cipher and TCP-only mode, which tests copy and change per
  // node.
  ShadowsocksNodeConfig c;
  c.cipher = "aes-256-gcm";
  c.traffic_mode = ShadowsocksTrafficMode::TcpOnly;
  return c;
}

TEST(ShadowsocksBuilder, SettingsAndPlugin) {
  struct Case {
    const char* name;
    StringMap map;
    OptText kind, runtime, mode;
    TextList opts;
    bool dedicated;
  };
  // Plug-in rows, read from the map only. "http" obfs is builtin and needs a dedicated port; any
  // other kind, including "HTTP" and "", is unsupported. Mode "tcp_only" appears whenever a kind
  // is set. Options list host then path, an empty host is kept as "host=", and a path alone still
  // gives options without a kind.
  const Case cases[] = {
      {"tls obfs with host", {{"obfs", "tls"}, {"obfs_host", "h.test"}}, "tls", "unsupported", "tcp_only", {"host=h.test"}, false},
      {"http obfs", {{"obfs", "http"}, {"obfs_host", "h.test"}, {"obfs_path", "/p"}}, "http", "builtin", "tcp_only",
       {"host=h.test", "path=/p"}, true},
      {"HTTP is not http", {{"obfs", "HTTP"}}, "HTTP", "unsupported", "tcp_only", {}, false},
      {"path without obfs", {{"obfs_path", "/x"}}, {}, {}, {}, {"path=/x"}, false},
      {"empty values", {{"obfs", ""}, {"obfs_host", ""}}, "", "unsupported", "tcp_only", {"host="}, false},
      {"no plug-in", {}, {}, {}, {}, {}, false},
  };
  for (const auto& c : cases) {
    auto n = node("s", "shadowsocks");
    n.settings = c.map;
    const auto d = build_shadowsocks_runtime_detail(set_of({n}), nullptr).nodes.at(0);
    EXPECT_EQ(d.plugin_kind, c.kind) << c.name;
    EXPECT_EQ(d.plugin_runtime, c.runtime) << c.name;
    EXPECT_EQ(d.plugin_mode, c.mode) << c.name;
    EXPECT_EQ(d.plugin_opts, c.opts) << c.name;
    EXPECT_EQ(d.plugin_dedicated_port_required, c.dedicated) << c.name;
    // Same-port multiplexing is expected false in every row.
    EXPECT_FALSE(d.plugin_same_port_multiplex_supported) << c.name;
  }

  auto with = node("s", "shadowsocks");
  with.shadowsocks = ss_settings();
  auto udp = with;
  udp.shadowsocks->traffic_mode = ShadowsocksTrafficMode::UdpOnly;
  udp.shadowsocks->cipher.reset();
  auto both = with;
  both.shadowsocks->traffic_mode = ShadowsocksTrafficMode::TcpAndUdp;
  both.shadowsocks->cipher = "no-such-cipher";
  auto not_ss = node("x", "trojan");
  not_ss.shadowsocks = ss_settings();
  // not_ss carries Shadowsocks settings but type trojan and is left out, so four of the five nodes
  // are built.
  const auto doc = build_shadowsocks_runtime_detail(set_of({with, udp, both, node("bare", "shadowsocks"), not_ss}), nullptr);
  ASSERT_EQ(doc.nodes.size(), 4u);
  EXPECT_EQ(doc.nodes[0].cipher, "aes-256-gcm");
  EXPECT_EQ(doc.nodes[0].traffic_mode, "tcp_only");
  EXPECT_EQ(doc.nodes[1].cipher, std::nullopt);
  EXPECT_EQ(doc.nodes[1].traffic_mode, "udp_only");
  // An unknown cipher name is reported as given.
  EXPECT_EQ(doc.nodes[2].cipher, "no-such-cipher");
  EXPECT_EQ(doc.nodes[2].traffic_mode, "tcp_and_udp");
  // A node without Shadowsocks settings reports neither cipher nor traffic mode.
  EXPECT_EQ(doc.nodes[3].cipher, std::nullopt);
  EXPECT_EQ(doc.nodes[3].traffic_mode, std::nullopt);
}

TEST(ShadowsocksBuilder, UsersAndLimits) {
  auto first = node("s", "shadowsocks");
  first.shadowsocks = ss_settings();
  first.shadowsocks->max_tcp_connections = 100;
  auto second = node("s", "shadowsocks");
  second.shadowsocks = ss_settings();
  second.shadowsocks->max_tcp_connections = 5;
  second.shadowsocks->max_udp_associations = 6;
  auto bare = node("b", "shadowsocks");

  auto alice = user("s", "alice");
  alice.shadowsocks = ShadowsocksUserConfig{};
  alice.shadowsocks->password = "p";
  alice.shadowsocks->max_chunk_payload_bytes = 16384;
  auto nopass = user("s", "nopass");  // limits count even without a password
  nopass.shadowsocks = ShadowsocksUserConfig{};
  nopass.shadowsocks->max_tcp_connections = 1;
  nopass.shadowsocks->max_udp_associations = 2;
  nopass.shadowsocks->max_chunk_payload_bytes = 3;
  auto cred = user("s", "cred");
  cred.credentials["password"] = "x";
  auto typed = user("s", "typed", "shadowsocks");
  auto bob = user("b", "bob");
  bob.shadowsocks = ShadowsocksUserConfig{};
  bob.shadowsocks->max_udp_associations = 7;

  const auto doc =
      build_shadowsocks_runtime_detail(set_of({first, second, bare}, {alice, nopass, cred, alice, typed, bob}), nullptr);
  ASSERT_EQ(doc.nodes.size(), 3u);
  // Node s's limits: its own node limit first, then each user's set limits in user order and field
  // order tcp, udp, chunk; alice's appear twice because she is listed twice, and cred and typed
  // add none without Shadowsocks settings.
  const TextList user_limits = {"user.alice.max_chunk_payload_bytes=16384", "user.nopass.max_tcp_connections=1",
                                "user.nopass.max_udp_associations=2", "user.nopass.max_chunk_payload_bytes=3",
                                "user.alice.max_chunk_payload_bytes=16384"};
  TextList s_limits = {"node.max_tcp_connections=100"};
  s_limits.insert(s_limits.end(), user_limits.begin(), user_limits.end());
  // Users keep order and repeats; nopass is not listed, having no password.
  EXPECT_EQ(doc.nodes[0].users, (TextList{"alice", "cred", "alice", "typed"}));
  EXPECT_EQ(doc.nodes[0].limits, s_limits);
  // The second node of the same id reports the first one's limits.
  EXPECT_EQ(doc.nodes[1].limits, s_limits);
  // Node b lists no user because bob has no password, yet bob's limit is still reported.
  EXPECT_EQ(doc.nodes[2].users, TextList{});
  EXPECT_EQ(doc.nodes[2].limits, (TextList{"user.bob.max_udp_associations=7"}));
}

TEST(ShadowsocksBuilder, MetadataAndIdentityHeaders) {
  const StringMap md = {
      {"shadowsocks.auth_failure_count", "4"},
      {"shadowsocks.limit_hit_count", "3"},
      {"shadowsocks.auth_failures", "inbound:s,u=a"},
      {"shadowsocks.limit_hits", "inbound:t,u=b,inbound:s,u=c"},
      {"shadowsocks.session_results", "inbound:s,=tcp_in:1,inbound:t,=tcp_in:1"},
      {"shadowsocks.limit_results", "inbound:s,limit=1"},
      {"listener.handshake_results", "inbound:s,h=trojan:x,inbound:t,h=ss"},
      {"shadowsocks.user_session_counts", "s/a=tcp:1|udp:2,t/b=tcp:3"},
      {"shadowsocks.user_limit_hits", "s/a=5"},
      {"shadowsocks.aead2022_eih_results",
       "inbound:s,k=tcp:hit:1,inbound:s,k=tcp:miss,inbound:s,k=udp:miss,inbound:s,k=udp:invalid,"
       "inbound:s,k=udp:invalid:bad,inbound:s,k=tcp:invalid:x=udp:invalid:y,inbound:t,k=tcp:hit"},
  };
  const auto doc = build_shadowsocks_runtime_detail(set_of({node("s", "shadowsocks"), node("t", "shadowsocks")}), &md);
  const auto& s = doc.nodes.at(0);
  const auto& t = doc.nodes.at(1);
  // Failure and limit-hit counts and lists are shared by both nodes and not filtered, so node s
  // also gets the inbound:t limit hit.
  for (const auto* d : {&s, &t}) {
    EXPECT_EQ(d->auth_failure_count, 4u);
    EXPECT_EQ(d->limit_hit_count, 3u);
    EXPECT_EQ(d->auth_failures, (TextList{"inbound:s,u=a"}));
    EXPECT_EQ(d->limit_hits, (TextList{"inbound:t,u=b", "inbound:s,u=c"}));
  }
  EXPECT_EQ(s.session_results, (TextList{"inbound:s,=tcp_in:1"}));
  EXPECT_EQ(s.limit_results, (TextList{"inbound:s,limit=1"}));
  EXPECT_EQ(s.handshake_results, (TextList{"inbound:s,h=trojan:x"}));  // no protocol filter
  // A "tcp:1|udp:2" value parses to a tcp and udp pair; t/b belongs to node t and is dropped here.
  EXPECT_EQ(s.user_session_counts, (SessionCounterMap{{"s/a", {1, 2}}}));
  EXPECT_EQ(s.user_limit_hits, (CountMap{{"s/a", 5}}));
  // All six inbound:s identity-header records are kept in the list, whatever their form.
  EXPECT_EQ(s.aead2022_eih_results.size(), 6u);
  EXPECT_EQ(s.aead2022_eih_tcp_hit_count, 1u);
  EXPECT_EQ(s.aead2022_eih_tcp_miss_count, 1u);
  EXPECT_EQ(s.aead2022_eih_udp_hit_count, 0u);
  EXPECT_EQ(s.aead2022_eih_udp_miss_count, 1u);
  EXPECT_EQ(s.aead2022_eih_invalid_count, 2u);  // =udp:invalid without the colon does not count
  // "tcp:hit" with no trailing number still counts one hit for node t.
  EXPECT_EQ(t.aead2022_eih_tcp_hit_count, 1u);
  EXPECT_EQ(t.aead2022_eih_invalid_count, 0u);
}

// ---- AnyTLS ----

TEST(AnyTlsBuilder, SettingsAndUsers) {
  auto full = node("a", "anytls");
  full.anytls = AnyTlsNodeConfig{};
  full.anytls->password = "p";
  full.anytls->sni = "s.test";
  full.anytls->padding_scheme = "scheme";
  full.anytls->fallback_target = "127.0.0.1:80";
  full.anytls->allow_insecure = false;
  full.anytls->udp_enabled = true;
  auto empty_settings = node("e", "anytls");
  empty_settings.anytls = AnyTlsNodeConfig{};
  auto bare_uuid = node("u", "anytls");
  bare_uuid.settings["uuid"] = "x";
  auto blank = node("k", "anytls");
  blank.settings["password"] = " ";
  blank.settings["uuid"] = "";
  auto not_anytls = node("x", "vless");
  not_anytls.anytls = AnyTlsNodeConfig{};

  auto zed = user("a", "zed");
  zed.anytls = AnyTlsUserConfig{.password = "z"};
  auto cred = user("a", "cred");
  cred.credentials["password"] = "";
  auto typed = user("a", "typed", "anytls");
  auto uuid_only = user("a", "uuidonly");
  uuid_only.credentials["uuid"] = "q";

  const auto doc = build_anytls_runtime_detail(
      set_of({full, empty_settings, bare_uuid, blank, not_anytls}, {zed, cred, zed, typed, uuid_only}), nullptr);
  // not_anytls has AnyTLS settings but another type and is dropped.
  ASSERT_EQ(doc.nodes.size(), 4u);
  const auto& a = doc.nodes[0];
  EXPECT_EQ(a.sni, "s.test");
  EXPECT_EQ(a.padding_scheme, "scheme");
  EXPECT_EQ(a.fallback_target, "127.0.0.1:80");
  EXPECT_EQ(a.allow_insecure, false);
  EXPECT_TRUE(a.udp_enabled);
  // Users form a sorted set: zed once, cred with an empty credential password, typed by type, and
  // the node's own "node:a" from its password; uuidonly, with only a uuid credential, is left out.
  EXPECT_EQ(a.users, (TextList{"cred", "node:a", "typed", "zed"}));
  const auto& e = doc.nodes[1];
  // Empty settings leave allow_insecure unset and udp_enabled false.
  EXPECT_EQ(e.allow_insecure, std::nullopt);
  EXPECT_FALSE(e.udp_enabled);
  EXPECT_EQ(e.users, TextList{});
  // A map uuid alone gives the node entry, while node k, with a blank password and empty uuid,
  // gets none.
  EXPECT_EQ(doc.nodes[2].users, (TextList{"node:u"}));
  EXPECT_EQ(doc.nodes[2].sni, std::nullopt);
  EXPECT_EQ(doc.nodes[3].users, TextList{});
}

TEST(AnyTlsBuilder, ResultsAndContainment) {
  const StringMap md = {
      {"anytls.session_results", "inbound:east,=tcp_in:1,inbound:east,=udp_in:1,inbound:eastern,=tcp_in:1"},
      {"listener.handshake_results", "inbound:east,h=anytls:ok,inbound:east,h=trojan:x"},
      {"anytls.auth_failures", "listener:l,src=inbound:east,user=a,listener:l,src=inbound:eastern,user=b,"
                               "listener:l,src=inbound:west"},
      {"anytls.reject_results", "inbound:east,r=1,inbound:west,r=2"},
      {"anytls.user_session_counts", "east/a=tcp:2|udp:1"},
      {"anytls.user_auth_failures", "east/a=1,eastern/b=2"},
  };
  const auto doc = build_anytls_runtime_detail(set_of({node("east", "anytls")}), &md);
  const auto& d = doc.nodes.at(0);
  EXPECT_EQ(d.session_results.size(), 3u);  // inbound:eastern starts with inbound:east
  EXPECT_EQ(d.tcp_session_count, 2u);
  EXPECT_EQ(d.udp_session_count, 1u);
  EXPECT_EQ(d.handshake_results, (TextList{"inbound:east,h=anytls:ok"}));
  // Auth failures are matched on the src= inbound, again by prefix, so eastern is kept and west is
  // not; the count equals the kept records, 2.
  EXPECT_EQ(d.auth_failures,
            (TextList{"listener:l,src=inbound:east,user=a", "listener:l,src=inbound:eastern,user=b"}));
  EXPECT_EQ(d.auth_failure_count, 2u);
  EXPECT_EQ(d.reject_results, (TextList{"inbound:east,r=1"}));
  EXPECT_EQ(d.reject_count, 1u);
  EXPECT_EQ(d.user_session_counts, (SessionCounterMap{{"east/a", {2, 1}}}));
  // Per-user keys need the exact "east/" prefix, so "eastern/b" is dropped even though eastern
  // records matched above.
  EXPECT_EQ(d.user_auth_failures, (CountMap{{"east/a", 1}}));
}

TEST(AnyTlsBuilder, CertificateMembers) {
  struct Case {
    const char* name;
    StringMap md;
    OptText mode, status, provider, subject;
  };
  // Rows: a per-node value in anytls.cert.modes or statuses wins over the summary, even when
  // empty; summary fields follow "<node>:" as colon-separated key=value pairs; "none", empty and
  // blank values read as absent; other nodes' summaries are ignored.
  const Case cases[] = {
      {"modes before summary", {{"anytls.cert.modes", "east=manual"}, {"anytls.cert.summary", "east:mode=acme:provider=alpha"}},
       "manual", {}, "alpha", {}},
      {"summary only", {{"anytls.cert.summary", "east:mode=acme:status=ok:provider=alpha:subject=e.test"}}, "acme", "ok",
       "alpha", "e.test"},
      {"empty mode kept", {{"anytls.cert.modes", "east="}, {"anytls.cert.summary", "east:mode=acme"}}, "", {}, {}, {}},
      {"statuses", {{"anytls.cert.statuses", "east=renewing"}, {"anytls.cert.summary", "east:status=ok"}}, {}, "renewing",
       {}, {}},
      {"other node", {{"anytls.cert.summary", "west:mode=acme:provider=alpha"}}, {}, {}, {}, {}},
      {"all none", {{"anytls.cert.summary", "east:mode=none:status=:provider= "}}, {}, {}, {}, {}},
      {"nothing", {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto d = build_anytls_runtime_detail(set_of({node("east", "anytls")}), &c.md).nodes.at(0);
    EXPECT_EQ(d.cert_mode, c.mode) << c.name;
    EXPECT_EQ(d.cert_status, c.status) << c.name;
    EXPECT_EQ(d.cert_provider, c.provider) << c.name;
    EXPECT_EQ(d.cert_subject, c.subject) << c.name;
    // DNS provider and last result are expected absent in every row.
    EXPECT_EQ(d.cert_dns_provider, std::nullopt) << c.name;
    EXPECT_EQ(d.cert_last_result, std::nullopt) << c.name;
  }
}

TEST(AnyTlsBuilder, TaskStatusAndLastError) {
  // These are document-level members: the task status is trimmed, "none" as the last error reads
  // as absent, and a document with no nodes is still built.
  const StringMap md = {{"anytls.cert.task_status", "  running "}, {"anytls.cert.last_error", "none"}};
  const auto doc = build_anytls_runtime_detail(WorkingSet{}, &md);
  EXPECT_EQ(doc.cert_task_status, "running");
  EXPECT_EQ(doc.cert_last_error, std::nullopt);
  EXPECT_TRUE(doc.nodes.empty());
  const auto none = build_anytls_runtime_detail(WorkingSet{}, nullptr);
  EXPECT_EQ(none.cert_task_status, std::nullopt);
  EXPECT_EQ(none.cert_last_error, std::nullopt);
}

}  // namespace
}  // namespace quorb::runtime_detail
