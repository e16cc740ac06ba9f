/*
 * Checks the mobile configuration sections as read through json::from_value and json::from_text.
 * It covers the defaults that fill absent members, the positional array forms, the errors for
 * members of the wrong type or range, and how enumerations read and write. The three helpers wrap
 * the two read paths. from_value_ok fails the test but still returns a default-built T. The two
 * error helpers return the error text, or "ok" on success, so each case is a single comparison.
 */
#include "config/sections.h"

#include <gtest/gtest.h>

namespace quorb::config {
namespace {

template <class T>
T from_value_ok(const char* doc) {
  auto v = json::parse_value(doc);
  EXPECT_TRUE(v) << doc;
  auto r = json::from_value<T>(*v);
  EXPECT_TRUE(r) << doc << ": " << r.error().to_string();
  // Falling back to T{} keeps the test running after a failed EXPECT, so later checks compare
  // against defaults instead of crashing.
  return r ? *r : T{};
}

template <class T>
std::string from_value_error(const char* doc) {
  auto r = json::from_value<T>(*json::parse_value(doc));
  return r ? "ok" : r.error().to_string();
}

template <class T>
std::string from_text_error(const char* doc) {
  auto r = json::from_text<T>(doc);
  return r ? "ok" : r.error().to_string();
}

TEST(Sections, Defaults) {
  // An empty object takes every member's default, so the result equals a default-built config.
  const auto dns = from_value_ok<QuorbMobileDnsConfig>("{}");
  EXPECT_EQ(dns.servers, std::vector<std::string>{"1.1.1.1"});
  EXPECT_FALSE(dns.fake_dns_enabled);
  EXPECT_EQ(dns.fake_dns_pool, "198.18.0.0/15");
  EXPECT_EQ(dns.strategy, "prefer_ipv4");
  EXPECT_TRUE(dns.cache_enabled);
  EXPECT_EQ(dns.cache_ttl_secs, 60u);
  EXPECT_EQ(dns.cache_max_entries, 2048u);
  EXPECT_EQ(dns.upstream_mode, "disabled");
  EXPECT_EQ(dns.upstream_timeout_ms, 1500u);
  EXPECT_EQ(dns, QuorbMobileDnsConfig{});

  const auto tun = from_value_ok<QuorbMobileTunConfig>(R"({"mtu":9000})");
  EXPECT_EQ(tun.mtu, 9000);
  EXPECT_EQ(tun.address, std::vector<std::string>{"172.19.0.1/28"});
  // A present empty array stays empty; it is not replaced by the default address.
  EXPECT_TRUE(from_value_ok<QuorbMobileTunConfig>(R"({"address":[]})").address.empty());

  // Written sections list their members in alphabetical order, as the next test also shows for
  // DNS.
  EXPECT_EQ(json::dump(json::to_value(QuorbMobileTransportConfig{})),
            R"({"adaptive_quic_degrade_enabled":false,"adaptive_quic_degrade_failure_threshold":2,)"
            R"("block_private_dns":false,"block_quic_udp":false,"connect_timeout_ms":4000,)"
            R"("failed_target_cache_ttl_ms":15000,"max_udp_bridge_sessions":256,"tcp_idle_timeout_ms":90000,)"
            R"("udp_bridge_idle_ttl_ms":60000,"udp_session_timeout_ms":120000})");
  EXPECT_EQ(json::dump(json::to_value(QuorbMobileDiagnosticsConfig{})),
            R"({"event_ring_capacity":200,"level":"info","packet_log":false,"policy_log_sample_rate":0.02})");

  const auto route = from_value_ok<QuorbMobileRouteConfig>("{}");
  EXPECT_FALSE(route.final_outbound);
  EXPECT_EQ(route.default_action, QuorbRouteAction::Direct);
  // An absent final_outbound is written as null, not left out.
  EXPECT_EQ(json::dump(json::to_value(route)), R"({"default_action":"direct","final_outbound":null})");
}

TEST(Sections, WrittenDnsListsMembersSorted) {
  EXPECT_EQ(json::dump(json::to_value(QuorbMobileDnsConfig{})),
            R"({"cache_enabled":true,"cache_max_entries":2048,"cache_ttl_secs":60,"fake_dns_enabled":false,)"
            R"("fake_dns_pool":"198.18.0.0/15","servers":["1.1.1.1"],"strategy":"prefer_ipv4",)"
            R"("upstream_mode":"disabled","upstream_timeout_ms":1500})");
}

TEST(Sections, ArrayForms) {
  // A short array fills the leading members in order and leaves the rest at their defaults.
  auto d = from_value_ok<QuorbMobileDiagnosticsConfig>(R"(["debug"])");
  EXPECT_EQ(d, (QuorbMobileDiagnosticsConfig{"debug", false, 0.02, 200}));
  d = from_value_ok<QuorbMobileDiagnosticsConfig>(R"(["debug",true,1])");
  // The integer 1 is accepted for the double member.
  EXPECT_EQ(d.policy_log_sample_rate, 1.0);
  // Too many elements fail on both paths. The parsed-value path names the count. The text path
  // reports the fifth element, at column 23, as trailing characters.
  EXPECT_EQ(from_value_error<QuorbMobileDiagnosticsConfig>(R"(["debug",true,0.5,100,7])"),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(from_text_error<QuorbMobileDiagnosticsConfig>(R"(["debug",true,0.5,100,7])"),
            "trailing characters at line 1 column 23");
  // Every DNS member has a default, so even an empty array reads.
  EXPECT_EQ(from_value_ok<QuorbMobileDnsConfig>("[]"), QuorbMobileDnsConfig{});

  // The route array needs at least one element: [] fails while naming 2 elements, but [null] reads
  // with default_action at its default.
  EXPECT_EQ(from_value_error<QuorbMobileRouteConfig>("[]"),
            "invalid length 0, expected struct QuorbMobileRouteConfig with 2 elements");
  EXPECT_EQ(from_value_ok<QuorbMobileRouteConfig>("[null]"), QuorbMobileRouteConfig{});
  EXPECT_EQ(from_value_ok<QuorbMobileRouteConfig>(R"(["out",{"reject":null}])"),
            (QuorbMobileRouteConfig{"out", QuorbRouteAction::Reject}));

  // The built document's plan and options need every element.
  EXPECT_EQ(from_text_error<QuorbDnsPlan>(R"([["8.8.8.8"],false])"),
            "invalid length 2, expected struct QuorbDnsPlan with 9 elements at line 1 column 19");
  // A written default QuorbMobileTunConfig must read as QuorbTunOptions, and the
  // QuorbMobileTunConfig part of the result must equal the default that was written.
  auto plan = json::from_text<QuorbTunOptions>(json::dump(json::to_value(QuorbMobileTunConfig{})));
  ASSERT_TRUE(plan);
  EXPECT_EQ(static_cast<const QuorbMobileTunConfig&>(*plan), QuorbMobileTunConfig{});
}

TEST(Sections, MemberFaults) {
  // Integer members reject a float even with a zero fraction and reject negatives, and they check
  // range by width. 4294967296 is 2^32, one past the u32 maximum, and 70000 is above the u16
  // maximum of 65535.
  EXPECT_EQ(from_value_error<QuorbMobileTransportConfig>(R"({"connect_timeout_ms":2500.0})"),
            "invalid type: floating point `2500.0`, expected u64");
  EXPECT_EQ(from_value_error<QuorbMobileTransportConfig>(R"({"connect_timeout_ms":-1})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(from_value_error<QuorbMobileTransportConfig>(R"({"adaptive_quic_degrade_failure_threshold":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(from_value_error<QuorbMobileTransportConfig>(R"({"max_udp_bridge_sessions":-1})"),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(from_value_error<QuorbMobileTunConfig>(R"({"mtu":70000})"),
            "invalid value: integer `70000`, expected u16");
  // null is not treated as absent: it fails both for a whole section and for a single member.
  EXPECT_EQ(from_value_error<QuorbMobileTunConfig>("null"), "invalid type: null, expected struct QuorbMobileTunConfig");
  EXPECT_EQ(from_value_error<QuorbMobileDnsConfig>(R"({"servers":null})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(from_value_error<QuorbMobileDnsConfig>(R"({"cache_enabled":null})"),
            "invalid type: null, expected a boolean");
  // Member names match case-sensitively, so Servers is an unknown member: it is ignored and the
  // default is kept.
  EXPECT_EQ(from_value_ok<QuorbMobileDnsConfig>(R"({"Servers":["9.9.9.9"]})").servers,
            std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(from_value_ok<QuorbMobileDiagnosticsConfig>(R"({"policy_log_sample_rate":1})").policy_log_sample_rate,
            1.0);

  // Read from text, the built document's records.
  EXPECT_EQ(from_text_error<QuorbDnsPlan>(
                R"({"servers":[],"fake_dns_enabled":false,"fake_dns_pool":"","strategy":"",)"
                R"("cache_ttl_secs":1,"cache_max_entries":1,"upstream_mode":"","upstream_timeout_ms":1})"),
            "missing field `cache_enabled` at line 1 column 156");
  // From text, a repeated member fails at the end of its second key, column 39, while {} reads
  // with all defaults.
  EXPECT_EQ(from_text_error<QuorbMobileTransportConfig>(R"({"block_quic_udp":true,"block_quic_udp":true})"),
            "duplicate field `block_quic_udp` at line 1 column 39");
  EXPECT_EQ(from_text_error<QuorbMobileTransportConfig>("{}"), "ok");
}

TEST(Sections, Enumerations) {
  // An enumeration reads from a plain string, or from a map with exactly one key whose value is
  // null. A non-null value fails, and so does a second key.
  EXPECT_EQ(*json::from_value<QuorbPlatform>("ios"), QuorbPlatform::Ios);
  EXPECT_EQ(*json::from_value<QuorbPlatform>(*json::parse_value(R"({"ios":null})")), QuorbPlatform::Ios);
  EXPECT_EQ(from_value_error<QuorbPlatform>(R"({"ios":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(from_value_error<QuorbPlatform>(R"({"ios":null,"macos":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(from_value_error<QuorbPlatform>(R"("iOS")"),
            "unknown variant `iOS`, expected one of `android`, `ios`, `macos`, `windows`, `linux`, `unknown`");
  EXPECT_EQ(from_value_error<QuorbPlatform>("7"), "invalid type: integer `7`, expected string or map");
  // From text, the two-key map and the number give a positional parse error instead of the typed
  // errors the value path gives.
  EXPECT_EQ(from_text_error<QuorbPlatform>(R"({"ios":null,"macos":null})"), "expected value at line 1 column 11");
  EXPECT_EQ(from_text_error<QuorbPlatform>("7"), "expected value at line 1 column 1");

  const auto mode = json::from_value<QuorbProxyMode>("bypass_cn");
  ASSERT_TRUE(mode);
  // QuorbProxyMode has fixed underlying values, bypass_cn 4 and Direct 1, and it writes back as
  // the same string it was read from.
  EXPECT_EQ(static_cast<int>(*mode), 4);
  EXPECT_EQ(json::dump(json::to_value(*mode)), R"("bypass_cn")");
  EXPECT_EQ(static_cast<int>(QuorbProxyMode::Direct), 1);
  // Variant names are case-sensitive, so Reject is unknown.
  EXPECT_EQ(from_value_error<QuorbRouteAction>(R"("Reject")"),
            "unknown variant `Reject`, expected one of `proxy`, `direct`, `reject`");
}

}  // namespace
}  // namespace quorb::config
