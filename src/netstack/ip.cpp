/*
 * Formats addresses for display: inet_ntop turns the 4 or 16 octets into text, and endpoints add
 * the port, bracketing IPv6.
 */
#include "netstack/ip.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace quorb::netstack {

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, octets.data(), text, sizeof text);
  return text;
}

std::string IpEndpoint::to_string() const {
  return addr.v6 ? fmt::format("[{}]:{}", addr.to_string(), port) : fmt::format("{}:{}", addr.to_string(), port);
}

}  // namespace quorb::netstack
