/*
 * Turns the atomic counters into eight counters and three gauges, each read alone with a relaxed
 * load, so the values need not agree with one another. bytes_total is derived as up plus down. The
 * total and active connection counts each appear under several names.
 */
#include "proxy/local_proxy_stats.h"

namespace quorb::proxy {

StatsSnapshot LocalProxyStats::snapshot() const {
  auto get = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  const std::uint64_t up = get(bytes_up), down = get(bytes_down), total = get(total_connections);
  const auto active = static_cast<std::int64_t>(get(active_connections));
  StatsSnapshot s;
  s.counters = {
      {"bytes_up", up},
      {"bytes_down", down},
      {"bytes_total", up + down},
      {"tcp_connections_total", total},
      {"local_proxy.total_connections", total},
      {"local_proxy.proxied_connections", get(proxied_connections)},
      {"local_proxy.direct_connections", get(direct_connections)},
      {"local_proxy.rejected_connections", get(rejected_connections)},
  };
  s.gauges = {
      {"tcp_connections_active", active},
      {"active_connections", active},
      {"local_proxy.active_connections", active},
  };
  return s;
}

}  // namespace quorb::proxy
