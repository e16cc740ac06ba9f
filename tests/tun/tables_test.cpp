// The engine's settings, queues and tables, with time from a ManualClock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "tun/config.h"
#include "tun/fake_ip.h"
#include "tun/flow_table.h"
#include "tun/packet_queues.h"
#include "tun/screening.h"
#include "tun/siphash.h"

namespace quorb::tun {
namespace {

using namespace std::chrono_literals;

TEST(TunConfig, DefaultsAndTexts) {
  const TunProxyConfig c;
  EXPECT_EQ(c.name, "quorb-tun0");
  EXPECT_EQ(c.dns.dns_upstreams, (std::vector<std::string>{"1.1.1.1:53", "8.8.8.8:53"}));
  EXPECT_EQ(c.connect_timeout, 10s);
  EXPECT_EQ(c.failed_target_cache_ttl, 15s);
  EXPECT_EQ(c.tcp_idle_timeout, 90s);
  EXPECT_EQ(c.udp_session_timeout, 120s);
  EXPECT_EQ(c.nat_entry_ttl, 300s);
  EXPECT_EQ(c.max_tcp_sessions + c.max_udp_sessions, 6144u);
  EXPECT_EQ(c.mtu, 1500);
  EXPECT_FALSE(c.local_proxy_bridge_addr);
  EXPECT_EQ(dns_upstream_mode_from("direct"), DnsUpstreamMode::Direct);
  EXPECT_EQ(dns_upstream_mode_from("Direct"), DnsUpstreamMode::Disabled);
  EXPECT_EQ(dns_upstream_mode_from("policy"), DnsUpstreamMode::Policy);
  EXPECT_EQ(duration_from_ms(1500), 1500ms);

  EXPECT_EQ(TunError::invalid_state("x").to_string(), "invalid tun state: x");
  EXPECT_EQ(TunError::invalid_config("x").to_string(), "invalid tun config: x");
  EXPECT_EQ(TunError::platform("x").to_string(), "platform tun error: x");
  EXPECT_EQ(TunError::io("x").to_string(), "tun i/o error: x");
}

TEST(TunConfig, DurationTextAndTick) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {{10s, "10s"}, {1500ms, "1.5s"}, {500ms, "500ms"}, {90s, "90s"}, {200ms, "200ms"},
               {1250us, "1.25ms"}, {100ns, "100ns"}, {0ns, "0ns"}};
  for (auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text);
  EXPECT_EQ(maintenance_tick(0s), 50ms);
  EXPECT_EQ(maintenance_tick(10s), 10s);
  EXPECT_EQ(maintenance_tick(45s), 30s);
  EXPECT_EQ(maintenance_tick(120s), 30s);
  // Settings far beyond any use stay positive durations the clock can add
  // (they wrapped: a huge connect time-out timed every dial out at once).
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(duration_from_ms(1500), 1500ms);
  for (std::uint64_t ms : {std::uint64_t{20'000'000'000'000}, kMax}) {
    EXPECT_EQ(duration_from_ms(ms), std::chrono::seconds(kLongestSettingSecs));
    EXPECT_GT(std::chrono::steady_clock::now() + duration_from_ms(ms), std::chrono::steady_clock::now());
  }
  // A DNS TTL of 2^32 seconds wrapped to 0 in the answers.
  EXPECT_EQ(setting_secs(60), 60u);
  EXPECT_EQ(setting_secs(std::uint64_t{1} << 32), 0x7FFFFFFFu);
  EXPECT_EQ(setting_secs(kMax), 0x7FFFFFFFu);
}

TEST(TunPacketQueues, FullEmptyAndClosedApart) {
  auto q = make_packet_queue(2);
  Bytes a{1}, b{2}, c{3};
  EXPECT_TRUE(q.sender.try_send(a));
  EXPECT_TRUE(q.sender.try_send(b));
  auto full = q.sender.try_send(c);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), QueueStatus::Full);
  EXPECT_EQ(c, Bytes{3});  // left as it was
  EXPECT_EQ(*q.receiver.try_receive(), Bytes{1});
  EXPECT_EQ(*q.receiver.try_receive(), Bytes{2});
  EXPECT_EQ(q.receiver.try_receive().error(), QueueStatus::Empty);

  // Every sender gone: what is queued still comes out, then closed.
  PacketSender copy = q.sender;
  EXPECT_TRUE(copy.try_send(c));
  q.sender = PacketSender();
  EXPECT_EQ(*q.receiver.try_receive(), Bytes{3});
  EXPECT_EQ(q.receiver.try_receive().error(), QueueStatus::Empty);
  copy = PacketSender();
  EXPECT_EQ(q.receiver.try_receive().error(), QueueStatus::Closed);

  // The receiver gone: senders fail at once.
  auto r = make_packet_queue(4);
  r.receiver = PacketReceiver();
  EXPECT_EQ(r.sender.try_send(a).error(), QueueStatus::Closed);
}

TEST(TunPacketQueues, BatchesInAndOut) {
  auto q = make_packet_queue(3);
  std::vector<Bytes> in = {{1}, {2}, {3}, {4}, {5}};
  // From the second packet while there is room; the rest left as they were.
  EXPECT_EQ(*q.sender.try_send_batch(in, 1), 3u);
  EXPECT_EQ(in[0], Bytes{1});
  EXPECT_EQ(in[4], Bytes{5});
  EXPECT_EQ(*q.sender.try_send_batch(in, 4), 0u);  // full: nothing taken, no error
  std::vector<Bytes> out;
  EXPECT_EQ(*q.receiver.try_receive_batch(out, 2), 2u);
  EXPECT_EQ(*q.sender.try_send_batch(in, 4), 1u);
  EXPECT_EQ(*q.receiver.try_receive_batch(out, 10), 2u);
  EXPECT_EQ(out, (std::vector<Bytes>{{2}, {3}, {4}, {5}}));
  EXPECT_EQ(q.receiver.try_receive_batch(out, 10).error(), QueueStatus::Empty);
  EXPECT_EQ(*q.sender.try_send_batch(in, 5), 0u);  // nothing to send

  // A receiver waiting in receive() wakes once and finds the whole batch.
  boost::asio::io_context ctx;
  std::optional<Bytes> got;
  boost::asio::co_spawn(ctx, [&]() -> boost::asio::awaitable<void> { got = co_await q.receiver.receive(); },
                        boost::asio::detached);
  ctx.poll();
  EXPECT_FALSE(got);
  std::vector<Bytes> two = {{7}, {8}};
  EXPECT_EQ(*q.sender.try_send_batch(two), 2u);
  ctx.run();
  EXPECT_EQ(got, Bytes{7});
  EXPECT_EQ(*q.receiver.try_receive(), Bytes{8});

  // Every sender gone: drained, then closed; the receiver gone: a batch is
  // refused whole.
  q.sender = PacketSender();
  EXPECT_EQ(q.receiver.try_receive_batch(out, 1).error(), QueueStatus::Closed);
  auto r = make_packet_queue(4);
  r.receiver = PacketReceiver();
  std::vector<Bytes> kept = {{9}};
  EXPECT_EQ(r.sender.try_send_batch(kept).error(), QueueStatus::Closed);
  EXPECT_EQ(kept[0], Bytes{9});
}

// Two threads send, one by one and in batches, while the receiver drains
// and sleeps in receive() whenever it finds the queue empty: every packet
// arrives once, each sender's in order, and no wake-up is lost (a lost one
// leaves the receiver asleep with packets waiting).
TEST(TunPacketQueues, ThreadsSendWhileTheReceiverSleeps) {
  auto q = make_packet_queue(64);
  constexpr std::uint32_t kEach = 50'000;
  boost::asio::io_context ctx;
  std::uint32_t next[2] = {0, 0};
  bool in_order = true;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        std::vector<Bytes> got;
        auto take = [&](const Bytes& p) {
          std::uint32_t seq = 0;
          std::memcpy(&seq, p.data() + 1, 4);
          in_order = in_order && seq == next[p[0]];
          ++next[p[0]];
        };
        while (next[0] + next[1] < 2 * kEach) {
          got.clear();
          if (q.receiver.try_receive_batch(got, 16)) {
            for (const Bytes& p : got) take(p);
            continue;
          }
          auto p = co_await q.receiver.receive();
          if (!p) co_return;
          take(*p);
        }
      },
      boost::asio::detached);
  std::atomic<bool> gave_up{false};
  auto send = [&](std::uint8_t id) {
    std::vector<Bytes> batch;
    for (std::uint32_t seq = 0; seq < kEach && !gave_up;) {
      std::uint8_t packet[5] = {id};
      std::memcpy(packet + 1, &seq, 4);
      if (id == 0) {
        if (q.sender.try_send_copy(packet)) ++seq;
        else std::this_thread::yield();
        continue;
      }
      batch.clear();
      for (std::uint32_t i = seq; i < std::min(kEach, seq + 8); ++i) {
        std::memcpy(packet + 1, &i, 4);
        batch.emplace_back(packet, packet + 5);
      }
      const std::size_t n = *q.sender.try_send_batch(batch);
      seq += static_cast<std::uint32_t>(n);
      if (n < batch.size()) std::this_thread::yield();
    }
  };
  std::thread a(send, 0), b(send, 1);
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !ctx.stopped(); ++i) std::this_thread::sleep_for(100ms);
    gave_up = true;
    ctx.stop();
  });
  ctx.run();
  a.join();
  b.join();
  watchdog.join();
  EXPECT_EQ(next[0], kEach);
  EXPECT_EQ(next[1], kEach);
  EXPECT_TRUE(in_order);
}

TEST(TunPacketQueues, SpentBuffersGoBackToTheSender) {
  auto q = make_packet_queue(4);
  // Copied out: the packet's size, its bytes only when they fit.
  Bytes big(100, 7);
  const std::uint8_t* const big_at = big.data();
  const std::uint8_t three[] = {1, 2, 3};
  ASSERT_TRUE(q.sender.try_send(big));
  ASSERT_TRUE(q.sender.try_send_copy(three));
  std::uint8_t out[64] = {};
  EXPECT_EQ(*q.receiver.try_receive_into(out), 100u);  // longer than out: dropped
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(*q.receiver.try_receive_into(out), 3u);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(q.receiver.try_receive_into(out).error(), QueueStatus::Empty);

  // The sender fills the buffers that came back, last back first, with
  // only the new bytes; batch receivers give theirs back (beyond what the
  // queue keeps, freed).
  const std::uint8_t two[] = {9, 8};
  ASSERT_TRUE(q.sender.try_send_copy(two));
  auto again = q.receiver.try_receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Bytes{9, 8}));
  const std::uint8_t* const again_at = again->data();
  std::vector<Bytes> spent;
  spent.push_back(std::move(*again));
  spent.emplace_back(kSpentBufferBytes, 0);
  q.receiver.give_back(spent);
  EXPECT_TRUE(spent.empty());
  ASSERT_TRUE(q.sender.try_send_copy(two));
  ASSERT_TRUE(q.sender.try_send_copy(three));
  auto first = q.receiver.try_receive(), second = q.receiver.try_receive();
  EXPECT_EQ(first->data(), again_at);
  EXPECT_EQ(*first, (Bytes{9, 8}));
  EXPECT_EQ(second->data(), big_at);
  EXPECT_EQ(*second, (Bytes{1, 2, 3}));

  // A buffer back that is too short, or far too large, for the packet is
  // not used for it.
  const Bytes long_one(300, 5);
  for (std::size_t back : {std::size_t{100}, std::size_t{64 * 1024}}) {
    spent.emplace_back(back, 0);
    q.receiver.give_back(spent);
    const Bytes& packet = back < long_one.size() ? long_one : Bytes{1, 2};
    ASSERT_TRUE(q.sender.try_send_copy(packet));
    auto got = q.receiver.try_receive();
    EXPECT_EQ(*got, packet);
    EXPECT_NE(got->capacity(), back);
  }

  // Closed: full and closed come before any copy.
  q.receiver = PacketReceiver();
  EXPECT_EQ(q.sender.try_send_copy(two).error(), QueueStatus::Closed);
  auto f = make_packet_queue(1);
  ASSERT_TRUE(f.sender.try_send_copy(two));
  EXPECT_EQ(f.sender.try_send_copy(two).error(), QueueStatus::Full);
}

// Past the byte budget a queue still keeps packet-sized buffers up to a
// count, so a whole take of jumbo packets comes back to the sender; a buffer
// larger than a packet buffer is not kept past the budget.
TEST(TunPacketQueues, AWholeTakeOfJumboBuffersIsKept) {
  auto q = make_packet_queue(kPacketQueueCapacity);
  constexpr std::size_t kJumbo = 9000, kMarked = kJumbo + 1;  // a new buffer holds exactly the packet
  std::vector<Bytes> spent(2 * kSpentBuffers);
  for (Bytes& b : spent) b.reserve(kMarked);
  ASSERT_GT(spent.size() * kMarked, kSpentBufferBytes);
  q.receiver.give_back(spent);
  const Bytes jumbo(kJumbo, 3);
  std::size_t reused = 0;
  for (std::size_t i = 0; i < 2 * kSpentBuffers; ++i) {
    ASSERT_TRUE(q.sender.try_send_copy(jumbo));
    auto got = q.receiver.try_receive();
    EXPECT_EQ(*got, jumbo);
    reused += got->capacity() == kMarked;
  }
  EXPECT_EQ(reused, kSpentBuffers);

  // Past the budget a buffer larger than a packet buffer is not kept.
  spent.clear();
  spent.emplace_back(kSpentBufferBytes, 0);        // the whole budget
  spent.emplace_back(kSpentPacketBuffer + 1, 0);   // too large: freed
  spent.emplace_back(kSpentPacketBuffer, 0);       // packet-sized: kept
  q.receiver.give_back(spent);
  const Bytes packet(kSpentPacketBuffer - 100, 1);
  std::vector<std::size_t> capacities;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(q.sender.try_send_copy(packet));
    capacities.push_back(q.receiver.try_receive()->capacity());
  }
  // The second finds the budget's buffer, far too large for it: a new one.
  EXPECT_EQ(capacities, (std::vector<std::size_t>{kSpentPacketBuffer, packet.size()}));
}

FlowKey flow(std::uint16_t port) { return {"198.19.0.2", port, "198.19.1.1", 80, "tcp"}; }

TEST(NatTable, CapacityRefreshAndLife) {
  ManualClock clock;
  NatTable t(2, 300s, clock);
  EXPECT_TRUE(t.upsert(flow(1), "a", 1));
  EXPECT_TRUE(t.upsert(flow(2), "b", 2));
  auto full = t.upsert(flow(3), "c", 3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().entries, 2u);
  EXPECT_EQ(full.error().capacity, 2u);
  clock.advance(200s);
  EXPECT_TRUE(t.upsert(flow(1), "a2", 1));  // refresh of a present key
  EXPECT_EQ(t.get(flow(1))->target_host, "a2");
  clock.advance(100s);  // flow 2 is 300 s old, flow 1 100 s
  t.reap_expired();
  EXPECT_EQ(t.len(), 1u);
  EXPECT_TRUE(t.get(flow(1)));
  clock.advance(199s);  // 299 s
  t.reap_expired();
  EXPECT_EQ(t.len(), 1u);
  clock.advance(1s);  // 300 s
  t.reap_expired();
  EXPECT_EQ(t.len(), 0u);

  NatTable unlimited(0, 1s, clock);
  for (std::uint16_t p = 0; p < 100; ++p) EXPECT_TRUE(unlimited.upsert(flow(p), "x", p));
  EXPECT_EQ(unlimited.remove(flow(5))->target_host, "x");
  unlimited.clear();
  EXPECT_EQ(unlimited.len(), 0u);
}

policy::IpAddress ip(const char* text) { return *policy::IpAddress::parse(text); }

TEST(Screening, InvalidTargets) {
  for (const char* bad : {"255.255.255.255", "0.1.2.3", "127.8.8.8", "127.0.0.1", "169.254.1.1", "224.0.0.1",
                          "224.0.0.251", "239.255.255.250", "::", "::1", "ff02::fb"})
    EXPECT_TRUE(is_invalid_tun_target(ip(bad))) << bad;
  for (const char* good : {"255.255.255.254", "10.0.0.1", "169.253.0.1", "240.0.0.1", "198.18.0.1", "::2",
                           "fe80::1", "fc00::1"})
    EXPECT_FALSE(is_invalid_tun_target(ip(good))) << good;
}

TEST(Screening, PrivateDns) {
  EXPECT_TRUE(is_private_dns_target("203.0.113.9", 853));
  EXPECT_TRUE(is_private_dns_target("example.org", 853));
  EXPECT_TRUE(is_private_dns_target("dns.google", 443));
  EXPECT_TRUE(is_private_dns_target("DNS.Google..", 443));
  EXPECT_TRUE(is_private_dns_target("1.1.1.1", 443));
  EXPECT_FALSE(is_private_dns_target("dns.google", 8443));
  EXPECT_FALSE(is_private_dns_target("x.dns.google", 443));
  EXPECT_FALSE(is_private_dns_target("mydns.google", 443));
  EXPECT_FALSE(is_private_dns_target(" dns.google", 443));
}

TEST(Screening, RouteQuery) {
  auto [geoip, n] = policy::compile_geoip_entries({{"10.0.0.0/8", "PRIV", {"lan", "home"}},
                                                   {"10.1.0.0/16", "XX", {"lan", "office"}}});
  ASSERT_EQ(n, 2u);
  auto geosite = policy::compile_geosite_entries({{"com", {"dotcom"}, policy::GeoSiteMatchMode::Suffix},
                                                  {"mail.example.com", {"mail"}, policy::GeoSiteMatchMode::Full},
                                                  {"exam", {"kw"}, policy::GeoSiteMatchMode::Keyword}});
  auto q = build_tun_route_query("Mail.Example.COM.", std::nullopt, 443, geoip, geosite);
  EXPECT_EQ(q.domain, "Mail.Example.COM.");
  EXPECT_EQ(q.inbound_source, "tun");
  EXPECT_EQ(q.port, 443);
  EXPECT_FALSE(q.ip);
  EXPECT_FALSE(q.country);
  EXPECT_TRUE(q.geoip_tags.empty());
  EXPECT_EQ(q.geosite_tags, (std::vector<std::string>{"mail", "dotcom", "kw"}));

  auto t = build_tun_route_query("10.1.2.3", std::nullopt, 80, geoip, geosite);
  EXPECT_EQ(t.domain, "10.1.2.3");
  ASSERT_TRUE(t.ip);
  EXPECT_EQ(t.ip->to_string(), "10.1.2.3");
  // The longer prefix is the first group of the compiled table.
  EXPECT_EQ(t.country, "XX");
  EXPECT_EQ(t.geoip_tags, (std::vector<std::string>{"XX", "lan", "office", "PRIV", "home"}));
  EXPECT_FALSE(t.process);
  EXPECT_FALSE(t.app);
}

TEST(FailedTargetCache, KeysAndTtlBoundary) {
  EXPECT_EQ(FailedTargetCache::key("vmess", "example.org", 443), "vmess:example.org:443");
  EXPECT_NE(FailedTargetCache::key("local_proxy", "a", 1), FailedTargetCache::key("shadowsocks", "a", 1));
  ManualClock clock;
  FailedTargetCache cache(clock);
  const std::string k = "shadowsocks:origin.test:80";
  cache.record(k, 15s);
  EXPECT_FALSE(cache.is_failed(k, 0s));  // ttl zero: the cache is off
  EXPECT_TRUE(cache.is_failed(k, 15s));
  clock.advance(15s);
  EXPECT_TRUE(cache.is_failed(k, 15s));  // exactly ttl ago
  clock.advance(1ns);
  EXPECT_FALSE(cache.is_failed(k, 15s));
  EXPECT_EQ(cache.size(), 0u);  // removed by the check

  cache.record(k, 15s);
  clock.advance(10s);
  cache.record(k, 15s);  // the later instant wins
  clock.advance(10s);
  EXPECT_TRUE(cache.is_failed(k, 15s));
  cache.record("other:x:1", 0s);  // not stored
  EXPECT_EQ(cache.size(), 1u);
  // The maintenance reap drops what already counts as absent.
  EXPECT_EQ(cache.reap(15s), 0u);
  clock.advance(5s + 1ns);
  EXPECT_EQ(cache.reap(15s), 1u);
}

// An independent SipHash-1-3: CPython hashes bytes with it, with zero keys
// when PYTHONHASHSEED=0. One python run for every input.
std::vector<std::uint64_t> python_siphash13(const std::vector<std::string>& inputs) {
  std::string cmd =
      "PYTHONHASHSEED=0 python3 -c 'import sys; print(chr(10).join(str(hash(bytes.fromhex(a[1:])) & "
      "0xffffffffffffffff) for a in sys.argv[1:]))'";
  for (const auto& in : inputs) {
    cmd += " x";  // keeps an empty input an argument
    for (unsigned char c : in) cmd += fmt::format("{:02x}", c);
  }
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::vector<std::uint64_t> out;
  char line[64] = {};
  while (p && fgets(line, sizeof line, p.get())) out.push_back(std::stoull(line));
  return out;
}

TEST(SipHash13, AgainstPython) {
  const std::vector<std::string> keys = {"203.0.113.5:443", "", "a", "1234567", "12345678", "udp.quic.target_timeout.x",
                                         std::string(100, 'z')};
  std::vector<std::string> fed;
  for (const auto& k : keys) fed.push_back(k + '\xff');
  const auto oracle = python_siphash13(fed);
  ASSERT_EQ(oracle.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(siphash13(0, 0, as_bytes(fed[i])), oracle[i]) << keys[i];
    EXPECT_EQ(labelled_counter_name("udp.quic.target_timeout", keys[i]),
              fmt::format("udp.quic.target_timeout.{:016x}", oracle[i]));
  }
}

TEST(FakeIpPool, AllocationReverseMapAndLife) {
  ManualClock clock;
  FakeIpPool pool(600s, clock);
  EXPECT_EQ(ipv4_text(pool.address_for("Example.COM")), "198.18.0.1");
  EXPECT_EQ(ipv4_text(pool.address_for("second.test")), "198.18.0.2");
  EXPECT_EQ(pool.address_for("example.com"), kFakeIpBase);
  EXPECT_EQ(pool.domain_of(kFakeIpBase), "example.com");
  EXPECT_TRUE(pool.in_range(kFakeIpBase));
  EXPECT_TRUE(pool.in_range(kFakeIpBase + kFakeIpPoolSize - 1));  // 198.18.255.254
  EXPECT_FALSE(pool.in_range(kFakeIpBase + kFakeIpPoolSize));
  EXPECT_FALSE(pool.in_range(kFakeIpBase - 1));
  // Past its life a domain gets the next address; the old one is released.
  clock.advance(600s);
  EXPECT_EQ(ipv4_text(pool.address_for("example.com")), "198.18.0.3");
  EXPECT_FALSE(pool.domain_of(kFakeIpBase));
  // Expiry drops mappings at least the life old; handing a mapping out
  // again starts its life anew.
  clock.advance(300s);
  EXPECT_EQ(ipv4_text(pool.address_for("example.com")), "198.18.0.3");
  clock.advance(599s);
  pool.expire();
  EXPECT_EQ(pool.size(), 1u);
  clock.advance(1s);
  pool.expire();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_FALSE(pool.domain_of(kFakeIpBase + 2));
}

TEST(FakeIpPool, CounterWrapsAndTakesOverTheAddress) {
  ManualClock clock;
  FakeIpPool pool(600s, clock);
  for (std::uint32_t i = 0; i < kFakeIpPoolSize; ++i) pool.address_for(fmt::format("d{}.test", i));
  EXPECT_EQ(pool.domain_of(kFakeIpBase), "d0.test");
  // The 65535th allocation hands out 198.18.0.1 again.
  EXPECT_EQ(pool.address_for("new.test"), kFakeIpBase);
  EXPECT_EQ(pool.domain_of(kFakeIpBase), "new.test");
  EXPECT_EQ(pool.address_for("d0.test"), kFakeIpBase + 1);  // its mapping went with the address
  pool.clear();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.address_for("after.clear"), kFakeIpBase + 2);  // the counter stays
}

}  // namespace
}  // namespace quorb::tun
