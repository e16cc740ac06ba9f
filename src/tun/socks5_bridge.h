#pragma once
// The TCP bridge through the local proxy's SOCKS5 port.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/bytes.h"
#include "base/io_error.h"

#include "net/connector_error.h"
#include "net/proxy_stream.h"

namespace quorb::tun {

// A TCP connection to the bridge address ("host:port"; addresses in order,
// no socket protector).
boost::asio::awaitable<IoResult<boost::asio::ip::tcp::socket>> open_bridge_socket(std::string addr);

// "[05, ff]": bytes as two-digit lower-case hexadecimal numbers.
std::string hex_byte_list(ByteView bytes);

// Connects to the bridge address ("host:port"; no socket protector), then
// greets without authentication and asks CONNECT to host:port (always as a
// domain name). The stream is positioned at the first relayed byte.
boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> socks5_bridge_connect(std::string bridge_addr,
                                                                                        std::string host,
                                                                                        std::uint16_t port);

}  // namespace quorb::tun
