// Outbound groups with each node's latest URL-test result, the outbound
// switch (drain, rebinding, rollback) and the automatic choice.
#include <algorithm>

#include <fmt/format.h>

#include "config/sdk_error.h"
#include "service/mobile_service.h"

namespace quorb::service {

namespace {

constexpr std::string_view kCommandSource = "mobile.command";
constexpr std::string_view kSwitchReason = "manual_select_outbound";

QuorbError select_error(std::string_view code, std::string message, std::string_view source = kCommandSource) {
  return QuorbError::new_owned(code, std::move(message), source);
}

}  // namespace

// Builds one info per member, in member order, and skips members that no node carries as its tag;
// the first node with a matching tag wins. URL-test fields are filled only when results has that
// tag, and the error code and message only when that result has an error.
std::vector<config::QuorbOutboundInfo> group_member_infos(const std::vector<std::string>& members,
                                                          const std::vector<config::QuorbMobileNodeConfig>& nodes,
                                                          std::string_view selected,
                                                          const std::map<std::string, UrlTestResult>& results) {
  std::vector<config::QuorbOutboundInfo> out;
  for (const auto& member : members) {
    auto node = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.tag == member; });
    if (node == nodes.end()) continue;
    config::QuorbOutboundInfo info;
    info.tag = node->tag;
    info.protocol = node->protocol;
    info.is_selected = node->tag == selected;
    if (auto r = results.find(node->tag); r != results.end()) {
      info.url_test_time_ms = r->second.tested_at_ms;
      info.url_test_delay = r->second.latency_ms;
      info.url_test_success = r->second.success;
      info.url_test_http_status = r->second.http_status;
      if (r->second.error) {
        info.url_test_error_code = r->second.error->code;
        info.url_test_error_message = r->second.error->message;
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Picks the successful result with the lowest latency. A success without latency counts as
// UINT64_MAX, and ties keep the earlier entry. Example: {a ok 80, b ok 40, c failed 10} gives b;
// with no success the result is none.
std::optional<std::string> auto_select_choice(const std::vector<UrlTestResult>& results) {
  const UrlTestResult* best = nullptr;
  auto latency = [](const UrlTestResult& r) { return r.latency_ms.value_or(UINT64_MAX); };
  for (const auto& r : results) {
    if (r.success && (!best || latency(r) < latency(*best))) best = &r;
  }
  if (!best) return std::nullopt;
  return best->tag;
}

std::vector<config::QuorbOutboundGroup> QuorbMobileService::groups() {
  std::string selected;
  {
    auto slot = selected_outbound_.lock();
    // A poisoned slot falls back to the configured selection, so groups still reports a choice.
    selected = slot.poisoned() ? config_.selected_outbound : *slot;
  }
  std::map<std::string, UrlTestResult> results;
  {
    auto map = url_test_results_.lock();
    // The map is copied so its lock is released before the infos are built; a poisoned map leaves
    // every node without URL-test data.
    if (!map.poisoned()) results = *map;
  }
  std::vector<config::QuorbOutboundGroup> out;
  for (const auto& g : config_.groups) {
    // Every group reports the same service-wide selected outbound, not a choice of its own.
    out.push_back(config::QuorbOutboundGroup{g.tag, g.group_type, selected, g.children,
                                             group_member_infos(g.children, nodes_, selected, results)});
  }
  return out;
}

std::vector<ActiveGroupSnapshot> QuorbMobileService::active_groups() {
  std::vector<ActiveGroupSnapshot> out;
  for (auto& g : groups()) {
    out.push_back(ActiveGroupSnapshot{std::move(g.tag), std::move(g.selected_outbound), std::move(g.children),
                                      std::move(g.items)});
  }
  return out;
}

Result<ActiveGroupSnapshot, QuorbError> QuorbMobileService::select_outbound(std::string_view tag_view) {
  auto op = lock_operation(kCommandSource);
  if (!op) return std::unexpected(op.error());
  const std::string tag(tag_view);
  const bool was_running = state() == MobileServiceState::Running;
  const auto* node = find_node(tag);
  if (!node) return std::unexpected(select_error("control.unknown_outbound", fmt::format("outbound '{}' does not exist", tag)));
  // The node and its client are checked and built before any state changes, so an unknown tag or a
  // bad node fails with nothing to roll back.
  auto out = to_outbound_config(*node);
  if (!out) return std::unexpected(out.error());
  auto client = connector::OutboundClient::from_config(node->tag, *out);
  if (!client)
    return std::unexpected(select_error("protocol.create_failed", config::SdkError::protocol(client.error()).to_string()));
  if (was_running) {
    if (auto s = set_state(MobileServiceState::SwitchingNode); !s) return std::unexpected(s.error());
  }

  std::string previous;
  std::optional<connector::OutboundClient> backup;
  {
    // Locks selected_outbound_ and then selected_client_ inside it, saves the old client as backup
    // and writes the new tag. The new client is stored in a separate block after both locks are
    // released.
    auto selected = selected_outbound_.lock();
    if (selected.poisoned()) return std::unexpected(select_error("runtime.lock_poisoned", "selected outbound lock is poisoned"));
    previous = *selected;
    {
      auto current = selected_client_.lock();
      if (current.poisoned()) return std::unexpected(select_error("runtime.lock_poisoned", "selected client lock is poisoned"));
      backup = *current;
    }
    *selected = tag;
  }
  {
    auto current = selected_client_.lock();
    if (current.poisoned()) return std::unexpected(select_error("runtime.lock_poisoned", "selected client lock is poisoned"));
    *current = std::move(*client);
  }
  const std::string strategy(strategy_name(HotUpdateStrategy::CloseExisting));
  push_event("outbound_switch_started", {{"previous_outbound", previous},
                                         {"selected_outbound", tag},
                                         {"reason", std::string(kSwitchReason)},
                                         {"strategy", strategy}});

  // Puts back the previous tag and client, applies them again to the local proxy and to the packet
  // runtime while keeping existing sessions, returns a Running service to Running and records the
  // cause. Errors from these steps are ignored, so the caller sees only the original cause.
  auto rollback = [&](const QuorbError& cause) -> QuorbError {
    if (auto s = selected_outbound_.lock(); !s.poisoned()) *s = previous;
    if (auto c = selected_client_.lock(); !c.poisoned() && backup) *c = std::move(*backup);
    (void)hot_update_local_proxy();
    (void)hot_update_packet_runtime(HotUpdateStrategy::PreserveExisting);
    if (was_running) (void)set_state(MobileServiceState::Running);
    record_failure(cause);
    return cause;
  };

  // Set when a running packet runtime was drained.
  std::optional<tun::TunProxyEngine::Drained> drained;
  // The packet runtime is drained before the local proxy is updated. It is rebuilt with
  // CloseExisting only when a drain happened.
  if (packet_runtime_status().running) {
    auto slot = packet_runtime_.lock();
    if (slot.poisoned()) {
      // The guard is released before rollback runs, so rollback's updates happen without this slot
      // held.
      slot.unlock();
      return std::unexpected(
          rollback(select_error("runtime.lock_poisoned", "packet runtime lock is poisoned", "mobile.packet_runtime")));
    }
    if (*slot) drained = (*slot)->engine().drain();
  }
  if (local_proxy_status().running) {
    if (auto r = hot_update_local_proxy(); !r) return std::unexpected(rollback(r.error()));
  }
  if (drained) {
    if (auto r = hot_update_packet_runtime(HotUpdateStrategy::CloseExisting); !r) return std::unexpected(rollback(r.error()));
  }

  // With no drain, every count is zero.
  const auto counts = drained.value_or(tun::TunProxyEngine::Drained{});
  // A switch record and events are produced when sessions were drained or the tag changed;
  // selecting the current tag again with no running packet runtime produces neither.
  if (drained || previous != tag) {
    if (auto record = last_outbound_switch_.lock(); !record.poisoned()) {
      *record = OutboundSwitchRecord{std::string(kSwitchReason), strategy, previous, tag, now_unix_ms(clock_),
                                     counts.tcp_sessions, counts.udp_sessions, counts.nat_entries,
                                     counts.udp_bridge_sessions};
    }
    push_event("outbound_switch_applied",
               {{"previous_outbound", previous},
                {"selected_outbound", tag},
                {"reason", std::string(kSwitchReason)},
                {"strategy", strategy},
                {"closed_tcp_sessions", std::to_string(counts.tcp_sessions)},
                {"closed_udp_sessions", std::to_string(counts.udp_sessions)},
                {"closed_nat_entries", std::to_string(counts.nat_entries)},
                {"udp_bridge_sessions", std::to_string(counts.udp_bridge_sessions)},
                {"failed_targets", std::to_string(counts.failed_targets)},
                {"adaptive_quic_degraded_targets", std::to_string(counts.quic_degraded_targets)},
                {"adaptive_quic_relay_health_targets", std::to_string(counts.quic_relay_health_targets)}});
    // Pushed only when a tcp, udp or nat count is nonzero; bridge sessions alone do not trigger
    // it.
    if (counts.tcp_sessions || counts.udp_sessions || counts.nat_entries) {
      push_event("sessions_drained", {{"strategy", strategy},
                                      {"tcp_sessions", std::to_string(counts.tcp_sessions)},
                                      {"udp_sessions", std::to_string(counts.udp_sessions)},
                                      {"nat_entries", std::to_string(counts.nat_entries)}});
    }
  }

  auto snapshots = active_groups();
  // With no configured group there is nothing to return. The new selection stays applied, and only
  // the state is put back.
  if (snapshots.empty()) {
    if (was_running) (void)set_state(MobileServiceState::Running);
    return std::unexpected(select_error("runtime.internal", "default outbound group is missing"));
  }
  // The first configured group is the one reported and returned.
  push_event("select_outbound", {{"group", snapshots.front().tag}, {"selected_outbound", tag}});
  push_log("info", "selected outbound changed", {{"selected_outbound", tag}});
  if (was_running) {
    if (auto s = set_state(MobileServiceState::Running); !s) return std::unexpected(s.error());
  }
  return std::move(snapshots.front());
}

}  // namespace quorb::service
