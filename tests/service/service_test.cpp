// The mobile service object: states, rings, sinks, the local proxy start
// with its retries through a bind seam, statistics and status records, and
// the queued packet runtime's feed and poll, its UDP tables in the status and
// statistics, and the CoilPath event pump and ingress start failures.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../tun/engine_support.h"
#include "base/log.h"
#include "netstack/packet.h"
#include "proxy/log.h"
#include "service/coilpath_part.h"
#include "service/mobile_service.h"
#include "service_fixture.h"
#include "support/async_test.h"
#include "support/log_capture.h"

namespace {

using namespace quorb;
using namespace quorb::service;
using namespace std::chrono_literals;
using quorb::test::built_config;
using quorb::test::ss_node_json;

// Creates the service through the factory and reports a failed creation as a non-fatal gtest
// failure that carries the error message. It then returns nullptr, so a caller's ASSERT_TRUE(s)
// ends the test instead of dereferencing an empty result.
std::unique_ptr<QuorbMobileService> make(config::QuorbMobileBuiltConfig c, ServiceOptions o = {}) {
  auto s = QuorbMobileService::create(std::move(c), std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

// Collects the "state" payload of each "status" event, in ring order. Only events still held by
// the event ring are seen, so with a small ring capacity the early states drop out. at() throws if
// a status event lacks the key, which surfaces as a test error.
std::vector<std::string> status_states(QuorbMobileService& s) {
  std::vector<std::string> out;
  for (const auto& e : s.events())
    if (e.event_type == "status") out.push_back(e.payload.at("state"));
  return out;
}

// Gives the event types in ring order, so a test can compare the exact sequence of events that a
// call emitted.
std::vector<std::string> types(const std::vector<MobileEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event_type);
  return out;
}

// This bind error is the one the retry case feeds the seam repeatedly. Its to_string() is also the
// expected text in the retry payloads and in the final error message.
proxy::LocalProxyError addr_in_use() {
  return proxy::LocalProxyError::bind_failed(IoError(IoErrorKind::AddrInUse, "Address already in use"));
}

// A fresh service holds exactly one log, numbered 1, and nothing else. Later tests count sequence
// numbers from this create log.
TEST(MobileService, FreshServiceHasOneLogAndNoEvents) {
  auto s = make(built_config());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state(), MobileServiceState::Created);
  EXPECT_TRUE(s->events().empty());
  auto logs = s->logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].sequence, 1u);
  EXPECT_EQ(logs[0].level, "info");
  EXPECT_EQ(logs[0].message, "mobile service created");
  EXPECT_TRUE(logs[0].fields.empty());
  EXPECT_FALSE(s->last_error());
}

// Events and logs draw numbers from one counter but are kept in separate rings. The event ring
// keeps only its newest entries, up to its capacity.
TEST(MobileService, RingsKeepTheNewestAndShareNumbering) {
  struct Case {
    std::uint64_t capacity;
    std::vector<std::uint64_t> kept;  // sequences of the events left
  };
  // The create log takes 1; five events take 2..6.
  for (const auto& c : {Case{3, {4, 5, 6}}, Case{0, {6}}, Case{200, {2, 3, 4, 5, 6}}}) {
    auto cfg = built_config();
    cfg.diagnostics_options.event_ring_capacity = c.capacity;
    auto s = make(cfg);
    for (int i = 0; i < 5; ++i) s->push_event("e", {{"i", std::to_string(i)}});
    std::vector<std::uint64_t> got;
    for (const auto& e : s->events()) got.push_back(e.sequence);
    EXPECT_EQ(got, c.kept) << "capacity " << c.capacity;
  }
  // When a log falls between two events, it takes a number between theirs. Here event a takes 2,
  // the log takes 3 and event b takes 4, so the event ring shows a gap at 3.
  auto s = make(built_config());
  s->push_event("a", {});
  s->push_log("info", "between");
  s->push_event("b", {});
  auto events = s->events();
  auto logs = s->logs();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].sequence, 2u);
  EXPECT_EQ(logs.back().sequence, 3u);
  EXPECT_EQ(events[1].sequence, 4u);
}

TEST(MobileService, StateSequences) {
  // Stop on a fresh service.
  {
    auto s = make(built_config());
    // Stop is accepted on a service that never started. It still emits both the stopping and the
    // stopped status events.
    ASSERT_TRUE(s->stop());
    EXPECT_EQ(s->state(), MobileServiceState::Stopped);
    EXPECT_EQ(types(s->events()), (std::vector<std::string>{"status", "status"}));
    EXPECT_EQ(status_states(*s), (std::vector<std::string>{"stopping", "stopped"}));
    EXPECT_EQ(s->logs().back().message, "mobile service stopped");
  }
  // A failed start: starting, then failed with code and source, and a warning log.
  {
    ServiceOptions o;
    // The seam fails with an error other than address-in-use, so the start fails on its first
    // attempt without any retry.
    o.bind_local_proxy = [](proxy::LocalProxy&) -> Result<std::uint16_t, proxy::LocalProxyError> {
      return std::unexpected(proxy::LocalProxyError::internal("no sockets today"));
    };
    auto s = make(built_config(), o);
    auto r = s->start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "local_proxy.start_failed");
    EXPECT_EQ(s->state(), MobileServiceState::Failed);
    EXPECT_EQ(status_states(*s), (std::vector<std::string>{"starting", "failed"}));
    // The failed status event carries the code and the source next to the state. The warning log
    // repeats both and adds the error message as a field.
    const auto failed = s->events().back();
    EXPECT_EQ(failed.payload, (Payload{{"state", "failed"}, {"code", "local_proxy.start_failed"},
                                       {"source", "mobile.local_proxy"}}));
    const auto log = s->logs().back();
    EXPECT_EQ(log.level, "warning");
    EXPECT_EQ(log.message, "mobile service operation failed");
    EXPECT_EQ(log.fields.at("code"), "local_proxy.start_failed");
    EXPECT_EQ(log.fields.at("source"), "mobile.local_proxy");
    EXPECT_EQ(log.fields.at("message"), r.error().message);
    ASSERT_TRUE(s->last_error());
    EXPECT_EQ(s->last_error()->code, "local_proxy.start_failed");
  }
  // A second start on a running service is refused and changes nothing;
  // start is accepted again after stop.
  {
    auto s = make(built_config());
    ASSERT_TRUE(s->start());
    // The second start is refused with runtime.already_running. The state stays Running and the
    // local proxy keeps running.
    auto again = s->start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "runtime.already_running");
    EXPECT_EQ(again.error().message, "mobile service is already running");
    EXPECT_EQ(s->state(), MobileServiceState::Running);
    EXPECT_TRUE(s->local_proxy_status().running);
    ASSERT_TRUE(s->stop());
    EXPECT_FALSE(s->local_proxy_status().running);
    ASSERT_TRUE(s->start());
    // The six states across both starts show that a stopped service can be started again. The
    // default ring holds all of them.
    EXPECT_EQ(status_states(*s),
              (std::vector<std::string>{"starting", "running", "stopping", "stopped", "starting", "running"}));
  }
  // A transitional state refuses start with its display name.
  {
    auto s = make(built_config());
    // set_state writes the state directly, so the test can put the service into a transitional
    // state. The refusal message then uses the display name "Stopping", while status payloads use
    // lowercase names.
    ASSERT_TRUE(s->set_state(MobileServiceState::Stopping));
    auto r = s->start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "runtime.operation_in_progress");
    EXPECT_EQ(r.error().message, "mobile service operation is already in progress: Stopping");
  }
}

TEST(MobileService, LocalProxyStartRetriesOnAddressInUse) {
  struct Case {
    const char* name;
    int in_use_failures;
    bool other_error_first;
  };
  // There are three cases. In the first, one address-in-use failure is followed by success. In the
  // second, four failures in a row use up every attempt. In the third, a non-retryable error ends
  // the start at once.
  for (const auto& c : {Case{"one in use", 1, false}, Case{"four in use", 4, false}, Case{"other error", 0, true}}) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::vector<std::chrono::milliseconds> waits;
    ServiceOptions o;
    // The sleep seam records each backoff wait instead of sleeping, so the test runs fast and can
    // check the wait schedule.
    o.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
    o.bind_local_proxy = [&](proxy::LocalProxy&) -> Result<std::uint16_t, proxy::LocalProxyError> {
      ++calls;
      if (c.other_error_first) return std::unexpected(proxy::LocalProxyError::internal("listener broke"));
      if (calls <= c.in_use_failures) return std::unexpected(addr_in_use());
      // Once the scripted failures are used up, the seam reports port 40123 as bound without
      // opening any socket.
      return std::uint16_t{40123};
    };
    auto s = make(built_config(), o);
    auto r = s->start_local_proxy();
    std::vector<Payload> lp;
    for (const auto& e : s->events())
      if (e.event_type == "mobile.local_proxy") lp.push_back(e.payload);
    const std::string in_use_text = addr_in_use().to_string();
    // Trace for the first case: attempt 1 fails and emits start_retry with the error text; the
    // service waits 100 ms; attempt 2 succeeds and emits start_retry_succeeded with attempt "2";
    // then a running event gives the loopback listen address.
    if (c.in_use_failures == 1) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 40123);
      ASSERT_EQ(lp.size(), 3u);
      EXPECT_EQ(lp[0], (Payload{{"state", "start_retry"}, {"attempt", "1"}, {"error", in_use_text}}));
      EXPECT_EQ(lp[1], (Payload{{"state", "start_retry_succeeded"}, {"attempt", "2"}}));
      EXPECT_EQ(lp[2], (Payload{{"state", "running"}, {"listen_addr", "127.0.0.1:40123"}}));
      EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{100ms}));
      EXPECT_EQ(s->local_proxy_status().port, 40123);
      // A second call hands back the slot's port without binding again.
      EXPECT_EQ(*s->start_local_proxy(), 40123);
      EXPECT_EQ(calls, 2);
    } else if (c.in_use_failures == 4) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "local_proxy.start_failed");
      EXPECT_EQ(r.error().message, in_use_text);
      EXPECT_EQ(r.error().details, (std::map<std::string, std::string>{{"retry_count", "3"}}));
      ASSERT_EQ(lp.size(), 4u);
      EXPECT_EQ(lp[3].at("attempt"), "4");
      EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{100ms, 300ms, 500ms}));
      EXPECT_FALSE(s->local_proxy_status().port);
    } else {
      // A non-address-in-use error calls the seam once and emits no retry events. Its error
      // carries the seam error's text and has no details.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, proxy::LocalProxyError::internal("listener broke").to_string());
      EXPECT_TRUE(r.error().details.empty());
      EXPECT_TRUE(lp.empty());
      EXPECT_EQ(calls, 1);
    }
  }
}

TEST(MobileService, PoisonedLocksGiveTheirReadings) {
  auto s = make(built_config());
  // A poisoned state lock reads as Failed. A write through it is refused with
  // runtime.lock_poisoned and emits no status event.
  s->poison_for_test(QuorbMobileService::LockName::State);
  EXPECT_EQ(s->state(), MobileServiceState::Failed);
  auto w = s->set_state(MobileServiceState::Running);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, "runtime.lock_poisoned");
  EXPECT_EQ(w.error().message, "mobile service state lock is poisoned");
  EXPECT_TRUE(s->events().empty());  // no status event for the refused write

  auto o = make(built_config());
  // With the operation lock poisoned, start and stop are both refused with source mobile.service,
  // and the state stays Created.
  o->poison_for_test(QuorbMobileService::LockName::Operation);
  for (auto r : {o->start(), o->stop()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "runtime.operation_lock_poisoned");
    EXPECT_EQ(r.error().message, "mobile service operation lock is poisoned");
    EXPECT_EQ(r.error().source, "mobile.service");
  }
  EXPECT_EQ(o->state(), MobileServiceState::Created);

  auto rings = make(built_config());
  rings->poison_for_test(QuorbMobileService::LockName::Events);
  // With the event lock poisoned, the event is dropped but its number is still taken. The numbers
  // run: create log 1, dropped event 2, this log 3.
  rings->push_event("dropped", {});
  rings->push_log("info", "kept");
  EXPECT_TRUE(rings->events().empty());
  EXPECT_EQ(rings->logs().back().sequence, 3u);  // 2 went to the dropped event
  // With the sequence lock poisoned, new entries are numbered 0 instead of raising an error.
  rings->poison_for_test(QuorbMobileService::LockName::Sequence);
  rings->push_log("info", "zero");
  EXPECT_EQ(rings->logs().back().sequence, 0u);

  auto le = make(built_config());
  le->record_failure(QuorbError("a.code", "first", "src"));
  le->poison_for_test(QuorbMobileService::LockName::LastError);
  // A failure recorded after the last-error lock is poisoned still emits its failed status event,
  // so two "failed" states appear.
  le->record_failure(QuorbError("b.code", "second", "src"));
  EXPECT_EQ(status_states(*le), (std::vector<std::string>{"failed", "failed"}));

  auto slot = make(built_config());
  // With the local proxy slot poisoned, the start is refused and the status reads as not running.
  slot->poison_for_test(QuorbMobileService::LockName::LocalProxy);
  auto p = slot->start_local_proxy();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "local proxy runtime lock is poisoned");
  EXPECT_FALSE(slot->local_proxy_status().running);
  // With the packet runtime slot poisoned, the status reads io_mode "unknown" and feeding a packet
  // is refused with the lock message.
  slot->poison_for_test(QuorbMobileService::LockName::PacketRuntime);
  EXPECT_EQ(slot->packet_runtime_status().io_mode, "unknown");
  auto f = slot->feed_packet(Bytes{1});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "packet runtime lock is poisoned");
}

// ---- the event sink ----

TEST(MobileEventSink, MapsEveryKind) {
  auto s = make(built_config());
  // Nine inputs give seven events. ProxyModeChanged and TrafficSnapshot produce no event, and each
  // other kind maps to one event type.
  auto sink = s->event_sink();
  using E = telemetry::SdkEvent;
  using L = proxy::LocalProxyEvent;
  const std::size_t logs_before = s->logs().size();
  sink->on_event(E{E::ConnectionEstablished{"shadowsocks", "origin.test", 443}});
  sink->on_event(E{E::ConnectionClosed{"shadowsocks", "origin.test", 10, 20}});
  sink->on_event(E{E::RouteDecision{"origin.test:443", "tcp-proxy", std::nullopt, std::nullopt, "Direct",
                                    std::nullopt, {"a", "b"}, {}, "why"}});
  sink->on_event(E{E::Error{"tun", "boom"}});
  sink->on_event(E{E::ProxyModeChanged{"Global", "Rule"}});
  sink->on_event(E{E::TrafficSnapshot{}});
  sink->on_event(L{L::ConnectionEstablished{"socks5", "h", 80}});
  sink->on_event(L{L::ConnectionClosed{"socks5", "h", 1, 2}});
  sink->on_event(L{L::RouteDecision{"h:80", "proxy", "explained", std::string("r1")}});
  auto events = s->events();
  EXPECT_EQ(types(events),
            (std::vector<std::string>{"tun_connection_established", "tun_connection_closed", "tun_route_decision",
                                      "tun_data_path_error", "mobile.local_proxy_connection_established",
                                      "mobile.local_proxy_connection_closed", "mobile.policy_decision"}));
  EXPECT_EQ(events[0].payload, (Payload{{"protocol", "shadowsocks"}, {"target_host", "origin.test"},
                                        {"target_port", "443"}}));
  EXPECT_EQ(events[1].payload, (Payload{{"protocol", "shadowsocks"}, {"target_host", "origin.test"},
                                        {"bytes_up", "10"}, {"bytes_down", "20"}}));
  // For a TUN route decision, absent optional fields become empty strings. Tag lists are joined
  // with commas, so {"a","b"} gives "a,b" and an empty list gives "".
  EXPECT_EQ(events[2].payload, (Payload{{"target", "origin.test:443"}, {"action", "tcp-proxy"},
                                        {"matched_rule_id", ""}, {"matched_rule_set_id", ""},
                                        {"default_action", "Direct"}, {"country", ""}, {"geoip_tags", "a,b"},
                                        {"geosite_tags", ""}, {"explanation", "why"}}));
  // A local proxy route decision has only four keys, and matched_rule_id comes from its optional
  // rule id "r1".
  EXPECT_EQ(events[6].payload, (Payload{{"target", "h:80"}, {"action", "proxy"}, {"matched_rule_id", "r1"},
                                        {"explanation", "explained"}}));
  // Logs: the TUN connection pair and the TUN error; the default rate (0.02)
  // samples no decision among these numbers; local-proxy connections log nothing.
  auto logs = s->logs();
  // Only three logs come from these events. Each log is numbered one past its event, so it
  // directly follows the event it describes.
  ASSERT_EQ(logs.size() - logs_before, 3u);
  EXPECT_EQ(logs[logs_before].message, "TUN TCP relay established");
  EXPECT_EQ(logs[logs_before].fields, events[0].payload);
  EXPECT_EQ(logs[logs_before].sequence, events[0].sequence + 1);
  EXPECT_EQ(logs[logs_before + 1].message, "TUN TCP relay closed");
  EXPECT_EQ(logs[logs_before + 2].message, "TUN data path error");
  EXPECT_EQ(logs[logs_before + 2].level, "warning");

  // A local proxy error becomes the last error with code local_proxy.error and the event's
  // protocol as the source. It emits mobile.local_proxy_error and a warning log whose message is
  // that event type.
  sink->on_event(L{L::Error{"socks5", "upstream refused"}});
  ASSERT_TRUE(s->last_error());
  EXPECT_EQ(*s->last_error(), QuorbError("local_proxy.error", "upstream refused", "socks5"));
  EXPECT_EQ(s->events().back().event_type, "mobile.local_proxy_error");
  EXPECT_EQ(s->logs().back().message, "mobile.local_proxy_error");
  EXPECT_EQ(s->logs().back().level, "warning");

  // A CoilPath connection error uses a fixed source rather than a protocol name, in both the last
  // error and the event payload.
  sink->record_local_proxy_error("carrier gone");
  EXPECT_EQ(s->last_error()->source, "mobile.local_proxy.coilpath_connection");
  EXPECT_EQ(s->events().back().payload,
            (Payload{{"message", "carrier gone"}, {"source", "mobile.local_proxy.coilpath_connection"}}));
}

TEST(MobileEventSink, SamplesRouteDecisionLogs) {
  struct Case {
    double rate;
    int logged_of_six;
  };
  // The create log took 1. With n = 3 a decision is logged when its event's
  // number is a multiple of 3 (its log takes the next): events 2, 3+4, 5,
  // 6+7, 8, 9+10.
  for (const auto& c : {Case{1.5, 6}, Case{1.0, 6}, Case{0, 0}, Case{-1, 0}, Case{0.3, 3}}) {
    auto cfg = built_config();
    cfg.diagnostics_options.policy_log_sample_rate = c.rate;
    auto s = make(cfg);
    auto sink = s->event_sink();
    using E = telemetry::SdkEvent;
    for (int i = 0; i < 6; ++i) sink->on_event(E{E::RouteDecision{"t:1", "tcp-direct", {}, {}, "Direct", {}, {}, {}, ""}});
    int logged = 0;
    for (const auto& l : s->logs()) {
      if (l.message != "mobile.policy_decision") continue;
      ++logged;
      if (c.rate > 0 && c.rate < 1) {
        // A sampled log is numbered one past its event, whose number is a multiple of 3. The logs
        // are 4, 7 and 10, and each minus 1 divides by 3.
        EXPECT_EQ((l.sequence - 1) % 3, 0u);
      }
    }
    EXPECT_EQ(logged, c.logged_of_six) << "rate " << c.rate;
  }
  // A fresh sink does not sample at 0.02. This matches the absence of a decision log in
  // MapsEveryKind, which uses the default rate.
  EXPECT_TRUE(make(built_config())->event_sink()->should_sample(0.02) == false);
}

// ---- creation ----

TEST(MobileService, CreateFailures) {
  struct Case {
    std::string runtime_json;
    std::string selected;
    std::string message_prefix;
  };
  const std::string ss = ss_node_json("ss", "127.0.0.1", 9);
  // The cases are: not JSON at all; an array where an object is expected; an object without nodes;
  // a selected tag that no node has; an unsupported protocol; and a password made only of spaces,
  // which counts as missing.
  const Case cases[] = {
      {"{", "ss", "invalid built runtime config: "},
      {"[]", "ss", "invalid runtime nodes: "},
      {"{\"other\":1}", "ss", "invalid runtime nodes: "},
      {"{\"nodes\":[" + ss + "]}", "missing", "built selected outbound does not match any runtime node"},
      {"{\"nodes\":[" + ss_node_json("ss", "h", 1, "Trojan") + "]}", "ss",
       "protocol 'Trojan' is not supported by mobile service MVP"},
      {"{\"nodes\":[{\"tag\":\"ss\",\"server_addr\":\"h\",\"server_port\":1,\"protocol\":\"shadowsocks\",\"cipher\":"
       "\"aes-128-gcm\",\"password\":\"  \"}]}",
       "ss", "node 'ss' protocol 'shadowsocks' is missing required password"},
  };
  for (const auto& c : cases) {
    auto cfg = built_config();
    cfg.runtime_config_json = c.runtime_json;
    cfg.selected_outbound = c.selected;
    auto s = QuorbMobileService::create(std::move(cfg));
    ASSERT_FALSE(s) << c.runtime_json;
    EXPECT_EQ(s.error().message.substr(0, c.message_prefix.size()), c.message_prefix) << s.error().message;
  }
  // The first node with the selected tag is used.
  auto cfg = built_config("[" + ss_node_json("ss", "first.test", 1) + "," + ss_node_json("ss", "second.test", 2) + "]");
  ASSERT_TRUE(QuorbMobileService::create(cfg));
  // The string overload parses a whole built config. Its error is a plain string (substr is called
  // on it directly), and the 34 characters are the length of the prefix.
  auto bad = QuorbMobileService::create("[]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().substr(0, 34), "invalid mobile built config JSON: ");
}

// ---- statistics and status of a fresh service ----

TEST(MobileService, FreshStatisticsAndStatus) {
  auto cfg = built_config();
  // The configured MTU shows up in the packet runtime status even before start.
  cfg.tun_options.mtu = 1400;
  auto s = make(cfg);
  auto st = s->stats_document();
  for (const char* k : {"bytes_up", "bytes_down", "bytes_total", "tcp_connections_total", "udp_sessions_total"})
    EXPECT_EQ(st.counters.at(k), 0u) << k;
  EXPECT_EQ(st.tags.at("mobile_adaptive_action"), "normal");
  EXPECT_EQ(st.tags.at("selected_outbound"), "ss");
  EXPECT_EQ(st.tags.at("protocol"), "shadowsocks");
  EXPECT_EQ(st.tags.at("config_digest"), "digest-1");
  EXPECT_FALSE(st.tags.contains("default_network_id"));
  EXPECT_EQ(st.gauges.at("mobile.nodes.count"), 1);
  EXPECT_EQ(st.gauges.at("mobile.events.capacity"), 200);
  EXPECT_EQ(st.gauges.at("mobile.logs.len"), 1);
  EXPECT_EQ(st.counters.at("mobile.coilpath.datagrams_up_total"), 0u);
  // Before start, no local proxy counters and no TUN queue gauge appear in the statistics.
  for (const auto& [k, v] : st.counters) EXPECT_FALSE(k.starts_with("mobile.local_proxy")) << k;
  EXPECT_FALSE(st.gauges.contains("mobile.tun.queued_packets"));

  auto p = s->packet_runtime_status();
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.io_mode, "stopped");
  EXPECT_EQ(p.mtu, 1400);
  // Before start, the queue capacity reads 0, and the UDP session timeout shows its default of
  // 120000 ms.
  EXPECT_EQ(p.packet_queue_capacity, 0u);
  EXPECT_EQ(p.udp_session_timeout_ms, 120000u);
  EXPECT_FALSE(p.last_outbound_switch_reason);
  auto lp = s->local_proxy_status();
  EXPECT_FALSE(lp.running);
  EXPECT_FALSE(lp.port);

  // A single QUIC relay timeout raises the pressure gauge to 1 and switches the adaptive action
  // tag from normal to quic_degrade.
  s->stats()->incr("udp.quic.relay_timeout");
  st = s->stats_document();
  EXPECT_EQ(st.tags.at("mobile_adaptive_action"), "quic_degrade");
  EXPECT_EQ(st.gauges.at("mobile_adaptive_quic_pressure"), 1);
}

// ---- the queued packet runtime ----

TEST(MobileService, QueuedPacketRuntimeFeedAndPoll) {
  auto cfg = built_config();
  cfg.tun_options.enabled = true;
  auto s = make(cfg);
  // Feeding is refused until start creates the queued runtime. Once started, the runtime reports a
  // capacity of 4096 and the local proxy port.
  auto r = s->feed_packet(Bytes{0x45});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "mobile packet runtime is not running");
  ASSERT_TRUE(s->start()) << s->last_error()->message;
  auto status = s->packet_runtime_status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.io_mode, "queued");
  EXPECT_EQ(status.packet_queue_capacity, 4096u);
  EXPECT_TRUE(status.local_proxy_running);
  EXPECT_EQ(status.local_proxy_port, s->local_proxy_status().port);

  // A SYN to a target the stack accepts: the SYN-ACK comes back.
  auto syn = [](std::uint16_t port) {
    return netstack::build_tcp_packet({tun::test::endpoint("198.19.0.2", port), tun::test::endpoint("192.0.2.9", 80),
                                       1, 0, netstack::kSyn, 1000, {}, {}});
  };
  std::uint8_t buf[2048];
  // out starts at 99 so the test can see that an Empty poll writes 0 into it.
  std::size_t out = 99;
  auto wait_for_packet = [&] {
    // This waits at most 400 × 5 ms, about 2 s, for the runtime to queue a response.
    for (int i = 0; i < 400 && s->packet_runtime_status().queued_responses == 0; ++i) std::this_thread::sleep_for(5ms);
  };
  auto empty = s->poll_packet(buf, sizeof buf, &out);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, PollOutcome::Empty);
  EXPECT_EQ(out, 0u);

  ASSERT_TRUE(s->feed_packet(syn(50001)));
  wait_for_packet();
  // A zero-capacity poll drops the queued SYN-ACK but still reports its length in out. That
  // length, n, is the size every later SYN-ACK is compared to, and the poll that follows finds the
  // queue empty.
  auto zero = s->poll_packet(buf, 0, &out);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, PollOutcome::DroppedZeroCapacity);
  const std::size_t n = out;
  EXPECT_GT(n, 40u);
  ASSERT_EQ(*s->poll_packet(buf, sizeof buf, &out), PollOutcome::Empty);  // dropped

  ASSERT_TRUE(s->feed_packet(syn(50002)));
  wait_for_packet();
  out = 7;
  // A buffer that is too small is refused with both lengths in the details, and out is left
  // untouched at 7.
  auto small = s->poll_packet(buf, 40, &out);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().code, "packet.buffer_too_small");
  EXPECT_EQ(small.error().message, "response packet is larger than max_len");
  EXPECT_EQ(small.error().details,
            (std::map<std::string, std::string>{{"max_len", "40"}, {"packet_len", std::to_string(n)}}));
  EXPECT_EQ(out, 7u);

  ASSERT_TRUE(s->feed_packet(syn(50003)));
  wait_for_packet();
  auto copied = s->poll_packet(buf, sizeof buf, &out);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, PollOutcome::Copied);
  EXPECT_EQ(out, n);
  // The copied packet has the same length as the dropped one, and its first nibble reads as IP
  // version 4.
  EXPECT_EQ(buf[0] >> 4, 4);

  auto st = s->stats_document();
  // Three feeds after start are counted, and the refused feed before start is not. The poll count
  // of 2 matches the dropped poll and the copied poll; the empty polls and the too-small poll add
  // nothing.
  EXPECT_EQ(st.counters.at("protocol.packet.feed"), 3u);
  EXPECT_EQ(st.counters.at("protocol.mobile.tun.read_packets"), 3u);
  EXPECT_EQ(st.counters.at("protocol.packet.poll"), 2u);
  EXPECT_EQ(st.gauges.at("mobile.tun.packet_queue_capacity"), 4096);
  // The idle gauge reads -1 while the bridge holds no cached session.
  EXPECT_EQ(st.gauges.at("udp_bridge_cached_session_max_idle_ms"), -1);
  EXPECT_TRUE(st.counters.contains("mobile.local_proxy.total_connections"));

  ASSERT_TRUE(s->stop());
  std::vector<std::string> runtime_states;
  for (const auto& e : s->events())
    if (e.event_type == "packet_runtime") runtime_states.push_back(e.payload.at("state"));
  // The runtime emits "running" and "stopped" events. After the stop, a feed is refused with
  // packet.not_running.
  EXPECT_EQ(runtime_states, (std::vector<std::string>{"running", "stopped"}));
  auto after = s->feed_packet(Bytes{0x45});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, "packet.not_running");
  EXPECT_EQ(s->packet_runtime_status().io_mode, "stopped");
}

// A destroy while TUN relays are in flight (to a node that takes the
// connection and never answers): they end on their workers, cancelled by the
// stop, and log that there. The destroy returns once the packet runtime's
// tasks have let go of the service's statistics, so none of them runs after
// it. A local proxy connection still open goes on, as after a stop, and is
// not waited for.
TEST(MobileService, DestroyReturnsOncePacketTasksLetGo) {
  // The node is a loopback listener on an ephemeral port. Its backlog lets the kernel complete
  // handshakes, but nothing ever reads, so the relays to it never get an answer.
  const int node = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(node, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(node, 64), 0);  // the kernel takes connections; nobody reads them
  ASSERT_EQ(::getsockname(node, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto cfg = built_config("[" + ss_node_json("ss", "127.0.0.1", ntohs(addr.sin_port)) + "]");
  cfg.tun_options.enabled = true;
  // The destroy is repeated in eight rounds, so an ordering that holds only by chance has more
  // chances to show.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto s = make(cfg);
    ASSERT_TRUE(s->start()) << s->last_error()->message;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket client(io);
    // This local proxy connection stays open across the destroy, which must return without waiting
    // for it.
    client.connect({boost::asio::ip::make_address("127.0.0.1"), *s->local_proxy_status().port});
    // Eight TUN connections: SYN in, SYN-ACK out, ACK in.
    auto segment = [](std::uint16_t port, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
      return netstack::build_tcp_packet({tun::test::endpoint("198.19.0.2", port),
                                         tun::test::endpoint("192.0.2.9", 80), seq, ack, flags, 65535, {}, {}});
    };
    for (std::uint16_t port = 50001; port < 50009; ++port) ASSERT_TRUE(s->feed_packet(segment(port, 1000, 0, netstack::kSyn)));
    std::uint8_t buf[2048];
    std::size_t n = 0;
    // The loop makes up to 2000 polls with 2 ms pauses. Each SYN-ACK is answered with an ACK
    // carrying sequence 1001 and the server's sequence plus 1, until all eight flows are
    // acknowledged.
    for (int i = 0, acked = 0; i < 2000 && acked < 8; ++i) {
      auto got = s->poll_packet(buf, sizeof buf, &n);
      if (!got || *got != PollOutcome::Copied) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      auto h = tun::test::tcp_header(ByteView(buf, n));
      if (!h || !(h->flags & netstack::kSyn)) continue;
      // The IHL nibble times 4 gives the offset of the TCP header, and bytes 2 and 3 of that
      // header are the destination port, which is the client's port. With an IHL of 5, the port is
      // at byte 22.
      const std::uint16_t port = load_be16(buf + (buf[0] & 0x0f) * 4 + 2);
      ASSERT_TRUE(s->feed_packet(segment(port, 1001, h->seq + 1, netstack::kAck)));
      ++acked;
    }
    // This waits up to 2 s until all eight flows are established, so the destroy happens with
    // every relay in flight.
    for (int i = 0; i < 400 && s->packet_runtime_status().active_tcp_flows < 8; ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(s->packet_runtime_status().active_tcp_flows, 8u);
    // The weak pointer expires only when no packet runtime task still holds the statistics, so the
    // check proves the destroy waited for them.
    std::weak_ptr<telemetry::SdkStats> stats = s->stats();
    s.reset();
    EXPECT_TRUE(stats.expired());
  }
  ::close(node);
}

// The destroy of a running service returns once its local proxy's accept
// loop has ended: no line of the listener comes after it.
TEST(MobileService, DestroyReturnsOnceTheLocalProxyListenerEnded) {
  const auto& logger = held_logger(proxy::kLocalProxyLogTarget);
  // The second counter uses empty text and serves as the count of all the listener's lines.
  quorb::test::LineCount exits(logger, "local proxy accept loop exiting");
  quorb::test::LineCount lines(logger, "");
  for (std::size_t round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    auto s = make(built_config());
    ASSERT_TRUE(s->start()) << s->last_error()->message;
    ASSERT_TRUE(s->local_proxy_status().running);
    s.reset();
    // The destroy of round N has recorded the Nth accept loop exit before reset returns.
    EXPECT_EQ(exits.count(), round);
    const std::size_t at_return = lines.count();
    // A 5 ms window in which no line from the listener may appear.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(lines.count(), at_return) << "the local proxy logged after the destroy returned";
  }
}

TEST(MobileService, BlockingOperationsRefusedOnLibraryThreads) {
  auto s = make(built_config());
  NamedRuntime rt("quorb-test-rt", 1);
  std::promise<std::vector<Result<void, QuorbError>>> done;
  // All three blocking calls are made from a NamedRuntime worker, and each one is refused. The
  // descriptor start is refused even with -1 descriptors.
  boost::asio::post(rt.executor(), [&] { done.set_value({s->start(), s->stop(), s->start_with_utun_fds(-1, -1)}); });
  for (const auto& r : done.get_future().get()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "blocking call from a library runtime thread is not allowed");
  }
  EXPECT_EQ(s->state(), MobileServiceState::Created);
  EXPECT_TRUE(s->events().empty());
}

TEST(MobileService, RefusedDescriptorStartsCloseBothDescriptors) {
  auto fresh_pair = [] {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    return std::pair{fds[0], fds[1]};
  };
  // fcntl F_GETFD fails on a descriptor that is no longer open, so a result of -1 means the
  // refused call closed it.
  auto closed = [](int fd) { return ::fcntl(fd, F_GETFD) == -1; };
  {  // on a library thread
    auto s = make(built_config());
    NamedRuntime rt("quorb-test-rt", 1);
    const auto [a, b] = fresh_pair();
    std::promise<Result<void, QuorbError>> done;
    // The descriptors are copied into the task, which runs on the library thread, where the start
    // is refused.
    boost::asio::post(rt.executor(), [&, a = a, b = b] { done.set_value(s->start_with_utun_fds(a, b)); });
    EXPECT_FALSE(done.get_future().get());
    EXPECT_TRUE(closed(a) && closed(b));
  }
  {  // the packet slot poisoned
    auto s = make(built_config());
    s->poison_for_test(QuorbMobileService::LockName::PacketRuntime);
    const auto [a, b] = fresh_pair();
    auto r = s->start_with_fds(QuorbMobileService::Descriptor::LinuxTun, tun::TunFds(a, b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "packet runtime lock is poisoned");
    EXPECT_TRUE(closed(a) && closed(b));
  }
  {  // not a TUN device: the engine refuses it
    auto cfg = built_config();
    cfg.platform = config::QuorbPlatform::Windows;  // no local proxy to start
    auto s = make(cfg);
    const auto [a, b] = fresh_pair();
    // A socket pair is not a TUN device, so the engine fails with packet.start_failed. Both
    // descriptors are still closed, and the runtime stays stopped.
    auto r = s->start_with_fds(QuorbMobileService::Descriptor::LinuxTun, tun::TunFds(a, b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "packet.start_failed");
    EXPECT_TRUE(closed(a) && closed(b));
    EXPECT_EQ(s->packet_runtime_status().io_mode, "stopped");
  }
}

TEST(MobileService, HotUpdatesRebindBothRuntimes) {
  auto cfg = built_config("[" + ss_node_json("ss", "127.0.0.1", 9) + "," + ss_node_json("ss2", "127.0.0.1", 19) + "]");
  cfg.tun_options.enabled = true;
  auto s = make(cfg);
  // Nothing runs: no rebinding, no event.
  EXPECT_EQ(s->hot_update_local_proxy(), false);
  ASSERT_TRUE(s->hot_update_packet_runtime(HotUpdateStrategy::CloseExisting));
  EXPECT_TRUE(s->events().empty());

  ASSERT_TRUE(s->start()) << s->last_error()->message;
  // The first node, on port 9, is the selected outbound. Selecting ss2 must move the packet
  // runtime's connector to port 19.
  ASSERT_EQ(s->engine_connector_for_test()->server_port(), 9);
  const auto port = *s->local_proxy_status().port;
  ASSERT_TRUE(s->set_selected_outbound("ss2"));
  EXPECT_EQ(s->hot_update_local_proxy(), true);
  ASSERT_TRUE(s->hot_update_packet_runtime(HotUpdateStrategy::PreserveExisting));
  EXPECT_EQ(s->engine_connector_for_test()->server_port(), 19);
  EXPECT_EQ(s->local_proxy_status().port, port);  // the listener stays
  auto events = s->events();
  ASSERT_GE(events.size(), 2u);
  // The second-to-last event is the local proxy's hot update with its unchanged listen address.
  // The last is the packet runtime's hot update, which names the strategy in snake case.
  EXPECT_EQ(events[events.size() - 2].payload,
            (Payload{{"state", "hot_updated"}, {"listen_addr", fmt::format("127.0.0.1:{}", port)}}));
  EXPECT_EQ(events.back().payload, (Payload{{"state", "hot_updated"},
                                            {"selected_outbound", "ss2"},
                                            {"io_mode", "queued"},
                                            {"strategy", "preserve_existing"}}));
  auto st = s->stats_document();
  // Each runtime's hot update is counted once, and the selected outbound tag follows the new
  // selection.
  EXPECT_EQ(st.counters.at("protocol.outbound_switch.local_proxy_hot_update"), 1u);
  EXPECT_EQ(st.counters.at("protocol.outbound_switch.packet_runtime_hot_update"), 1u);
  EXPECT_EQ(st.tags.at("selected_outbound"), "ss2");
  ASSERT_TRUE(s->stop());
}

// A QUIC datagram through the SOCKS5 bridge to a node that never answers:
// the UDP flow, the bridge cache entry and both QUIC tables show up in the
// status and statistics; a preserving hot update starts a new bridge generation.
TEST(MobileService, UdpTablesInStatusAndStatistics) {
  auto cfg = built_config();
  cfg.tun_options.enabled = true;
  cfg.transport_options.adaptive_quic_degrade_enabled = true;
  // A threshold of 1 lets the single relay timeout mark the target as degraded.
  cfg.transport_options.adaptive_quic_degrade_failure_threshold = 1;
  auto s = make(cfg);
  ASSERT_TRUE(s->start()) << s->last_error()->message;
  const Bytes initial(64, 0xc3);
  ASSERT_TRUE(s->feed_packet(netstack::build_udp_packet(tun::test::endpoint("198.19.0.2", 40000),
                                                        tun::test::endpoint("203.0.113.9", 443), initial)));
  // The exchange gives up after 1 s; then the failure is recorded and the target marked.
  PacketRuntimeStatus p;
  // The loop polls for up to 6 s, since the exchange only gives up after 1 s and the failure is
  // then recorded.
  for (int i = 0; i < 600; ++i) {
    p = s->packet_runtime_status();
    if (p.adaptive_quic_degraded_target_count > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  // After the timeout, the flow and its cached bridge session are still held, and the session is
  // not busy.
  EXPECT_EQ(p.active_udp_flows, 1u);
  EXPECT_EQ(p.active_udp_bridge_sessions, 1u);
  EXPECT_EQ(p.adaptive_quic_relay_health_target_count, 1u);
  EXPECT_EQ(p.adaptive_quic_degraded_target_count, 1u);
  auto st = s->stats_document();
  EXPECT_EQ(st.counters.at("protocol.udp.quic.relay_timeout"), 1u);
  EXPECT_EQ(st.gauges.at("udp_bridge_cached_session_count"), 1);
  EXPECT_EQ(st.gauges.at("udp_bridge_cached_session_busy_count"), 0);
  EXPECT_EQ(st.gauges.at("adaptive_quic_degraded_target_count"), 1);
  EXPECT_EQ(st.gauges.at("adaptive_quic_relay_health_target_count"), 1);
  EXPECT_FALSE(st.gauges.contains("mobile.coilpath.active_udp_flows"));  // not a CoilPath node
  // A preserving hot update raises the bridge reset generation by exactly one.
  const auto generation = st.gauges.at("udp_bridge_reset_generation");
  ASSERT_TRUE(s->hot_update_packet_runtime(HotUpdateStrategy::PreserveExisting));
  EXPECT_EQ(s->stats_document().gauges.at("udp_bridge_reset_generation"), generation + 1);
  ASSERT_TRUE(s->stop());
  // Stopping clears the UDP flows and the degraded targets.
  p = s->packet_runtime_status();
  EXPECT_EQ(p.active_udp_flows, 0u);
  EXPECT_EQ(p.adaptive_quic_degraded_target_count, 0u);
}

// ---- CoilPath ----

TEST(CoilPathPump, InjectedEventsBecomeServiceEvents) {
  using E = proxy::coilpath::CoilPathIngressEvent;
  auto s = make(built_config());
  // The channel holds all five events, and closing it lets the pump end once it has drained them,
  // so run_async returns.
  auto channel = std::make_shared<proxy::coilpath::CoilPathIngressEvents>(16);
  for (E e : {E{E::ConnectionAccepted{7, 1}}, E{E::ConnectionStage{"relay_stream_start", "carrier=new", 7}},
              E{E::ConnectionError{"carrier reset", 7}}, E{E::ConnectionClosed{7, 0}},
              E{E::MaxConnectionsExceeded{64, 64}}})
    ASSERT_TRUE(channel->try_send(e));
  channel->close();
  const auto logs_before = s->logs().size();
  test::run_async(coilpath_connection_event_pump(s->event_sink(), channel));

  const auto events = s->events();
  // Each error-like ingress event, a connection error or the connection limit, is followed by a
  // mobile.local_proxy_error event. Five inputs therefore give seven events.
  ASSERT_EQ(types(events), (std::vector<std::string>{
                               "mobile.coilpath.connection_accepted", "mobile.coilpath.connection_stage",
                               "mobile.coilpath.connection_error", "mobile.local_proxy_error",
                               "mobile.coilpath.connection_closed", "mobile.coilpath.max_connections_exceeded",
                               "mobile.local_proxy_error"}));
  const std::string source = "mobile.local_proxy.coilpath_connection";
  // The exceeded message is built from max=64 and active=64, and the same text appears in both
  // events and in the last error.
  const std::string exceeded = "CoilPath local-proxy max connections exceeded: max=64, active=64";
  EXPECT_EQ(events[0].payload, (Payload{{"active_connections", "1"}, {"connection_id", "7"}}));
  EXPECT_EQ(events[1].payload,
            (Payload{{"connection_id", "7"}, {"detail", "carrier=new"}, {"stage", "relay_stream_start"}}));
  EXPECT_EQ(events[2].payload, (Payload{{"connection_id", "7"}, {"message", "carrier reset"}}));
  EXPECT_EQ(events[3].payload, (Payload{{"message", "carrier reset"}, {"source", source}}));
  EXPECT_EQ(events[4].payload, (Payload{{"active_connections", "0"}, {"connection_id", "7"}}));
  EXPECT_EQ(events[5].payload,
            (Payload{{"active_connections", "64"}, {"max_connections", "64"}, {"message", exceeded}}));
  EXPECT_EQ(events[6].payload, (Payload{{"message", exceeded}, {"source", source}}));
  // One warning per failure, right after its "mobile.local_proxy_error" event.
  const auto logs = s->logs();
  // Only the two failures log, each with a warning. Accepted, stage and closed events add no log.
  ASSERT_EQ(logs.size() - logs_before, 2u);
  EXPECT_EQ(logs[logs_before].message, "mobile.local_proxy_error");
  EXPECT_EQ(logs[logs_before].level, "warning");
  EXPECT_EQ(logs[logs_before].sequence, events[3].sequence + 1);
  EXPECT_EQ(logs[logs_before + 1].fields, events[6].payload);
  ASSERT_TRUE(s->last_error());
  EXPECT_EQ(*s->last_error(), QuorbError("local_proxy.error", exceeded, source));
}

// Start failures of the default ingress hook and the datagram factory.
TEST(CoilPathService, StartFailures) {
  const std::string profile =
      R"({"version":1,"carrier":{"carrier_type":"h2","path":"/t","content_type":"application/grpc",)"
      R"("alpn":["h2"],"sni":{"mode":"fixed","server_name":"localhost"},"spki_pins":[],"padding":{"enabled":false}}})";
  // Its port taken: the bind error.
  boost::asio::io_context io;
  // The acceptor holds an ephemeral loopback port, and the node's local listen address names that
  // port, so the CoilPath ingress cannot bind it.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  auto cfg = built_config(
      "[" +
          test::coilpath_node_json("cp", 9, "/nonexistent-ca.pem", profile, "meta",
                                   fmt::format(",\"coilpath_local_listen_addr\":\"127.0.0.1:{}\"", port)) +
          "]",
      "cp");
  auto s = make(cfg);
  auto r = s->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "local_proxy.coilpath_start_failed");
  EXPECT_TRUE(r.error().message.starts_with("bind CoilPath local-proxy TCP ingress: ")) << r.error().message;
  // The ingress bind failure fails the whole start under its own code and leaves the service in
  // Failed.
  EXPECT_EQ(s->state(), MobileServiceState::Failed);

  // The datagram factory of a CoilPath node; none for another protocol.
  auto factory = s->coilpath_datagram_factory("mobile.packet_runtime");
  ASSERT_TRUE(factory) << factory.error().message;
  EXPECT_TRUE(*factory);
  EXPECT_FALSE(*make(built_config())->coilpath_datagram_factory("mobile.packet_runtime"));
}

}  // namespace
