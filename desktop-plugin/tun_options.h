// What "createUtun" reads from the app's TUN options and configuration.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorb::plugin {

// Every failure the plug-in makes up; its description is the message.
struct PlatformError {
  std::string message;
  bool operator==(const PlatformError&) const = default;
};

struct Cidr {
  std::string raw;
  std::string address;
  std::int64_t prefix = 0;
  bool operator==(const Cidr&) const = default;
};

struct TunOptions {
  bool enabled = false;
  std::int64_t mtu = 1500;
  std::vector<Cidr> addresses;
  std::vector<std::string> dnsServers;
  std::vector<std::string> routes;
};

struct ConfigSummary {
  std::vector<std::string> servers;
};

Cidr parse_cidr(std::string_view entry);

// Tolerant readers: members of another type count as missing.
std::expected<TunOptions, PlatformError> read_tun_options(std::string_view json_text);
std::expected<ConfigSummary, PlatformError> read_config_summary(std::string_view json_text);

}  // namespace quorb::plugin
