/*
 * Turns the client's SdkEvents and local-proxy events into JSON objects and hands them, as compact
 * text, to the app's callback held in a shared EventSlot. Each listener first peeks at the slot so
 * that no JSON is built while no callback is set; dispatch_event then acquires the callback for
 * the length of the call, serializes the event and calls it on the current thread. The two
 * converters share the Overload visitor and text_or_null, and the local-proxy form adds
 * "source":"local_proxy" to its connection and route events. stats_snapshot_value builds the
 * statistics document that traffic snapshots and quorb_stats_snapshot both embed.
 */
#include "ffi/client_events.h"

#include "base/log.h"
#include "json/writer.h"

namespace quorb::ffi {
namespace {

// An absent optional becomes JSON null, not an empty string; a route decision with no matched rule
// reports "matched_rule_id":null.
json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// Reads the callback without holding it for a call, so it only serves as a cheap check; a callback
// cleared between this check and the dispatch is caught again by the acquire in dispatch_event,
// which then returns.
QuorbEventCallback current_callback(const EventSlot& slot) { return slot.callback.peek(); }

// Merges the lambdas into one visitor so std::visit picks the one whose parameter matches the
// variant's current alternative; every alternative needs a lambda here or the visit does not
// compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;  // clang 16 deduces no aggregate templates

}  // namespace

// Values are copied as they are; an empty snapshot still yields all three members, each an empty
// object.
json::Value stats_snapshot_value(const telemetry::StatsSnapshot& s) {
  json::Value counters = json::Value::object();
  for (const auto& [k, v] : s.counters) counters[k] = v;
  json::Value gauges = json::Value::object();
  for (const auto& [k, v] : s.gauges) gauges[k] = v;
  json::Value tags = json::Value::object();
  for (const auto& [k, v] : s.tags) tags[k] = v;
  return json::Value{{"counters", std::move(counters)}, {"gauges", std::move(gauges)}, {"tags", std::move(tags)}};
}

// Every lambda returns a json::Value so the visit has one result type; "type" names the
// alternative and the other members copy the event's fields under the same names.
json::Value sdk_event_value(const telemetry::SdkEvent& event) {
  using E = telemetry::SdkEvent;
  return std::visit(
      Overload{
          [](const E::ConnectionEstablished& e) {
            return json::Value{{"type", "connection_established"}, {"protocol", e.protocol},
                               {"target_host", e.target_host}, {"target_port", e.target_port}};
          },
          [](const E::ConnectionClosed& e) {
            return json::Value{{"type", "connection_closed"}, {"protocol", e.protocol}, {"target_host", e.target_host},
                               {"bytes_up", e.bytes_up}, {"bytes_down", e.bytes_down}};
          },
          [](const E::ProxyModeChanged& e) {
            return json::Value{{"type", "proxy_mode_changed"}, {"old_mode", e.old_mode}, {"new_mode", e.new_mode}};
          },
          [](const E::RuleSetUpdated& e) {
            return json::Value{{"type", "rule_set_updated"}, {"rule_set_id", e.rule_set_id},
                               {"rule_count", e.rule_count}};
          },
          [](const E::TunStateChanged& e) {
            return json::Value{{"type", "tun_state_changed"}, {"old_state", e.old_state}, {"new_state", e.new_state}};
          },
          [](const E::TrafficSnapshot& e) {
            // The statistics nest under "stats" in the same three-map shape that
            // quorb_stats_snapshot returns.
            return json::Value{{"type", "traffic_snapshot"}, {"stats", stats_snapshot_value(e.stats)}};
          },
          [](const E::RouteDecision& e) {
            // All ten members are written on every decision; the rule id, rule-set id and country
            // go through text_or_null and show as null when absent.
            return json::Value{{"type", "route_decision"},
                               {"target", e.target},
                               {"action", e.action},
                               {"matched_rule_id", text_or_null(e.matched_rule_id)},
                               {"matched_rule_set_id", text_or_null(e.matched_rule_set_id)},
                               {"default_action", e.default_action},
                               {"country", text_or_null(e.country)},
                               {"geoip_tags", e.geoip_tags},
                               {"geosite_tags", e.geosite_tags},
                               {"explanation", e.explanation}};
          },
          [](const E::Error& e) {
            // The error keeps the event's own source, unlike the other kinds, which carry no
            // source member.
            return json::Value{{"type", "error"}, {"source", e.source}, {"message", e.message}};
          },
      },
      event.value);
}

// Mirrors sdk_event_value for the four kinds a local proxy emits; its route decision carries fewer
// members (no rule-set id, default action, country or tags).
json::Value local_proxy_event_value(const proxy::LocalProxyEvent& event) {
  using E = proxy::LocalProxyEvent;
  return std::visit(
      Overload{
          [](const E::ConnectionEstablished& e) {
            return json::Value{{"type", "connection_established"}, {"source", "local_proxy"},
                               {"protocol", e.protocol},       {"target_host", e.target_host},
                               {"target_port", e.target_port}};
          },
          [](const E::ConnectionClosed& e) {
            return json::Value{{"type", "connection_closed"}, {"source", "local_proxy"},
                               {"protocol", e.protocol},      {"target_host", e.target_host},
                               {"bytes_up", e.bytes_up},      {"bytes_down", e.bytes_down}};
          },
          [](const E::RouteDecision& e) {
            return json::Value{{"type", "route_decision"},
                               {"source", "local_proxy"},
                               {"target", e.target},
                               {"action", e.action},
                               {"matched_rule_id", text_or_null(e.matched_rule_id)},
                               {"explanation", e.explanation}};
          },
          [](const E::Error& e) {
            // The error's source is the event's own, not the fixed "local_proxy" of the other
            // three kinds.
            return json::Value{{"type", "error"}, {"source", e.source}, {"message", e.message}};
          },
      },
      event.value);
}

// hold keeps the callback marked as in use until it goes out of scope after cb returns; that is
// what makes a replacement wait for this call.
void dispatch_event(const EventSlot& slot, const json::Value& event) {
  auto hold = slot.callback.acquire();
  QuorbEventCallback cb = hold.value();
  if (!cb) return;
  std::string text;
  try {
    text = json::dump(event);
  } catch (const std::exception& e) {
    default_log()->warn("failed to serialize callback payload: {}", e.what());
    return;
  }
  // A NUL inside the text would end the C string early at the callback, so such an event is
  // dropped with a warning instead of being delivered cut short.
  if (text.find('\0') != std::string::npos) {
    default_log()->warn("failed to build callback CString: {}", "nul byte found in provided data");
    return;
  }
  // text is destroyed when this function returns, so the callback must copy the string if it needs
  // it after its own return.
  cb(text.c_str());
}

// The peek skips building the JSON when no callback is set; dispatch_event checks again under its
// hold.
void ClientEventListener::on_event(const telemetry::SdkEvent& event) {
  if (!current_callback(*slot_)) return;
  dispatch_event(*slot_, sdk_event_value(event));
}

// Same early check as the client listener, for local proxy events.
void LocalProxyEventListener::on_event(const proxy::LocalProxyEvent& event) {
  if (!current_callback(*slot_)) return;
  dispatch_event(*slot_, local_proxy_event_value(event));
}

}  // namespace quorb::ffi
