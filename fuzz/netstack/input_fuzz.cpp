// Packets from the TUN side: the pre-parser, then the stack with a
// connection already open, interleaved with timers and app operations. Each
// step is one opcode byte and its fields:
//   0 len16 bytes          a raw packet (pre-parsed first, fed with its mark when accepted)
//   1 dseq16 dack16 flags window16 len8 bytes
//                          a segment of the open connection, checksums right
//   2 ms8                  time passes, timers run
//   3 len8                 the app reads / 4 len8 writes / 5 shuts down / 6 drops
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netstack/packet.h"
#include "netstack/preparse.h"
#include "netstack/stack.h"

using namespace quorb;
using namespace quorb::netstack;

namespace {

struct Reader {
  ByteView in;
  std::size_t at = 0;
  bool has(std::size_t n) const { return in.size() - at >= n; }
  std::uint8_t u8() { return in[at++]; }
  std::uint16_t u16() {
    const std::uint16_t v = load_be16(&in[at]);
    at += 2;
    return v;
  }
  ByteView take(std::size_t n) {
    n = std::min(n, in.size() - at);
    ByteView v = in.subspan(at, n);
    at += n;
    return v;
  }
};

// What a packet left in a stack: its counts and queues.
std::vector<std::uint64_t> figures(Stack& s) {
  const StackCounters& c = s.counters();
  return {c.packets_in,   c.malformed,       c.ipv4_fragment_dropped, c.ipv6_extension_dropped,
          c.protocol_dropped, c.tcp_checksum_dropped, c.tcp_rst_sent, c.udp_in,
          c.udp_checksum_dropped, c.icmp_echo_replies, c.icmp_dropped, s.output_size(),
          s.datagram_queue_size(), s.backlog()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StackConfig cfg;
  cfg.tcp_buffer_size = 8;
  cfg.udp_buffer_size = 8;
  cfg.buffer_size = 256;
  cfg.tcp_send_buffer = 16384;
  cfg.tcp_receive_buffer = 16384;
  Stack stack(cfg);
  TimePoint now{};
  const std::uint8_t a[4] = {198, 19, 0, 2}, b[4] = {203, 0, 113, 9};
  const IpEndpoint app{IpAddress::v4_from(a), 40000}, server{IpAddress::v4_from(b), 443};

  // Open one connection.
  const std::uint8_t opts[8] = {2, 4, 0x05, 0xb4, 1, 3, 3, 7};
  std::uint32_t seq = 1000;
  stack.input(build_tcp_packet({app, server, seq, 0, kSyn, 65535, opts, {}}), now);
  const Bytes syn_ack = stack.pop_output();
  const std::uint32_t iss = load_be32(&syn_ack[24]);
  seq += 1;
  stack.input(build_tcp_packet({app, server, seq, iss + 1, kAck, 65535, {}, {}}), now);
  auto conn = stack.accept();
  if (!conn) std::abort();
  bool dropped = false;

  Reader r{ByteView(data, size)};
  std::uint8_t buf[4096] = {};
  while (r.has(1)) {
    const std::uint8_t op = r.u8() % 7;
    if (op == 0 && r.has(2)) {
      ByteView p = r.take(r.u16());
      // Screen like the engine, but feed rejected ones too: the stack stands
      // on its own. An accepted one goes with its mark, which changes
      // nothing of how a packet ends (checked on fresh stacks).
      auto parsed = preparse_packet(p);
      (void)build_quic_fast_reject(p);
      if (parsed) {
        (void)build_quic_fast_reject(p, *parsed);
        Stack plain(cfg), marked(cfg);
        plain.input(p, now);
        marked.input(p, parsed->mark(), now);
        if (figures(plain) != figures(marked)) std::abort();
        stack.input(p, parsed->mark(), now);
      } else {
        stack.input(p, now);
      }
    } else if (op == 1 && r.has(8)) {
      const std::uint32_t dseq = r.u16(), dack = r.u16();
      const std::uint8_t flags = r.u8() & 0x3F;
      const std::uint16_t window = r.u16();
      ByteView payload = r.take(r.u8());
      stack.input(build_tcp_packet({app, server, seq + dseq - 0x8000, iss + 1 + dack - 0x100, flags, window, {},
                                    payload}),
                  now);
    } else if (op == 2 && r.has(1)) {
      now += std::chrono::milliseconds(r.u8() * 50);
      stack.on_timer(now);
    } else if (op == 3 && r.has(1) && !dropped) {
      (void)stack.read(conn->id, MutableByteView(buf, r.u8() * 16u), now);
    } else if (op == 4 && r.has(1) && !dropped) {
      (void)stack.write(conn->id, ByteView(buf, r.u8() * 16u), now);
    } else if (op == 5 && !dropped) {
      (void)stack.shutdown(conn->id, now);
    } else if (op == 6 && !dropped) {
      stack.close(conn->id, now);
      dropped = true;
    }
    std::vector<netstack::ConnId> changed;
    stack.take_changed(changed);
    while (stack.receive_datagram()) {
    }
    while (auto extra = stack.accept()) stack.close(extra->id, now);
    // Bounded memory: queues and tables never pass their limits.
    if (stack.output_size() > cfg.buffer_size || stack.connection_count() > cfg.tcp_buffer_size + 1 ||
        stack.datagram_queue_size() > cfg.udp_buffer_size)
      std::abort();
    if (stack.output_size() > cfg.buffer_size / 2)
      while (stack.has_output()) (void)stack.pop_output();
  }
  return 0;
}
