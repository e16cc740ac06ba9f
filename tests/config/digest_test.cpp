/*
 * Pins the configuration digest and the canonical JSON text it is computed from. digest_of parses
 * and validates a whole document and returns its digest. canonical_of runs only the rewrite step
 * and the typed read, so alias and canonical spellings can be compared even where full validation
 * would fail. The tests check fixed digest outputs, string deduplication, and that spelling
 * differences leave the digest unchanged while meaningful changes alter it. They also cover every
 * node, transport and REALITY alias, a golden canonical text, and agreement with an external
 * Python script over a fixture directory.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/mobile_config.h"
#include "doc_test_util.h"

namespace quorb::config {
namespace {

using testing::parse;

// The path is relative to the working directory, so the test must run from the directory that
// contains tests/. The script path below has the same requirement.
const std::filesystem::path kFixtures = "tests/config/digest_fixtures";

// On a failed parse it returns an empty string, so the failure shows up both as a failed
// expectation here and as a digest mismatch at the caller.
std::string digest_of(const std::string& doc) {
  auto r = parse_mobile_config(doc);
  EXPECT_TRUE(r) << doc << "\n-> " << (r ? "" : r.error().message);
  return r ? r->config_digest : "";
}

// Validation is skipped here. rewrite_mobile_config folds aliases in place, the typed read fills
// defaults, and to_canonical_json writes the result.
std::string canonical_of(const std::string& doc) {
  auto v = parse(doc);
  rewrite_mobile_config(v);
  auto c = json::from_value<QuorbMobileConfigInput>(v);
  EXPECT_TRUE(c) << doc;
  return c ? c->to_canonical_json() : "";
}

// Reads the whole file; a missing file gives an empty string rather than an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Digest, FnvVectors) {
  // Fixed expected digests for three inputs, each written as 16 lowercase hex digits.
  EXPECT_EQ(config_digest(""), "cbf29ce484222325");
  EXPECT_EQ(config_digest("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(config_digest("foobar"), "85944171f73967e8");
  // Leading zero nibbles are kept.
  for (int i = 0; i < 4096; ++i) {
    // Each of the 4096 digests must be exactly 16 hex digits, so any value below 2^60 must keep
    // its zero padding rather than be printed short.
    const std::string d = config_digest(std::to_string(i));
    ASSERT_EQ(d.size(), 16u);
    ASSERT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(Digest, DedupStrings) {
  // Keeps the first occurrence of each value in original order and compares case-sensitively, so A
  // survives beside a. The later a and b are dropped.
  EXPECT_EQ(dedup_strings({"a", "b", "a", "c", "a", "A", "b"}), (std::vector<std::string>{"a", "b", "c", "A"}));
  // Long texts (outside the short-string buffer) and short ones mixed.
  const std::string long_text(100, 'x');
  EXPECT_EQ(dedup_strings({"s", long_text, "s", "t", long_text, "u"}),
            (std::vector<std::string>{"s", long_text, "t", "u"}));
  // An empty input gives an empty output.
  EXPECT_TRUE(dedup_strings({}).empty());
}

// Reference document: one trojan node over ws with TLS and an empty REALITY member, plus one rule
// set. Every variant below is measured against its digest.
const char* kBase = R"({"schema_version":1,"platform":"android","proxy_mode":"rule",
  "nodes":[{"tag":"a","server_addr":"h","server_port":443,"protocol":"trojan","password":"p",
            "transport":{"network":"ws","path":"/w","security":"tls","reality":null}}],
  "rule_sets":[{"id":"r","rules":[{"id":"x","matcher":{"PortRange":{"start":1,"end":2}},"action":"Direct","enabled":true}]}]})";

TEST(Digest, StableUnderSpelling) {
  const std::string base = digest_of(kBase);
  const char* same[] = {
      // Member order at every level, white space, escapes, unknown members.
      R"({"rule_sets":[{"rules":[{"enabled":true,"action":{"Direct":null},"matcher":{"PortRange":{"end":2,"start":1}},"id":"x"}],"id":"r"}],
         "nodes":[{"transport":{"reality":null,"security":"tls","path":"/w","network":"ws"},"password":"p","protocol":"trojan",
                   "server_port":443,"server_addr":"h","tag":"\u0061","extra":[1,{"x":null}]}],
         "proxy_mode":"rule","platform":"android","schema_version":1,"unknown":{"a":1}})",
      // Aliases and folded values.
      R"({"schema_version":1,"platform":"Android","proxy_mode":" Rule ",
         "nodes":[{"name":"a","server":"h","port":443,"type":"TROJAN","runtime_detail":{"password":"p"},"security":"tls",
                   "transport":{"type":"ws","ws_path":"/w","tls_enabled":true}}],
         "rule_sets":[{"id":"r","rules":[{"id":"x","matcher":{"PortRange":[1,2]},"action":"Direct","enabled":true}]}]})",
      // An omitted section against its defaults spelled out.
      R"({"schema_version":1,"platform":"android","proxy_mode":"rule",
         "nodes":[{"tag":"a","server_addr":"h","server_port":443,"protocol":"trojan","password":"p",
                   "security":"tls","transport":["ws",true,null,"/w",null,null,null,null,false,false,null,null]}],
         "dns":{"servers":["1.1.1.1"],"cache_enabled":true},"tun":{},"transport":{"connect_timeout_ms":4000},
         "diagnostics":{"policy_log_sample_rate":0.02},"route":{"default_action":"direct","final_outbound":null},
         "geoip_entries":[],"geosite_entries":[],"selected_outbound":null,
         "rule_sets":[{"id":"r","rules":[{"id":"x","matcher":{"PortRange":{"start":1,"end":2}},"action":"Direct","enabled":true}]}]})",
  };
  // Every variant in same must hash to the reference digest, which proves the digest is taken over
  // the canonical form rather than the raw text.
  for (const char* doc : same) EXPECT_EQ(digest_of(doc), base) << doc;

  // Each pair replaces the first occurrence of the left text in kBase with the right text. Every
  // change is one the canonical form must notice: a port, the mode, a range bound, a rule flag,
  // path case, an added alpn, a selected outbound, and a sample rate that differs only in its
  // seventh decimal. cache_ttl_secs uses 61 because the default 60 would leave the form unchanged.
  const std::pair<const char*, const char*> changes[] = {
      {R"("server_port":443)", R"("server_port":444)"},
      {R"("proxy_mode":"rule")", R"("proxy_mode":"global")"},
      {R"("start":1)", R"("start":0)"},
      {R"("enabled":true)", R"("enabled":false)"},
      {R"("path":"/w")", R"("path":"/W")"},
      {R"("path":"/w")", R"("path":"/w","alpn":"h2")"},
      {R"("schema_version":1,)", R"("schema_version":1,"selected_outbound":"a",)"},
      {R"("schema_version":1,)", R"("schema_version":1,"dns":{"cache_ttl_secs":61},)"},
      {R"("schema_version":1,)", R"("schema_version":1,"diagnostics":{"policy_log_sample_rate":0.0200001},)"},
  };
  for (const auto& [from, to] : changes) {
    std::string doc = kBase;
    const auto at = doc.find(from);
    // Guards against a replacement that silently does nothing because the reference text no longer
    // contains the searched spelling.
    ASSERT_NE(at, std::string::npos) << from;
    doc.replace(at, std::string_view(from).size(), to);
    EXPECT_NE(digest_of(doc), base) << to;
  }
}

TEST(Digest, EveryAliasReadsAsItsCanonicalMember) {
  struct Alias {
    const char* canonical;
    const char* alias;
    const char* value;
  };
  // Each node alias must read exactly like its canonical member. The check compares full canonical
  // texts rather than digests, so a mismatch shows which member differs.
  const Alias node_aliases[] = {
      {"tag", "name", R"("t")"}, {"server_addr", "server", R"("s")"}, {"server_addr", "serverAddr", R"("s")"},
      {"server_port", "port", "9"}, {"server_port", "serverPort", "9"}, {"protocol", "type", R"("http")"},
      {"encryption", "vlessEncryption", R"("e")"}, {"tls_server_name", "tlsServerName", R"("x")"},
      {"server_name", "serverName", R"("x")"}, {"tls_alpn", "tlsAlpn", R"("x")"},
      {"tls_fingerprint", "tlsFingerprint", R"("x")"}, {"reality_server_addr", "realityServerAddr", R"("x")"},
      {"reality_server_port", "realityServerPort", "7"}, {"reality_public_key", "realityPublicKey", R"("x")"},
      {"reality_public_key", "public_key", R"("x")"}, {"reality_public_key", "publicKey", R"("x")"},
      {"reality_public_key", "public-key", R"("x")"}, {"reality_short_id", "realityShortId", R"("x")"},
      {"reality_short_id", "short_id", R"("x")"}, {"reality_short_id", "shortId", R"("x")"},
      {"reality_short_id", "short-id", R"("x")"}, {"reality_keyshare", "realityKeyshare", R"("x")"},
      {"reality_keyshare", "realityKeyShare", R"("x")"}, {"reality_spider_x", "realitySpiderX", R"("x")"},
      {"reality_spider_x", "spiderX", R"("x")"}, {"service_name", "serviceName", R"("x")"},
      {"allow_insecure", "allowInsecure", "true"}, {"padding_scheme", "paddingScheme", R"("x")"},
      {"ca_cert_path", "caCertPath", R"("x")"},
  };
  // A minimal socks5 node. The canonical member under test is removed from it first, so the alias
  // is the only spelling present.
  const std::string base = R"("tag":"a","server_addr":"h","server_port":1,"protocol":"socks5")";
  auto doc = [](const std::string& node) {
    return R"({"schema_version":1,"platform":"android","proxy_mode":"global","nodes":[{)" + node + "}]}";
  };
  // Removes the quoted member and its value up to and including the next comma; the values in base
  // contain no commas. For the last member there is no following comma, so the comma before it is
  // left dangling and is dropped. A member absent from base, such as encryption, leaves base
  // unchanged.
  auto without = [&](std::string_view member) {
    std::string b = base;
    const auto at = b.find("\"" + std::string(member) + "\"");
    if (at == std::string::npos) return b;
    const auto end = b.find(',', at);
    b.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    if (!b.empty() && b.back() == ',') b.pop_back();
    return b;
  };
  for (const Alias& a : node_aliases) {
    const std::string rest = without(a.canonical);
    // The same value is appended under the alias and under the canonical name, so only the
    // spelling differs between the two documents.
    EXPECT_EQ(canonical_of(doc(rest + ",\"" + a.alias + "\":" + a.value)),
              canonical_of(doc(rest + ",\"" + a.canonical + "\":" + a.value)))
        << a.alias;
  }

  // Transport aliases go inside a transport object added to the full base node. Both network and
  // type stand for the transport member.
  const Alias transport_aliases[] = {
      {"transport", "network", R"("ws")"}, {"transport", "type", R"("ws")"}, {"ws_host", "host", R"("x")"},
      {"ws_path", "path", R"("x")"}, {"grpc_service_name", "serviceName", R"("x")"},
      {"grpc_service_name", "service_name", R"("x")"}, {"tls_sni", "sni", R"("x")"},
      {"tls_sni", "serverName", R"("x")"}, {"tls_sni", "server_name", R"("x")"}, {"tls_alpn", "alpn", R"("x")"},
      {"tls_alpn", "tlsAlpn", R"("x")"}, {"tls_fingerprint", "fingerprint", R"("x")"},
      {"tls_fingerprint", "tlsFingerprint", R"("x")"}, {"allow_insecure", "allowInsecure", "true"},
      {"ca_cert_path", "caCertPath", R"("x")"}, {"ca_cert_path", "tls_ca_cert_path", R"("x")"},
      {"reality", "realitySettings", R"({"short_id":"ab"})"}, {"reality", "reality_settings", R"({"short_id":"ab"})"},
  };
  // Here base is kept whole, because these aliases live in the nested transport object rather than
  // on the node.
  for (const Alias& a : transport_aliases) {
    EXPECT_EQ(canonical_of(doc(base + R"(,"transport":{")" + a.alias + "\":" + a.value + "}")),
              canonical_of(doc(base + R"(,"transport":{")" + a.canonical + "\":" + a.value + "}")))
        << a.alias;
  }

  // REALITY aliases are nested one level deeper still. Inside a reality object, password is read
  // as public_key.
  const Alias reality_aliases[] = {
      {"server_name", "serverName", R"("x")"}, {"public_key", "publicKey", R"("x")"},
      {"public_key", "public-key", R"("x")"}, {"public_key", "password", R"("x")"},
      {"short_id", "shortId", R"("x")"}, {"short_id", "short-id", R"("x")"}, {"spider_x", "spiderX", R"("/x")"},
  };
  for (const Alias& a : reality_aliases) {
    EXPECT_EQ(canonical_of(doc(base + R"(,"transport":{"reality":{")" + a.alias + "\":" + a.value + "}}")),
              canonical_of(doc(base + R"(,"transport":{"reality":{")" + a.canonical + "\":" + a.value + "}}")))
        << a.alias;
  }
}

// The golden text fixes member order and writes null for every absent optional node member. It
// fills each section with its defaults and turns array spellings into objects: the geoip pair
// gains empty tags, and the geosite entry gains match_mode Suffix. An empty reality object gets
// empty server_name, public_key and short_id plus chrome and auto. A sample rate of 1 is written
// as 1.0, and the escaped tag stays escaped.
TEST(Digest, CanonicalGoldenText) {
  EXPECT_EQ(
      canonical_of(R"({"schema_version":1,"platform":"ios","proxy_mode":"bypass_lan",
        "nodes":[{"tag":"t\"\n","server_addr":"h","server_port":1,"protocol":"socks5","transport":{"reality":{}}}],
        "diagnostics":{"policy_log_sample_rate":1},
        "rule_sets":[{"id":"r","rules":[{"id":"n","matcher":{"Not":{"Or":["Any",{"Port":5}]}},"action":{"Outbound":"o"},"enabled":true}]}],
        "geoip_entries":[["10.0.0.0/8","ZZ"]],"geosite_entries":[{"domain":"d","tags":["t"]}]})"),
      R"({"schema_version":1,"platform":"ios","proxy_mode":"bypass_lan","nodes":[{"tag":"t\"\n","server_addr":"h",)"
      R"("server_port":1,"protocol":"socks5","cipher":null,"password":null,"username":null,"uuid":null,"flow":null,)"
      R"("encryption":null,"security":null,"sni":null,"tls_server_name":null,"server_name":null,"tls_alpn":null,)"
      R"("alpn":null,"tls_fingerprint":null,"fingerprint":null,"reality_server_addr":null,"reality_server_port":null,)"
      R"("reality_public_key":null,"reality_short_id":null,"reality_keyshare":null,"reality_spider_x":null,)"
      R"("host":null,"path":null,"service_name":null,"allow_insecure":null,"padding_scheme":null,"ca_cert_path":null,)"
      R"("zephel_psk":null,"zephel_key_id":null,"zephel_ticket_id":null,"zephel_path":null,"zephel_carrier":null,)"
      R"("zephel_server_psk":null,"zephel_server_key_id":null,"zephel_af_enabled":null,"zephel_af_path_mode":null,)"
      R"("zephel_af_path_prefix":null,"zephel_af_path_suffix":null,"zephel_af_magic_mode":null,)"
      R"("zephel_af_response_jitter_ms":null,"zephel_af_handshake_polymorphism":null,"zephel_af_settings_jitter":null,)"
      R"("zephel_af_fake_header_injection":null,"coilpath_profile_path":null,"coilpath_profile_json":null,)"
      R"("coilpath_local_listen_addr":null,"coilpath_target_meta":null,"coilpath_max_connections":null,)"
      R"("vontarelay_security_mode":null,"vontarelay_target_profile":null,"transport":{"transport":"tcp",)"
      R"("tls_enabled":false,"ws_host":null,"ws_path":null,"grpc_service_name":null,"tls_sni":null,"tls_alpn":null,)"
      R"("tls_fingerprint":null,"disable_sni":false,"allow_insecure":false,"ca_cert_path":null,"reality":{)"
      R"("server_name":"","public_key":"","short_id":"","fingerprint":"chrome","keyshare":"auto","spider_x":null}}}],)"
      R"("selected_outbound":null,"dns":{"servers":["1.1.1.1"],"fake_dns_enabled":false,)"
      R"("fake_dns_pool":"198.18.0.0/15","strategy":"prefer_ipv4","cache_enabled":true,"cache_ttl_secs":60,)"
      R"("cache_max_entries":2048,"upstream_mode":"disabled","upstream_timeout_ms":1500},"tun":{"enabled":false,)"
      R"("mtu":1500,"address":["172.19.0.1/28"],"dns_servers":[],"routes":[],"excluded_routes":[],)"
      R"("included_app_packages":[],"excluded_app_packages":[],"strict_route":false},"transport":{)"
      R"("connect_timeout_ms":4000,"failed_target_cache_ttl_ms":15000,"udp_bridge_idle_ttl_ms":60000,)"
      R"("tcp_idle_timeout_ms":90000,"udp_session_timeout_ms":120000,"max_udp_bridge_sessions":256,)"
      R"("adaptive_quic_degrade_enabled":false,"adaptive_quic_degrade_failure_threshold":2,"block_quic_udp":false,)"
      R"("block_private_dns":false},"diagnostics":{"level":"info","packet_log":false,"policy_log_sample_rate":1.0,)"
      R"("event_ring_capacity":200},"route":{"final_outbound":null,"default_action":"direct"},"rule_sets":[{"id":"r",)"
      R"("rules":[{"id":"n","matcher":{"Not":{"Or":["Any",{"Port":5}]}},"action":{"Outbound":"o"},"enabled":true}]}],)"
      R"("geoip_entries":[{"cidr":"10.0.0.0/8","country":"ZZ","tags":[]}],)"
      R"("geosite_entries":[{"domain":"d","tags":["t"],"match_mode":"Suffix"}]})");
}

// The fixtures' canonical texts and digests as an independent script
// computes them.
TEST(Digest, IndependentScriptAgrees) {
  std::vector<std::filesystem::path> files;
  // Fixture files are sorted by path, and the script is given them in that order, so its output
  // lines line up with the loop below.
  for (const auto& e : std::filesystem::directory_iterator(kFixtures)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  // At least three fixtures must exist, so the comparison cannot pass vacuously on an empty
  // directory.
  ASSERT_GE(files.size(), 3u);
  // The system interpreter: a version manager's shim can take seconds to start.
  std::string cmd = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // The script path is relative as well, so the same working-directory requirement applies.
  cmd += " tests/config/canonical_digest.py";
  for (const auto& f : files) cmd += " " + f.string();
  // Only the command's standard output is captured.
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // A nonzero exit status fails the test and prints whatever output was read.
  ASSERT_EQ(pclose(pipe), 0) << out;

  // Each output line is expected to hold the 16-digit digest, one separator character and the
  // canonical text, in fixture order.
  std::istringstream lines(out);
  for (const auto& f : files) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << f;
    const std::string doc = read_file(f);
    auto parsed = parse_mobile_config(doc);
    ASSERT_TRUE(parsed) << f << ": " << parsed.error().message;
    // The first 16 characters are the digest, and substr(17) skips the digest and its separator to
    // reach the canonical text.
    EXPECT_EQ(line.substr(0, 16), parsed->config_digest) << f;
    EXPECT_EQ(line.substr(17), parsed->config.to_canonical_json()) << f;
  }
}

}  // namespace
}  // namespace quorb::config
