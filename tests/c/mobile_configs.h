#pragma once
// Built mobile configurations for the C programs, made the way the app
// makes them: a mobile configuration input through the configuration
// model's parse and build.
#include <string>

#include "config/built_config.h"
#include "config/mobile_config.h"
#include "json/writer.h"

namespace quorb::test {

struct MobileInput {
  std::string platform = "linux";
  bool tun = false;
  std::string node_host = "127.0.0.1";
  int node_port = 9;
  std::string password = "secret";
  std::string method = "aes-128-gcm";
  std::string proxy_mode = "global";
};

inline std::string mobile_input_json(const MobileInput& in) {
  return "{\"schema_version\":1,\"platform\":\"" + in.platform +
         "\",\"proxy_mode\":\"" + in.proxy_mode + "\",\"selected_outbound\":\"ss\",\"nodes\":[{\"tag\":\"ss\",\"server_addr\":\"" +
         in.node_host + "\",\"server_port\":" + std::to_string(in.node_port) +
         ",\"protocol\":\"shadowsocks\",\"cipher\":\"" + in.method + "\",\"password\":\"" + in.password +
         "\"}],\"tun\":{\"enabled\":" + (in.tun ? "true" : "false") + ",\"mtu\":1500}}";
}

// The built document as text; an empty text when the input is refused.
inline config::QuorbMobileBuiltConfig built_mobile_config(const MobileInput& in, std::string* error = nullptr) {
  auto parsed = config::parse_mobile_config(mobile_input_json(in));
  if (!parsed) {
    if (error) *error = parsed.error().message;
    return {};
  }
  auto built = config::build_mobile_config(*parsed);
  if (!built) {
    if (error) *error = built.error().message;
    return {};
  }
  return *built;
}

inline std::string built_text(const config::QuorbMobileBuiltConfig& b) {
  return json::dump(config::built_config_to_value(b));
}

}  // namespace quorb::test
