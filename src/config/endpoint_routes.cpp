/*
 * Turns node endpoint text into routing inputs: an IPv4 literal becomes a single-address route,
 * and other non-empty addresses are collected as host names. Both paths trim white space first and
 * rely on Boost.Asio's address parser to decide what counts as a literal.
 */
#include "config/endpoint_routes.h"

#include <boost/asio/ip/address.hpp>

#include "base/utf8.h"

namespace quorb::config {
namespace {

// make_address accepts IPv4 and IPv6, so literals of either family are kept out of the host-name
// list.
bool is_ip_literal(std::string_view trimmed) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(trimmed), ec);
  return !ec;
}

void add_hostname(std::vector<std::string>& out, std::string_view text) {
  text = trim_white_space(text);
  if (!text.empty() && !is_ip_literal(text)) out.emplace_back(text);
}

}  // namespace

std::optional<std::string> ipv4_host_route(std::string_view text) {
  text = trim_white_space(text);
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr.to_string() + "/32";
}

std::vector<std::string> node_endpoint_hostnames(const std::vector<QuorbMobileNodeConfig>& nodes) {
  std::vector<std::string> out;
  // Reserves room for at most two names per node: the server address and the reality address.
  out.reserve(nodes.size() * 2);
  for (const auto& n : nodes) {
    add_hostname(out, n.server_addr);
    if (n.reality_server_addr) add_hostname(out, *n.reality_server_addr);
  }
  return out;
}

}  // namespace quorb::config
