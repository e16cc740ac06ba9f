/*
 * Implements the small shared pieces: the prefixed text of ClientError, the optional transport
 * wrapping of an encoded request, and the writer of the "mtu" member.
 */
#include "ffi/client_helpers.h"

#include <fmt/format.h>

#include "protocol/trojan/request.h"

namespace quorb::ffi {

// The switch covers all three kinds; the trailing return gives the bare text for a Kind value
// outside them.
std::string ClientError::to_string() const {
  switch (kind_) {
    case Kind::Protocol: return fmt::format("protocol error: {}", text_);
    case Kind::Policy: return fmt::format("policy error: {}", text_);
    case Kind::Config: return fmt::format("config error: {}", text_);
  }
  return text_;
}

Result<Bytes, SdkError> build_transport_handshake(const std::optional<transport::TrojanTransportConfig>& transport,
                                                  Bytes request) {
  // Without a transport the request bytes are returned unchanged.
  if (!transport) return request;
  auto wrapped = protocol::trojan::trojan_wrap_synthetic_transport(*transport, request);
  if (!wrapped) return fail(SdkError::protocol(std::move(wrapped.error())));
  return std::move(*wrapped);
}

void json_insert_mtu(json::Value& object, std::uint16_t mtu) { object["mtu"] = mtu; }

}  // namespace quorb::ffi
