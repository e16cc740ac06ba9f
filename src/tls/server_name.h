#pragma once
// The name the client connects to: a DNS name (sent as SNI) or an IP address
// (never sent; checked against the certificate's IP entries).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "tls/error.h"

namespace quorb::tls {

class ServerName {
 public:
  static ServerName dns(std::string name) { return ServerName(std::move(name)); }
  static ServerName ip(ByteView address);  // 4 or 16 bytes

  bool is_ip() const { return ip_len_ != 0; }
  // The DNS name without a trailing dot; empty for an IP address.
  const std::string& dns_name() const { return dns_; }
  ByteView ip_bytes() const { return {ip_.data(), ip_len_}; }
  // The DNS name or the address in its usual text form.
  std::string to_string() const;

 private:
  explicit ServerName(std::string dns) : dns_(std::move(dns)) {}
  ServerName() = default;
  std::string dns_;
  std::array<std::uint8_t, 16> ip_{};
  std::size_t ip_len_ = 0;
};

// An IPv4 or IPv6 literal, else a valid DNS name; otherwise InvalidConfig
// "invalid tls server_name '{}': {}".
TransportResult<ServerName> parse_server_name(std::string_view text);

}  // namespace quorb::tls
