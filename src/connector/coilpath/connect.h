#pragma once
// Opening a CoilPath carrier: protected TCP, TLS with ALPN h2 and the
// profile's SPKI pins, then the HTTP/2 handshake with the carrier's windows.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "connector/coilpath/carrier.h"
#include "transport/h2_client.h"

namespace quorb::connector::coilpath {

using SpkiDigest = std::array<std::uint8_t, 32>;

// SHA-256 over the DER SubjectPublicKeyInfo of a DER certificate; none when
// it does not parse.
std::optional<SpkiDigest> certificate_spki_sha256(ByteView cert_der);

// A configured pin names the digest when it is its lowercase hex, or its
// base64 or base64url text (padding optional). Uppercase hex never matches.
bool spki_pin_matches(std::string_view pin, const SpkiDigest& digest);

// 16 MiB connection window, 4 MiB stream windows, 65536-byte frames (push is always off).
transport::H2ClientSettings coilpath_h2_settings();

// Resolves and dials host:port through the socket protector (both address
// families raced), runs TLS with the configuration's server name, checks
// ALPN and pins, and starts the HTTP/2 connection task on the caller's
// executor. The error text names the server.
boost::asio::awaitable<CarrierDialResult> connect_coilpath_node(CoilPathIngressClientConfig config, std::string host,
                                                                std::uint16_t port);

}  // namespace quorb::connector::coilpath
