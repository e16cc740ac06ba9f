#pragma once
// The AnyTLS paths of ProxyConnector: a stream on the pooled session, and
// one UDP-over-TCP exchange.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "connector/proxy_connector.h"

namespace quorb::connector {

// The session for kind from the connector's pool (its error unchanged),
// then a stream to target:port; an open failure is Relay.
boost::asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_anytls_stream(const ProxyConnector& connector,
                                                                                   const AnyTlsKind& kind,
                                                                                   net::TargetAddress target,
                                                                                   std::uint16_t port);

// A UDP-over-TCP stream: the 2-byte length and the payload, Fin, then the
// reply's length and bytes. No time limit of its own.
boost::asio::awaitable<ConnectorResult<Bytes>> relay_anytls_udp(const ProxyConnector& connector,
                                                                const AnyTlsKind& kind, std::string host,
                                                                std::uint16_t port, Bytes payload);

}  // namespace quorb::connector
