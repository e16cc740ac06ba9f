/*
 * Test helpers that drive a TUN engine through its packet queues. EventLog stores telemetry events
 * under a mutex and lets a test block for up to five seconds until an event matches a predicate.
 * Its decision and error_containing methods narrow that wait to route decisions and error
 * messages. CraftedTcpClient writes hand-built TCP segments into the feed sender and polls the
 * response receiver, reading replies with tcp_header. endpoint turns address text into the
 * engine's endpoint type.
 */
#pragma once
// An app of crafted packets on an engine's queues, and a listener that
// records the engine's events.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "netstack/packet.h"
#include "netstack/preparse.h"
#include "telemetry/events.h"
#include "tun/packet_queues.h"

namespace quorb::tun::test {

class EventLog : public telemetry::SdkEventListener {
 public:
  void on_event(const telemetry::SdkEvent& e) override {
    std::lock_guard lock(m_);
    events_.push_back(e);
    // notify_all wakes every pending wait_for, and each one rescans the whole log under the lock.
    cv_.notify_all();
  }
  std::vector<telemetry::SdkEvent> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  // Waits (up to 5 s) until some event satisfies pred; returns it.
  template <class Pred>
  std::optional<telemetry::SdkEvent> wait_for(Pred pred) const {
    std::unique_lock lock(m_);
    std::optional<telemetry::SdkEvent> found;
    // The predicate rescans all events from the start, so an event logged before the wait began is
    // still found, and the first match in arrival order wins. On timeout, found stays empty.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (auto& e : events_)
        if (pred(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  // The first route decision with this action (and target, when given).
  std::optional<telemetry::SdkEvent::RouteDecision> decision(const std::string& action,
                                                             const std::string& target = {}) const {
    auto e = wait_for([&](const telemetry::SdkEvent& e) {
      auto* d = std::get_if<telemetry::SdkEvent::RouteDecision>(&e.value);
      // An empty target matches any target.
      return d && d->action == action && (target.empty() || d->target == target);
    });
    if (!e) return std::nullopt;
    return std::get<telemetry::SdkEvent::RouteDecision>(e->value);
  }
  std::optional<telemetry::SdkEvent::Error> error_containing(const std::string& text) const {
    auto e = wait_for([&](const telemetry::SdkEvent& e) {
      auto* d = std::get_if<telemetry::SdkEvent::Error>(&e.value);
      return d && d->message.find(text) != std::string::npos;
    });
    if (!e) return std::nullopt;
    return std::get<telemetry::SdkEvent::Error>(e->value);
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<telemetry::SdkEvent> events_;
};

struct TcpHeader {
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
};

// The TCP header of an IP packet, when it is TCP.
inline std::optional<TcpHeader> tcp_header(ByteView p) {
  auto parsed = netstack::preparse_packet(p);
  if (!parsed || parsed->kind != netstack::TransportKind::Tcp) return std::nullopt;
  // For IPv4 the header length is the IHL nibble times 4, so a first byte of 0x45 gives 20 bytes.
  // Any other version takes a fixed 40-byte header.
  const std::size_t h = (p[0] >> 4) == 4 ? std::size_t(p[0] & 0x0f) * 4 : 40;
  // Within the TCP header, seq is at offset 4, ack at offset 8 and the flags byte at offset 13.
  return TcpHeader{load_be32(p.data() + h + 4), load_be32(p.data() + h + 8), p[h + 13]};
}

// One TCP client of crafted segments on the engine's queues.
class CraftedTcpClient {
 public:
  CraftedTcpClient(PacketSender& feed, PacketReceiver& response, netstack::IpEndpoint self, netstack::IpEndpoint peer)
      : feed_(feed), response_(response), self_(self), peer_(peer) {}

  // SYN; true once the SYN-ACK came back and the ACK went in.
  bool handshake() {
    // The initial sequence number is 1000. The SYN uses one sequence number, so the ACK below
    // carries seq 1001.
    send(netstack::kSyn, 1000, 0);
    // Only the SYN bit is tested, which a SYN-ACK also has.
    auto synack = next([](const TcpHeader& h) { return h.flags & netstack::kSyn; });
    if (!synack) return false;
    // The peer's sequence number plus one is acknowledged, so a SYN-ACK with seq 5000 gets ack
    // 5001.
    their_ = synack->seq + 1;
    send(netstack::kAck, 1001, their_);
    return true;
  }
  // Waits for a RST from the engine.
  bool reset_seen() {
    return next([](const TcpHeader& h) { return h.flags & netstack::kRst; }).has_value();
  }

 private:
  void send(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack) {
    // The segment is built with a window of 65535 and empty trailing fields.
    Bytes p = netstack::build_tcp_packet({self_, peer_, seq, ack, flags, 65535, {}, {}});
    (void)feed_.try_send(p);
  }
  template <class Pred>
  std::optional<TcpHeader> next(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      // The queue is polled once per millisecond. Packets that are not TCP or fail pred are
      // consumed and discarded, so a later next call cannot see them.
      auto p = response_.try_receive();
      if (!p) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      auto h = tcp_header(*p);
      if (h && pred(*h)) return h;
    }
    return std::nullopt;
  }

  PacketSender& feed_;
  PacketReceiver& response_;
  netstack::IpEndpoint self_, peer_;
  std::uint32_t their_ = 0;
};

inline netstack::IpEndpoint endpoint(const char* text, std::uint16_t port) {
  // make_address throws when the text is not a valid address.
  auto a = boost::asio::ip::make_address(text);
  if (a.is_v4()) return {netstack::IpAddress::v4_from(a.to_v4().to_bytes().data()), port};
  return {netstack::IpAddress::v6_from(a.to_v6().to_bytes().data()), port};
}

}  // namespace quorb::tun::test
