/*
 * Builds, parses, prints and compares IPv4 and IPv6 addresses, using the system's inet_pton and
 * inet_ntop for text, and tests CIDR network membership byte by byte.
 */
#include "policy/ip.h"

#include <arpa/inet.h>

#include <algorithm>

namespace quorb::policy {

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress a;
  a.family_ = Family::V4;
  // IPv4 fills the first four of the sixteen bytes and the rest stay zero, so the defaulted
  // equality still works.
  std::copy(octets.begin(), octets.end(), a.bytes_.begin());
  return a;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> octets) {
  IpAddress a;
  a.family_ = Family::V6;
  a.bytes_ = octets;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would cut the text short.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  std::array<std::uint8_t, 4> v4;
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return IpAddress::v4(v4);
  std::array<std::uint8_t, 16> v6;
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return IpAddress::v6(v6);
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view cidr) {
  auto slash = cidr.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto len_text = cidr.substr(slash + 1);
  // One to three digits with leading zeros allowed: /032 reads as 32, while /033 is rejected for
  // IPv4 below.
  if (len_text.empty() || len_text.size() > 3) return std::nullopt;
  unsigned len = 0;
  for (char c : len_text) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + static_cast<unsigned>(c - '0');
  }
  auto address = IpAddress::parse(cidr.substr(0, slash));
  if (!address || len > (address->is_v4() ? 32u : 128u)) return std::nullopt;
  return IpNetwork{*address, static_cast<std::uint8_t>(len)};
}

bool IpNetwork::contains(const IpAddress& ip) const {
  if (ip.family() != address.family()) return false;
  auto net = address.octets();
  auto host = ip.octets();
  // Example: prefix 20 compares two whole bytes, then the top four bits of the third byte with
  // mask 0xF0; prefix 0 holds for any address of the same family.
  std::size_t full = prefix_len / 8;
  if (!std::equal(net.begin(), net.begin() + full, host.begin())) return false;
  unsigned rest = prefix_len % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (net[full] & mask) == (host[full] & mask);
}

}  // namespace quorb::policy
