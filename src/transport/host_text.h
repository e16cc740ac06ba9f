#pragma once
// Host text as it goes into an authority: an IPv6 literal is bracketed.
#include <string>
#include <string_view>

namespace quorb::transport {

bool is_ipv6_literal(std::string_view host);
// "[2001:db8::1]" for an IPv6 literal; any other host unchanged.
std::string authority_host(std::string_view host);

}  // namespace quorb::transport
