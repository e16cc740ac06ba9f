#pragma once
// The TUN engine's tables, slots and stack as its tests read and seed them:
// inside(engine).nat_table()->len(). Tests only; the library reaches the
// engine through its methods.
#include <memory>

#include "tun/detail/udp_flows.h"
#include "tun/engine.h"
#include "tun/queued_tun.h"

namespace quorb::tun {

struct EngineTestAccess {
  TunProxyEngine& e;

  const std::shared_ptr<connector::ConnectorCell>& connector_slot() const { return e.connector_; }
  const std::shared_ptr<policy::SharedPolicy>& policy() const { return e.policy_; }
  const std::shared_ptr<NatTable>& nat_table() const { return e.nat_table_; }
  const std::shared_ptr<FakeIpPool>& fake_ip_pool() const { return e.fake_ip_pool_; }
  const std::shared_ptr<FailedTargetCache>& failed_targets() const { return e.failed_targets_; }
  const std::shared_ptr<detail::TcpSessionTable>& tcp_sessions() const { return e.tcp_sessions_; }
  const std::shared_ptr<DnsDetour>& dns_detour() const { return e.dns_detour_; }
  const std::shared_ptr<UdpSessionTable>& udp_sessions() const { return e.udp_sessions_; }
  const std::shared_ptr<detail::UdpFlowTextTable>& udp_flow_texts() const { return e.udp_flow_texts_; }
  const std::shared_ptr<UdpBridgeCache>& udp_bridge_cache() const { return e.udp_bridge_cache_; }
  const std::shared_ptr<QuicDegradeTable>& quic_degrade() const { return e.quic_degrade_; }
  const std::shared_ptr<QuicFailureTable>& quic_failures() const { return e.quic_failures_; }
  const std::shared_ptr<DatagramFactorySlot>& datagram_factory() const { return e.datagram_factory_; }
  std::uint64_t udp_bridge_generation() const { return e.udp_bridge_generation_->load(); }
  // The stack of the current run.
  std::shared_ptr<netstack::NetStack> stack() const { return e.stack_; }
  void run_maintenance_pass() const { e.run_maintenance_pass(); }
  void reset_udp_bridge_cache(bool count) const { e.reset_udp_bridge_cache(count); }
};

inline EngineTestAccess inside(TunProxyEngine& engine) { return EngineTestAccess{engine}; }

// The app's end of a queued TUN's answer queue, for benches that fill it
// themselves.
struct QueuedTunTestAccess {
  QueuedTun& q;
  PacketReceiver& responses() const { return q.responses_; }
};

}  // namespace quorb::tun
