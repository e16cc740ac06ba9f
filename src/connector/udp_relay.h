#pragma once
// One UDP exchange through a node: ProxyConnector::relay_udp with its time
// limit and name lookup open to callers that need other ones.
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "connector/proxy_connector.h"
#include "net/protected_dial.h"

namespace quorb::connector {

// How long a Shadowsocks, Trojan or VMess exchange may take as a whole: the
// node's lookup, the TCP connect, and the wait for the reply.
inline constexpr std::chrono::seconds kUdpReplyLimit{5};

struct UdpRelayOptions {
  std::chrono::steady_clock::duration reply_limit = kUdpReplyLimit;  // the whole exchange
  // Looks up the node's name (Shadowsocks) and dials it (Trojan, VMess).
  net::HostResolver resolver = net::system_resolve;
};

// ProxyConnector::relay_udp with these options.
boost::asio::awaitable<ConnectorResult<Bytes>> relay_udp_with(const ProxyConnector& connector, std::string host,
                                                              std::uint16_t port, Bytes payload,
                                                              UdpRelayOptions options);

}  // namespace quorb::connector
