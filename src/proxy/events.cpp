/*
 * Builds LocalProxyEvent values from plain arguments and hands them to an optional sink; every
 * emit helper funnels into emit_local_proxy_event, which does nothing when the sink is null. Route
 * decisions become text in two steps: route_action_text names the action, and route_decision_event
 * joins the source label, rule set and explanation into one string.
 */
#include "proxy/events.h"

#include <fmt/format.h>

namespace quorb::proxy {

void emit_local_proxy_event(const EventSinkPtr& sink, LocalProxyEvent event) {
  if (sink) sink->on_event(event);
}

void emit_connection_established(const EventSinkPtr& sink, std::string_view protocol, std::string_view target_host,
                                 std::uint16_t target_port) {
  emit_local_proxy_event(sink, {LocalProxyEvent::ConnectionEstablished{std::string(protocol),
                                                                       std::string(target_host), target_port}});
}

void emit_connection_closed(const EventSinkPtr& sink, std::string_view protocol, std::string_view target_host,
                            std::uint64_t bytes_up, std::uint64_t bytes_down) {
  emit_local_proxy_event(sink, {LocalProxyEvent::ConnectionClosed{std::string(protocol), std::string(target_host),
                                                                  bytes_up, bytes_down}});
}

void emit_error_event(const EventSinkPtr& sink, std::string_view source, std::string_view message) {
  emit_local_proxy_event(sink, {LocalProxyEvent::Error{std::string(source), std::string(message)}});
}

std::string route_action_text(const policy::RuleAction& action) {
  using Kind = policy::RuleAction::Kind;
  switch (action.kind) {
    case Kind::Proxy: return "proxy";
    case Kind::Direct: return "direct";
    case Kind::Reject: return "reject";
    case Kind::DnsResolver: return fmt::format("dns_resolver:{}", action.name);
    case Kind::Outbound: return fmt::format("outbound:{}", action.name);
  }
  // Reached only for a kind outside the listed enumerators, which is then reported as proxy.
  return "proxy";
}

LocalProxyEvent::RouteDecision route_decision_event(const policy::RouteDecision& decision,
                                                   std::string_view target_host, std::uint16_t target_port,
                                                   std::string_view source_label) {
  // Example: label http, rule set ads and an empty explanation give source=http; rule_set=ads;
  // mode= followed by the mode's name; a non-empty explanation replaces the mode part with its
  // lines, each after a semicolon.
  std::string explanation = fmt::format("source={}", source_label);
  if (decision.matched_rule_set_id) fmt::format_to(std::back_inserter(explanation), "; rule_set={}", *decision.matched_rule_set_id);
  if (decision.explanation.empty()) {
    fmt::format_to(std::back_inserter(explanation), "; mode={}", policy::name_of(decision.mode));
  } else {
    for (const auto& line : decision.explanation) fmt::format_to(std::back_inserter(explanation), "; {}", line);
  }
  // The target is host:port with no brackets added, as in example.com:443.
  return {fmt::format("{}:{}", target_host, target_port), route_action_text(decision.action),
          std::move(explanation), decision.matched_rule_id};
}

void emit_route_decision(const EventSinkPtr& sink, const policy::RouteDecision& decision,
                         std::string_view target_host, std::uint16_t target_port, std::string_view source_label) {
  // Checked here as well so that no strings are formatted when nobody listens.
  if (!sink) return;
  emit_local_proxy_event(sink, {route_decision_event(decision, target_host, target_port, source_label)});
}

}  // namespace quorb::proxy
