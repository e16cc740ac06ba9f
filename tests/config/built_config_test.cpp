/*
 * Checks how a parsed mobile configuration is built into a QuorbMobileBuiltConfig record, and that
 * this record reads back from JSON text. Documents are assembled from format strings by input and
 * socks_node. built_of then runs them through parse_mobile_config and build_mobile_config, and on
 * either failing step it records a test failure and returns an empty record. The cases cover how
 * the selected outbound is chosen, the iOS-only excluded routes and their warning, and the
 * carry-over of digest, warnings and rule data. They also cover the reader's error texts for both
 * the object form and the positional array form.
 */
#include "config/built_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "doc_test_util.h"

namespace quorb::config {
namespace {

using testing::parse;

// Runs both stages so that a failure at either one yields a failing expectation with that stage's
// message. The test keeps going with a default-constructed record. Callers that need the parsed
// input itself call parse_mobile_config separately.
QuorbMobileBuiltConfig built_of(const std::string& doc) {
  auto p = parse_mobile_config(doc);
  EXPECT_TRUE(p) << doc << "\n-> " << (p ? "" : p.error().message);
  if (!p) return {};
  auto b = build_mobile_config(*p);
  EXPECT_TRUE(b) << (b ? "" : b.error().message);
  return b ? std::move(*b) : QuorbMobileBuiltConfig{};
}

// Wraps the node objects in a schema version 1 document with proxy_mode rule. extra is spliced in
// after the closing bracket of nodes, so it must begin with a comma. The doubled braces are fmt
// escapes for literal braces.
std::string input(std::string_view nodes, std::string_view extra = "", std::string_view platform = "android") {
  return fmt::format(R"({{"schema_version":1,"platform":"{}","proxy_mode":"rule","nodes":[{}]{}}})", platform, nodes,
                     extra);
}

// Builds a socks5 node on port 443. extra must also start with a comma, and it lands inside the
// node object.
std::string socks_node(std::string_view tag, std::string_view addr, std::string_view extra = "") {
  return fmt::format(R"({{"tag":"{}","server_addr":"{}","server_port":443,"protocol":"socks5"{}}})", tag, addr, extra);
}

TEST(BuiltConfig, SelectedOutboundResolution) {
  const std::string three = socks_node("a", "h") + "," + socks_node("b", "h") + "," + socks_node("c", "h");
  struct Case {
    std::string extra;
    std::string selected;
    std::string runtime_route_final;  // the runtime configuration's route.final_outbound
  };
  // With nothing set, the first node a is selected and the runtime route keeps final_outbound
  // null. An explicit selected_outbound b wins over the route's c, while the runtime route still
  // carries c. A route final_outbound alone makes c the selection.
  const Case cases[] = {
      {"", "a", "null"},
      {R"(,"selected_outbound":"b","route":{"final_outbound":"c"})", "b", R"("c")"},
      {R"(,"route":{"final_outbound":"c"})", "c", R"("c")"},
  };
  for (const Case& c : cases) {
    const auto b = built_of(input(three, c.extra));
    EXPECT_EQ(b.selected_outbound, c.selected) << c.extra;
    // The route plan's final outbound follows the resolved selection, not the raw route member, as
    // the second case (b rather than c) shows.
    EXPECT_EQ(b.route_plan.final_outbound, c.selected);
    ASSERT_EQ(b.groups.size(), 1u);
    // One default selector group holds every node tag in document order, with an empty item list.
    EXPECT_EQ(b.groups[0], (QuorbOutboundGroup{"default", "selector", c.selected, {"a", "b", "c"}, {}}));
    const json::Value rc = parse(b.runtime_config_json);
    EXPECT_EQ(rc["selected_outbound"], c.selected);
    // Compared as dumped text so the first case can be checked against the literal null.
    EXPECT_EQ(json::dump(rc["route"]["final_outbound"]), c.runtime_route_final);
  }

  const auto b = built_of(input(three));
  EXPECT_EQ(b.config_schema_version, 1u);
  EXPECT_EQ(b.sdk_api_version, 1u);
  EXPECT_EQ(b.route_plan.proxy_mode, QuorbProxyMode::Rule);
  // With no tun section, the built tun options carry the single DNS server 1.1.1.1.
  EXPECT_EQ(b.tun_options.dns_servers, std::vector<std::string>{"1.1.1.1"});
  const json::Value doc = built_config_to_value(b);
  // An empty item list is left out of the written group rather than written as an empty array.
  EXPECT_FALSE(doc["groups"][0].contains("items"));
  std::string keys;
  // Iterating the value yields keys in alphabetical order, as the expected string shows, so adding
  // a member means inserting its name at its sorted place.
  for (const auto& [k, v] : doc.items()) keys += k + " ";
  EXPECT_EQ(keys,
            "config_digest config_schema_version diagnostics_options dns_plan geoip_entries geosite_entries groups "
            "platform route_plan rule_sets runtime_config_json sdk_api_version selected_outbound transport_options "
            "tun_options warnings ");
  keys.clear();
  const json::Value rc = parse(b.runtime_config_json);
  for (const auto& [k, v] : rc.items()) keys += k + " ";
  // The embedded runtime configuration is a separate document with its own smaller key set, also
  // in sorted order.
  EXPECT_EQ(keys,
            "diagnostics dns geoip_entries geosite_entries nodes proxy_mode route rule_sets selected_outbound "
            "transport ");
}

TEST(BuiltConfig, IosRoutesAndWarning) {
  // Builds a trojan node carrying a REALITY server address and public key. The key must pass
  // validation, because built_of expects the build to succeed.
  auto reality = [](std::string_view tag, std::string_view addr, std::string_view reality_addr) {
    return fmt::format(R"({{"tag":"{}","server_addr":"{}","server_port":443,"protocol":"trojan","password":"p",)"
                       R"("reality_server_addr":"{}","reality_public_key":"{}"}})",
                       tag, addr, reality_addr, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  };
  const std::string nodes = socks_node("a", " 203.0.113.5 ") + "," + reality("b", "203.0.113.5", "r.example") + "," +
                            reality("c", "h.example", "198.51.100.1") + "," + socks_node("d", "2001:db8::1") + "," +
                            socks_node("e", "h.example");
  const std::string tun = R"(,"tun":{"enabled":true,"excluded_routes":["10.0.0.0/8","10.0.0.0/8"],"dns_servers":["9.9.9.9"]})";
  struct Case {
    std::string platform;
    std::string tun;
    std::vector<std::string> excluded;
    bool warning;
  };
  // Endpoint routes are added only for iOS with tun enabled. Android keeps only the deduplicated
  // user route, and an iOS tun section without enabled adds nothing and raises no warning.
  const Case cases[] = {
      {"ios", tun, {"10.0.0.0/8", "203.0.113.5/32", "198.51.100.1/32"}, true},
      {"android", tun, {"10.0.0.0/8"}, false},
      {"ios", R"(,"tun":{"excluded_routes":["10.0.0.0/8","10.0.0.0/8"]})", {"10.0.0.0/8"}, false},
  };
  for (const Case& c : cases) {
    // selected_outbound a pins the selection, so only the platform and tun section vary between
    // cases.
    const auto b = built_of(input(nodes, c.tun + R"(,"selected_outbound":"a")", c.platform));
    EXPECT_EQ(b.tun_options.excluded_routes, c.excluded) << c.platform << c.tun;
    ASSERT_EQ(b.warnings.size(), c.warning ? 1u : 0u);
    if (!c.warning) continue;
    const QuorbError& w = b.warnings[0];
    EXPECT_EQ(w.code, "mobile.ios_tun_endpoint_route_requires_resolution");
    EXPECT_EQ(w.source, "mobile.build_config");
    // The entry has error severity, yet it sits in the warnings list and the build still succeeds.
    EXPECT_EQ(w.severity, QuorbSeverity::error);
    EXPECT_EQ(w.message,
              "iOS PacketTunnel cannot protect SDK outbound sockets by fd; resolve node endpoint hostnames and add "
              "their IPv4 /32 routes to NEIPv4Settings.excludedRoutes before starting the QuorB service");
    // Both details join their values with commas in the order they were met: the final excluded
    // routes, and the hostnames that could not be turned into routes.
    EXPECT_EQ(w.details, (std::map<std::string, std::string>{
                             {"excluded_routes", "10.0.0.0/8,203.0.113.5/32,198.51.100.1/32"},
                             {"hosts", "r.example,h.example"}}));
    EXPECT_EQ(b.tun_options.dns_servers, std::vector<std::string>{"9.9.9.9"});
  }
}

TEST(BuiltConfig, WarningsAndDigestCarryOver) {
  // A tuic node, spelled with alias members, sits beside the socks5 node and yields the single
  // warning checked below. The rule set uses the array form of PortRange, and the geosite entry
  // uses the array form, so both are compared after being read into typed values.
  const std::string doc =
      input(socks_node("a", "h") + "," + R"({"tag":"t","server":"h","port":1,"type":"tuic"})",
            R"(,"rule_sets":[{"id":"r","rules":[{"id":"p","matcher":{"PortRange":[1,2]},"action":"Proxy","enabled":true}]}],)"
            R"("geoip_entries":[{"cidr":"1.0.0.0/8","country":"AU"}],"geosite_entries":[["a.example",["x"],"Full"]])");
  auto p = parse_mobile_config(doc);
  ASSERT_TRUE(p);
  const auto b = built_of(doc);
  // The digest is computed on the parsed input and copied unchanged into the built record.
  EXPECT_EQ(b.config_digest, p->config_digest);
  ASSERT_EQ(b.warnings.size(), 1u);
  EXPECT_EQ(b.warnings[0].message, "protocol 'tuic' is recognized but not enabled in the mobile MVP");
  EXPECT_EQ(b.rule_sets, p->config.rule_sets);
  EXPECT_EQ(b.geosite_entries, p->config.geosite_entries);

  // Write -> text -> read gives the same document, and the embedded nodes read back.
  const std::string text = json::dump(built_config_to_value(b));
  auto back = read_built_config(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, b);
  // Compared through node_list_to_value rather than as typed lists, so only the written form of
  // the nodes has to match.
  auto nodes = read_node_list(parse(back->runtime_config_json)["nodes"]);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(node_list_to_value(*nodes), node_list_to_value(p->config.nodes));
}

TEST(BuiltConfig, ReaderErrors) {
  const auto b = built_of(input(socks_node("a", "h")));
  const json::Value good = built_config_to_value(b);
  // These helpers derive variants of a known-good document by removing or replacing one top-level
  // member.
  auto without = [&](std::string_view member) {
    json::Value v = good;
    v.erase(std::string(member));
    return json::dump(v);
  };
  auto with_member = [&](std::string_view member, json::Value value) {
    json::Value v = good;
    v[std::string(member)] = std::move(value);
    return json::dump(v);
  };
  auto error_of = [](const std::string& text) {
    auto r = read_built_config(text);
    return r ? std::string("ok") : r.error().to_string();
  };
  // Cuts off the position suffix, whose column depends on the length of the dumped document.
  auto column_free = [](std::string s) { return s.substr(0, s.find(" at line")); };
  EXPECT_EQ(column_free(error_of(without("rule_sets"))), "missing field `rule_sets`");
  EXPECT_EQ(column_free(error_of(without("warnings"))), "missing field `warnings`");
  // Empty arrays are accepted, and so is an empty transport_options object. This means its members
  // are optional on read, unlike the mtu and cache_enabled members checked below.
  EXPECT_EQ(error_of(with_member("rule_sets", json::Value::array())), "ok");
  EXPECT_EQ(error_of(with_member("warnings", json::Value::array())), "ok");
  EXPECT_EQ(error_of(with_member("transport_options", json::Value::object())), "ok");
  json::Value tun = good["tun_options"];
  tun.erase("mtu");
  EXPECT_EQ(column_free(error_of(with_member("tun_options", tun))), "missing field `mtu`");
  json::Value dns = good["dns_plan"];
  dns.erase("cache_enabled");
  EXPECT_EQ(column_free(error_of(with_member("dns_plan", dns))), "missing field `cache_enabled`");

  // A response envelope around the record is rejected, because the reader looks for the record's
  // own members at the top level. The error column equals envelope.size(), the end of the text.
  const std::string envelope = R"({"data":)" + json::dump(good) + R"(,"error":null,"ok":true})";
  EXPECT_EQ(error_of(envelope), "missing field `config_schema_version` at line 1 column " +
                                    std::to_string(envelope.size()));
  // A repeated member is an error rather than last-wins. Column 50 is the closing quote of the
  // second key: the first key spans columns 2 to 24, then come the colon, the 1 and the comma, and
  // the second key spans 28 to 50.
  EXPECT_EQ(error_of(R"({"config_schema_version":1,"config_schema_version":1})"),
            "duplicate field `config_schema_version` at line 1 column 50");
  // Trailing text after the record fails. The column is the dump length plus 2, which is the x
  // after the single space.
  EXPECT_EQ(error_of(json::dump(good) + " x"), "trailing characters at line 1 column " +
                                                   std::to_string(json::dump(good).size() + 2));
  EXPECT_EQ(error_of("{\n\"config_schema_version\": 1,\n \"platform\": tru }"),
            "expected value at line 3 column 14");

  // The array form: sixteen members by position.
  json::Value arr = json::Value::array();
  // This list gives the positional order the array form is read in, and the array built from it
  // must read back equal to the original record.
  for (const char* k : {"config_schema_version", "sdk_api_version", "platform", "config_digest", "selected_outbound",
                        "runtime_config_json", "tun_options", "transport_options", "diagnostics_options", "dns_plan",
                        "route_plan", "groups", "warnings", "rule_sets", "geoip_entries", "geosite_entries"}) {
    arr.push_back(good[k]);
  }
  auto r = read_built_config(json::dump(arr));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, b);
  // Dropping index 15 (geosite_entries) leaves 15 elements, which the reader rejects by count.
  arr.erase(15);
  EXPECT_EQ(column_free(error_of(json::dump(arr))),
            "invalid length 15, expected struct QuorbMobileBuiltConfig with 16 elements");

  // Groups and items: optional members left out, written back without them.
  const std::string group = R"([{"tag":"g","group_type":"selector","selected_outbound":"a","children":["a"],"items":[)"
                            R"({"tag":"a","protocol":"socks5","is_selected":true,"is_group":false,"url_test_delay":5}]},)"
                            R"({"tag":"h","group_type":"selector","selected_outbound":"a","children":[],"items":[]}])";
  // The first item has no url_test_success and reads it as false. The second group's empty items
  // array is dropped when written, as in the expected text.
  auto groups = json::from_text<std::vector<QuorbOutboundGroup>>(group);
  ASSERT_TRUE(groups) << groups.error().to_string();
  EXPECT_EQ((*groups)[0].items[0].url_test_delay, 5u);
  EXPECT_FALSE((*groups)[0].items[0].url_test_success);
  EXPECT_EQ(json::dump(outbound_groups_to_value(*groups)),
            R"([{"children":["a"],"group_type":"selector","items":[{"is_group":false,"is_selected":true,"protocol":"socks5",)"
            R"("tag":"a","url_test_delay":5}],"selected_outbound":"a","tag":"g"},)"
            R"({"children":[],"group_type":"selector","selected_outbound":"a","tag":"h"}])");
  // The positional form of QuorbOutboundInfo needs all ten members. Nine are refused even though
  // the trailing ones are null.
  auto short_item = json::from_text<QuorbOutboundInfo>(R"(["a","p",true,false,null,null,null,null,null])");
  ASSERT_FALSE(short_item);
  EXPECT_EQ(short_item.error().message, "invalid length 9, expected struct QuorbOutboundInfo with 10 elements");
  json::Value listing = json::Value::object();
  // Writes the items under the given key of an existing object, omitting members the same way as
  // inside groups.
  put_outbound_infos(listing, "outbounds", (*groups)[0].items);
  EXPECT_EQ(json::dump(listing),
            R"({"outbounds":[{"is_group":false,"is_selected":true,"protocol":"socks5","tag":"a","url_test_delay":5}]})");
}

}  // namespace
}  // namespace quorb::config
