/*
 * Converts between host text, the three-way TargetAddress variant and the address field of VMess
 * and VLESS headers. from_host tries IPv4 and then IPv6 parsing before falling back to a domain,
 * and every text form goes through host_view, which formats addresses into a caller's buffer.
 */
#include "net/target_address.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace quorb::net {

TargetAddress TargetAddress::from_host(std::string_view host) {
  std::string text(host);
  Ipv4Bytes v4;
  // inet_pton needs a NUL-terminated string, hence the copy; it rejects brackets, so "[::1]"
  // becomes a domain.
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return ipv4(v4);
  Ipv6Bytes v6;
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return ipv6(v6);
  return domain(std::move(text));
}

std::string_view TargetAddress::host_view(HostBuffer& buf) const {
  switch (kind()) {
    case Kind::Ipv4: return inet_ntop(AF_INET, ipv4_bytes().data(), buf.data(), buf.size());
    case Kind::Ipv6: return inet_ntop(AF_INET6, ipv6_bytes().data(), buf.data(), buf.size());
    case Kind::Domain: return domain_name();
  }
  // Reached for no valid kind, since all three return inside the switch.
  return {};
}

std::string TargetAddress::host_text() const {
  HostBuffer buf;
  return std::string(host_view(buf));
}

std::string TargetAddress::to_string(std::uint16_t port) const {
  if (kind() == Kind::Ipv6) return fmt::format("[{}]:{}", host_text(), port);
  return fmt::format("{}:{}", host_text(), port);
}

Result<void, std::size_t> put_vmess_address(Bytes& out, const TargetAddress& target) {
  switch (target.kind()) {
    case TargetAddress::Kind::Ipv4:
      put_u8(out, 1);
      put_bytes(out, target.ipv4_bytes());
      break;
    case TargetAddress::Kind::Domain: {
      const std::string& name = target.domain_name();
      // The length is checked before any byte is written, so a rejected domain leaves out
      // unchanged; one length byte caps it at 255.
      if (name.empty() || name.size() > 255) return fail(name.size());
      put_u8(out, 2);
      put_u8(out, static_cast<std::uint8_t>(name.size()));
      put_bytes(out, std::string_view(name));
      break;
    }
    case TargetAddress::Kind::Ipv6:
      put_u8(out, 3);
      put_bytes(out, target.ipv6_bytes());
      break;
  }
  return {};
}

}  // namespace quorb::net
