// Client events as the app's callback receives them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffi/client_events.h"
#include "json/writer.h"
#include "telemetry/listener_registry.h"

namespace quorb::ffi {
namespace {

using proxy::LocalProxyEvent;
using telemetry::SdkEvent;

std::vector<std::string>& received() {
  // A function-local static lets the plain callbacks record and record_other, which carry no
  // context, append to one list; tests clear it before use.
  static std::vector<std::string> r;
  return r;
}
void record(const char* json) { received().push_back(json); }
// The prefix tells deliveries through the second callback apart.
void record_other(const char* json) { received().push_back(std::string("other:") + json); }

std::string text(const json::Value& v) { return json::dump(v); }

TEST(ClientEvents, SdkEventsInSortedOrder) {
  // Each event becomes an object with sorted keys and a type member naming the variant; unset
  // optionals print as null and empty tag lists as [].
  const std::pair<SdkEvent, std::string> rows[] = {
      {{SdkEvent::ConnectionEstablished{"vmess", "a.test", 443}},
       R"({"protocol":"vmess","target_host":"a.test","target_port":443,"type":"connection_established"})"},
      {{SdkEvent::ConnectionClosed{"trojan", "b.test", 5, 7}},
       R"({"bytes_down":7,"bytes_up":5,"protocol":"trojan","target_host":"b.test","type":"connection_closed"})"},
      {{SdkEvent::ProxyModeChanged{"global", "rule"}}, R"({"new_mode":"rule","old_mode":"global","type":"proxy_mode_changed"})"},
      {{SdkEvent::RuleSetUpdated{"ads", 3}}, R"({"rule_count":3,"rule_set_id":"ads","type":"rule_set_updated"})"},
      {{SdkEvent::TunStateChanged{"stopped", "running"}},
       R"({"new_state":"running","old_state":"stopped","type":"tun_state_changed"})"},
      {{SdkEvent::RouteDecision{"c.test:80", "tcp-proxy", std::nullopt, std::nullopt, "direct", std::nullopt, {}, {}, "why"}},
       R"({"action":"tcp-proxy","country":null,"default_action":"direct","explanation":"why","geoip_tags":[],)"
       R"("geosite_tags":[],"matched_rule_id":null,"matched_rule_set_id":null,"target":"c.test:80","type":"route_decision"})"},
      {{SdkEvent::Error{"tun", "boom"}}, R"({"message":"boom","source":"tun","type":"error"})"},
  };
  for (const auto& [event, want] : rows) EXPECT_EQ(text(sdk_event_value(event)), want);

  // A traffic snapshot nests counters, gauges and tags; the negative gauge keeps its sign and the
  // empty tags map prints as {}.
  telemetry::StatsSnapshot s;
  s.counters["bytes_up"] = 1;
  s.gauges["g"] = -2;
  EXPECT_EQ(text(sdk_event_value({SdkEvent::TrafficSnapshot{s}})),
            R"({"stats":{"counters":{"bytes_up":1},"gauges":{"g":-2},"tags":{}},"type":"traffic_snapshot"})");
}

TEST(ClientEvents, LocalProxyEventsNameTheirSource) {
  // Local-proxy events add source "local_proxy", except Error, whose own source fills that key.
  EXPECT_EQ(text(local_proxy_event_value({LocalProxyEvent::ConnectionEstablished{"direct", "h", 80}})),
            R"({"protocol":"direct","source":"local_proxy","target_host":"h","target_port":80,"type":"connection_established"})");
  EXPECT_EQ(text(local_proxy_event_value({LocalProxyEvent::ConnectionClosed{"shadowsocks", "h", 1, 2}})),
            R"({"bytes_down":2,"bytes_up":1,"protocol":"shadowsocks","source":"local_proxy","target_host":"h","type":"connection_closed"})");
  EXPECT_EQ(text(local_proxy_event_value({LocalProxyEvent::RouteDecision{"h:80", "proxy", "x", std::nullopt}})),
            R"({"action":"proxy","explanation":"x","matched_rule_id":null,"source":"local_proxy","target":"h:80","type":"route_decision"})");
  EXPECT_EQ(text(local_proxy_event_value({LocalProxyEvent::Error{"local_proxy.session", "m"}})),
            R"({"message":"m","source":"local_proxy.session","type":"error"})");
}

TEST(ClientEvents, DeliveryThroughTheSharedSlot) {
  received().clear();
  // Both listeners share one EventSlot, so replacing its callback redirects SDK and local-proxy
  // events at once.
  auto slot = std::make_shared<EventSlot>();
  telemetry::ListenerRegistry registry;
  registry.add(std::make_shared<ClientEventListener>(slot));
  LocalProxyEventListener proxy_listener(slot);

  // An event sent while no callback is set is dropped, not held back: neither "dropped" shows up
  // in the list.
  registry.dispatch({SdkEvent::Error{"s", "dropped"}});  // no callback yet
  slot->callback.replace(record);
  registry.dispatch({SdkEvent::Error{"s", "one"}});
  proxy_listener.on_event({LocalProxyEvent::Error{"p", "two"}});
  slot->callback.replace(record_other);  // both listeners see the new one
  proxy_listener.on_event({LocalProxyEvent::Error{"p", "three"}});
  slot->callback.replace(nullptr);
  registry.dispatch({SdkEvent::Error{"s", "dropped"}});

  ASSERT_EQ(received().size(), 3u);
  EXPECT_EQ(received()[0], R"({"message":"one","source":"s","type":"error"})");
  EXPECT_EQ(received()[1], R"({"message":"two","source":"p","type":"error"})");
  EXPECT_EQ(received()[2], R"(other:{"message":"three","source":"p","type":"error"})");
}

}  // namespace
}  // namespace quorb::ffi
