#pragma once
// IP addresses and networks as route queries and CIDR rules see them. The two
// families never mix: an IPv4-mapped IPv6 address stays IPv6.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorb::policy {

class IpAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  static IpAddress v6(std::array<std::uint8_t, 16> octets);
  // Dotted decimal (four parts, no leading zeros) or the usual IPv6 text;
  // nothing else, no surrounding blanks.
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  // 4 or 16 bytes, network order.
  std::span<const std::uint8_t> octets() const {
    return {bytes_.data(), is_v4() ? std::size_t{4} : std::size_t{16}};
  }
  std::string to_string() const;

  bool operator==(const IpAddress&) const = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
};

// A network as written in CIDR text; host bits are kept and ignored when
// matching.
struct IpNetwork {
  IpAddress address;
  std::uint8_t prefix_len = 0;

  // "<address>/<prefix length>", at most 32 for IPv4 and 128 for IPv6.
  static std::optional<IpNetwork> parse(std::string_view cidr);
  // Same family and within the network's first and last address.
  bool contains(const IpAddress& ip) const;

  bool operator==(const IpNetwork&) const = default;
};

}  // namespace quorb::policy
