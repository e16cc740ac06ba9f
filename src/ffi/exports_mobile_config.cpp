// The mobile configuration exports: the capabilities document, and the parse
// and the build of a mobile configuration input. No service is involved.
#include <array>

#include "config/built_config.h"
#include "config/mobile_config.h"
#include "ffi/ffi_support.h"
#include "ffi/log_setup.h"
#include "ffi/mobile_envelope.h"
#include "json/record.h"
#include "quorb/quorb.h"

namespace {

using namespace quorb;
using namespace quorb::ffi;

// One row per protocol. The enabled flag alone feeds five of the output fields, while
// tun_supported and experimental are reported as they are.
struct ProtocolCapability {
  std::string_view protocol;
  bool enabled;
  bool tun_supported;
  bool experimental;
};

// The output lists these rows in this same order. For example, the "http" row reports parse,
// build, SDK, URL-test and mobile-safe as true, with tun_supported false and experimental true.
constexpr std::array<ProtocolCapability, 15> kProtocolCapabilities{{
    {"shadowsocks", true, true, false},
    {"trojan", true, true, false},
    {"socks5", true, false, false},
    {"http", true, false, true},
    {"vless", true, true, false},
    {"anytls", true, true, true},
    {"vontarelay", false, false, true},
    {"zephel", true, true, true},
    {"vmess", true, true, false},
    {"coilpath", true, true, true},
    {"hysteria2", false, false, false},
    {"tuic", false, false, false},
    {"naive", false, false, false},
    {"snell", false, false, false},
    {"shadowtls", false, false, false},
}};

// These names are reported as supported features, in this order.
constexpr std::array<std::string_view, 23> kFeatures{
    "mobile.parse",
    "mobile.build_config",
    "mobile.tun_options",
    "mobile.service_lifecycle",
    "mobile.in_process_control",
    "mobile.select_outbound",
    "mobile.groups_snapshot",
    "mobile.active_groups_snapshot",
    "mobile.stats_snapshot",
    "mobile.event_snapshot",
    "mobile.log_snapshot",
    "mobile.url_test_contract",
    "mobile.real_network_url_test",
    "mobile.packet_pump",
    "mobile.android_native_tun_pump",
    "mobile.android_system_dns_resolver",
    "mobile.proxy_only_runtime",
    "mobile.simple_runtime_plan",
    "mobile.geo_rule_entries",
    "mobile.config_digest",
    "mobile.rule_set_hot_update",
    "mobile.local_proxy_status",
    "mobile.udp_bridge_reset",
};

// These names are reported under unsupported_features, separate from the supported list.
constexpr std::array<std::string_view, 3> kUnsupportedFeatures{"mobile.command_server", "mobile.hot_reload",
                                                               "mobile.push_event_stream"};

// The document is built fresh on each call from the tables above, with all three schema versions
// fixed at 1.
json::Value capabilities_value() {
  json::Value protocols = json::Value::array();
  for (const auto& p : kProtocolCapabilities) {
    protocols.push_back(json::Value{{"protocol", std::string(p.protocol)},
                                    {"config_parse", p.enabled},
                                    {"build_config", p.enabled},
                                    {"sdk_exposed", p.enabled},
                                    {"tun_supported", p.tun_supported},
                                    {"url_test_supported", p.enabled},
                                    {"mobile_safe", p.enabled},
                                    {"experimental", p.experimental}});
  }
  json::Value features = json::Value::array();
  for (auto f : kFeatures) features.push_back(std::string(f));
  json::Value unsupported = json::Value::array();
  for (auto f : kUnsupportedFeatures) unsupported.push_back(std::string(f));
  return json::Value{{"sdk_api_version", 1},
                     {"config_schema_version", 1},
                     {"event_schema_version", 1},
                     {"protocols", std::move(protocols)},
                     {"features", std::move(features)},
                     {"unsupported_features", std::move(unsupported)}};
}

// Clears the last error, checks the input text, answers what f makes of it.
template <class F>
char* config_answer(const char* input_json, F&& f) {
  // The input check runs before mobile_guarded, so a null or non-UTF-8 input gets an
  // invalid-argument envelope. A parse error and an error from f both become an error envelope
  // with no data. Only when both succeed is f's value wrapped as a data response.
  ensure_mobile_logging();
  clear_last_error();
  auto text = c_str_arg(input_json);
  if (!text) return mobile_invalid_argument_response("config_json is null or invalid UTF-8");
  return mobile_guarded([&] {
    auto parsed = config::parse_mobile_config(*text);
    if (!parsed) return mobile_json_response(std::nullopt, std::move(parsed.error()));
    Result<json::Value, config::QuorbError> answer = f(*parsed);
    if (!answer) return mobile_json_response(std::nullopt, std::move(answer.error()));
    return mobile_data_response(std::move(*answer));
  });
}

}  // namespace

extern "C" {

char* quorb_mobile_capabilities_json(void) {
  ensure_mobile_logging();
  clear_last_error();
  // No input is needed, so the only failure left is building the answer itself.
  return mobile_guarded([] { return mobile_data_response(capabilities_value()); });
}

char* quorb_mobile_parse_config_json(const char* input_json) {
  return config_answer(input_json, [](const config::ParsedMobileConfig& p) -> Result<json::Value, config::QuorbError> {
    // The answer carries the parsed config, its warnings and the config digest.
    return json::Value{{"config", json::to_value(p.config)},
                       {"warnings", json::to_value(p.warnings)},
                       {"config_digest", p.config_digest}};
  });
}

char* quorb_mobile_build_config_json(const char* input_json) {
  return config_answer(input_json, [](const config::ParsedMobileConfig& p) -> Result<json::Value, config::QuorbError> {
    // Building runs on the parsed input, and a build error is passed up so config_answer turns it
    // into an error envelope.
    auto built = config::build_mobile_config(p);
    if (!built) return std::unexpected(std::move(built.error()));
    return config::built_config_to_value(*built);
  });
}

}  // extern "C"
