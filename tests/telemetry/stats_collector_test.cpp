/*
 * Tests SdkStats through its snapshots. It checks the exact counter and gauge keys of a fresh
 * object, and how open and close calls move the totals and active gauges. It also checks that
 * named counters appear under a "protocol." prefix, that byte counters wrap around, and that reset
 * returns to the fresh state. The last test has four threads reporting at once and checks that no
 * update is lost.
 */
#include "telemetry/stats_collector.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorb::telemetry {
namespace {

TEST(SdkStats, FreshSnapshot) {
  SdkStats s;
  auto snap = s.snapshot();
  // Pins the full key set, so adding or renaming a built-in counter or gauge means changing this
  // test.
  EXPECT_EQ(snap.counters, (std::map<std::string, std::uint64_t>{{"bytes_down", 0},
                                                                 {"bytes_total", 0},
                                                                 {"bytes_up", 0},
                                                                 {"tcp_connections_total", 0},
                                                                 {"udp_sessions_total", 0}}));
  EXPECT_EQ(snap.gauges, (std::map<std::string, std::int64_t>{
                             {"active_connections", 0}, {"tcp_connections_active", 0}, {"udp_sessions_active", 0}}));
  EXPECT_TRUE(snap.tags.empty());
}

TEST(SdkStats, CountersGaugesAndNamedCounters) {
  SdkStats s;
  s.tcp_opened();
  s.tcp_opened();
  s.tcp_closed();
  s.tcp_closed();
  // A third close after only two opens: the active gauge stays at zero instead of going negative.
  s.tcp_closed();  // never below zero
  s.udp_opened();
  s.add_bytes_up(5);
  s.add_bytes_down(7);
  s.incr("url_test.success");
  s.incr("url_test.success");
  s.add("quic.blocked", 3);
  auto snap = s.snapshot();
  EXPECT_EQ(snap.counters["tcp_connections_total"], 2u);
  EXPECT_EQ(snap.gauges["tcp_connections_active"], 0);
  EXPECT_EQ(snap.gauges["udp_sessions_active"], 1);
  // The active gauges are summed: 0 TCP plus 1 UDP gives 1.
  EXPECT_EQ(snap.gauges["active_connections"], 1);
  // bytes_total adds both directions: 5 up plus 7 down gives 12.
  EXPECT_EQ(snap.counters["bytes_total"], 12u);
  EXPECT_EQ(snap.counters["protocol.url_test.success"], 2u);
  EXPECT_EQ(snap.counters["protocol.quic.blocked"], 3u);
  EXPECT_FALSE(snap.counters.contains("url_test.success"));

  s.add_bytes_up(~std::uint64_t{0});  // wraps
  // 5 plus 2^64 - 1 wraps modulo 2^64 to 4.
  EXPECT_EQ(s.snapshot().counters["bytes_up"], 4u);

  s.reset();
  // Equality with a new object's snapshot shows that reset removes named counters outright.
  EXPECT_EQ(s.snapshot(), SdkStats().snapshot());  // named counters gone, not zero
}

TEST(SdkStats, ConcurrentReporters) {
  auto s = std::make_shared<SdkStats>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([s] {
      for (int i = 0; i < 10000; ++i) {
        s->tcp_opened();
        s->add_bytes_up(1);
        s->incr("n");
        s->tcp_closed();
        // Snapshots taken now and then run alongside the other threads' updates, so reads overlap
        // writes.
        if (i % 1000 == 0) (void)s->snapshot();
      }
    });
  for (auto& t : threads) t.join();
  auto snap = s->snapshot();
  // 4 threads times 10000 iterations gives 40000; a lost update would show as a smaller count.
  EXPECT_EQ(snap.counters["tcp_connections_total"], 40000u);
  EXPECT_EQ(snap.gauges["tcp_connections_active"], 0);
  EXPECT_EQ(snap.counters["bytes_up"], 40000u);
  EXPECT_EQ(snap.counters["protocol.n"], 40000u);
}

}  // namespace
}  // namespace quorb::telemetry
