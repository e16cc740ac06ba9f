#pragma once
// Opening a stream through a node with the first bytes already known (a
// forwarded HTTP request): where the protocol allows, they leave with the
// request header.
#include <boost/asio/awaitable.hpp>

#include "connector/proxy_connector.h"

namespace quorb::connector {

// A stream to host:port through the node with payload reaching the target
// before any later byte. An empty payload is ProxyConnector::connect_stream.
// Raw kinds write header and payload in one write; Shadowsocks, Trojan and
// VLESS without Vision carry the payload with their request header; the
// other kinds (VMess included) write and flush it once the stream is open.
boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> connect_with_initial_payload(
    const ProxyConnector& connector, std::string host, std::uint16_t port, Bytes payload);

// Writes payload on a stream that has just opened, then flushes it.
boost::asio::awaitable<net::ConnectorResult<void>> write_initial_payload(net::ProxyStream& stream, ByteView payload);

}  // namespace quorb::connector
