/*
 * Builds the JSON node strings and the minimal built configuration that the service tests start
 * from. Callers join node objects into a JSON array and hand it to built_config, which embeds it
 * under "nodes" and names the selected outbound.
 */
#pragma once
// Built configurations for the service tests.
#include <string>

#include "config/built_config.h"

namespace quorb::test {

inline std::string ss_node_json(const std::string& tag, const std::string& host, int port,
                                const std::string& protocol = "shadowsocks") {
  return "{\"tag\":\"" + tag + "\",\"server_addr\":\"" + host + "\",\"server_port\":" + std::to_string(port) +
         ",\"protocol\":\"" + protocol + "\",\"cipher\":\"aes-128-gcm\",\"password\":\"secret\"}";
}

// A CoilPath node; profile_json is a JSON document without backslashes.
inline std::string coilpath_node_json(const std::string& tag, int port, const std::string& ca_cert_path,
                                      const std::string& profile_json, const std::string& target_meta,
                                      const std::string& extra_members = "") {
  std::string profile;
  // Backslashes are not escaped, so only double quotes get one: {"a":1} becomes {\"a\":1} inside
  // the string value.
  for (char c : profile_json) {
    if (c == '"') profile += '\\';
    profile += c;
  }
  // extra_members is spliced in raw before the closing brace, so it must begin with a comma.
  return "{\"tag\":\"" + tag + "\",\"server_addr\":\"127.0.0.1\",\"server_port\":" + std::to_string(port) +
         ",\"protocol\":\"coilpath\",\"ca_cert_path\":\"" + ca_cert_path + "\",\"coilpath_profile_json\":\"" +
         profile + "\",\"coilpath_target_meta\":\"" + target_meta + "\"" + extra_members + "}";
}

inline config::QuorbMobileBuiltConfig built_config(std::string nodes_json = "", std::string selected = "ss") {
  // The default single node is tagged "ss", matching the default selected outbound.
  if (nodes_json.empty()) nodes_json = "[" + ss_node_json("ss", "127.0.0.1", 9) + "]";
  config::QuorbMobileBuiltConfig c;
  c.platform = config::QuorbPlatform::Linux;
  c.config_digest = "digest-1";
  c.selected_outbound = std::move(selected);
  c.runtime_config_json = "{\"nodes\":" + nodes_json + "}";
  c.route_plan.proxy_mode = config::QuorbProxyMode::Global;
  return c;
}

}  // namespace quorb::test
