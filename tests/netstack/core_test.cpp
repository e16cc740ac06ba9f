// Scripted segments against the stack core, time from a ManualClock.
#include <gtest/gtest.h>

#include <set>

#include "base/clock.h"
#include "netstack/checksum.h"
#include "netstack/offload.h"
#include "netstack/packet.h"
#include "netstack/preparse.h"
#include "netstack/ring_buffer.h"
#include "netstack/stack.h"

namespace quorb::netstack {
namespace {

using namespace std::chrono_literals;

IpEndpoint ep(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  const std::uint8_t o[4] = {a, b, c, d};
  return {IpAddress::v4_from(o), port};
}

// What the stack sent, decoded.
struct Out {
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  Bytes payload;
  Bytes options;
};

// Spans past the head match what peek copies, also where the ring wraps.
TEST(RingBuffer, SpansMatchPeekAcrossTheWrap) {
  RingBuffer ring(8192);
  Bytes in(5000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(ring.push(ByteView(in).first(3000)), 3000u);
  ring.pop(2500);
  ASSERT_EQ(ring.push(ByteView(in).subspan(3000)), 2000u);  // 4096-byte store: wraps
  for (std::size_t off : {0u, 100u, 1500u, 2400u}) {
    const std::size_t n = std::min<std::size_t>(1460, ring.size() - off);
    Bytes copied(n);
    ring.peek(off, copied);
    const auto [first, tail] = ring.spans(off, n);
    Bytes joined(first.begin(), first.end());
    joined.insert(joined.end(), tail.begin(), tail.end());
    EXPECT_EQ(joined, copied) << off;
    EXPECT_EQ(joined, Bytes(in.begin() + 2500 + static_cast<std::ptrdiff_t>(off),
                            in.begin() + 2500 + static_cast<std::ptrdiff_t>(off + n)));
  }
}

// Room filled in place and committed reads back as pushed bytes would, also
// where the room wraps; room left unfilled gives the storage back.
TEST(RingBuffer, RoomFilledInPlaceAcrossTheWrap) {
  RingBuffer ring(4096);
  ASSERT_EQ(ring.push(Bytes(3000, 1)), 3000u);
  ring.pop(2500);  // 4096-byte store, head at 2500
  auto [first, second] = ring.room_spans(5000);
  ASSERT_EQ(first.size() + second.size(), 3596u);  // up to the limit
  EXPECT_EQ(first.size(), 1096u);                  // to the store's end, then from its start
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::uint8_t>(first.size() + i);
  ring.commit(2000);
  ASSERT_EQ(ring.size(), 2500u);
  Bytes out(2500);
  EXPECT_EQ(ring.read(out), 2500u);
  for (std::size_t i = 0; i < 2000; ++i) ASSERT_EQ(out[500 + i], static_cast<std::uint8_t>(i)) << i;

  RingBuffer empty(65536);
  auto [a, b] = empty.room_spans(1000);
  EXPECT_EQ(a.size() + b.size(), 1000u);
  empty.commit(0);
  EXPECT_EQ(empty.allocated(), 0u);
}

// An emptied ring gives its block to the pool and the next ring that needs
// storage takes it (no allocation); the pool keeps no more than its bound.
TEST(RingBuffer, EmptiedStorageGoesBackToThePool) {
  BufferPool pool(16384);
  RingBuffer a(65536, &pool), b(65536, &pool);
  ASSERT_EQ(a.push(Bytes(5000, 1)), 5000u);
  EXPECT_EQ(a.allocated(), 8192u);
  a.pop(5000);
  EXPECT_EQ(a.allocated(), 0u);
  EXPECT_EQ(pool.bytes(), 8192u);
  ASSERT_EQ(b.push(Bytes(100, 2)), 100u);
  EXPECT_EQ(b.allocated(), 8192u);  // the pooled block, larger than 100 needs
  EXPECT_EQ(pool.bytes(), 0u);
  ASSERT_EQ(b.push(Bytes(20000, 3)), 20000u);  // grows: the old block is given back
  EXPECT_EQ(b.allocated(), 32768u);
  EXPECT_EQ(pool.bytes(), 8192u);
  Bytes out(20100);
  EXPECT_EQ(b.read(out), 20100u);
  EXPECT_EQ(out[99], 2);
  EXPECT_EQ(out[100], 3);
  EXPECT_EQ(pool.bytes(), 8192u);  // 32 KiB would pass the bound
}

// A ring that fills again takes the largest pooled block its limit allows
// (no copies while it grows anew), else the smallest that fits.
TEST(RingBuffer, RefillTakesTheLargestPooledBlockWithinTheLimit) {
  struct Case {
    std::size_t limit, push, want_cap;
  } cases[] = {{262144, 100, 65536}, {65536, 100, 65536}, {4096, 100, 8192}, {1 << 20, 100000, 524288}};
  for (const Case& c : cases) {
    BufferPool pool(1 << 20);
    {
      RingBuffer a(1 << 20, &pool), b(1 << 20, &pool), d(1 << 20, &pool);
      a.push(Bytes(5000, 1));
      b.push(Bytes(40000, 1));
      d.push(Bytes(300000, 1));
    }  // 8, 64 and 512 KiB blocks in the pool
    RingBuffer ring(c.limit, &pool);
    ring.push(Bytes(c.push, 2));
    EXPECT_EQ(ring.allocated(), c.want_cap) << c.limit;
  }
}

class Core : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }
  void make(StackConfig cfg) { stack = std::make_unique<Stack>(cfg); }

  TimePoint now() const { return clock.now(); }
  void advance(Duration d) {
    clock.advance(d);
    stack->on_timer(now());
  }

  void send(std::uint8_t flags, ByteView payload = {}, ByteView options = {}, std::uint16_t window = 65535) {
    Bytes p = build_tcp_packet({app, server, seq, ack, flags, window, options, payload});
    stack->input(p, now());
    seq += static_cast<std::uint32_t>(payload.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
  }

  std::vector<Out> drain() {
    std::vector<Out> out;
    while (stack->has_output()) out.push_back(decode(stack->pop_output()));
    return out;
  }
  // A packet from the stack, its checksums checked.
  static Out decode(const Bytes& p) {
    auto parsed = preparse_packet(p);
    EXPECT_TRUE(parsed);
    if (!parsed) return {};
    EXPECT_EQ(internet_checksum({p.data(), 20}), 0);
    EXPECT_EQ(transport_checksum(parsed->source, parsed->destination, 6, ByteView(p).subspan(20, parsed->end - 20)),
              0);
    Out o;
    const std::uint8_t* t = p.data() + 20;
    o.seq = load_be32(t + 4);
    o.ack = load_be32(t + 8);
    o.flags = t[13];
    o.window = load_be16(t + 14);
    o.options.assign(t + 20, static_cast<const std::uint8_t*>(p.data() + parsed->payload_offset));
    o.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(parsed->payload_offset), p.end());
    return o;
  }
  std::vector<Bytes> take_output() {
    std::vector<Bytes> out;
    while (stack->has_output()) out.push_back(stack->pop_output());
    return out;
  }

  // Handshake with MSS 1460 and the given window scale; returns the connection.
  ConnId open(std::optional<std::uint8_t> wscale = 7, std::uint16_t window = 65535) {
    Bytes opts = {2, 4, 0x05, 0xb4};
    if (wscale) opts.insert(opts.end(), {1, 3, 3, *wscale});
    else opts.insert(opts.end(), {1, 1, 1, 1});
    send(kSyn, {}, opts, 65535);
    auto out = drain();
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return 0;
    EXPECT_EQ(out[0].flags, kSyn | kAck);
    EXPECT_EQ(out[0].ack, seq);
    iss = out[0].seq;
    ack = iss + 1;
    send(kAck, {}, {}, window);
    auto c = stack->accept();
    EXPECT_TRUE(c);
    if (!c) return 0;
    EXPECT_EQ(c->source, app);
    EXPECT_EQ(c->destination, server);
    return c->id;
  }

  Bytes read_all(ConnId id) {
    Bytes got;
    std::uint8_t buf[4096];
    for (;;) {
      auto r = stack->read(id, buf, now());
      if (!r || *r == 0) break;
      got.insert(got.end(), buf, buf + *r);
    }
    return got;
  }

  ManualClock clock;
  std::unique_ptr<Stack> stack;
  IpEndpoint app = ep(198, 19, 0, 2, 40000);
  IpEndpoint server = ep(203, 0, 113, 9, 80);
  std::uint32_t seq = 1000;  // the app's next sequence number
  std::uint32_t ack = 0;     // what the app acknowledges
  std::uint32_t iss = 0;
};

TEST_F(Core, HandshakeOptionsAndData) {
  Bytes opts = {2, 4, 0x05, 0xb4, 1, 3, 3, 7};
  send(kSyn, {}, opts);
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kSyn | kAck);
  ASSERT_EQ(out[0].options.size(), 8u);
  EXPECT_EQ(load_be16(&out[0].options[2]), 1460);  // MTU - 40
  EXPECT_EQ(out[0].options[4], 1);                 // NOP
  EXPECT_EQ(out[0].options[5], 3);                 // window scale
  EXPECT_FALSE(stack->accept());                   // not before the ACK
  iss = out[0].seq;
  ack = iss + 1;
  send(kAck);
  auto c = stack->accept();
  ASSERT_TRUE(c);
  send(kAck | kPsh, as_bytes("hello"));
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, seq);
  EXPECT_EQ(read_all(c->id), Bytes(as_bytes("hello").begin(), as_bytes("hello").end()));
  ASSERT_TRUE(stack->write(c->id, as_bytes("world"), now()));
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, iss + 1);
  EXPECT_EQ(out[0].payload, Bytes(as_bytes("world").begin(), as_bytes("world").end()));

  // Without the option neither side scales.
  make({});
  seq = 5000;
  app.port = 40001;
  send(kSyn, {}, Bytes{2, 4, 0x05, 0xb4});
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].options.size(), 4u);
}

TEST_F(Core, FinOrders) {
  // The app's FIN first: CLOSE_WAIT, then the stack's FIN, then gone.
  ConnId id = open();
  send(kAck | kFin);
  drain();
  auto r = stack->read(id, MutableByteView{}, now());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  ASSERT_TRUE(stack->write(id, as_bytes("bye"), now()));
  ASSERT_TRUE(stack->shutdown(id, now()));
  auto out = drain();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().flags & kFin);
  ack = out.back().seq + 1;
  send(kAck);
  stack->close(id, now());
  EXPECT_EQ(stack->connection_count(), 0u);
  EXPECT_EQ(stack->counters().tcp_rst_sent, 0u);

  // The stack's FIN first: FIN_WAIT, the app's FIN, TIME_WAIT for a short while.
  app.port = 40002;
  id = open();
  ASSERT_TRUE(stack->shutdown(id, now()));
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kAck | kFin);
  ack = out[0].seq + 1;
  send(kAck);
  send(kAck | kFin);
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, seq);
  stack->close(id, now());
  EXPECT_EQ(stack->connection_count(), 1u);  // TIME_WAIT
  advance(1100ms);
  EXPECT_EQ(stack->connection_count(), 0u);
  EXPECT_EQ(stack->counters().tcp_rst_sent, 0u);
}

TEST_F(Core, ResetInEachState) {
  struct Row {
    const char* name;
    int prepare;  // 0 half-open, 1 established, 2 close-wait, 3 fin-wait
  };
  for (const Row row : {Row{"syn-received", 0}, Row{"established", 1}, Row{"close-wait", 2}, Row{"fin-wait", 3}}) {
    SCOPED_TRACE(row.name);
    make({});
    app.port = static_cast<std::uint16_t>(41000 + row.prepare);
    seq = 7000;
    if (row.prepare == 0) {
      send(kSyn, {}, Bytes{2, 4, 0x05, 0xb4});
      drain();
      send(kRst);
      EXPECT_EQ(stack->connection_count(), 0u);
      EXPECT_FALSE(stack->accept());
      continue;
    }
    ConnId id = open();
    if (row.prepare == 2) {
      send(kAck | kFin);
    }
    if (row.prepare == 3) {
      ASSERT_TRUE(stack->shutdown(id, now()));
    }
    drain();
    send(kRst | kAck);
    if (row.prepare == 2) {
      EXPECT_EQ(*stack->read(id, MutableByteView{}, now()), 0u);  // the FIN came first
    } else {
      std::uint8_t b[1];
      auto r = stack->read(id, b, now());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), IoErrorKind::ConnectionReset);
    }
    auto w = stack->write(id, as_bytes("x"), now());
    EXPECT_FALSE(w);
    stack->close(id, now());
    EXPECT_EQ(stack->connection_count(), 0u);
    EXPECT_TRUE(drain().empty());  // nothing answers a RST
  }
}

TEST_F(Core, WindowScaleLimitsFlight) {
  ConnId id = open(2, 1095);  // 4380 bytes of window: three segments
  Bytes data(10000, 7);
  ASSERT_EQ(*stack->write(id, data, now()), 10000u);
  auto out = drain();
  std::size_t sent = 0;
  for (auto& o : out) sent += o.payload.size();
  EXPECT_EQ(sent, 4380u);
  ack += 4380;
  send(kAck, {}, {}, 1095);
  out = drain();
  sent = 0;
  for (auto& o : out) sent += o.payload.size();
  EXPECT_EQ(sent, 4380u);
}

// The congestion window counts the bytes an ACK covers: one ACK for the
// whole first flight (a kernel acknowledging a super-packet) doubles it in
// slow start, as ten per-segment ACKs would.
TEST_F(Core, StretchAckGrowsTheWindowByWhatItCovers) {
  ConnId id = open();
  Bytes data(200000, 7);
  ASSERT_GT(*stack->write(id, data, now()), 100000u);
  auto out = drain();
  ASSERT_EQ(out.size(), 10u);  // the initial window: 10 segments of 1460
  ack += 10 * 1460;
  send(kAck);
  out = drain();
  EXPECT_EQ(out.size(), 20u);
}

TEST_F(Core, ZeroWindowPersist) {
  ConnId id = open(7, 0);
  ASSERT_TRUE(stack->write(id, as_bytes("stalled"), now()));
  EXPECT_TRUE(drain().empty());
  advance(1100ms);  // persist timer
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, iss);  // left of the window: draws an ACK
  EXPECT_TRUE(out[0].payload.empty());
  advance(2100ms);  // backed off
  EXPECT_EQ(drain().size(), 1u);
  send(kAck, {}, {}, 100);  // window opens
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload.size(), 7u);
  EXPECT_EQ(stack->connection_count(), 1u);
}

TEST_F(Core, ReceiveWindowClosesAndReopens) {
  StackConfig cfg;
  cfg.tcp_receive_buffer = cfg.tcp_receive_buffer_max = 8192;
  make(cfg);
  ConnId id = open();
  Bytes chunk(1460, 1);
  for (int i = 0; i < 6; ++i) send(kAck, chunk);
  auto out = drain();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().window, 0);  // 8192 taken of 8760 sent
  EXPECT_EQ(out.back().ack, seq - 8760 + 8192);
  seq = out.back().ack;  // the app resends from the edge
  EXPECT_EQ(read_all(id).size(), 8192u);
  out = drain();
  ASSERT_FALSE(out.empty());  // window updates
  EXPECT_EQ(out.back().window, 8192);
}

// The receive buffer doubles when the app reads it empty after a whole
// buffer's worth came in (the window held the sender back), up to its
// maximum; a reader that leaves data waiting, or empties it sooner, does not
// grow it.
TEST_F(Core, ReceiveBufferGrowsForAReaderThatKeepsUp) {
  StackConfig cfg;
  cfg.tcp_receive_buffer = 8192;
  cfg.tcp_receive_buffer_max = 32768;  // window scale 0: the field is the window
  make(cfg);
  ConnId id = open();
  const Bytes chunk(4096, 1);
  auto fill = [&](int chunks) {
    for (int i = 0; i < chunks; ++i) send(kAck, chunk);
    drain();
  };
  auto window_after_read = [&](std::size_t want) -> int {
    Bytes got(want);
    std::size_t n = 0;
    while (n < want) {
      auto r = stack->read(id, MutableByteView(got).subspan(n), now());
      if (!r || *r == 0) break;
      n += *r;
    }
    EXPECT_EQ(n, want);
    auto out = drain();
    return out.empty() ? -1 : out.back().window;
  };
  fill(2);
  EXPECT_EQ(window_after_read(1024), 1024);   // data left waiting: no growth
  EXPECT_EQ(window_after_read(7168), 16384);  // emptied after 8 KiB came in
  fill(1);
  EXPECT_EQ(window_after_read(4096), 16384);  // emptied, but only 4 KiB of 16 came in
  fill(3);
  EXPECT_EQ(window_after_read(12288), 32768);
  fill(8);
  EXPECT_EQ(window_after_read(32768), 32768);  // the maximum
}

// Freed buffer blocks wait in the pool for the next busy connection, and
// leave it once nothing has used it for a while: an idle stack holds none.
TEST_F(Core, PooledBuffersGoWhenTheStackIsIdle) {
  ConnId id = open();
  send(kAck, Bytes(4096, 1));
  drain();
  EXPECT_EQ(read_all(id).size(), 4096u);  // emptied: its block goes to the pool
  const std::size_t kept = stack->buffer_pool().bytes();
  ASSERT_GT(kept, 0u);
  ASSERT_TRUE(stack->next_deadline());
  EXPECT_LE(*stack->next_deadline(), now() + kBufferPoolIdle);
  advance(kBufferPoolIdle / 2);
  send(kAck, Bytes(4096, 2));  // takes the block again, then gives it back
  drain();
  EXPECT_EQ(read_all(id).size(), 4096u);
  advance(kBufferPoolIdle / 2 + std::chrono::milliseconds(1));
  EXPECT_EQ(stack->buffer_pool().bytes(), kept);  // used half a period ago
  advance(kBufferPoolIdle);
  EXPECT_EQ(stack->buffer_pool().bytes(), 0u);
  // Nothing left to wake for before the connection's keep-alive.
  ASSERT_TRUE(stack->next_deadline());
  EXPECT_GT(*stack->next_deadline(), now() + std::chrono::minutes(1));
}

// Output packets are built in the buffers handed back, whatever those held:
// a short one grows, a large one is not tied up by a small packet, the pool
// keeps to its bounds and is freed once none come back for a while.
TEST_F(Core, OutputIsBuiltInRecycledBuffers) {
  const ConnId id = open();
  Bytes data(8 * 1460);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(*stack->write(id, ByteView(data).first(4 * 1460), now()), 4 * 1460u);
  std::vector<Bytes> spent = take_output();
  ASSERT_EQ(spent.size(), 4u);
  std::set<const std::uint8_t*> handed;
  for (Bytes& b : spent) {
    handed.insert(b.data());
    std::fill(b.begin(), b.end(), 0xEE);
  }
  stack->recycle_output(spent, now());
  EXPECT_TRUE(spent.empty());
  EXPECT_GE(stack->output_pool_bytes(), 4 * 1500u);
  ASSERT_EQ(*stack->write(id, ByteView(data).subspan(4 * 1460), now()), 4 * 1460u);
  std::vector<Bytes> again = take_output();
  ASSERT_EQ(again.size(), 4u);
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_TRUE(handed.contains(again[i].data())) << i;
    const Out o = decode(again[i]);
    EXPECT_EQ(o.seq, iss + 1 + (4 + i) * 1460);
    EXPECT_EQ(o.payload, Bytes(data.begin() + static_cast<std::ptrdiff_t>((4 + i) * 1460),
                               data.begin() + static_cast<std::ptrdiff_t>((5 + i) * 1460)));
  }
  EXPECT_EQ(stack->output_pool_bytes(), 0u);

  // A buffer shorter than the packet grows; a 64 KiB one is not tied up by
  // a small packet.
  std::vector<Bytes> back(2);
  back[0].reserve(65536);
  back[1].reserve(16);
  const std::uint8_t* large_at = back[0].data();
  stack->recycle_output(back, now());
  send(kAck, as_bytes("hi"));
  auto acks = take_output();  // in the short buffer, grown
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(decode(acks[0]).ack, seq);
  EXPECT_EQ(stack->output_pool_bytes(), 65536u);
  const Bytes tail(1460, 0x33);
  ASSERT_EQ(*stack->write(id, tail, now()), tail.size());
  auto next = take_output();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0].data(), large_at);
  EXPECT_EQ(decode(next[0]).payload, tail);
  EXPECT_EQ(stack->output_pool_bytes(), 65536u);

  // Bounds: bytes, then the number of buffers.
  std::vector<Bytes> many(2 * kOutputPoolBytes / 4096);
  for (Bytes& b : many) b.reserve(4096);
  stack->recycle_output(many, now());
  EXPECT_EQ(stack->output_pool_bytes(), kOutputPoolBytes);

  // Freed once none have come back for the idle period, and not before.
  make({});
  std::vector<Bytes> small(2 * kOutputPoolBuffers);
  for (Bytes& b : small) b.reserve(64);
  stack->recycle_output(small, now());
  EXPECT_EQ(stack->output_pool_bytes(), kOutputPoolBuffers * 64);
  ASSERT_TRUE(stack->next_deadline());
  EXPECT_EQ(*stack->next_deadline(), now() + kBufferPoolIdle);
  advance(kBufferPoolIdle / 2);
  std::vector<Bytes> one(1);
  one[0].reserve(64);
  stack->recycle_output(one, now());  // past the bound: freed, but the pool was used
  advance(kBufferPoolIdle / 2 + 1ms);
  EXPECT_EQ(stack->output_pool_bytes(), kOutputPoolBuffers * 64);
  advance(kBufferPoolIdle);
  EXPECT_EQ(stack->output_pool_bytes(), 0u);
  EXPECT_FALSE(stack->next_deadline());
}

// The grown buffer holds no more than 256 of the largest segments seen (a
// TUN queues packets: a window of more would lose them there).
TEST_F(Core, ReceiveBufferGrowsToNoMoreThanItsSegments) {
  StackConfig cfg;
  cfg.tcp_receive_buffer = 8192;
  cfg.tcp_receive_buffer_max = 1 << 20;
  make(cfg);
  ConnId id = open(7);  // our scale for 1 MiB: 5
  const Bytes small(128, 1);
  std::uint32_t window = 8192;
  for (int round = 0; round < 5; ++round) {
    for (std::uint32_t i = 0; i < window / 128; ++i) send(kAck, small);
    EXPECT_EQ(read_all(id).size(), window);
    auto out = drain();
    ASSERT_FALSE(out.empty());
    window = std::uint32_t{out.back().window} << 5;
  }
  EXPECT_EQ(window, 32768u);  // 256 x 128, not 1 MiB
}

// The send buffer doubles, up to its maximum, to hold twice what the peer
// lets fly (the smaller of its window and the congestion window).
TEST_F(Core, SendBufferGrowsToTwiceTheFlight) {
  struct Row {
    std::uint16_t window;  // the app's window field (scale 2)
    std::size_t max;
    std::size_t taken;
  };
  // The initial congestion window is 10 segments of 1460: 14600 bytes.
  for (const Row& r : {Row{16000, 65536, 32768},   // 2 x 14600 (cwnd) -> 32768
                       Row{1095, 65536, 16384},    // 2 x 4380 (window) -> 16384
                       Row{16000, 8192, 8192},     // the maximum
                       Row{0, 65536, 4096}}) {     // closed window: the start
    StackConfig cfg;
    cfg.tcp_send_buffer = 4096;
    cfg.tcp_send_buffer_max = r.max;
    make(cfg);
    ConnId id = open(2, r.window);
    EXPECT_EQ(*stack->write(id, Bytes(100000, 3), now()), r.taken) << r.window << " " << r.max;
  }
}

TEST_F(Core, RetransmitTimeoutBackoffAndLimit) {
  StackConfig cfg;
  cfg.keepalive.idle = Duration{0};  // the retry limit alone
  make(cfg);
  ConnId id = open();
  ASSERT_TRUE(stack->write(id, as_bytes("data"), now()));
  auto first = drain();
  ASSERT_EQ(first.size(), 1u);
  advance(900ms);
  EXPECT_TRUE(drain().empty());
  advance(200ms);  // initial RTO of 1 s
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, first[0].seq);
  advance(1500ms);
  EXPECT_TRUE(drain().empty());  // doubled to 2 s
  advance(600ms);
  EXPECT_EQ(drain().size(), 1u);
  for (int i = 0; i < 12; ++i) advance(60s);
  out = drain();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().flags & kRst);
  std::uint8_t b[4];
  auto r = stack->read(id, b, now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(stack->counters().tcp_timeouts, 1u);
  stack->close(id, now());
  EXPECT_EQ(stack->connection_count(), 0u);
}

// A connection silent for the idle time gets a probe (an ACK just left of
// the window); an answer of any kind restarts the idle time, a reset ends
// it, and probes left unanswered end it with a reset of ours.
TEST_F(Core, KeepAliveProbesASilentConnection) {
  enum class Answer { Ack, Reset, None };
  for (const Answer answer : {Answer::Ack, Answer::Reset, Answer::None}) {
    SCOPED_TRACE(static_cast<int>(answer));
    StackConfig cfg;
    cfg.keepalive = {10s, 2s, 3};
    make(cfg);
    const ConnId id = open();
    send(kAck | kPsh, as_bytes("hi"));
    read_all(id);
    drain();
    advance(9s);
    EXPECT_TRUE(drain().empty());
    advance(1s);
    auto probe = drain();
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0].flags, kAck);
    EXPECT_EQ(probe[0].seq, iss);
    EXPECT_EQ(probe[0].ack, seq);
    EXPECT_TRUE(probe[0].payload.empty());
    std::uint8_t b[4];
    if (answer == Answer::Ack) {
      send(kAck);
      for (int i = 0; i < 9; ++i) advance(1s);
      EXPECT_TRUE(drain().empty());  // idle again from the answer
      advance(1s);
      EXPECT_EQ(drain().size(), 1u);
      EXPECT_EQ(stack->read(id, b, now()).error().kind(), IoErrorKind::WouldBlock);
      EXPECT_EQ(stack->counters().tcp_keepalive_probes, 2u);
      continue;
    }
    if (answer == Answer::Reset) {
      send(kRst);
      EXPECT_EQ(stack->read(id, b, now()).error().kind(), IoErrorKind::ConnectionReset);
      advance(60s);
      EXPECT_TRUE(drain().empty());
    } else {
      advance(2s);
      advance(2s);
      EXPECT_EQ(drain().size(), 2u);  // probes two and three
      EXPECT_EQ(stack->read(id, b, now()).error().kind(), IoErrorKind::WouldBlock);
      advance(2s);
      auto out = drain();
      ASSERT_EQ(out.size(), 1u);
      EXPECT_TRUE(out[0].flags & kRst);
      EXPECT_EQ(stack->read(id, b, now()).error().kind(), IoErrorKind::TimedOut);
      EXPECT_EQ(stack->counters().tcp_timeouts, 1u);
      EXPECT_EQ(stack->counters().tcp_keepalive_probes, 3u);
    }
    stack->close(id, now());
    EXPECT_EQ(stack->connection_count(), 0u);
  }
}

// Data the app never acknowledges counts as silence too: no probe of its
// own beside the retransmissions, and the end at the keep-alive's time
// (before the retry limit). A zero idle time turns keep-alive off.
TEST_F(Core, KeepAliveCountsSilenceWithDataInFlightAndCanBeOff) {
  StackConfig cfg;
  cfg.keepalive = {10s, 2s, 3};
  cfg.max_rto = 4s;
  cfg.max_retries = 100;
  make(cfg);
  ConnId id = open();
  ASSERT_TRUE(stack->write(id, as_bytes("data"), now()));
  drain();
  for (int i = 0; i < 15; ++i) advance(1s);
  std::uint8_t b[4];
  EXPECT_EQ(stack->read(id, b, now()).error().kind(), IoErrorKind::WouldBlock);
  advance(1s);  // 10 s + 3 x 2 s
  EXPECT_EQ(stack->read(id, b, now()).error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(stack->counters().tcp_keepalive_probes, 0u);
  stack->close(id, now());

  cfg.keepalive.idle = Duration{0};
  make(cfg);
  id = open();
  for (int i = 0; i < 10; ++i) advance(1h);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(stack->read(id, b, now()).error().kind(), IoErrorKind::WouldBlock);
}

TEST_F(Core, RttSetsTheTimeoutWithFloor) {
  ConnId id = open();
  ASSERT_TRUE(stack->write(id, as_bytes("a"), now()));
  auto out = drain();
  clock.advance(10ms);
  ack += 1;
  send(kAck);
  ASSERT_TRUE(stack->write(id, as_bytes("b"), now()));
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  advance(199ms);
  EXPECT_TRUE(drain().empty());
  advance(2ms);  // srtt 10 ms + 4 * 5 ms is under the 200 ms floor
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(Core, FastRetransmit) {
  ConnId id = open();
  Bytes data(1460 * 6, 3);
  ASSERT_TRUE(stack->write(id, data, now()));
  auto out = drain();
  ASSERT_EQ(out.size(), 6u);
  ack = out[1].seq;  // the second segment is lost
  send(kAck);
  for (int i = 0; i < 3; ++i) send(kAck);
  out = drain();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].seq, ack);
  EXPECT_EQ(out[0].payload.size(), 1460u);
  EXPECT_EQ(stack->counters().tcp_fast_retransmits, 1u);
}

TEST_F(Core, InOrderDataAckedOncePerBatch) {
  ConnId id = open();
  // A batch of in-order segments draws one ACK when the output is looked at.
  for (int i = 0; i < 3; ++i) send(kAck, as_bytes("abcd"));
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, seq);
  EXPECT_TRUE(out[0].payload.empty());
  // A write before the look carries the ACK: no pure ACK beside it.
  send(kAck, as_bytes("efgh"));
  ASSERT_TRUE(stack->write(id, as_bytes("reply"), now()));
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, seq);
  EXPECT_EQ(out[0].payload.size(), 5u);
  ack += 5;
  // Segments past a hole are answered one by one (duplicate ACKs for the
  // sender's fast retransmit), as is the segment filling it.
  const std::uint32_t hole = seq;
  seq = hole + 4;
  send(kAck, as_bytes("jklm"));
  send(kAck, as_bytes("nopq"));
  seq = hole;
  send(kAck, as_bytes("ijkl"));
  out = drain();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ack, hole);
  EXPECT_EQ(out[1].ack, hole);
  EXPECT_EQ(out[2].ack, hole + 12);
  EXPECT_EQ(read_all(id).size(), 28u);
}

// A read waiting with its buffer gets in-order data put straight into it:
// data out of order stays out until the hole fills, what does not fit waits
// in the receive buffer behind it, the window counts the posted bytes until
// a read takes them, and a withdrawn buffer is never written again (its
// bytes come first from the receive buffer).
TEST_F(Core, PostedReadBufferTakesDataInOrder) {
  auto str = [](ByteView b) { return std::string(b.begin(), b.end()); };
  ConnId id = open(std::nullopt);  // no window scale: the field is the window
  const std::uint32_t base = seq;
  Bytes posted(6, 0xEE);
  stack->post_read(id, posted);
  seq = base + 5;
  send(kAck, as_bytes("world!!"));
  drain();
  EXPECT_FALSE(stack->readable(id));
  EXPECT_EQ(posted, Bytes(6, 0xEE));
  seq = base;
  send(kAck, as_bytes("hello"));
  seq = base + 12;
  auto out = drain();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().ack, base + 12);
  EXPECT_EQ(out.back().window, 65535 - 12);
  EXPECT_TRUE(stack->readable(id));
  EXPECT_EQ(str(posted), "hellow");
  // The posted buffer's bytes, and none of the receive buffer's (it is full).
  auto n = stack->read(id, posted, now());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(str(read_all(id)), "orld!!");

  // Withdrawn with data in it: the bytes go back in front of later data
  // and the buffer is not written again.
  Bytes gone(64, 0);
  stack->post_read(id, gone);
  send(kAck, as_bytes("abc"));
  stack->unpost_read(id);
  std::fill(gone.begin(), gone.end(), 0xEE);
  send(kAck, as_bytes("def"));
  EXPECT_EQ(gone, Bytes(64, 0xEE));
  EXPECT_EQ(str(read_all(id)), "abcdef");
  // A read with another buffer while one holds data: the posted bytes come
  // first and the posting ends.
  Bytes left(64, 0);
  stack->post_read(id, left);
  send(kAck, as_bytes("ghi"));
  Bytes got(2);
  n = stack->read(id, got, now());
  ASSERT_TRUE(n);
  EXPECT_EQ(str(ByteView(got).first(*n)), "gh");
  send(kAck | kFin, as_bytes("jk"));
  EXPECT_EQ(left[3], 0);
  EXPECT_EQ(str(read_all(id)), "ijk");
  n = stack->read(id, got, now());
  EXPECT_TRUE(n && *n == 0);
}

// A super-packet from an offloading TUN: one segment far past the MSS in an
// IP packet far past the MTU is taken whole and acknowledged once.
TEST_F(Core, SegmentLongerThanMssAndMtu) {
  ConnId id = open();
  Bytes big(60000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  send(kAck, big);
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, seq);
  EXPECT_EQ(read_all(id), big);
}

TEST_F(Core, OutOfWindowAndOutOfOrder) {
  ConnId id = open();
  const std::uint32_t base = seq;
  seq = base + 1000000;  // far past the window
  send(kAck, as_bytes("zz"));
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, base);
  seq = base - 500;  // old duplicate
  send(kAck, as_bytes("old"));
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, base);
  EXPECT_FALSE(stack->readable(id));
  seq = base + 3;  // arrives before the hole
  send(kAck | kFin, as_bytes("def"));
  seq = base;
  send(kAck, as_bytes("abc"));
  out = drain();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().ack, base + 7);  // data and the early FIN
  EXPECT_EQ(read_all(id), Bytes(as_bytes("abcdef").begin(), as_bytes("abcdef").end()));
}

TEST_F(Core, StraySegmentsGetReset) {
  send(kAck, as_bytes("x"));
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kRst);
  EXPECT_EQ(out[0].seq, ack);
  send(kFin);
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kRst | kAck);
  EXPECT_EQ(out[0].ack, seq);
  send(kRst);
  EXPECT_TRUE(drain().empty());
}

TEST_F(Core, BacklogBoundsHalfOpen) {
  StackConfig cfg;
  cfg.tcp_buffer_size = 4;
  make(cfg);
  for (std::uint16_t p = 0; p < 10; ++p) {
    app.port = static_cast<std::uint16_t>(50000 + p);
    send(kSyn);
  }
  EXPECT_EQ(drain().size(), 4u);
  EXPECT_EQ(stack->counters().tcp_syn_dropped, 6u);
  EXPECT_EQ(stack->connection_count(), 4u);
  for (int i = 0; i < 6; ++i) advance(64s);  // SYN-ACK retries run out
  EXPECT_EQ(stack->connection_count(), 0u);
  EXPECT_EQ(stack->backlog(), 0u);
}

TEST_F(Core, DropSendsResetUnlessBothEnded) {
  ConnId id = open();
  send(kAck | kFin);  // only the app's direction ended
  drain();
  stack->close(id, now());
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kRst | kAck);
  EXPECT_EQ(stack->connection_count(), 0u);
}

TEST_F(Core, UdpAndIcmp) {
  Bytes in = build_udp_packet(app, server, as_bytes("query"));
  stack->input(in, now());
  auto d = stack->receive_datagram();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->source, app);
  EXPECT_EQ(d->destination, server);
  EXPECT_EQ(as_chars(d->payload), "query");

  Bytes big(3000, 0x5A);
  stack->send_datagram(server, app, big);
  EXPECT_EQ(stack->output_size(), 3u);
  EXPECT_EQ(stack->counters().udp_fragments_out, 3u);
  Bytes joined;
  while (stack->has_output()) {
    Bytes f = stack->pop_output();
    EXPECT_EQ(internet_checksum({f.data(), 20}), 0);
    EXPECT_LE(f.size(), 1500u);
    const std::size_t off = (load_be16(&f[6]) & 0x1FFF) * 8u;
    joined.resize(std::max(joined.size(), off + f.size() - 20));
    std::copy(f.begin() + 20, f.end(), joined.begin() + static_cast<std::ptrdiff_t>(off));
  }
  ASSERT_EQ(joined.size(), 3008u);
  EXPECT_EQ(transport_checksum(server.addr, app.addr, 17, joined), 0);

  // Echo request to any address.
  Bytes icmp = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  store_be16(&icmp[2], internet_checksum(icmp));
  Bytes echo;
  put_ip_header(echo, app.addr, server.addr, 1, icmp.size());
  put_bytes(echo, icmp);
  stack->input(echo, now());
  ASSERT_TRUE(stack->has_output());
  Bytes reply = stack->pop_output();
  EXPECT_EQ(reply[20], 0);
  EXPECT_TRUE(std::equal(server.addr.octets.begin(), server.addr.octets.begin() + 4, reply.begin() + 12));
  EXPECT_EQ(internet_checksum({reply.data() + 20, reply.size() - 20}), 0);
  // Any other ICMP is dropped and counted.
  icmp[0] = 13;
  store_be16(&icmp[2], 0);
  store_be16(&icmp[2], internet_checksum(icmp));
  Bytes other;
  put_ip_header(other, app.addr, server.addr, 1, icmp.size());
  put_bytes(other, icmp);
  stack->input(other, now());
  EXPECT_FALSE(stack->has_output());
  EXPECT_EQ(stack->counters().icmp_dropped, 1u);
}

TEST_F(Core, DropsFragmentsExtensionsAndBadChecksums) {
  Bytes frag = build_tcp_packet({app, server, 1, 0, kSyn, 100, {}, {}});
  store_be16(&frag[6], 0x2000);
  frag[10] = frag[11] = 0;
  store_be16(&frag[10], internet_checksum({frag.data(), 20}));
  stack->input(frag, now());
  EXPECT_EQ(stack->counters().ipv4_fragment_dropped, 1u);

  Bytes bad = build_tcp_packet({app, server, 1, 0, kSyn, 100, {}, {}});
  bad[25] ^= 1;
  stack->input(bad, now());
  EXPECT_EQ(stack->counters().tcp_checksum_dropped, 1u);

  Bytes ext = {0x60, 0, 0, 0, 0, 8, 0, 64};
  ext.resize(48, 0);
  stack->input(ext, now());
  EXPECT_EQ(stack->counters().ipv6_extension_dropped, 1u);

  StackConfig cfg;
  cfg.udp_buffer_size = 2;
  make(cfg);
  for (int i = 0; i < 5; ++i) stack->input(build_udp_packet(app, server, as_bytes("q")), now());
  EXPECT_EQ(stack->datagram_queue_size(), 2u);
  EXPECT_EQ(stack->counters().udp_queue_dropped, 3u);
  EXPECT_FALSE(stack->has_output());
}

// With vnet output every packet for the TUN side is a frame: data goes in
// super-segments (as much as the window allows, cut at the MSS by the
// kernel, checksum left partial), everything else behind a header that asks
// nothing. Checked as the kernel reads them.
TEST_F(Core, VnetOutputSendsFramesWithSuperSegments) {
  StackConfig cfg;
  cfg.vnet_output = true;
  make(cfg);
  struct Frame {
    VnetHeader header;
    Bytes packet;  // checksum completed as the kernel would
  };
  auto frames = [&] {
    std::vector<Frame> out;
    while (stack->has_output()) {
      Bytes f = stack->pop_output();
      const auto h = parse_vnet_header(f);
      auto p = take_vnet_frame(f);
      EXPECT_TRUE(h && p);
      if (!h || !p) break;
      const auto parsed = preparse_packet(*p);
      EXPECT_TRUE(parsed);
      EXPECT_EQ(load_be16(&(*p)[2]), p->size());
      EXPECT_EQ(transport_checksum(parsed->source, parsed->destination, 6, p->subspan(20)), 0);
      out.push_back({*h, Bytes(p->begin(), p->end())});
    }
    return out;
  };
  // The handshake goes as a plain packet behind an empty header.
  Bytes opts = {2, 4, 0x05, 0xb4, 1, 3, 3, 7};
  send(kSyn, {}, opts, 65535);
  auto out = frames();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].header, VnetHeader{});
  iss = load_be32(&out[0].packet[24]);
  ack = iss + 1;
  send(kAck, {}, {}, 2048);  // window 2048 << 7 = 256 KiB
  auto c = stack->accept();
  ASSERT_TRUE(c);

  Bytes data(100000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_EQ(*stack->write(c->id, data, now()), data.size());
  // The initial window (10 MSS) as one super-segment.
  out = frames();
  ASSERT_EQ(out.size(), 1u);
  const VnetHeader gso{kVnetNeedsChecksum, kVnetGsoTcpV4, 40, 1460, 20, 16};
  EXPECT_EQ(out[0].header, gso);
  EXPECT_EQ(out[0].packet.size(), 40u + 14600);
  EXPECT_EQ(load_be32(&out[0].packet[24]), iss + 1);
  EXPECT_TRUE(std::equal(out[0].packet.begin() + 40, out[0].packet.end(), data.begin()));
  // Acknowledged, the doubled window goes: one more super-segment; the
  // rest of the data (less than the window) ends with a short tail.
  ack += 14600;
  send(kAck, {}, {}, 2048);
  out = frames();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packet.size(), 40u + 29200);
  ack += 29200;
  send(kAck, {}, {}, 2048);
  out = frames();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packet.size(), 40u + (100000 - 43800));
  EXPECT_EQ(out[0].packet[33] & kPsh, kPsh);
  EXPECT_TRUE(std::equal(out[0].packet.begin() + 40, out[0].packet.end(), data.begin() + 43800));
  // A pure ACK of data in: a plain packet behind an empty header.
  send(kAck, as_bytes("hi"), {}, 2048);
  out = frames();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].header, VnetHeader{});
  EXPECT_EQ(load_be32(&out[0].packet[28]), seq);
}

// A checksum the TUN side vouches for is not checked again (an offloading
// kernel leaves only the pseudo-header's sum in the field); one nobody
// vouches for is, and the IP header's own checksum always is.
TEST_F(Core, TrustedTransportChecksumsAreNotCheckedAgain) {
  auto partial = [](Bytes p, std::uint8_t protocol, std::size_t field) {
    ChecksumSum pseudo;
    pseudo.add(ByteView(p).subspan(12, 8));
    pseudo.add_u16(protocol);
    pseudo.add_u32(static_cast<std::uint32_t>(p.size() - 20));
    store_be16(&p[20 + field], static_cast<std::uint16_t>(~pseudo.finish()));
    return p;
  };
  const Bytes syn = partial(build_tcp_packet({app, server, 1, 0, kSyn, 100, {}, {}}), 6, 16);
  const Bytes datagram = partial(build_udp_packet(app, server, as_bytes("query")), 17, 6);
  Bytes bad_ip = syn;
  bad_ip[8] ^= 1;  // TTL: the header checksum no longer fits
  struct Row {
    const char* name;
    const Bytes& packet;
    TransportChecksum checksum;
    bool taken;
  };
  const Row rows[] = {
      {"tcp unverified", syn, TransportChecksum::Unverified, false},
      {"tcp trusted", syn, TransportChecksum::Trusted, true},
      {"udp unverified", datagram, TransportChecksum::Unverified, false},
      {"udp trusted", datagram, TransportChecksum::Trusted, true},
      {"bad ip header trusted", bad_ip, TransportChecksum::Trusted, false},
  };
  for (const Row& r : rows) {
    make({});
    stack->input(r.packet, now(), r.checksum);
    const bool taken = stack->has_output() || stack->datagram_queue_size() > 0;
    EXPECT_EQ(taken, r.taken) << r.name;
    const auto& c = stack->counters();
    EXPECT_EQ(c.tcp_checksum_dropped + c.udp_checksum_dropped + c.malformed, r.taken ? 0u : 1u) << r.name;
  }
}

// A packet the pre-parser accepted goes into the stack with its mark: every
// packet ends as it does without (counted the same, answered the same), and
// a UDP checksum the pre-parser checked is not summed again.
TEST_F(Core, PreparsedPacketsEndAsUnparsedOnes) {
  const std::uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const std::uint8_t b6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const IpEndpoint app6{IpAddress::v6_from(a6), 40000}, server6{IpAddress::v6_from(b6), 443};
  auto fix_header = [](Bytes p) {
    p[10] = p[11] = 0;
    store_be16(&p[10], internet_checksum({p.data(), 20}));
    return p;
  };
  auto echo = [](const IpEndpoint& from, const IpEndpoint& to) {
    Bytes icmp = {std::uint8_t(from.addr.v6 ? 128 : 8), 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
    Bytes p;
    put_ip_header(p, from.addr, to.addr, from.addr.v6 ? 58 : 1, icmp.size());
    const std::size_t at = p.size();
    put_bytes(p, icmp);
    store_be16(&p[at + 2], from.addr.v6 ? transport_checksum(from.addr, to.addr, 58, icmp) : internet_checksum(icmp));
    return p;
  };
  const Bytes syn = build_tcp_packet({app, server, 1, 0, kSyn, 100, {}, {}});
  Bytes zero_sum = build_udp_packet(app, server, as_bytes("query"));
  store_be16(&zero_sum[26], 0);
  Bytes bad_ip = syn;
  bad_ip[8] ^= 1;
  Bytes fragment = syn;
  store_be16(&fragment[6], 0x2000);
  Bytes bad_tcp = syn;
  bad_tcp[25] ^= 1;
  Bytes hop_by_hop = {0x60, 0, 0, 0, 0, 8, 0, 64};
  hop_by_hop.resize(48, 0);
  Bytes gre = syn;
  gre[9] = 47;
  struct Row {
    const char* name;
    Bytes packet;
  };
  const Row rows[] = {
      {"udp", build_udp_packet(app, server, as_bytes("query"))},
      {"udp without checksum", zero_sum},
      {"tcp syn", syn},
      {"tcp syn ipv6", build_tcp_packet({app6, server6, 1, 0, kSyn, 100, {}, {}})},
      {"icmp echo", echo(app, server)},
      {"icmpv6 echo", echo(app6, server6)},
      {"bad ip header checksum", bad_ip},
      {"tcp fragment", fix_header(fragment)},
      {"bad tcp checksum", bad_tcp},
      {"ipv6 extension", hop_by_hop},
      {"other protocol", fix_header(gre)},
  };
  auto figures = [](const Stack& s) {
    const auto& c = s.counters();
    return std::vector<std::uint64_t>{c.packets_in,       c.malformed,        c.ipv4_fragment_dropped,
                                      c.ipv6_extension_dropped, c.protocol_dropped, c.tcp_checksum_dropped,
                                      c.udp_in,           c.udp_checksum_dropped, c.icmp_echo_replies,
                                      c.icmp_dropped,     c.tcp_rst_sent};
  };
  for (const Row& r : rows) {
    auto parsed = preparse_packet(r.packet);
    ASSERT_TRUE(parsed) << r.name;
    Stack plain, preparsed;
    plain.input(r.packet, now());
    preparsed.input(r.packet, parsed->mark(), now());
    EXPECT_EQ(figures(preparsed), figures(plain)) << r.name;
    EXPECT_EQ(preparsed.output_size(), plain.output_size()) << r.name;
    EXPECT_EQ(preparsed.backlog(), plain.backlog()) << r.name;
    ASSERT_EQ(preparsed.datagram_queue_size(), plain.datagram_queue_size()) << r.name;
    if (auto d = preparsed.receive_datagram()) {
      EXPECT_EQ(d->payload, plain.receive_datagram()->payload) << r.name;
      EXPECT_EQ(d->source, app) << r.name;
      EXPECT_EQ(d->destination, server) << r.name;
    }
  }
  EXPECT_TRUE(preparse_packet(rows[0].packet)->udp_checksum_verified);

  // The mark is what the stack goes by: a datagram said to be checked is
  // not summed again; one not said to be is.
  Bytes changed = build_udp_packet(app, server, as_bytes("query"));
  PreparseMark mark = preparse_packet(changed)->mark();
  changed.back() ^= 1;
  stack->input(changed, mark, now());
  EXPECT_EQ(stack->datagram_queue_size(), 1u);
  mark.udp_checksum_verified = false;
  stack->input(changed, mark, now());
  EXPECT_EQ(stack->counters().udp_checksum_dropped, 1u);
  // A mark that does not fit the packet is malformed, never read past it.
  mark.end = changed.size() + 1;
  stack->input(changed, mark, now());
  EXPECT_EQ(stack->counters().malformed, 1u);
}

}  // namespace
}  // namespace quorb::netstack
