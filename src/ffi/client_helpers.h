#pragma once
// Small pieces the client-handle exports share: the client's error, the
// transport step and error conversion of the request encoders, the "mtu"
// member of the mobile documents, and (from the configuration layer) the
// host routes of node endpoints and the capability rows.
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "config/endpoint_routes.h"
#include "config/sdk_error.h"
#include "config/validate.h"
#include "json/reader.h"
#include "transport/transport_config.h"

namespace quorb::ffi {

using config::ipv4_host_route;
using config::node_endpoint_hostnames;
using config::ProtocolCapability;
using config::SdkError;

// The client's error: "protocol error: {}", "policy error: {}", "config error: {}".
class ClientError {
 public:
  enum class Kind : std::uint8_t { Protocol, Policy, Config };
  ClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static ClientError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  Kind kind_;
  std::string text_;
};

// The transport step of the VMess and VLESS encoders: the request unchanged
// without a transport, else in the transport's synthetic preamble; a
// refusal is a protocol error.
Result<Bytes, SdkError> build_transport_handshake(const std::optional<transport::TrojanTransportConfig>& transport,
                                                  Bytes request);

// An encoder's error text as a protocol error.
inline SdkError encoder_error(std::string display) { return SdkError::protocol(std::move(display)); }

// Writes the member "mtu" of a mobile document.
void json_insert_mtu(json::Value& object, std::uint16_t mtu);

}  // namespace quorb::ffi
