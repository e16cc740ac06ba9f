/*
 * Turns TUN-engine and local-proxy events into entries of the shared service rings. Each
 * alternative builds a string-field payload and pushes an event. Most also push a log with the
 * same fields, copied into the event first and then moved into the log, so that order must hold.
 * Route-decision logs pass through should_sample, which keys off the rings' latest sequence
 * number. Local-proxy errors also replace the rings' last error.
 */
#include "service/event_sink.h"

#include <cmath>
#include <limits>


namespace quorb::service {

namespace {

// Merges the lambdas into one visitor. std::visit rejects any alternative left unhandled, so the
// local-proxy visit, having no catch-all, stops compiling until a new alternative gets a branch.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Joins with bare commas, and an empty list gives "". A comma is added only once the output is
// non-empty, so {"a","b"} gives "a,b" but {"","b"} gives "b".
std::string join_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& t : tags) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

}  // namespace

void MobileEventSink::on_tun_event(const telemetry::SdkEvent& event) {
  using E = telemetry::SdkEvent;
  // Any SdkEvent kind without its own branch falls to the final catch-all and is dropped.
  std::visit(Overload{
                 [&](const E::ConnectionEstablished& e) {
                   // The payload is copied into the event, then moved into the log. Swapping the
                   // two calls would push an emptied payload as the event.
                   Payload p{{"protocol", e.protocol},
                             {"target_host", e.target_host},
                             {"target_port", std::to_string(e.target_port)}};
                   push_event("tun_connection_established", p);
                   push_log("info", "TUN TCP relay established", std::move(p));
                 },
                 [&](const E::ConnectionClosed& e) {
                   Payload p{{"protocol", e.protocol},
                             {"target_host", e.target_host},
                             {"bytes_up", std::to_string(e.bytes_up)},
                             {"bytes_down", std::to_string(e.bytes_down)}};
                   push_event("tun_connection_closed", p);
                   push_log("info", "TUN TCP relay closed", std::move(p));
                 },
                 [&](const E::RouteDecision& e) {
                   // Absent optional fields become "", so an absent rule id and an empty one look
                   // the same here.
                   Payload p{{"target", e.target},
                             {"action", e.action},
                             {"matched_rule_id", e.matched_rule_id.value_or("")},
                             {"matched_rule_set_id", e.matched_rule_set_id.value_or("")},
                             {"default_action", e.default_action},
                             {"country", e.country.value_or("")},
                             {"geoip_tags", join_tags(e.geoip_tags)},
                             {"geosite_tags", join_tags(e.geosite_tags)},
                             {"explanation", e.explanation}};
                   push_event("tun_route_decision", p);
                   // The event is always pushed, and only the log is sampled.
                   if (should_sample(diagnostics_.policy_log_sample_rate))
                     push_log("info", "mobile.policy_decision", std::move(p));
                 },
                 [&](const E::Error& e) {
                   Payload p{{"source", e.source}, {"message", e.message}};
                   push_event("tun_data_path_error", p);
                   push_log("warning", "TUN data path error", std::move(p));
                 },
                 [](const auto&) {},
             },
             event.value);
}

void MobileEventSink::on_local_proxy_event(const proxy::LocalProxyEvent& event) {
  using E = proxy::LocalProxyEvent;
  std::visit(Overload{
                 [&](const E::ConnectionEstablished& e) {
                   push_event("mobile.local_proxy_connection_established",
                              {{"protocol", e.protocol},
                               {"target_host", e.target_host},
                               {"target_port", std::to_string(e.target_port)}});
                 },
                 [&](const E::ConnectionClosed& e) {
                   push_event("mobile.local_proxy_connection_closed", {{"protocol", e.protocol},
                                                                        {"target_host", e.target_host},
                                                                        {"bytes_up", std::to_string(e.bytes_up)},
                                                                        {"bytes_down", std::to_string(e.bytes_down)}});
                 },
                 [&](const E::RouteDecision& e) {
                   Payload p{{"target", e.target},
                             {"action", e.action},
                             {"matched_rule_id", e.matched_rule_id.value_or("")},
                             {"explanation", e.explanation}};
                   push_event("mobile.policy_decision", p);
                   if (should_sample(diagnostics_.policy_log_sample_rate))
                     push_log("info", "mobile.policy_decision", std::move(p));
                 },
                 [&](const E::Error& e) {
                   // The last error is replaced before the event and log are pushed.
                   rings_->replace_last_error(config::QuorbError("local_proxy.error", e.message, e.source));
                   Payload p{{"source", e.source}, {"message", e.message}};
                   push_event("mobile.local_proxy_error", p);
                   push_log("warning", "mobile.local_proxy_error", std::move(p));
                 },
             },
             event.value);
}

void MobileEventSink::record_local_proxy_error(const std::string& message) {
  // The same shape as the local-proxy error branch, but with the fixed CoilPath connection source.
  rings_->replace_last_error(config::QuorbError("local_proxy.error", message, kCoilPathConnectionSource));
  Payload p{{"message", message}, {"source", std::string(kCoilPathConnectionSource)}};
  push_event("mobile.local_proxy_error", p);
  push_log("warning", "mobile.local_proxy_error", std::move(p));
}

bool MobileEventSink::should_sample(double rate) const {
  if (rate >= 1) return true;
  // !(rate > 0) also catches NaN, so NaN, zero and negative rates never sample.
  if (!(rate > 0)) return false;
  // This is called right after push_event, so it tests whatever number the rings handed out most
  // recently. With no number yet, it returns false.
  const auto s = rings_->current_sequence();
  if (!s) return false;
  // For example, rate 0.1 gives 10, so every tenth sequence number samples. Rate 0.3 gives 3. Rate
  // 0.7 rounds to 1, so every number samples.
  const double r = std::round(1.0 / rate);
  std::uint64_t n = 1;
  // Results at or above 2^64, including infinity from tiny rates, are capped before any
  // conversion. Then only sequence 0 or the maximum itself passes.
  if (r >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    n = std::numeric_limits<std::uint64_t>::max();
  } else if (r > 1) {
    n = static_cast<std::uint64_t>(r);
  }
  return *s % n == 0;
}

}  // namespace quorb::service
