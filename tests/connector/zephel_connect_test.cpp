// The Zephel connect's settings: session id, request path, UDP time limits
// and the kind's profile from a node record.
#include <gtest/gtest.h>

#include "connector/outbound_factory.h"
#include "connector/zephel_connect.h"

namespace quorb::connector {
namespace {

using namespace std::chrono_literals;

// Checks the 16-byte session id. Bytes 0–7 hold the nanosecond time in little-endian order. Bytes
// 8–11 hold the first four ticket bytes, zero-padded. Bytes 12–15 hold the low 32 bits of ns ^ (ns
// >> 17), also little-endian.
TEST(ZephelSettings, SessionIdLayout) {
  // 2^40 + 0x0102030405 ns after the epoch.
  const std::uint64_t ns = (std::uint64_t{1} << 40) + 0x0102030405;
  // The duration_cast can truncate if the system clock is coarser than nanoseconds; this value is
  // meant to survive the round trip.
  ManualClock clock{std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)))};
  auto id = zephel_session_id(as_bytes("ab"), clock);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(id[i], static_cast<std::uint8_t>(ns >> (8 * i))) << i;
  EXPECT_EQ(id[8], 'a');
  EXPECT_EQ(id[9], 'b');
  EXPECT_EQ(id[10], 0);
  EXPECT_EQ(id[11], 0);
  const auto mixed = static_cast<std::uint32_t>(ns ^ (ns >> 17));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(id[12 + i], static_cast<std::uint8_t>(mixed >> (8 * i)));
  // A ticket longer than four bytes is cut to its first four, "tick".
  const auto long_id = zephel_session_id(as_bytes("ticket-long"), clock);
  EXPECT_EQ(Bytes(long_id.begin() + 8, long_id.begin() + 12), Bytes({'t', 'i', 'c', 'k'}));

  ZephelKind kind;
  kind.psk = Bytes{1};
  kind.ticket_id = "t";
  auto s = zephel_session_settings(kind, clock);
  // created is whole seconds: (2^40 + 0x0102030405) ns = 1,103,840,347,141 ns, which gives 1103.
  EXPECT_EQ(s.created, ns / 1000000000);
  EXPECT_EQ(s.limits, (std::array<std::uint64_t, 7>{262144, 8388608, 131072, 131072, 256, 16, 16384}));
  EXPECT_EQ(s.carrier_windows, (std::array<std::uint32_t, 2>{4194304, 4194304}));
}

// Blank or missing input gives nullopt. Otherwise surrounding spaces are trimmed and a leading
// slash is added if absent.
TEST(ZephelSettings, RequestPathNormalisation) {
  EXPECT_EQ(normalize_request_path(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_request_path(std::string("  ")), std::nullopt);
  EXPECT_EQ(normalize_request_path(std::string(" /x/y ")), "/x/y");
  EXPECT_EQ(normalize_request_path(std::string("x")), "/x");
}

// The TLS server name comes from the carrier authority, with IPv6 brackets and the port removed.
// allow_insecure drops the CA path, and with no authority there is no TLS at all.
TEST(ZephelSettings, CarrierFromKind) {
  ZephelKind kind;
  kind.psk = Bytes{1};
  kind.carrier_authority = "[2001:db8::1]:443";
  kind.carrier_path = "tunnel";
  kind.ca_cert_path = "/ca.pem";
  kind.server_psk = "srv";
  kind.server_key_id = 3;
  const boost::asio::ip::tcp::endpoint node(boost::asio::ip::make_address("192.0.2.7"), 8080);
  auto c = zephel_carrier_config(kind, node, SystemClock::instance());
  ASSERT_TRUE(c.tls);
  EXPECT_EQ(c.tls->server_name, "2001:db8::1");
  EXPECT_EQ(c.tls->ca_path, "/ca.pem");
  EXPECT_EQ(c.path, "/tunnel");
  ASSERT_TRUE(c.server_key);
  EXPECT_EQ(c.server_key->key_id, 3u);
  kind.allow_insecure = true;
  // With allow_insecure set, the TLS config still exists but carries no CA path.
  EXPECT_FALSE(zephel_carrier_config(kind, node, SystemClock::instance()).tls->ca_path);
  kind.carrier_authority.reset();
  EXPECT_FALSE(zephel_carrier_config(kind, node, SystemClock::instance()).tls);
}

// Only a key whose port parses as 443 gets 1 s; everything else gets 10 s. "+443" and "0443" still
// count as 443. An unbracketed "::1:443", the out-of-range 65979, an empty port and "4a3" all fall
// back to 10 s.
TEST(ZephelSettings, UdpTimeLimits) {
  const std::pair<std::string, std::chrono::steady_clock::duration> rows[] = {
      {"example.org:443", 1s}, {"10.0.0.1:443", 1s},  {"example.org:+443", 1s}, {"example.org:53", 10s},
      {"::1:443", 10s},        {"[::1]:443", 10s},    {"host:0443", 1s},         {"host:65979", 10s},
      {"host:", 10s},          {"host:4a3", 10s},
  };
  for (const auto& [key, want] : rows) EXPECT_EQ(zephel_udp_time_limit(key), want) << key;
}

TEST(ZephelSettings, NodeProfileReachesTheKind) {
  // A local struct with the zephel_af_* member names is enough for the settings reader, which only
  // looks at these fields.
  struct Fields {
    std::optional<bool> zephel_af_enabled;
    std::optional<std::string> zephel_af_path_mode, zephel_af_path_prefix, zephel_af_path_suffix, zephel_af_magic_mode;
    std::optional<std::uint32_t> zephel_af_response_jitter_ms;
    std::optional<bool> zephel_af_handshake_polymorphism, zephel_af_settings_jitter, zephel_af_fake_header_injection;
  } f;
  f.zephel_af_path_prefix = "/ignored";
  // With no enabled flag, no profile is made, even though a prefix is set.
  EXPECT_FALSE(zephel::zephel_anti_fingerprint_from_settings(f));
  f.zephel_af_enabled = true;
  f.zephel_af_path_mode = "CDN";
  f.zephel_af_path_prefix.reset();
  f.zephel_af_path_suffix = ".bin";
  f.zephel_af_magic_mode = "variants";
  f.zephel_af_handshake_polymorphism = true;
  f.zephel_af_response_jitter_ms = 7;
  auto p = zephel::zephel_anti_fingerprint_from_settings(f);
  ASSERT_TRUE(p);
  // With the prefix cleared, "CDN" path mode supplies "/assets", and "variants" maps to the Table
  // magic mode.
  EXPECT_EQ(p->path_prefix, "/assets");
  EXPECT_EQ(p->path_suffix, ".bin");
  EXPECT_EQ(p->magic_mode, zephel::ZephelMagicMode::Table);
  EXPECT_TRUE(p->handshake_polymorphism);
  EXPECT_EQ(p->response_jitter_ms, 7u);

  OutboundNodeConfig node;
  node.server_addr = "192.0.2.1";
  node.server_port = 443;
  NodeProtocolConfig::Zephel z;
  z.psk = "00ff";
  z.carrier = "h2";
  z.anti_fingerprint = p;
  node.protocol.value = z;
  // A node record with a hex PSK and carrier "h2" becomes a ZephelKind; the carrier name ends up
  // in kind.extra.
  auto c = proxy_connector_from_node_config("n", node);
  ASSERT_TRUE(c) << c.error();
  const auto& kind = std::get<ZephelKind>(c->kind());
  EXPECT_EQ(kind.anti_fingerprint, p);
  EXPECT_EQ(kind.extra, "h2");
}

}  // namespace
}  // namespace quorb::connector
