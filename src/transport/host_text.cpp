/*
 * Recognizes IPv6 literals by parsing them with Boost.Asio, and puts such hosts in brackets for
 * use in an authority.
 */
#include "transport/host_text.h"

#include <boost/asio/ip/address_v6.hpp>

namespace quorb::transport {

bool is_ipv6_literal(std::string_view host) {
  // Text without a colon skips the parse, because every IPv6 literal has one.
  if (host.find(':') == std::string_view::npos) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address_v6(std::string(host), ec);
  return !ec;
}

std::string authority_host(std::string_view host) {
  return is_ipv6_literal(host) ? "[" + std::string(host) + "]" : std::string(host);
}

}  // namespace quorb::transport
