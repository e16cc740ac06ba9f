/*
 * Declares the mobile input sections and the built document's DNS plan and TUN options, each
 * linked to the JSON toolkit through a describe overload that is found by its Tag. The DNS and TUN
 * records each come from one template. That template is called with Presence::defaulted for the
 * input section and with Presence::required for the built plan. The two forms therefore share
 * member names and order and differ only in whether a member may be absent. Members marked
 * .as<json::Usize>() go through that codec instead of the plain integer one.
 * validate_mobile_config checks several of these members after the parse.
 */
#pragma once
// The DNS, TUN, transport, diagnostics and route sections of the mobile
// configuration documents, and the platform, proxy-mode and route-action
// enumerations. Input sections take their defaults for absent members; the
// built document's DNS plan and TUN options require every member. Read and
// written with the JSON toolkit: json::from_value<T>(value) (the input
// parse), json::from_text<T> or json::Codec<T>::read(reader) (the built
// document), json::to_value(x) (a generic value, members sorted).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace quorb::config {

enum class QuorbPlatform : std::uint8_t { Android, Ios, Macos, Windows, Linux, Unknown };
// Direct is second and Rule third here (the routing policy's own mode order differs).
enum class QuorbProxyMode : std::uint8_t { Global, Direct, Rule, BypassLan, BypassCn };
enum class QuorbRouteAction : std::uint8_t { Proxy, Direct, Reject };

// The words follow the enumerators' order, one per enumerator, so "ios" pairs with Ios and
// "unknown" with Unknown; reordering either list changes the mapping.
constexpr auto describe(json::Tag<QuorbPlatform>) {
  return json::enumeration<QuorbPlatform>("QuorbPlatform", "android", "ios", "macos", "windows", "linux",
                                          "unknown");
}
// The snake-case words "bypass_lan" and "bypass_cn" pair with BypassLan and BypassCn by position.
constexpr auto describe(json::Tag<QuorbProxyMode>) {
  return json::enumeration<QuorbProxyMode>("QuorbProxyMode", "global", "direct", "rule", "bypass_lan",
                                           "bypass_cn");
}
// Three words for the three actions; route.default_action falls back to "direct" when absent.
constexpr auto describe(json::Tag<QuorbRouteAction>) {
  return json::enumeration<QuorbRouteAction>("QuorbRouteAction", "proxy", "direct", "reject");
}

struct QuorbMobileDnsConfig {
  // The default list holds one resolver; validate_mobile_config does not check this list at all,
  // so an empty array passes.
  std::vector<std::string> servers{"1.1.1.1"};
  bool fake_dns_enabled = false;
  std::string fake_dns_pool = "198.18.0.0/15";
  std::string strategy = "prefer_ipv4";
  bool cache_enabled = true;
  // validate_mobile_config rejects zero here only while cache_enabled is true, so
  // {"cache_enabled": false, "cache_ttl_secs": 0} passes.
  std::uint64_t cache_ttl_secs = 60;
  std::uint64_t cache_max_entries = 2048;
  // validate_mobile_config accepts only "disabled", "direct", "proxy" or "policy", compared
  // case-sensitively; "Direct" fails with config.invalid_value.
  std::string upstream_mode = "disabled";
  std::uint64_t upstream_timeout_ms = 1500;

  bool operator==(const QuorbMobileDnsConfig&) const = default;
};

// The built document's DNS plan: the same members, all required.
struct QuorbDnsPlan : QuorbMobileDnsConfig {
  // The plan adds no members, so the defaulted equality compares only the inherited DNS members.
  bool operator==(const QuorbDnsPlan&) const = default;
};

struct QuorbMobileTunConfig {
  bool enabled = false;
  // A 16-bit field, so a value above 65535 cannot be stored here.
  std::uint16_t mtu = 1500;
  // The default is one /28 interface address; an input that gives `address` supplies the whole
  // list.
  std::vector<std::string> address{"172.19.0.1/28"};
  std::vector<std::string> dns_servers;
  std::vector<std::string> routes;
  std::vector<std::string> excluded_routes;
  std::vector<std::string> included_app_packages;
  std::vector<std::string> excluded_app_packages;
  bool strict_route = false;

  bool operator==(const QuorbMobileTunConfig&) const = default;
};

// The built document's TUN options: the same members, all required.
struct QuorbTunOptions : QuorbMobileTunConfig {
  // The options add no members, so the defaulted equality compares only the inherited TUN members.
  bool operator==(const QuorbTunOptions&) const = default;
};

// validate_mobile_config requires every member below to be non-zero except
// failed_target_cache_ttl_ms; the two block flags and the degrade switch are not checked.
struct QuorbMobileTransportConfig {
  std::uint64_t connect_timeout_ms = 4000;
  std::uint64_t failed_target_cache_ttl_ms = 15000;
  std::uint64_t udp_bridge_idle_ttl_ms = 60000;
  std::uint64_t tcp_idle_timeout_ms = 90000;
  std::uint64_t udp_session_timeout_ms = 120000;
  std::uint64_t max_udp_bridge_sessions = 256;
  bool adaptive_quic_degrade_enabled = false;
  // A 32-bit value that the section check widens to 64 bits when it tests for zero.
  std::uint32_t adaptive_quic_degrade_failure_threshold = 2;
  bool block_quic_udp = false;
  bool block_private_dns = false;

  bool operator==(const QuorbMobileTransportConfig&) const = default;
};

struct QuorbMobileDiagnosticsConfig {
  std::string level = "info";
  bool packet_log = false;
  // A fraction of policy decisions; validate_mobile_config requires 0.0 to 1.0 inclusive, and NaN
  // also fails there.
  double policy_log_sample_rate = 0.02;
  std::uint64_t event_ring_capacity = 200;

  bool operator==(const QuorbMobileDiagnosticsConfig&) const = default;
};

struct QuorbMobileRouteConfig {
  // Declared optional, so an absent key leaves it empty rather than taking a default word.
  std::optional<std::string> final_outbound;
  QuorbRouteAction default_action = QuorbRouteAction::Direct;

  bool operator==(const QuorbMobileRouteConfig&) const = default;
};

namespace detail {

// The member pointers name QuorbMobileDnsConfig even when T is QuorbDnsPlan. They still reach the
// inherited members of the derived struct, so one member list serves both records.
template <class T>
constexpr auto dns_record(std::string_view name, json::Presence p) {
  using D = QuorbMobileDnsConfig;
  return json::record<T>(name,
                         json::member("servers", &D::servers, p),
                         json::member("fake_dns_enabled", &D::fake_dns_enabled, p),
                         json::member("fake_dns_pool", &D::fake_dns_pool, p),
                         json::member("strategy", &D::strategy, p),
                         json::member("cache_enabled", &D::cache_enabled, p),
                         json::member("cache_ttl_secs", &D::cache_ttl_secs, p),
                         json::member("cache_max_entries", &D::cache_max_entries, p).as<json::Usize>(),
                         json::member("upstream_mode", &D::upstream_mode, p),
                         json::member("upstream_timeout_ms", &D::upstream_timeout_ms, p));
}

// Same pattern as dns_record: base-class member pointers shared by QuorbMobileTunConfig and
// QuorbTunOptions.
template <class T>
constexpr auto tun_record(std::string_view name, json::Presence p) {
  using D = QuorbMobileTunConfig;
  return json::record<T>(name,
                         json::member("enabled", &D::enabled, p),
                         json::member("mtu", &D::mtu, p),
                         json::member("address", &D::address, p),
                         json::member("dns_servers", &D::dns_servers, p),
                         json::member("routes", &D::routes, p),
                         json::member("excluded_routes", &D::excluded_routes, p),
                         json::member("included_app_packages", &D::included_app_packages, p),
                         json::member("excluded_app_packages", &D::excluded_app_packages, p),
                         json::member("strict_route", &D::strict_route, p));
}

}  // namespace detail

constexpr auto describe(json::Tag<QuorbMobileDnsConfig>) {
  // The input section: any of the nine members may be absent and then keeps its initializer.
  return detail::dns_record<QuorbMobileDnsConfig>("QuorbMobileDnsConfig", json::Presence::defaulted);
}
constexpr auto describe(json::Tag<QuorbDnsPlan>) {
  // The built plan: all nine members must appear, so a missing key is a read error.
  return detail::dns_record<QuorbDnsPlan>("QuorbDnsPlan", json::Presence::required);
}
constexpr auto describe(json::Tag<QuorbMobileTunConfig>) {
  // The input section: any of the nine members may be absent.
  return detail::tun_record<QuorbMobileTunConfig>("QuorbMobileTunConfig", json::Presence::defaulted);
}
constexpr auto describe(json::Tag<QuorbTunOptions>) {
  // The built options: all nine members must appear.
  return detail::tun_record<QuorbTunOptions>("QuorbTunOptions", json::Presence::required);
}

constexpr auto describe(json::Tag<QuorbMobileTransportConfig>) {
  using T = QuorbMobileTransportConfig;
  // Every member is defaulted, so an empty object yields the initializer values;
  // max_udp_bridge_sessions goes through the Usize codec.
  return json::record<T>(
      "QuorbMobileTransportConfig",
      json::defaulted("connect_timeout_ms", &T::connect_timeout_ms),
      json::defaulted("failed_target_cache_ttl_ms", &T::failed_target_cache_ttl_ms),
      json::defaulted("udp_bridge_idle_ttl_ms", &T::udp_bridge_idle_ttl_ms),
      json::defaulted("tcp_idle_timeout_ms", &T::tcp_idle_timeout_ms),
      json::defaulted("udp_session_timeout_ms", &T::udp_session_timeout_ms),
      json::defaulted("max_udp_bridge_sessions", &T::max_udp_bridge_sessions).as<json::Usize>(),
      json::defaulted("adaptive_quic_degrade_enabled", &T::adaptive_quic_degrade_enabled),
      json::defaulted("adaptive_quic_degrade_failure_threshold", &T::adaptive_quic_degrade_failure_threshold),
      json::defaulted("block_quic_udp", &T::block_quic_udp),
      json::defaulted("block_private_dns", &T::block_private_dns));
}

constexpr auto describe(json::Tag<QuorbMobileDiagnosticsConfig>) {
  using T = QuorbMobileDiagnosticsConfig;
  // event_ring_capacity is read through the Usize codec; the other three members use their own
  // types.
  return json::record<T>("QuorbMobileDiagnosticsConfig",
                         json::defaulted("level", &T::level),
                         json::defaulted("packet_log", &T::packet_log),
                         json::defaulted("policy_log_sample_rate", &T::policy_log_sample_rate),
                         json::defaulted("event_ring_capacity", &T::event_ring_capacity).as<json::Usize>());
}

constexpr auto describe(json::Tag<QuorbMobileRouteConfig>) {
  using T = QuorbMobileRouteConfig;
  // final_outbound stays empty when absent, while default_action falls back to Direct.
  return json::record<T>("QuorbMobileRouteConfig",
                         json::optional("final_outbound", &T::final_outbound),
                         json::defaulted("default_action", &T::default_action));
}

}  // namespace quorb::config
