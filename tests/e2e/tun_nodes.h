/*
 * Helpers that build what the TUN tests start an engine with: a connector for a Shadowsocks node
 * on loopback at a given port, Shadowsocks options set to aes-128-gcm, and a policy config with
 * only its mode set.
 */
#pragma once
// Nodes and policies the TUN e2e tests start engines with.
#include <cstdint>
#include <string>

#include "connector/proxy_connector.h"
#include "policy/rules.h"
#include "support/peers.h"

namespace quorb::test {

inline connector::ProxyConnector shadowsocks_connector(std::uint16_t port, const std::string& password,
                                                       const std::string& method = "aes-128-gcm") {
  auto cipher = protocol::shadowsocks::ShadowsocksCipher::parse(method);
  // The node is always dialled on the IPv4 loopback under the name "node"; only port, password and
  // cipher vary.
  return connector::ProxyConnector(
      "node", {"127.0.0.1", connector::ShadowsocksKind{{"node", password, *cipher}, std::nullopt}, port});
}

inline ShadowsocksOptions aes_128_gcm() {
  ShadowsocksOptions o;
  o.method = "aes-128-gcm";
  return o;
}

inline policy::PolicyConfig mode(policy::ProxyMode m) {
  policy::PolicyConfig p;
  p.mode = m;
  return p;
}

}  // namespace quorb::test
