#pragma once
// The TCP bridge through the local proxy's SOCKS5 port.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/connector_error.h"
#include "net/proxy_stream.h"

namespace quorb::tun {

// Connects to the bridge address ("host:port"; no socket protector), then
// greets without authentication and asks CONNECT to host:port (always as a
// domain name). The stream is positioned at the first relayed byte.
boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> socks5_bridge_connect(std::string bridge_addr,
                                                                                        std::string host,
                                                                                        std::uint16_t port);

}  // namespace quorb::tun
