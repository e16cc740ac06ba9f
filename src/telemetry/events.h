/*
 * Declares SdkEvent, which holds one of eight event kinds in a std::variant, and SdkEventListener,
 * the abstract interface whose on_event receives each event by const reference.
 */
#pragma once
// The engine-wide events (SdkEvent) and their listener, used alike by the
// local proxy, the TUN engine and the mobile service.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "telemetry/stats_snapshot.h"

namespace quorb::telemetry {

struct SdkEvent {
  struct ConnectionEstablished {
    std::string protocol;
    std::string target_host;
    std::uint16_t target_port = 0;
  };
  struct ConnectionClosed {
    std::string protocol;
    std::string target_host;
    std::uint64_t bytes_up = 0;
    std::uint64_t bytes_down = 0;
  };
  struct ProxyModeChanged {
    std::string old_mode;
    std::string new_mode;
  };
  struct RuleSetUpdated {
    std::string rule_set_id;
    std::uint64_t rule_count = 0;
  };
  struct TunStateChanged {
    std::string old_state;
    std::string new_state;
  };
  struct TrafficSnapshot {
    StatsSnapshot stats;
  };
  struct RouteDecision {
    std::string target;
    std::string action;
    std::optional<std::string> matched_rule_id;
    std::optional<std::string> matched_rule_set_id;
    std::string default_action;
    std::optional<std::string> country;
    std::vector<std::string> geoip_tags;
    std::vector<std::string> geosite_tags;
    std::string explanation;
  };
  struct Error {
    std::string source;
    std::string message;
  };

  // The active alternative says which kind of event this is; a listener tells them apart by
  // visiting or testing the variant.
  std::variant<ConnectionEstablished, ConnectionClosed, ProxyModeChanged, RuleSetUpdated, TunStateChanged,
               TrafficSnapshot, RouteDecision, Error>
      value;
};

class SdkEventListener {
 public:
  virtual ~SdkEventListener() = default;
  // Pure virtual, so every listener must implement it. The event is passed by const reference and
  // is only borrowed for the call.
  virtual void on_event(const SdkEvent& event) = 0;
};

}  // namespace quorb::telemetry
