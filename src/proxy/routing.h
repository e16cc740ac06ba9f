#pragma once
// Route decisions for the local proxy's targets, the direct upstream, and the
// reporting of relay failures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/connector_error.h"
#include "net/proxy_stream.h"
#include "policy/engine.h"
#include "proxy/events.h"

namespace quorb::proxy {

enum class LoopbackClass { LoopbackLiteral, LocalhostName, NotLoopback };

// 127.0.0.0/8, ::1 and "localhost" are LoopbackLiteral; names under
// "localhost." or ".localhost" are LocalhostName; after trimming, stripping
// brackets and trailing dots, and lower-casing.
LoopbackClass classify_loopback_target(std::string_view host);

// Whether a connection to ip:port would reach the proxy's own listener: its
// address and port, or, for a wildcard listener, any local address with its
// port. IPv4-mapped IPv6 addresses count as IPv4.
bool reaches_listener(const boost::asio::ip::address& ip, std::uint16_t port,
                      const boost::asio::ip::tcp::endpoint& listener);
// The same for a target as the client wrote it: an IP literal, or
// "localhost" (both loopback addresses). Other names are not looked up.
bool targets_listener(std::string_view host, std::uint16_t port, const boost::asio::ip::tcp::endpoint& listener);

// The loopback probe, or else the policy's decision on {domain = host,
// port}; a RouteDecision event goes to the sink either way.
policy::RouteDecision decide_route(const policy::SharedPolicy& policy, const EventSinkPtr& sink,
                                   std::string_view host, std::uint16_t port, std::string_view source_label);

// A protected TCP connection to host:port; no time limit of its own. An
// IPv6 literal is dialled as such, never looked up. A name that turns out to
// reach listener (when given) fails with PermissionDenied.
boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> connect_direct_target(
    std::string host, std::uint16_t port, std::optional<boost::asio::ip::tcp::endpoint> listener = std::nullopt);

// "connection_reset", "timed_out", "handshake_error", ... by kind and code.
std::string_view relay_error_category(const net::ConnectorError& error);
// True for a relay error that only means the peer went away.
bool relay_closed_early(const net::ConnectorError& error);

// Logs a failed relay, emits an Error event unless it closed early, then
// ConnectionClosed with zero byte counts.
void report_relay_error(const EventSinkPtr& sink, std::string_view source, std::string_view protocol,
                        std::string_view host, std::uint16_t port, const net::ConnectorError& error);

}  // namespace quorb::proxy
