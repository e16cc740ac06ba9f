// Ingress settings from a node's settings map, and the carrier's client configuration.
#include <gtest/gtest.h>

#include "connector/coilpath/carrier.h"
#include "connector/coilpath/connect.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace quorb::connector::coilpath {
namespace {

// Tests how from_node_settings turns a node's string settings map into CoilPath local-proxy
// ingress settings, and how those settings feed the TLS client configuration. outcome reduces each
// parse to one string: the error text, "none" when there is nothing to configure, or "ok". The
// table test starts every row from base_map and applies that row's edits, so each row differs from
// a passing map only by those edits. Rows that hold two faults fix which check runs first. The
// other tests read the parsed values and defaults, build the client configuration, and check which
// pin encodings spki_pin_matches accepts.
const std::string kProfile =
    R"({"version":1,"carrier":{"carrier_type":"h2","path":"/p","content_type":"application/grpc",)"
    R"("alpn":["h2"],"sni":{"mode":"fixed","server_name":"localhost"},"spki_pins":[],"padding":{"enabled":false}}})";

// The CA path does not exist, yet parsing passes, because the CA file is read only when the client
// configuration is built.
CoilPathSettingsMap base_map() {
  return {{"coilpath_profile_json", kProfile},
          {"coilpath_server_host", "node.test"},
          {"coilpath_server_port", "8443"},
          {"coilpath_ca_cert_path", "/nonexistent/ca.pem"},
          {"coilpath_target_meta", "meta"}};
}

// A parse can give three results: an error, an empty value, or settings. The empty value is what
// the "no profile key, nothing else" row gets.
std::string outcome(const CoilPathSettingsMap& map) {
  auto r = CoilPathLocalProxySettings::from_node_settings(map);
  if (!r) return r.error();
  return *r ? "ok" : "none";
}

struct Row {
  std::string name;
  // Edits are applied in order on a fresh copy of base_map.
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;  // nullopt removes the key
  std::string expected;
};

TEST(CoilPathSettings, OrderedChecks) {
  quorb::test::TempDir dir;
  const auto good_file = dir.write("profile.json", kProfile).string();
  const auto bad_file = dir.write("bad.json", "{").string();
  // The first "\"h2\"" in kProfile is the carrier_type value, because it comes before the alpn
  // list. Replacing its 4 characters changes only the carrier and leaves alpn as ["h2"].
  const auto h3_file = dir.write("h3.json", std::string(kProfile).replace(kProfile.find("\"h2\""), 4, "\"h3\"")).string();
  // Never written, so reading it fails with "No such file or directory".
  const auto missing = dir.file("missing.json").string();
  // Two-fault rows set the order of the checks. A blank profile_path is reported before the
  // both-keys conflict. The listen address is parsed before the host is looked up. Max connections
  // is parsed before the host is tested for blankness. Without the profile, host and port keys the
  // result is "none", even with the CA and meta keys present. The port takes a leading '+' and 0,
  // but rejects a space and 65536. The max is rejected at 2^64 and at 0. U+3000 counts as blank in
  // the host. "\v" does not count as blank in the meta.
  const std::vector<Row> rows = {
      {"base", {}, "ok"},
      {"no profile key, nothing else", {{"coilpath_profile_json", std::nullopt},
                                        {"coilpath_server_host", std::nullopt},
                                        {"coilpath_server_port", std::nullopt}}, "none"},
      {"blank path beats a good json", {{"coilpath_profile_path", "   "}}, "CoilPath profile_path must be non-empty"},
      {"blank json", {{"coilpath_profile_json", "\t\n"}}, "CoilPath profile_json must be non-empty"},
      {"both", {{"coilpath_profile_path", good_file}}, "CoilPath profile_path and profile_json are mutually exclusive"},
      {"path", {{"coilpath_profile_json", std::nullopt}, {"coilpath_profile_path", good_file}}, "ok"},
      {"unreadable path", {{"coilpath_profile_json", std::nullopt}, {"coilpath_profile_path", missing}},
       "read CoilPath profile '" + missing + "': No such file or directory (os error 2)"},
      {"bad file", {{"coilpath_profile_json", std::nullopt}, {"coilpath_profile_path", bad_file}},
       "load CoilPath profile '" + bad_file + "': CoilPath protocol error: MalformedFrame: profile json decoding failed"},
      {"h3 file", {{"coilpath_profile_json", std::nullopt}, {"coilpath_profile_path", h3_file}},
       "load CoilPath profile '" + h3_file + "': CoilPath profile carrier must be h2"},
      {"bad inline", {{"coilpath_profile_json", "[]"}},
       "load inline CoilPath profile: CoilPath protocol error: MalformedFrame: profile json decoding failed"},
      {"listen syntax", {{"coilpath_tcp_ingress_listen_addr", "localhost:1"}},
       "invalid CoilPath local-proxy listen addr: invalid socket address syntax"},
      {"listen before host", {{"coilpath_tcp_ingress_listen_addr", "127.0.0.1"}, {"coilpath_server_host", std::nullopt}},
       "invalid CoilPath local-proxy listen addr: invalid socket address syntax"},
      {"listen not loopback", {{"coilpath_tcp_ingress_listen_addr", "0.0.0.0:0"}},
       "invalid CoilPath local-proxy listen addr: CoilPath ingress must listen on a loopback address"},
      {"listen lan", {{"coilpath_tcp_ingress_listen_addr", "[fe80::1]:9000"}},
       "invalid CoilPath local-proxy listen addr: CoilPath ingress must listen on a loopback address"},
      {"listen 127.8.9.10", {{"coilpath_tcp_ingress_listen_addr", "127.8.9.10:0"}}, "ok"},
      {"no host", {{"coilpath_server_host", std::nullopt}}, "missing CoilPath server host"},
      {"no port", {{"coilpath_server_port", std::nullopt}}, "missing CoilPath server port"},
      {"empty port", {{"coilpath_server_port", ""}}, "invalid CoilPath server port: cannot parse integer from empty string"},
      {"spaced port", {{"coilpath_server_port", " 80"}}, "invalid CoilPath server port: invalid digit found in string"},
      {"minus port", {{"coilpath_server_port", "-1"}}, "invalid CoilPath server port: invalid digit found in string"},
      {"plus only", {{"coilpath_server_port", "+"}}, "invalid CoilPath server port: invalid digit found in string"},
      {"big port", {{"coilpath_server_port", "65536"}}, "invalid CoilPath server port: number too large to fit in target type"},
      {"plus port", {{"coilpath_server_port", "+443"}}, "ok"},
      {"zero port passes", {{"coilpath_server_port", "0"}}, "ok"},
      {"no ca", {{"coilpath_ca_cert_path", std::nullopt}}, "missing CoilPath CA cert path"},
      {"no meta", {{"coilpath_target_meta", std::nullopt}}, "missing CoilPath target meta"},
      {"max -1", {{"coilpath_tcp_ingress_max_connections", "-1"}}, "invalid CoilPath max connections: invalid digit found in string"},
      {"max huge", {{"coilpath_tcp_ingress_max_connections", "18446744073709551616"}},
       "invalid CoilPath max connections: number too large to fit in target type"},
      {"max before blank host", {{"coilpath_tcp_ingress_max_connections", "x"}, {"coilpath_server_host", " "}},
       "invalid CoilPath max connections: invalid digit found in string"},
      {"blank host", {{"coilpath_server_host", " \u3000"}}, "CoilPath server host must be non-empty"},
      {"blank meta", {{"coilpath_target_meta", " \t\r\n\f "}}, "CoilPath target meta must be non-empty opaque bytes"},
      {"empty meta", {{"coilpath_target_meta", ""}}, "CoilPath target meta must be non-empty opaque bytes"},
      {"vertical tab meta", {{"coilpath_target_meta", "\v"}}, "ok"},
      {"max zero", {{"coilpath_tcp_ingress_max_connections", "0"}}, "CoilPath max connections must be greater than zero"},
      {"empty ca passes", {{"coilpath_ca_cert_path", ""}}, "ok"},
  };
  // Each row rebuilds the map, so one row's edits never leak into the next row.
  for (const auto& row : rows) {
    // Failures report the row's name, because all rows share one EXPECT_EQ.
    SCOPED_TRACE(row.name);
    auto map = base_map();
    for (const auto& [k, v] : row.changes) {
      if (v) {
        map[k] = *v;
      } else {
        map.erase(k);
      }
    }
    EXPECT_EQ(outcome(map), row.expected);
  }
}

TEST(CoilPathSettings, ValuesAndDefaults) {
  auto r = CoilPathLocalProxySettings::from_node_settings(base_map());
  ASSERT_TRUE(r && *r);
  const auto& s = **r;
  EXPECT_EQ(s.listen_addr.address().to_string(), "127.0.0.1");
  EXPECT_EQ(s.listen_addr.port(), 0);
  EXPECT_EQ(s.max_connections, 32u);
  EXPECT_EQ(s.server_host, "node.test");
  EXPECT_EQ(s.server_port, 8443);
  EXPECT_EQ(std::string(as_chars(s.target_meta)), "meta");
  EXPECT_EQ(s.profile_digest, s.profile.compile()->profile_digest);

  auto map = base_map();
  map["coilpath_tcp_ingress_listen_addr"] = "[::1]:0";
  // "+7" parses to 7, the same as "+443" does for the port.
  map["coilpath_tcp_ingress_max_connections"] = "+7";
  map["coilpath_server_host"] = " node.test ";
  auto v6 = CoilPathLocalProxySettings::from_node_settings(map);
  ASSERT_TRUE(v6 && *v6);
  EXPECT_TRUE((*v6)->listen_addr.address().is_v6());
  EXPECT_TRUE((*v6)->listen_addr.address().is_loopback());
  EXPECT_EQ((*v6)->max_connections, 7u);
  // The host's blank check trims spaces, but the stored value keeps them.
  EXPECT_EQ((*v6)->server_host, " node.test ");  // kept as given
}

TEST(CoilPathSettings, ClientConfiguration) {
  // Parsing base_map must succeed, so the result is dereferenced without a check.
  auto s = **CoilPathLocalProxySettings::from_node_settings(base_map());
  // The CA file is only read here.
  auto missing = build_coilpath_ingress_client_config(s, s.ca_cert_path);
  // The CA path from base_map does not exist. Building the configuration fails there as a Tls
  // error, not as a settings error.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), pc::CoilPathIngressError::Kind::Tls);
  EXPECT_TRUE(missing.error().to_string().starts_with("TLS transport error: ")) << missing.error().to_string();

  // The TLS client offers the profile's ALPN list as written.
  quorb::test::TempDir dir;
  // The generated certificate is passed as the CA file in place of the settings' ca_cert_path.
  const auto cert = quorb::test::make_test_certificate(dir.path());
  auto doc = pc::ProfileDocument::from_json(as_bytes(std::string(
      R"({"version":1,"carrier":{"carrier_type":"h2","path":"/p","content_type":"application/grpc",)"
      R"("alpn":["http/1.1","h2"],"sni":{"mode":"fixed","server_name":"origin.test"},"spki_pins":[],"padding":{"enabled":false}}})")));
  ASSERT_TRUE(doc) << doc.error().to_string();
  // The authority and the TLS server_name come from the profile's fixed SNI "origin.test", not
  // from server_host "node.test". The ALPN order "http/1.1", "h2" is kept.
  s.profile = *doc;
  auto config = build_coilpath_ingress_client_config(s, cert.cert.string());
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->authority, "origin.test");
  EXPECT_EQ(config->tls.options.alpn, (std::vector<std::string>{"http/1.1", "h2"}));
  EXPECT_EQ(config->tls.options.server_name, "origin.test");
}

TEST(CoilPathPins, Forms) {
  SpkiDigest d{};
  // The bytes follow a fixed formula, so every form of the pin below is derived from the same
  // digest.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0xf0 + i * 7);
  const std::string lower = hex_encode(d);
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string b64 = base64_encode(d);  // 44 characters with padding
  ASSERT_EQ(b64.size(), 44u);
  const std::string url = base64_encode(d, Base64Alphabet::UrlSafe, false);
  struct Row {
    std::string pin;
    bool match;
  };
  // Lowercase hex matches and uppercase hex does not. Standard and URL-safe base64 match with or
  // without padding. Hex missing its first byte fails, base64 of a 31-byte prefix fails, and the
  // empty string fails.
  const std::vector<Row> rows = {
      {lower, true},
      {upper, false},
      {b64, true},
      {b64.substr(0, 43), true},  // padding optional
      {url, true},
      {url + "=", true},
      {lower.substr(2), false},
      {base64_encode(ByteView(d).first(31)), false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(spki_pin_matches(r.pin, d), r.match) << r.pin;
}

}  // namespace
}  // namespace quorb::connector::coilpath
