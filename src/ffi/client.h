#pragma once
// QuorbClient: one outbound node with its own routing policy, statistics,
// event callback and optional running local proxy.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "connector/outbound_factory.h"
#include "ffi/client_config.h"
#include "ffi/client_events.h"
#include "ffi/client_tun.h"
#include "ffi/node_config.h"
#include "policy/engine.h"
#include "proxy/local_proxy.h"
#include "telemetry/listener_registry.h"
#include "telemetry/stats_collector.h"

namespace quorb::ffi {

struct ClientSettings {
  policy::RuleAction default_action;
  std::string tag;
  std::string server_addr;
  std::vector<std::string> dns_servers;
  std::vector<policy::RuleSet> rule_sets;
  std::uint16_t server_port = 0;
  policy::ProxyMode mode = policy::ProxyMode::Global;
};

struct ClientCore {
  ClientSettings settings;
  // The node, read once from the document: the input of the outbound
  // factory at creation and of the connector of every start.
  connector::OutboundNodeConfig outbound;
  // The factory's result: what the request encoders read (Trojan key,
  // parsed user ids) and the pooled connectors.
  std::optional<connector::OutboundClient> outbound_client;
  mutable std::shared_mutex policy_mutex;
  std::unique_ptr<policy::PolicyEngine> policy;
  telemetry::ListenerRegistry listeners;  // dispatched to by the TUN engine and the mobile service, once they run
};

// "Proxy", "Direct", "Reject", DnsResolver("name"), Outbound("tag").
std::string rule_action_text(const policy::RuleAction& action);

}  // namespace quorb::ffi

struct QuorbClient {
  quorb::ffi::ClientCore core;
  quorb::ffi::ClientConfigJson config;
  quorb::ffi::EventSlotPtr event_slot;
  quorb::telemetry::SdkStats stats;  // reported to by the TUN engine, once it runs
  std::mutex control_lock;
  quorb::ffi::ClientTunSlot tun;
  mutable std::mutex local_proxy_mutex;
  std::unique_ptr<quorb::proxy::LocalProxy> local_proxy;
  // The proxy that a start is binding, under local_proxy_mutex: pushes reach
  // it and a second start is refused, while the start itself waits without
  // the lock (the event callback may take it on the worker the start needs).
  quorb::proxy::LocalProxy* local_proxy_starting = nullptr;

  // The policy document and mode, copied under the read lock.
  quorb::policy::PolicyConfig policy_config() const;
  quorb::policy::ProxyMode proxy_mode() const;
};

namespace quorb::ffi {

// Builds a handle; NULL-free failure text as in the create export.
Result<std::unique_ptr<QuorbClient>, std::string> make_client(std::string_view config_json);

}  // namespace quorb::ffi
