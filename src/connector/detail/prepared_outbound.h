#pragma once
// What every dial of a connector would otherwise derive again from its
// kind: made once when the connector is made and shared by its copies. A
// derivation that fails keeps its error, which a dial returns at the step
// where it met it before.
#include <optional>
#include <string>

#include "connector/outbound_kind.h"
#include "net/connector_error.h"
#include "protocol/shadowsocks/cipher.h"
#include "protocol/vless/request.h"
#include "protocol/vless/vision_codec.h"
#include "protocol/vless/vless_encryption.h"
#include "protocol/vmess/request.h"
#include "transport/transport_stack.h"

namespace quorb::connector {
class Outbound;
}

namespace quorb::connector::detail {

struct PreparedOutbound {
  // Shadowsocks: the master key and 2022 identity keys (a handshake error,
  // after the dial).
  std::optional<net::ConnectorResult<protocol::shadowsocks::ShadowsocksKeys>> shadowsocks_keys;
  // Trojan: the lowercase hex SHA-224 of the password.
  std::string trojan_key;
  // VLESS: the user id for the request header (a handshake error) and for
  // Vision, and the encryption setting.
  std::optional<net::ConnectorResult<protocol::vless::VlessUuid>> vless_uuid;
  std::optional<net::ConnectorResult<protocol::vless::VisionUserId>> vision_id;
  std::optional<net::ConnectorResult<std::optional<protocol::vless::VlessEncryptionConfig>>> vless_encryption;
  // Trojan, VLESS and VMess with a REALITY block: its options and decoded
  // keys, for every transport that carries it.
  std::optional<transport::PreparedReality> reality;
  // VMess: user id and security (handshake errors, the user id's first).
  std::optional<net::ConnectorResult<protocol::vmess::VmessSettings>> vmess;

  // The REALITY block of the outbound's transport, then what the outbound
  // adds of its own.
  static PreparedOutbound make(const std::string& name, const Outbound& outbound);
};

}  // namespace quorb::connector::detail
