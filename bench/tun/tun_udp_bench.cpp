// The TUN engine's UDP side: local DNS answers per CPU-second of libquorb's
// threads (queued mode, the bench as the app feeding crafted queries into
// the engine's TUN side and reading the answers), for names answered from
// the DNS cache and for new names (fake-IP allocations); datagrams of 64
// proxied flows answered by an in-process datagram relay (no socket); and
// the heap that a full fake-IP pool, a full DNS cache and 2048 UDP sessions
// hold.
//   tun_udp_bench [QUERIES]
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/named_runtime.h"
#include "netstack/packet.h"
#include "tun/engine.h"
#include "../../tests/tun/engine_support.h"
#include "../../tests/tun/udp_support.h"
#include "thread_cpu.h"

namespace {

using namespace quorb;
using namespace quorb::tun;

NamedRuntime& runtime() {
  static NamedRuntime rt("quorb-udp-bench", 1);
  return rt;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

connector::ProxyConnector unused_connector() {
  auto cipher = protocol::shadowsocks::ShadowsocksCipher::parse("aes-128-gcm");
  return connector::ProxyConnector(
      "node", {"127.0.0.1", connector::ShadowsocksKind{{"node", "pw", *cipher}, std::nullopt}, 1});
}

policy::PolicyConfig direct() {
  policy::PolicyConfig p;
  p.mode = policy::ProxyMode::Direct;
  return p;
}

// Feeds the queries (one source port each, cycling over 4096) and reads
// answers until every query has one; gives answers per CPU-second of the
// engine's threads and per wall second.
std::pair<double, double> answer_rate(const std::vector<std::string>& names) {
  TunProxyEngine engine(TunProxyConfig{}, unused_connector(), direct());
  auto q = TunPacketQueues::make();
  PacketSender feed = std::move(q.feed.sender);
  PacketReceiver response = std::move(q.response.receiver);
  if (!engine.start(runtime().executor(), std::move(q.feed.receiver), std::move(q.response.sender))) return {0, 0};
  std::vector<Bytes> packets;
  packets.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    packets.push_back(netstack::build_udp_packet(test::endpoint("198.19.0.2", static_cast<std::uint16_t>(10000 + i % 4096)),
                                                 test::endpoint("198.19.1.53", 53),
                                                 test::dns_query(static_cast<std::uint16_t>(i), names[i])));
  const double cpu0 = thread_cpu({"quorb-udp-bench"});
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t sent = 0, answered = 0;
  while (answered < names.size()) {
    while (sent < packets.size() && sent - answered < 512 && feed.try_send(packets[sent])) ++sent;
    if (auto p = response.try_receive()) {
      ++answered;
    } else {
      std::this_thread::yield();
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu({"quorb-udp-bench"}) - cpu0;
  (void)engine.stop();
  return {static_cast<double>(names.size()) / cpu, static_cast<double>(names.size()) / wall};
}

// The datagram relay's answer: the payload itself, at once.
boost::asio::awaitable<net::UdpExchangeResult> echo_relay(std::string, std::uint16_t, Bytes payload) {
  co_return payload;
}

// Feeds n datagrams of 64 flows (source ports) to one target through the
// datagram relay (global mode) and reads the answers; answers per CPU-second
// of the engine's threads and per wall second.
std::pair<double, double> flow_rate(std::size_t n) {
  policy::PolicyConfig global;
  global.mode = policy::ProxyMode::Global;
  TunProxyEngine engine(TunProxyConfig{}, unused_connector(), global);
  engine.with_datagram_factory(echo_relay);
  auto q = TunPacketQueues::make();
  PacketSender feed = std::move(q.feed.sender);
  PacketReceiver response = std::move(q.response.receiver);
  if (!engine.start(runtime().executor(), std::move(q.feed.receiver), std::move(q.response.sender))) return {0, 0};
  const Bytes payload(1200, 0x5a);
  std::vector<Bytes> packets;
  for (std::uint16_t i = 0; i < 64; ++i)
    packets.push_back(netstack::build_udp_packet(test::endpoint("198.19.0.2", static_cast<std::uint16_t>(30000 + i)),
                                                 test::endpoint("203.0.113.4", 5000), payload));
  const double cpu0 = thread_cpu({"quorb-udp-bench"});
  const auto t0 = std::chrono::steady_clock::now();
  // A datagram the engine drops has no answer: after 2 s without one the
  // next goes out regardless.
  std::size_t sent = 0, answered = 0, lost = 0;
  auto heard = std::chrono::steady_clock::now();
  while (answered + lost < n) {
    while (sent < n && sent - answered - lost < 512 && feed.try_send_copy(packets[sent % packets.size()])) ++sent;
    if (auto p = response.try_receive()) {
      ++answered;
      heard = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - heard > std::chrono::seconds(2)) {
      lost = sent - answered;
      heard = std::chrono::steady_clock::now();
    } else {
      std::this_thread::yield();
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu({"quorb-udp-bench"}) - cpu0;
  (void)engine.stop();
  if (lost) std::printf("  (%zu datagrams without an answer)\n", lost);
  return {static_cast<double>(answered) / cpu, static_cast<double>(answered) / wall};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 200000;
  std::vector<std::string> cached, fresh;
  for (std::size_t i = 0; i < n; ++i) {
    cached.push_back(fmt::format("name{}.example.com", i % 1000));
    fresh.push_back(fmt::format("host{}.example.com", i));
  }
  auto [cached_cpu, cached_wall] = answer_rate(cached);
  auto [fresh_cpu, fresh_wall] = answer_rate(fresh);
  std::printf("DNS answers, %zu queries (libquorb threads' CPU):\n", n);
  std::printf("  cache hits (1000 names)   %10.0f per CPU-s  %10.0f per s\n", cached_cpu, cached_wall);
  std::printf("  new names (fake-A)        %10.0f per CPU-s  %10.0f per s\n", fresh_cpu, fresh_wall);
  auto [flow_cpu, flow_wall] = flow_rate(n);
  std::printf("UDP datagrams of 64 flows, %zu of 1200 bytes through an in-process relay:\n", n);
  std::printf("  answers                   %10.0f per CPU-s  %10.0f per s\n", flow_cpu, flow_wall);

  // Memory of full tables (heap in use before and after filling).
  {
    const std::size_t h0 = heap_in_use();
    auto pool = std::make_shared<FakeIpPool>(std::chrono::seconds(600));
    for (std::uint32_t i = 0; i < kFakeIpPoolSize; ++i) pool->address_for(fmt::format("host{}.example.com", i));
    const std::size_t h1 = heap_in_use();
    std::printf("full fake-IP pool (%u domains of ~20 bytes): %.2f MiB\n", kFakeIpPoolSize,
                static_cast<double>(h1 - h0) / (1 << 20));
    TunDnsSettings s;
    DnsDetour detour(s, pool);
    const std::size_t h2 = heap_in_use();
    for (std::uint32_t i = 0; i < s.dns_cache_max_entries; ++i) {
      auto q = parse_dns_query(test::dns_query(1, fmt::format("up{}.example.com", i)));
      detour.cache().store_answer(DnsCache::key(q->name, q->qtype), build_dns_a_answer(*q, kFakeIpBase, 60));
    }
    const std::size_t h3 = heap_in_use();
    std::printf("full DNS cache (%llu upstream answers of ~49 bytes): %.2f MiB\n",
                static_cast<unsigned long long>(s.dns_cache_max_entries), static_cast<double>(h3 - h2) / (1 << 20));
  }
  {
    const std::size_t h0 = heap_in_use();
    UdpSessionTable sessions;
    NatTable nat(6144, std::chrono::seconds(300));
    const auto now = std::chrono::steady_clock::now();
    for (std::uint16_t i = 0; i < 2048; ++i) {
      FlowKey key{"198.19.0.2", static_cast<std::uint16_t>(20000 + i), "203.0.113.7", 443, "udp"};
      sessions.insert(key, UdpSessionEntry{"203.0.113.7", now, 1, 0, 1200, 0, 443});
      (void)nat.upsert(key, "203.0.113.7", 443);
    }
    const std::size_t h1 = heap_in_use();
    std::printf("2048 UDP sessions (session and NAT entries): %.2f MiB (%.0f bytes each)\n",
                static_cast<double>(h1 - h0) / (1 << 20), static_cast<double>(h1 - h0) / 2048);
  }
  return 0;
}
