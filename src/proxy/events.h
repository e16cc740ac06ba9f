#pragma once
// The local proxy's own events (LocalProxyEvent) with their sink, and the
// operations with which the local proxy builds and delivers them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "policy/engine.h"

namespace quorb::proxy {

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
