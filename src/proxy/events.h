#pragma once
// The two event families of the data path: the engine-wide SdkEvent with its
// listener, and the local proxy's own LocalProxyEvent with its sink, plus
// the operations with which the local proxy builds and delivers its events.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "policy/engine.h"
#include "proxy/stats_snapshot.h"

namespace quorb::proxy {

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

  std::variant<ConnectionEstablished, ConnectionClosed, ProxyModeChanged, RuleSetUpdated, TunStateChanged,
               TrafficSnapshot, RouteDecision, Error>
      value;
};

class SdkEventListener {
 public:
  virtual ~SdkEventListener() = default;
  virtual void on_event(const SdkEvent& event) = 0;
};

struct LocalProxyEvent {
  struct ConnectionEstablished {
    std::string protocol;
    std::string target_host;
    std::uint16_t target_port = 0;
    bool operator==(const ConnectionEstablished&) const = default;
  };
  struct ConnectionClosed {
    std::string protocol;
    std::string target_host;
    std::uint64_t bytes_up = 0;
    std::uint64_t bytes_down = 0;
    bool operator==(const ConnectionClosed&) const = default;
  };
  struct RouteDecision {
    std::string target;
    std::string action;
    std::string explanation;
    std::optional<std::string> matched_rule_id;
    bool operator==(const RouteDecision&) const = default;
  };
  struct Error {
    std::string source;
    std::string message;
    bool operator==(const Error&) const = default;
  };

  std::variant<ConnectionEstablished, ConnectionClosed, RouteDecision, Error> value;
};

// Called from any thread, concurrently; the event lives only for the call.
class LocalProxyEventSink {
 public:
  virtual ~LocalProxyEventSink() = default;
  virtual void on_event(const LocalProxyEvent& event) = 0;
};

using EventSinkPtr = std::shared_ptr<LocalProxyEventSink>;

void emit_local_proxy_event(const EventSinkPtr& sink, LocalProxyEvent event);
void emit_connection_established(const EventSinkPtr& sink, std::string_view protocol, std::string_view target_host,
                                 std::uint16_t target_port);
void emit_connection_closed(const EventSinkPtr& sink, std::string_view protocol, std::string_view target_host,
                            std::uint64_t bytes_up, std::uint64_t bytes_down);
void emit_error_event(const EventSinkPtr& sink, std::string_view source, std::string_view message);
// source_label: "socks5", "http", "http_connect" or "socks5-udp".
void emit_route_decision(const EventSinkPtr& sink, const policy::RouteDecision& decision,
                         std::string_view target_host, std::uint16_t target_port, std::string_view source_label);

// "proxy", "direct", "reject", "dns_resolver:<name>", "outbound:<tag>".
std::string route_action_text(const policy::RuleAction& action);
// The RouteDecision event of a decision (what emit_route_decision sends).
LocalProxyEvent::RouteDecision route_decision_event(const policy::RouteDecision& decision,
                                                   std::string_view target_host, std::uint16_t target_port,
                                                   std::string_view source_label);

}  // namespace quorb::proxy
