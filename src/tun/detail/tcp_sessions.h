#pragma once
// TcpSessionTable: one entry per TUN TCP connection that passed the route
// decision and has not ended, holding the sender of its relay's stop signal.
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/stop_signal.h"
#include "tun/detail/sharded_map.h"
#include "tun/flow_table.h"

namespace quorb::tun::detail {

struct TcpSessionEntry {
  std::chrono::steady_clock::time_point opened_at;
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  // Dropping or sending it ends a proxied relay.
  std::shared_ptr<StopSender> stop;
  std::uint16_t target_port = 0;
  bool marker = true;
};

using TcpSessionTable = ShardedMap<FlowKey, TcpSessionEntry, FlowKeyHash>;

}  // namespace quorb::tun::detail
