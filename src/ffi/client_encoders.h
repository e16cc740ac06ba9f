#pragma once
// The request encoders behind quorb_client_build_connect and
// quorb_client_build_udp: the opening bytes of one proxied connection, or
// one datagram, for the client's node. Refusals and encoder failures are
// protocol errors carrying the reason.
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "config/sdk_error.h"
#include "connector/outbound_factory.h"

namespace quorb::ffi {

Result<Bytes, config::SdkError> build_connect_request(const connector::OutboundClient& node, std::string_view host,
                                                   std::uint16_t port, ByteView payload);
Result<Bytes, config::SdkError> build_udp_request(const connector::OutboundClient& node, std::string_view host,
                                               std::uint16_t port, ByteView payload);

// SOCKS5 greeting (no authentication) and CONNECT with host as a domain name.
Result<Bytes, config::SdkError> socks5_connect_request(std::string_view host, std::uint16_t port);
// "CONNECT a HTTP/1.1\r\nHost: a\r\n\r\n", a = host:port ([host]:port for IPv6).
Result<Bytes, config::SdkError> http_connect_request(std::string_view host, std::uint16_t port);

}  // namespace quorb::ffi
