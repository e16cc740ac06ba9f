/*
 * Tests the proxy's routing helpers: the loopback classifier for target hosts, turning a policy
 * RouteDecision into a RouteDecision event, decide_route, and the categorising and reporting of
 * relay failures. decide_route runs the loopback classifier before the policy, and each call
 * delivers one event to the sink. The tests share a RecordingSink, which keeps delivered events in
 * order so they can be read back as one list or filtered by type. Table tests run every row
 * through the function under test and tag any failure with that row's input.
 */
#include "proxy/routing.h"

#include <gtest/gtest.h>

#include "proxy_test_support.h"

namespace quorb::proxy {
namespace {

using test::RecordingSink;

// The table sets the loopback rules. IPv4 127/8 and IPv6 ::1, short or written out, are
// LoopbackLiteral, with or without brackets, even doubled ones. So is "localhost" in any case,
// with surrounding spaces or trailing dots. Names that have localhost as one label among others
// are LocalhostName. IPv4-mapped IPv6, an octet with a leading zero, a name that only contains the
// word, and empty text are all NotLoopback.
TEST(LoopbackProbe, Classes) {
  struct Row {
    const char* host;
    LoopbackClass cls;
  };
  const Row rows[] = {
      {"127.0.0.1", LoopbackClass::LoopbackLiteral},
      {"127.255.3.9", LoopbackClass::LoopbackLiteral},
      {"::1", LoopbackClass::LoopbackLiteral},
      {"[::1]", LoopbackClass::LoopbackLiteral},
      {"0:0:0:0:0:0:0:1", LoopbackClass::LoopbackLiteral},
      {"[[127.0.0.1]]", LoopbackClass::LoopbackLiteral},
      {"localhost", LoopbackClass::LoopbackLiteral},
      {" LocalHost.. ", LoopbackClass::LoopbackLiteral},
      {"localhost.example", LoopbackClass::LocalhostName},
      {"foo.localhost", LoopbackClass::LocalhostName},
      {"a.LOCALHOST.b", LoopbackClass::LocalhostName},
      {"mylocalhost", LoopbackClass::NotLoopback},
      {"128.0.0.1", LoopbackClass::NotLoopback},
      {"::ffff:127.0.0.1", LoopbackClass::NotLoopback},
      {"0:0:0:0:0:ffff:7f00:1", LoopbackClass::NotLoopback},
      {"0127.0.0.1", LoopbackClass::NotLoopback},
      {"", LoopbackClass::NotLoopback},
      {"example.com", LoopbackClass::NotLoopback},
  };
  // Streaming the host into the failure message shows which row failed.
  for (const auto& row : rows) EXPECT_EQ(classify_loopback_target(row.host), row.cls) << row.host;
}

TEST(RouteDecisionEvent, Texts) {
  policy::RouteDecision d;
  d.action = policy::RuleAction::direct();
  d.mode = policy::ProxyMode::Direct;
  // With no matched rule set, the explanation holds the source and then the mode, and the rule id
  // stays empty. The target joins host and port with a colon.
  auto e = route_decision_event(d, "origin", 80, "http");
  EXPECT_EQ(e, (LocalProxyEvent::RouteDecision{"origin:80", "direct", "source=http; mode=Direct", std::nullopt}));

  d.action = policy::RuleAction::proxy();
  d.matched_rule_id = "r1";
  d.matched_rule_set_id = "s1";
  d.explanation = {"A", "B"};
  // An IPv6 host is not bracketed in the target text, so it reads "…:1:443". After a rule-set
  // match the explanation gives rule_set=s1, then each explanation entry joined with "; ", and no
  // mode. The matched rule id fills the last field.
  e = route_decision_event(d, "2001:db8:0:0:0:0:0:1", 443, "socks5");
  EXPECT_EQ(e, (LocalProxyEvent::RouteDecision{"2001:db8:0:0:0:0:0:1:443", "proxy", "source=socks5; rule_set=s1; A; B",
                                               "r1"}));

  // Outbound and dns_resolver actions put their name after a colon. Reject is the bare word.
  EXPECT_EQ(route_action_text(policy::RuleAction::outbound("hk")), "outbound:hk");
  EXPECT_EQ(route_action_text(policy::RuleAction::dns_resolver("doh")), "dns_resolver:doh");
  EXPECT_EQ(route_action_text(policy::RuleAction::reject()), "reject");
}

// The default action is reject, so a direct result can only come from the loopback probe.
TEST(DecideRoute, LoopbackProbeBeforeThePolicy) {
  auto sink = std::make_shared<RecordingSink>();
  policy::PolicyConfig config;
  config.default_action = policy::RuleAction::reject();
  policy::SharedPolicy policy(config);

  // A loopback literal goes direct (strategy direct_local). A name under localhost is
  // fast-rejected. Its result equals the default, but its event shows the loopback_probe category,
  // so the probe is what decided.
  auto d = decide_route(policy, sink, "127.0.0.1", 8080, "socks5");
  EXPECT_EQ(d.action, policy::RuleAction::direct());
  d = decide_route(policy, sink, "api.localhost", 443, "http_connect");
  EXPECT_EQ(d.action, policy::RuleAction::reject());
  d = decide_route(policy, sink, "example.com", 443, "http");
  EXPECT_EQ(d.action, policy::RuleAction::reject());

  auto events = sink->all<LocalProxyEvent::RouteDecision>();
  // Three calls give exactly three events in call order, so each decide_route reports once,
  // whichever path decides.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0],
            (LocalProxyEvent::RouteDecision{
                "127.0.0.1:8080", "direct",
                "source=socks5; category=loopback_probe; strategy=direct_local; special_route_source=socks5",
                std::nullopt}));
  EXPECT_EQ(events[1].explanation,
            "source=http_connect; category=loopback_probe; strategy=fast_reject; special_route_source=http_connect");
  EXPECT_EQ(events[2].target, "example.com:443");
  // Only the prefix is checked, because the rest of the explanation comes from the policy.
  EXPECT_TRUE(events[2].explanation.starts_with("source=http; ")) << events[2].explanation;
}

// The domain rule is written as "Example.COM" and the query sends the same text. The IP literal
// falls through to the default action.
TEST(DecideRoute, QueryCarriesTheHostTextAsReceived) {
  policy::PolicyConfig config;
  config.default_action = policy::RuleAction::direct();
  policy::RuleSet set{"s1", {}};
  set.rules.push_back({"r1", policy::MatchExpr::domain_full("Example.COM"), policy::RuleAction::outbound("hk"), true});
  set.rules.push_back({"r2", policy::MatchExpr::ip_cidr("10.0.0.0/8"), policy::RuleAction::reject(), true});
  config.rule_sets.push_back(set);
  policy::SharedPolicy policy(config);
  auto sink = std::make_shared<RecordingSink>();

  auto d = decide_route(policy, sink, "Example.COM", 443, "socks5");
  EXPECT_EQ(d.action, policy::RuleAction::outbound("hk"));
  // An IP literal is only a domain text here: address rules never match.
  d = decide_route(policy, sink, "10.1.2.3", 443, "socks5");
  EXPECT_EQ(d.action, policy::RuleAction::direct());

  // at(0) throws when no event was recorded, so the test fails instead of reading past the end.
  auto first = sink->all<LocalProxyEvent::RouteDecision>().at(0);
  EXPECT_EQ(first.action, "outbound:hk");
  EXPECT_EQ(first.matched_rule_id, "r1");
  EXPECT_TRUE(first.explanation.starts_with("source=socks5; rule_set=s1; ")) << first.explanation;
}

// relay_error_category names relay errors by their IO kind and gives the three OS error codes
// their own names. Other IO kinds fall to io_error, and non-relay errors get one name per kind.
// relay_closed_early is true only for resets, aborts, not-connected, broken pipe, unexpected EOF
// and those OS codes on the relay stage. A ConnectionReset during connect shares the category text
// but is not early.
TEST(RelayErrors, Categories) {
  using net::ConnectorError;
  struct Row {
    ConnectorError error;
    const char* category;
    bool early;
  };
  const Row rows[] = {
      {ConnectorError::relay(IoError(IoErrorKind::ConnectionReset)), "connection_reset", true},
      {ConnectorError::relay(IoError(IoErrorKind::ConnectionAborted)), "connection_aborted", true},
      {ConnectorError::relay(IoError(IoErrorKind::NotConnected)), "not_connected", true},
      {ConnectorError::relay(IoError(IoErrorKind::BrokenPipe)), "broken_pipe", true},
      {ConnectorError::relay(IoError(IoErrorKind::UnexpectedEof)), "unexpected_eof", true},
      {ConnectorError::relay(IoError(IoErrorKind::TimedOut)), "timed_out", false},
      {ConnectorError::relay(IoError::from_errno(10054)), "wsa_connection_reset", true},
      {ConnectorError::relay(IoError::from_errno(10053)), "wsa_connection_aborted", true},
      {ConnectorError::relay(IoError::from_errno(995)), "operation_aborted", true},
      {ConnectorError::relay(IoError(IoErrorKind::WriteZero)), "io_error", false},
      {ConnectorError::connect(IoError(IoErrorKind::ConnectionReset)), "connection_reset", false},
      {ConnectorError::handshake("x"), "handshake_error", false},
      {ConnectorError::config("x"), "config_error", false},
      {ConnectorError::mux("x"), "mux_error", false},
  };
  for (const auto& row : rows) {
    // The error's own text labels any failing row.
    SCOPED_TRACE(row.error.to_string());
    EXPECT_EQ(relay_error_category(row.error), row.category);
    EXPECT_EQ(relay_closed_early(row.error), row.early);
  }
}

// An early close reports only a ConnectionClosed event with zero byte counts. A timeout also
// reports an Error first, tagged with the given scope and formatted as "host:port [category]
// (error text)". That makes three events in total. ConnectionClosed carries the protocol label and
// host but not the port.
TEST(RelayErrors, ReportedEvents) {
  auto sink = std::make_shared<RecordingSink>();
  report_relay_error(sink, "local_proxy.proxy_relay", "vmess", "h", 1,
                     net::ConnectorError::relay(IoError(IoErrorKind::ConnectionReset)));
  report_relay_error(sink, "local_proxy.direct_relay", "direct", "h", 2,
                     net::ConnectorError::relay(IoError(IoErrorKind::TimedOut)));
  auto events = sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<LocalProxyEvent::ConnectionClosed>(events[0].value),
            (LocalProxyEvent::ConnectionClosed{"vmess", "h", 0, 0}));
  EXPECT_EQ(std::get<LocalProxyEvent::Error>(events[1].value),
            (LocalProxyEvent::Error{"local_proxy.direct_relay", "h:2 [timed_out] (relay failed: timed out)"}));
  EXPECT_EQ(std::get<LocalProxyEvent::ConnectionClosed>(events[2].value),
            (LocalProxyEvent::ConnectionClosed{"direct", "h", 0, 0}));
  // Without a sink nothing is delivered and nothing fails.
  report_relay_error(nullptr, "s", "p", "h", 3, net::ConnectorError::mux("m"));
  // A null sink is also accepted when emitting a route decision.
  emit_route_decision(nullptr, policy::RouteDecision{}, "h", 3, "http");
}

}  // namespace
}  // namespace quorb::proxy
