/*
 * Turns a client's node into a ProxyConnector, refusing early, with readable texts, what the
 * outbound factory would reject. That covers an unknown Shadowsocks cipher, a Zephel key that is
 * not hex, and protocols that have no connector. build_protocol_config first reads the node from
 * the document and maps each read error kind to its own message.
 */
#include "ffi/client_connector.h"

#include <fmt/format.h>

#include "base/text.h"
#include "ffi/node_config.h"

namespace quorb::ffi {

Result<connector::ProxyConnector, std::string> node_connector(std::string_view tag,
                                                              const connector::OutboundNodeConfig& node) {
  using N = NodeProtocolConfig;
  const auto& v = node.protocol.value;
  if (const auto* ss = std::get_if<N::Shadowsocks>(&v)) {
    // The cipher is normalized before the check, so the error text shows the normalized name.
    const std::string method = normalize_name(ss->cipher);
    if (!protocol::shadowsocks::ShadowsocksCipher::parse(method))
      return fail(fmt::format("unsupported shadowsocks cipher '{}'", method));
  } else if (const auto* z = std::get_if<N::Zephel>(&v)) {
    // The decoded key is only checked here; the factory still receives the original node.
    auto key = decode_hex_key(z->psk);
    if (!key) return fail(fmt::format("zephel_psk is not valid hex: {}", key.error()));
  } else if (std::holds_alternative<N::Socks5>(v) || std::holds_alternative<N::Http>(v) ||
             std::holds_alternative<N::CoilPath>(v)) {
    return fail(fmt::format("protocol {} does not support proxy connector", node.protocol.protocol_name()));
  }
  return connector::proxy_connector_from_node_config(tag, node);
}

Result<connector::ProxyConnector, std::string> build_protocol_config(const ClientConfigJson& c) {
  auto node = read_client_node(c);
  if (!node) {
    const NodeReadError& e = node.error();
    switch (e.kind) {
      case NodeReadError::Kind::Missing: return fail(fmt::format("{} required for {}", e.field, e.protocol));
      case NodeReadError::Kind::Transport: return fail(fmt::format("invalid transport: {}", e.detail));
      // Unsupported leaves the switch and shares the text that node_connector gives SOCKS5, HTTP
      // and CoilPath nodes.
      case NodeReadError::Kind::Unsupported: break;
    }
    return fail(fmt::format("protocol {} does not support proxy connector", e.protocol));
  }
  return node_connector(c.tag, *node);
}

}  // namespace quorb::ffi
