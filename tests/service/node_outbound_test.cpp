// Mobile nodes to protocol settings: the TLS, SNI, ALPN and REALITY
// derivation, credentials and the protocol table.
#include <gtest/gtest.h>

#include "json/record.h"
#include "service/node_outbound.h"

namespace {

using namespace quorb;
using config::QuorbMobileNodeConfig;
using connector::NodeProtocolConfig;

// Builds the smallest node the conversion accepts: tag n1 and server.test:443. Each test copies it
// and sets only the fields under test, and the expected error texts quote the tag 'n1'.
QuorbMobileNodeConfig node(std::string protocol) {
  QuorbMobileNodeConfig n;
  n.tag = "n1";
  n.server_addr = "server.test";
  n.server_port = 443;
  n.protocol = std::move(protocol);
  return n;
}

template <class V>
const V& settings(const service::MobileOutboundConfig& out) {
  // std::get throws if the conversion picked a different protocol alternative, so a wrong protocol
  // mapping fails the test instead of reading the wrong settings. The caller must pass a
  // successful result.
  return std::get<V>(out.protocol.value);
}

std::optional<transport::TrojanTransportConfig> trojan_transport(const QuorbMobileNodeConfig& n) {
  // Reports the conversion error's message on failure; the returned transport is empty when
  // nothing in the node asks for TLS.
  auto out = service::to_outbound_config(n);
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  return settings<NodeProtocolConfig::Trojan>(*out).transport;
}

TEST(NodeOutbound, TrojanTransportDerivation) {
  auto plain = node("trojan");
  plain.password = "pw";
  EXPECT_FALSE(trojan_transport(plain));

  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::string expected_sni;
  };
  // A comma list for host yields its first non-blank, trimmed entry, so " , a.test ,b.test" gives
  // "a.test". A blank or absent host falls back to server_addr. The padded, upper-case " TLS "
  // must still enable TLS.
  for (const auto& c : {Case{"host list", std::string(" , a.test ,b.test"), "a.test"},
                        Case{"blank host", std::string("  "), "server.test"},
                        Case{"no host", std::nullopt, "server.test"}}) {
    auto n = plain;
    n.security = " TLS ";
    n.host = c.host;
    auto t = trojan_transport(n);
    ASSERT_TRUE(t) << c.name;
    EXPECT_TRUE(t->tls_enabled) << c.name;
    EXPECT_EQ(t->tls_sni, c.expected_sni) << c.name;
  }

  auto names = plain;
  names.tls_server_name = "   ";
  names.server_name = "named.test";
  // No security is set here, yet a server name alone produces a transport. The whitespace-only
  // tls_server_name is skipped in favour of server_name.
  EXPECT_EQ(trojan_transport(names)->tls_sni, "named.test");
  auto anytls = names;
  anytls.protocol = "anytls";
  // AnyTLS keeps tls_server_name verbatim: the three spaces survive.
  EXPECT_EQ(settings<NodeProtocolConfig::AnyTls>(*service::to_outbound_config(anytls)).sni, "   ");

  auto alpn = plain;
  // An empty tls_alpn still takes precedence over alpn "h2", and the ALPN fields alone enable TLS.
  alpn.tls_alpn = "";
  alpn.alpn = "h2";
  auto t = trojan_transport(alpn);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tls_alpn, "");
  EXPECT_TRUE(t->tls_enabled);
}

TEST(NodeOutbound, RealityBlocks) {
  auto n = node("vless");
  n.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  // REALITY replaces TLS. sni becomes the REALITY server name, the absent key and short id stay
  // empty, and fingerprint, keyshare and spider_x take the defaults checked below.
  n.security = "reality";
  n.sni = "front.test";
  auto out = service::to_outbound_config(n);
  ASSERT_TRUE(out);
  const auto& t = settings<NodeProtocolConfig::Vless>(*out).transport;
  ASSERT_TRUE(t && t->reality);
  EXPECT_FALSE(t->tls_enabled);
  EXPECT_EQ(t->reality->server_name, "front.test");
  EXPECT_EQ(t->reality->public_key, "");
  EXPECT_EQ(t->reality->short_id, "");
  EXPECT_EQ(t->reality->fingerprint, "chrome");
  EXPECT_EQ(t->reality->keyshare, "x25519");
  EXPECT_EQ(t->reality->spider_x, "/");

  auto ids = n;
  // Same first-non-blank rule as the host list: " , ab12 ,cd" gives "ab12".
  ids.reality_short_id = " , ab12 ,cd";
  EXPECT_EQ(settings<NodeProtocolConfig::Vless>(*service::to_outbound_config(ids)).transport->reality->short_id, "ab12");

  // The node's own REALITY block stays as it is.
  auto own = node("vless");
  own.uuid = n.uuid;
  own.reality_public_key = "node-key";
  transport::TrojanTransportConfig tc;
  tc.reality = transport::TrojanRealityConfig{};
  tc.reality->public_key = "block-key";
  // A transport block already on the node is kept whole, so its key wins over reality_public_key.
  own.transport = tc;
  auto kept = settings<NodeProtocolConfig::Vless>(*service::to_outbound_config(own)).transport;
  EXPECT_EQ(kept->reality->public_key, "block-key");
  EXPECT_FALSE(kept->tls_enabled);

  auto port0 = node("trojan");
  port0.password = "pw";
  // A zero REALITY port counts as unset; only a nonzero port turns REALITY on.
  port0.reality_server_port = 0;
  EXPECT_FALSE(port0.uses_reality());
  port0.reality_server_port = 443;
  EXPECT_TRUE(port0.uses_reality());
}

TEST(NodeOutbound, CredentialsAndProtocols) {
  auto ss = node("shadowsocks");
  ss.cipher = "aes-128-gcm";
  // Shadowsocks passwords are trimmed.
  ss.password = "  secret ";
  EXPECT_EQ(settings<NodeProtocolConfig::Shadowsocks>(*service::to_outbound_config(ss)).password, "secret");

  struct Case {
    std::string protocol;
    std::optional<std::string> cipher, password, uuid;
    std::string error;
  };
  // A blank ("   ") or absent credential gets the config.missing_node_credential code, naming the
  // tag and protocol. Protocol names are case-sensitive, so "Trojan" gets
  // config.unsupported_protocol instead.
  const Case cases[] = {
      {"shadowsocks", std::nullopt, std::string("pw"), std::nullopt,
       "node 'n1' protocol 'shadowsocks' is missing required cipher"},
      {"shadowsocks", std::string("aes-128-gcm"), std::string("   "), std::nullopt,
       "node 'n1' protocol 'shadowsocks' is missing required password"},
      {"vless", std::nullopt, std::nullopt, std::nullopt, "node 'n1' protocol 'vless' is missing required uuid"},
      {"trojan", std::nullopt, std::nullopt, std::nullopt, "node 'n1' protocol 'trojan' is missing required password"},
      {"Trojan", std::nullopt, std::string("pw"), std::nullopt,
       "protocol 'Trojan' is not supported by mobile service MVP"},
  };
  for (const auto& c : cases) {
    auto n = node(c.protocol);
    n.cipher = c.cipher;
    n.password = c.password;
    n.uuid = c.uuid;
    auto out = service::to_outbound_config(n);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().message, c.error);
    EXPECT_EQ(out.error().source, "mobile.service");
    EXPECT_EQ(out.error().code, c.protocol == "Trojan" ? "config.unsupported_protocol" : "config.missing_node_credential");
  }

  auto vm = node("vmess");
  vm.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  // VMess security defaults to "auto" when no cipher is given; a cipher replaces it.
  EXPECT_EQ(settings<NodeProtocolConfig::Vmess>(*service::to_outbound_config(vm)).security, "auto");
  vm.cipher = "none";
  EXPECT_EQ(settings<NodeProtocolConfig::Vmess>(*service::to_outbound_config(vm)).security, "none");

  auto cp = node("coilpath");
  // CoilPath needs no credential; its optional fields default to empty.
  const auto c = settings<NodeProtocolConfig::CoilPath>(*service::to_outbound_config(cp));
  EXPECT_EQ(c.ca_cert_path, "");
  EXPECT_EQ(c.target_meta, "");

  auto z = node("zephel");
  // Zephel defaults to carrier "h2" and key id 0.
  const auto zs = settings<NodeProtocolConfig::Zephel>(*service::to_outbound_config(z));
  EXPECT_EQ(zs.carrier, "h2");
  EXPECT_EQ(zs.key_id, 0u);

  // SOCKS5 needs no credential; the server address and port pass through unchanged.
  auto out = service::to_outbound_config(node("socks5"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->server_addr, "server.test");
  EXPECT_EQ(out->server_port, 443);
}

}  // namespace
