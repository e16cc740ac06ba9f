#pragma once
// The destination of a proxied connection or datagram as protocol headers
// carry it; the port travels beside it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/result.h"

namespace quorb::net {

class TargetAddress {
 public:
  enum class Kind : std::uint8_t { Ipv4 = 0, Domain = 1, Ipv6 = 2 };
  using Ipv4Bytes = std::array<std::uint8_t, 4>;
  using Ipv6Bytes = std::array<std::uint8_t, 16>;

  static TargetAddress ipv4(Ipv4Bytes a) { return TargetAddress(a); }
  static TargetAddress ipv6(Ipv6Bytes a) { return TargetAddress(a); }
  static TargetAddress domain(std::string host) { return TargetAddress(std::move(host)); }
  // An IPv4 text gives Ipv4, an unbracketed IPv6 text gives Ipv6, anything
  // else is a domain, unchanged.
  static TargetAddress from_host(std::string_view host);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Ipv4Bytes& ipv4_bytes() const { return std::get<0>(value_); }
  const std::string& domain_name() const { return std::get<1>(value_); }
  const Ipv6Bytes& ipv6_bytes() const { return std::get<2>(value_); }

  // The host as text: dotted IPv4, the domain, or IPv6 without brackets.
  std::string host_text() const;
  // The same without an allocation: an address is written into buf.
  using HostBuffer = std::array<char, 46>;
  std::string_view host_view(HostBuffer& buf) const;
  // host:port, with IPv6 in brackets.
  std::string to_string(std::uint16_t port) const;

  bool operator==(const TargetAddress&) const = default;

 private:
  explicit TargetAddress(Ipv4Bytes a) : value_(std::in_place_index<0>, a) {}
  explicit TargetAddress(std::string d) : value_(std::in_place_index<1>, std::move(d)) {}
  explicit TargetAddress(Ipv6Bytes a) : value_(std::in_place_index<2>, a) {}
  std::variant<Ipv4Bytes, std::string, Ipv6Bytes> value_;
};

// Writes the address type (1 IPv4, 2 domain, 3 IPv6) and the address as the
// VMess and VLESS headers carry them. A domain must have 1 to 255 bytes;
// otherwise nothing is written and the error is the domain's length.
Result<void, std::size_t> put_vmess_address(Bytes& out, const TargetAddress& target);

}  // namespace quorb::net

// "{}" gives host_text(), for log lines and text targets.
template <>
struct fmt::formatter<quorb::net::TargetAddress> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quorb::net::TargetAddress& target, Context& ctx) const {
    quorb::net::TargetAddress::HostBuffer buf;
    return fmt::formatter<std::string_view>::format(target.host_view(buf), ctx);
  }
};
