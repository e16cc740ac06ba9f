// The steering operations on a running service (queued packet runtime and
// local proxy on loopback, nodes on closed ports): mode and rule-set hot
// updates with their events, the route decision, the bridge reset, an
// outbound switch, and the rollback of a switch whose rebinding fails.
#include <gtest/gtest.h>

#include "service/mobile_service.h"
#include "service_fixture.h"

namespace {

using namespace quorb;
using namespace quorb::service;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that return
// void. A failed create gives nullptr, but a failed start still hands back the service after
// recording the failure.
std::unique_ptr<QuorbMobileService> make_running(config::QuorbMobileBuiltConfig cfg) {
  auto s = QuorbMobileService::create(std::move(cfg));
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  if (!s) return nullptr;
  auto started = (*s)->start();
  EXPECT_TRUE(started) << (started ? "" : started.error().message);
  return std::move(*s);
}

// The types and "status" states of the events after the first `from`.
std::vector<std::string> event_trail(QuorbMobileService& s, std::size_t from) {
  // A status event shows as "status:" plus its state; at() throws if such an event has no state
  // member.
  std::vector<std::string> out;
  auto events = s.events();
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    out.push_back(e.event_type == "status" ? "status:" + e.payload.at("state") : e.event_type);
  }
  return out;
}

config::QuorbOutboundGroup default_group(std::vector<std::string> children) {
  config::QuorbOutboundGroup g;
  g.tag = "default";
  g.group_type = "selector";
  // children must not be empty, since its first element becomes the starting selection.
  g.selected_outbound = children.front();
  g.children = std::move(children);
  return g;
}

TEST(MobileControls, PolicyAndSwitchOnARunningService) {
  using test::ss_node_json;
  // Two shadowsocks nodes on ports 9 and 19, TUN turned on so the packet runtime runs, a selector
  // over both starting at ss, and one configured rule set.
  auto cfg = test::built_config("[" + ss_node_json("ss", "127.0.0.1", 9) + "," + ss_node_json("ss2", "127.0.0.1", 19) + "]");
  cfg.tun_options.enabled = true;
  cfg.groups.push_back(default_group({"ss", "ss2"}));
  cfg.rule_sets.push_back(policy::RuleSet{
      "configured", {policy::Rule{"never", policy::MatchExpr::domain_full("never.test"), policy::RuleAction::reject()}}});
  auto s = make_running(cfg);
  ASSERT_TRUE(s);

  std::size_t mark = s->events().size();
  // The mode text is accepted with surrounding spaces and any case, and one change gives a
  // switching_mode status, the change event and a running status, in that order.
  auto mode = s->set_proxy_mode("  RULE ");
  ASSERT_TRUE(mode) << mode.error().message;
  EXPECT_EQ(*mode, policy::ProxyMode::Rule);
  EXPECT_EQ(event_trail(*s, mark),
            (std::vector<std::string>{"status:switching_mode", "mobile.policy_mode_changed", "status:running"}));
  EXPECT_EQ(s->events().back().event_type, "status");

  auto set = policy::RuleSet::from_json(
      R"({"id":"rs","rules":[{"id":"a","matcher":{"DomainFull":"blocked.test"},"action":"Reject","enabled":true},)"
      R"({"id":"b","matcher":{"DomainSuffix":"direct.test"},"action":"Direct","enabled":true},)"
      R"({"id":"c","matcher":{"DomainKeyword":"zzz"},"action":"Proxy","enabled":true}]})");
  ASSERT_TRUE(set) << set.error().to_string();
  mark = s->events().size();
  auto id = s->apply_rule_set(std::move(*set));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "rs");
  EXPECT_EQ(s->events().back().payload, (Payload{{"rule_set_id", "rs"}, {"rules", "3"}}));
  // Two sets are active: the configured one and the one just applied.
  EXPECT_EQ(s->active_rule_set_count(), 2u);
  // blocked.test matches rule "a" of rs, so the decision names rs and rejects.
  auto decision = s->test_rule("blocked.test");
  EXPECT_EQ(decision.matched_rule_set_id, "rs");
  EXPECT_EQ(decision.action, policy::RuleAction::reject());
  EXPECT_EQ(decision.mode, policy::ProxyMode::Rule);

  auto reset = s->reset_udp_bridge_cache();
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->accepted && reset->running);
  EXPECT_EQ(s->events().back().event_type, "udp_bridge_reset");

  mark = s->events().size();
  auto switched = s->select_outbound("ss2");
  ASSERT_TRUE(switched) << switched.error().message;
  EXPECT_EQ(switched->selected_outbound, "ss2");
  EXPECT_EQ(event_trail(*s, mark), (std::vector<std::string>{"status:switching_node", "outbound_switch_started",
                                                             "mobile.local_proxy", "packet_runtime",
                                                             "outbound_switch_applied", "select_outbound",
                                                             "status:running"}));
  // The engine connector now uses port 19, the port of ss2.
  EXPECT_EQ(s->engine_connector_for_test()->server_port(), 19);
  // The packet runtime's policy is the configured one again: the run-time
  // set and mode are gone.
  EXPECT_EQ(s->active_rule_set_count(), 1u);
  decision = s->test_rule("blocked.test");
  // Back in Global mode, the decision names no rule set and proxies even blocked.test.
  EXPECT_EQ(decision.mode, policy::ProxyMode::Global);
  EXPECT_EQ(decision.matched_rule_set_id, std::nullopt);
  EXPECT_EQ(decision.action, policy::RuleAction::proxy());
  const auto status = s->packet_runtime_status();
  EXPECT_EQ(status.last_outbound_switch_previous, "ss");
  EXPECT_EQ(status.last_outbound_switch_current, "ss2");
  EXPECT_EQ(status.last_outbound_switch_strategy, "close_existing");
  EXPECT_EQ(s->state(), MobileServiceState::Running);
  ASSERT_TRUE(s->stop());

  // Stopped: the mode has nowhere to go.
  auto refused = s->set_proxy_mode("direct");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "runtime.not_running");
  // Once stopped, the reset still succeeds as a call but is not accepted, and the stats count it
  // as ignored.
  auto ignored = s->reset_udp_bridge_cache();
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->accepted);
  EXPECT_EQ(s->stats_document().counters.at("protocol.udp_bridge.reset_ignored"), 1u);
}

// Windows runs the packet runtime without a local proxy, so a socks5 node
// cannot back it: the switch rolls back to the old node.
TEST(MobileControls, RollbackWhenTheRebindingFails) {
  // A shadowsocks node on port 9 and a socks5 node sk; with the Windows platform, the switch to sk
  // cannot be rebound.
  auto cfg = test::built_config("[" + test::ss_node_json("ss", "127.0.0.1", 9) +
                                R"(,{"tag":"sk","server_addr":"127.0.0.1","server_port":1080,"protocol":"socks5"}])");
  cfg.platform = config::QuorbPlatform::Windows;
  cfg.tun_options.enabled = true;
  cfg.groups.push_back(default_group({"ss", "sk"}));
  auto s = make_running(cfg);
  ASSERT_TRUE(s);
  const std::size_t mark = s->events().size();
  auto r = s->select_outbound("sk");
  ASSERT_FALSE(r);
  auto events = s->events();
  // The last three events are the packet runtime preserving its existing connections, a running
  // status, and a failed status carrying the switch's error code.
  ASSERT_GE(events.size(), mark + 4);
  EXPECT_EQ(events[events.size() - 3].event_type, "packet_runtime");
  EXPECT_EQ(events[events.size() - 3].payload.at("strategy"), "preserve_existing");
  EXPECT_EQ(events[events.size() - 2].payload.at("state"), "running");
  EXPECT_EQ(events.back().payload.at("state"), "failed");
  EXPECT_EQ(events.back().payload.at("code"), r.error().code);
  // After the rollback, ss is still selected, the connector still uses port 9, and the service is
  // still running.
  EXPECT_EQ(s->packet_runtime_status().selected_outbound, "ss");
  EXPECT_EQ(s->engine_connector_for_test()->server_port(), 9);
  EXPECT_EQ(s->state(), MobileServiceState::Running);
  ASSERT_TRUE(s->stop());
}

// A node whose client cannot be built fails the switch with the text that
// service creation gives for the same node.
TEST(MobileControls, UnbuildableNodeFailsTheSwitchLikeCreation) {
  const std::string nodes = "[" + test::ss_node_json("ss", "127.0.0.1", 9) +
                            R"(,{"tag":"bad","server_addr":"127.0.0.1","server_port":9,"protocol":"shadowsocks",)"
                            R"("cipher":"no-such-cipher","password":"secret"}])";
  const std::string text = "protocol error: unsupported shadowsocks cipher: no-such-cipher";
  // Created with "bad" as the second argument, the service fails with the create_failed code and
  // the cipher text.
  auto created = QuorbMobileService::create(test::built_config(nodes, "bad"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, "protocol.create_failed");
  EXPECT_EQ(created.error().message, text);

  // Without that argument, creation succeeds, and the bad node only fails when selected, with the
  // same code and text and mobile.command as the source.
  auto s = QuorbMobileService::create(test::built_config(nodes));
  ASSERT_TRUE(s) << s.error().message;
  auto r = (*s)->select_outbound("bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "protocol.create_failed");
  EXPECT_EQ(r.error().message, text);
  EXPECT_EQ(r.error().source, "mobile.command");
}

}  // namespace
