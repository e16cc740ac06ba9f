// The async layer: the core on one worker, its streams and sockets used on
// that worker, its packet sink and source from other workers and plain
// threads. The test plays the application's TCP with scripted segments
// through the packet sink and stream.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/named_runtime.h"
#include "netstack/net_stack.h"
#include "netstack/net_stack_testing.h"
#include "netstack/packet.h"
#include "netstack/preparse.h"

namespace quorb::netstack {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

IpEndpoint ep(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  const std::uint8_t o[4] = {a, b, c, d};
  return {IpAddress::v4_from(o), port};
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Segment {
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  Bytes payload;
};

// Waits for a future without hanging the suite when the code under test does.
template <class T>
T get(std::future<T>& f) {
  if (f.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "timed out";
  return f.get();
}

class AsyncStack : public ::testing::Test {
 protected:
  void SetUp() override {
    auto workers = NamedRuntime::workers_of(runtime.executor());
    stack_ex = workers[0];
    other_ex = workers[1];
  }
  void TearDown() override {
    if (stack) stack->stop();
  }

  void start(StackConfig cfg = {}) {
    stack = NetStack::create(stack_ex, cfg);
    asio::co_spawn(stack_ex, run(stack), asio::detached);
  }
  static asio::awaitable<void> run(std::shared_ptr<NetStack> s) { co_await s->run(); }

  // The application's side, from the test thread.
  void feed(std::uint8_t flags, std::string_view payload = {}, ByteView options = {}) {
    const Bytes data = text(payload);
    ASSERT_TRUE(stack->send_packet_blocking(build_tcp_packet({app, server, seq, ack, flags, 65535, options, data})));
    seq += static_cast<std::uint32_t>(data.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
  }
  // The stack's next segment towards the application.
  Segment next_segment() {
    while (pending.empty()) {
      auto got = runtime.block_on(stack->next_packets());
      EXPECT_TRUE(got && !got->empty());
      if (!got || got->empty()) return {};
      for (auto& p : *got) pending.push_back(std::move(p));
    }
    Bytes p = std::move(pending.front());
    pending.pop_front();
    auto parsed = preparse_packet(p);
    EXPECT_TRUE(parsed);
    const std::uint8_t* t = p.data() + 20;
    Segment s{load_be32(t + 4), load_be32(t + 8), t[13], {}};
    s.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(parsed->payload_offset), p.end());
    return s;
  }
  // Handshake up to the final ACK; the stream is then ready to accept.
  void connect() {
    const std::uint8_t opts[4] = {2, 4, 0x05, 0xb4};
    feed(kSyn, {}, opts);
    const Segment syn_ack = next_segment();
    ASSERT_EQ(syn_ack.flags, kSyn | kAck);
    ack = syn_ack.seq + 1;
    feed(kAck);
  }
  // Runs op on the stack's worker, from the test thread.
  template <class T>
  Result<T, BlockOnError> on_stack(asio::awaitable<T> op) {
    return runtime.block_on(asio::co_spawn(stack_ex, std::move(op), asio::use_awaitable));
  }
  std::unique_ptr<TcpStream> accept_stream() {
    auto a = on_stack(stack->accept());
    EXPECT_TRUE(a && *a);
    if (!a || !*a) return nullptr;
    return std::move((*a)->stream);
  }
  // Everything posted to the stack's worker before this has run.
  void settle() { (void)runtime.block_on(testing::connection_count(stack)); }

  NamedRuntime runtime{"quorb-ns-test", 2};
  asio::any_io_executor stack_ex, other_ex;
  std::shared_ptr<NetStack> stack;
  std::deque<Bytes> pending;
  IpEndpoint app = ep(198, 19, 0, 2, 40000);
  IpEndpoint server = ep(203, 0, 113, 9, 80);
  std::uint32_t seq = 1000;
  std::uint32_t ack = 0;
};

// ---- the runner's end ----

enum class Ending { Stop, CancelRunner, RunnerTaskEnds };

class RunnerEnd : public AsyncStack, public ::testing::WithParamInterface<Ending> {};

template <class T>
void spawn_into(asio::any_io_executor ex, asio::awaitable<T> op, std::shared_ptr<std::promise<T>> p) {
  asio::co_spawn(ex, std::move(op), [p](std::exception_ptr e, T v) {
    if (e) p->set_exception(e);
    else p->set_value(std::move(v));
  });
}

// The task that owns the runner ends (here: the other branch of || won).
asio::awaitable<void> run_until_timer(std::shared_ptr<NetStack> s, std::shared_ptr<asio::steady_timer> t) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (s->run() || t->async_wait(asio::as_tuple(asio::use_awaitable)));
}

bool is_stopped(const IoError& e) {
  return e.kind() == IoErrorKind::ConnectionAborted && e.to_string().find("network stack stopped") != std::string::npos;
}

TEST_P(RunnerEnd, FailsPendingAndLaterOperations) {
  StackConfig cfg;
  cfg.tcp_send_buffer = cfg.tcp_send_buffer_max = 4096;
  stack = NetStack::create(stack_ex, cfg);
  asio::cancellation_signal cancel;
  auto timer = std::make_shared<asio::steady_timer>(stack_ex, asio::steady_timer::time_point::max());
  switch (GetParam()) {
    case Ending::Stop:
      asio::co_spawn(stack_ex, run(stack), asio::detached);
      break;
    case Ending::CancelRunner:
      asio::co_spawn(stack_ex, stack->run(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      break;
    case Ending::RunnerTaskEnds:
      asio::co_spawn(stack_ex, run_until_timer(stack, timer), asio::detached);
      break;
  }
  connect();
  auto stream = std::shared_ptr<TcpStream>(accept_stream());
  ASSERT_TRUE(stream);
  // The send buffer fills (no ACK comes), so the second write waits.
  const Bytes big(8192, 0x55);
  auto w = on_stack(stream->write(big));
  ASSERT_TRUE(w && *w);
  ASSERT_EQ(**w, 4096u);

  // Pending operations.
  auto read_p = std::make_shared<std::promise<IoResult<std::size_t>>>();
  auto write_p = std::make_shared<std::promise<IoResult<std::size_t>>>();
  auto accept_p = std::make_shared<std::promise<IoResult<AcceptedStream>>>();
  auto udp_p = std::make_shared<std::promise<IoResult<UdpDatagram>>>();
  auto read_f = read_p->get_future(), write_f = write_p->get_future();
  auto accept_f = accept_p->get_future();
  auto udp_f = udp_p->get_future();
  auto buf = std::make_shared<std::vector<std::uint8_t>>(1024);
  spawn_into(stack_ex, stream->read(*buf), read_p);
  spawn_into(stack_ex, stream->write(big), write_p);
  spawn_into(stack_ex, stack->accept(), accept_p);
  spawn_into(stack_ex, stack->receive_datagram(), udp_p);
  EXPECT_EQ(read_f.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(write_f.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(accept_f.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(udp_f.wait_for(0ms), std::future_status::timeout);

  switch (GetParam()) {
    case Ending::Stop:
      stack->stop();
      break;
    case Ending::CancelRunner:
      asio::post(stack_ex, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
      break;
    case Ending::RunnerTaskEnds:
      asio::post(stack_ex, [timer] { timer->cancel(); });
      break;
  }
  auto r = get(read_f);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_stopped(r.error())) << r.error().to_string();
  auto w2 = get(write_f);
  ASSERT_FALSE(w2);
  EXPECT_TRUE(is_stopped(w2.error())) << w2.error().to_string();
  auto a = get(accept_f);
  ASSERT_FALSE(a);
  EXPECT_TRUE(is_stopped(a.error()));
  auto u = get(udp_f);
  ASSERT_FALSE(u);
  EXPECT_TRUE(is_stopped(u.error()));

  // Later operations fail at once.
  EXPECT_TRUE(stack->stopped());
  auto later_read = on_stack(stream->read(*buf));
  ASSERT_TRUE(later_read);
  EXPECT_FALSE(*later_read);
  auto later_write = on_stack(stream->write(big));
  ASSERT_TRUE(later_write);
  EXPECT_FALSE(*later_write);
  auto later_shutdown = on_stack(stream->shutdown());
  ASSERT_TRUE(later_shutdown);
  EXPECT_FALSE(*later_shutdown);
  auto later_accept = on_stack(stack->accept());
  ASSERT_TRUE(later_accept);
  EXPECT_FALSE(*later_accept);
  auto later_send_to = on_stack(stack->send_to(text("x"), {}, {}));
  ASSERT_TRUE(later_send_to);
  EXPECT_FALSE(*later_send_to);
  auto later_packet = runtime.block_on(stack->send_packet(text("x")));
  ASSERT_TRUE(later_packet);
  EXPECT_FALSE(*later_packet);
  EXPECT_FALSE(stack->send_packet_blocking(text("x")));
  auto packets = runtime.block_on(stack->next_packets());
  ASSERT_TRUE(packets);
  EXPECT_TRUE(packets->empty());
  // A second runner is refused rather than bringing the stack back.
  auto again = on_stack(stack->run());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

INSTANTIATE_TEST_SUITE_P(Endings, RunnerEnd,
                         ::testing::Values(Ending::Stop, Ending::CancelRunner, Ending::RunnerTaskEnds),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ending::Stop: return std::string("Stop");
                             case Ending::CancelRunner: return std::string("CancelRunner");
                             case Ending::RunnerTaskEnds: return std::string("RunnerTaskEnds");
                           }
                           return std::string();
                         });

// ---- the packet sink ----

// Blocks the stack's worker until the returned promise is set.
std::shared_ptr<std::promise<void>> hold_worker(asio::any_io_executor ex) {
  auto release = std::make_shared<std::promise<void>>();
  auto held = std::make_shared<std::promise<void>>();
  asio::post(ex, [f = release->get_future().share(), held] {
    held->set_value();
    f.wait();
  });
  held->get_future().wait();
  return release;
}

asio::awaitable<void> send_each(std::shared_ptr<NetStack> s, std::vector<Bytes> packets,
                                std::shared_ptr<std::atomic<int>> sent) {
  for (auto& p : packets) {
    auto r = co_await s->send_packet(std::move(p));
    if (!r) co_return;
    ++*sent;
  }
}

TEST_F(AsyncStack, SinkWaitsForRoom) {
  StackConfig cfg;
  cfg.buffer_size = 2;
  start(cfg);
  const Bytes datagram = build_udp_packet(app, server, text("ping"));
  auto release = hold_worker(stack_ex);

  // The awaitable send takes two packets and waits with the third.
  auto sent = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(other_ex, send_each(stack, {datagram, datagram, datagram}, sent), asio::detached);
  for (int i = 0; i < 1000 && *sent < 2; ++i) std::this_thread::sleep_for(1ms);
  // A plain thread's blocking send waits too.
  std::atomic<bool> blocking_done{false};
  std::thread blocker([&] {
    EXPECT_TRUE(stack->send_packet_blocking(datagram));
    blocking_done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(*sent, 2);
  EXPECT_FALSE(blocking_done);

  release->set_value();
  blocker.join();
  for (int i = 0; i < 1000 && *sent < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*sent, 3);
  settle();
  EXPECT_EQ(stack->counters().udp_in, 4u);

  // stop() frees a blocked sender even while the worker is busy.
  release = hold_worker(stack_ex);
  ASSERT_TRUE(stack->send_packet_blocking(datagram));
  ASSERT_TRUE(stack->send_packet_blocking(datagram));
  std::thread stuck([&] { EXPECT_FALSE(stack->send_packet_blocking(datagram)); });
  std::this_thread::sleep_for(50ms);
  stack->stop();
  stuck.join();
  release->set_value();
}

// ---- wait_readable and try_read ----

class Readiness : public AsyncStack, public ::testing::WithParamInterface<bool> {};

struct ReadinessResult {
  bool would_block_first = false;
  std::string got;
  bool would_block_after_data = false;
  std::optional<IoResult<std::size_t>> last;
};

asio::awaitable<ReadinessResult> read_by_readiness(std::shared_ptr<TcpStream> s,
                                                   std::shared_ptr<std::promise<void>> waiting,
                                                   std::shared_ptr<std::promise<void>> drained) {
  ReadinessResult out;
  std::uint8_t buf[2];
  auto r = s->try_read(buf);
  out.would_block_first = !r && r.error().kind() == IoErrorKind::WouldBlock;
  waiting->set_value();
  co_await s->wait_readable();
  // Small reads drain what arrived.
  for (;;) {
    r = s->try_read(buf);
    if (!r || *r == 0) break;
    out.got.append(reinterpret_cast<char*>(buf), *r);
  }
  out.would_block_after_data = !r && r.error().kind() == IoErrorKind::WouldBlock;
  drained->set_value();
  for (;;) {
    co_await s->wait_readable();
    r = s->try_read(buf);
    if (r && *r > 0) continue;
    if (!r && r.error().kind() == IoErrorKind::WouldBlock) continue;
    break;
  }
  out.last = r;
  co_return out;
}

TEST_P(Readiness, WaitReadableThenTryRead) {
  const bool reset = GetParam();
  start();
  connect();
  auto stream = std::shared_ptr<TcpStream>(accept_stream());
  ASSERT_TRUE(stream);
  auto waiting = std::make_shared<std::promise<void>>();
  auto drained = std::make_shared<std::promise<void>>();
  auto waiting_f = waiting->get_future(), drained_f = drained->get_future();
  auto p = std::make_shared<std::promise<ReadinessResult>>();
  auto f = p->get_future();
  spawn_into(stack_ex, read_by_readiness(stream, waiting, drained), p);
  waiting_f.wait();
  feed(kAck | kPsh, "hello");
  drained_f.wait();
  feed(reset ? kRst : kFin | kAck);
  const ReadinessResult r = get(f);
  EXPECT_TRUE(r.would_block_first);
  EXPECT_EQ(r.got, "hello");
  EXPECT_TRUE(r.would_block_after_data);
  ASSERT_TRUE(r.last);
  if (reset) {
    ASSERT_FALSE(*r.last);
    EXPECT_EQ(r.last->error().kind(), IoErrorKind::ConnectionReset);
  } else {
    ASSERT_TRUE(*r.last);
    EXPECT_EQ(**r.last, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, Readiness, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Reset" : "Fin"); });

// A reader waiting for readiness wakes for data, not for the ACK of what
// its stream wrote (which only frees send room): a wake that finds nothing
// to read costs the relay a round for nothing on every ACK.
struct WakeCount {
  int empty_wakes = 0;
  std::string got;
};

asio::awaitable<WakeCount> wait_for_data(std::shared_ptr<TcpStream> s, std::shared_ptr<std::promise<void>> waiting) {
  WakeCount out;
  waiting->set_value();
  std::uint8_t buf[16];
  for (;;) {
    auto ready = co_await s->wait_readable();
    if (!ready) break;
    auto r = s->try_read(buf);
    if (!r && r.error().kind() == IoErrorKind::WouldBlock) {
      ++out.empty_wakes;
      continue;
    }
    if (r) out.got.assign(reinterpret_cast<char*>(buf), *r);
    break;
  }
  co_return out;
}

TEST_F(AsyncStack, AckOfWrittenDataWakesNoReader) {
  start();
  connect();
  auto stream = std::shared_ptr<TcpStream>(accept_stream());
  ASSERT_TRUE(stream);
  auto waiting = std::make_shared<std::promise<void>>();
  auto waiting_f = waiting->get_future();
  auto p = std::make_shared<std::promise<WakeCount>>();
  auto f = p->get_future();
  spawn_into(stack_ex, wait_for_data(stream, waiting), p);
  waiting_f.wait();
  settle();
  const Bytes out = text("response");
  auto w = on_stack(stream->write(out));
  ASSERT_TRUE(w && *w && **w == out.size());
  const Segment data = next_segment();
  ASSERT_EQ(data.payload, out);
  ack = data.seq + static_cast<std::uint32_t>(data.payload.size());
  feed(kAck);
  settle();
  feed(kAck | kPsh, "next");
  const WakeCount r = get(f);
  EXPECT_EQ(r.empty_wakes, 0);
  EXPECT_EQ(r.got, "next");
}

// A waiting read lends its buffer to the core. Cancelled, it takes the
// buffer back: data arriving later never lands there. Data out of order
// while a read waits reaches it only once the hole fills, in order.
asio::awaitable<bool> read_cancelled(std::shared_ptr<TcpStream> s, std::shared_ptr<Bytes> buf) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
  auto raced = co_await (s->read(*buf) || t.async_wait(asio::use_awaitable));
  co_return raced.index() == 1;
}

TEST_F(AsyncStack, CancelledReadLetsGoAndDataWaitsForTheHole) {
  start();
  connect();
  auto stream = std::shared_ptr<TcpStream>(accept_stream());
  ASSERT_TRUE(stream);
  auto read_into = [&](std::shared_ptr<Bytes> buf) {
    auto p = std::make_shared<std::promise<IoResult<std::size_t>>>();
    spawn_into(stack_ex, stream->read(*buf), p);
    return p->get_future();
  };
  auto gone = std::make_shared<Bytes>(64, 0xEE);
  auto cancelled = std::make_shared<std::promise<bool>>();
  auto cancelled_f = cancelled->get_future();
  spawn_into(stack_ex, read_cancelled(stream, gone), cancelled);
  ASSERT_TRUE(get(cancelled_f));
  const std::uint32_t base = seq;
  feed(kAck | kPsh, "hello ");
  settle();
  EXPECT_EQ(*gone, Bytes(64, 0xEE));
  auto buf = std::make_shared<Bytes>(64);
  auto first = read_into(buf);
  auto n = get(first);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(*n)), "hello ");

  auto second = read_into(buf);
  seq = base + 11;
  feed(kAck | kPsh, "!");
  settle();
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  seq = base + 6;
  feed(kAck | kPsh, "world");
  n = get(second);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(*n)), "world!");
  EXPECT_EQ(*gone, Bytes(64, 0xEE));
}

// A sender fills the stack's spent input buffers again: once the next batch
// is drained, the last one's come back emptied with their storage; a batch
// that goes straight into the core comes back at once.
TEST_F(AsyncStack, SpentInputBuffersComeBackForReuse) {
  start();
  std::vector<Bytes> spare;
  stack->reuse_buffers(spare, 0);  // this sender reuses buffers
  const Bytes datagram = build_udp_packet(app, server, Bytes(1000, 7));
  std::vector<Bytes> first = {datagram, datagram, datagram};
  ASSERT_TRUE(stack->send_packets_blocking(first));
  settle();
  ASSERT_TRUE(stack->send_packet_blocking(datagram));
  settle();
  EXPECT_EQ(stack->counters().udp_in, 4u);
  stack->reuse_buffers(spare, 2);
  ASSERT_EQ(spare.size(), 2u);
  stack->reuse_buffers(spare, 64);
  ASSERT_EQ(spare.size(), 3u);
  for (const Bytes& b : spare) {
    EXPECT_TRUE(b.empty());
    EXPECT_GE(b.capacity(), datagram.size());
  }
  // Filled again, they carry packets like any others.
  spare[0].assign(datagram.begin(), datagram.end());
  ASSERT_TRUE(stack->send_packet_blocking(std::move(spare[0])));
  settle();
  EXPECT_EQ(stack->counters().udp_in, 5u);
  // Straight into the core (sent on the stack's worker with nothing queued):
  // back as soon as the send returns.
  stack->reuse_buffers(spare, 64);  // the ones back so far
  spare.clear();
  std::vector<Bytes> direct = {datagram, datagram};
  const std::uint8_t* const last_at = direct[1].data();
  auto sent = asio::co_spawn(stack_ex, stack->send_packets(std::move(direct)), asio::use_future).get();
  ASSERT_TRUE(sent);
  EXPECT_EQ(stack->counters().udp_in, 7u);
  stack->reuse_buffers(spare, 64);
  ASSERT_EQ(spare.size(), 2u);
  EXPECT_EQ(spare[0].data(), last_at);
  EXPECT_TRUE(spare[0].empty() && spare[1].empty());
  stack->stop();
  spare.clear();
  stack->reuse_buffers(spare, 64);
  EXPECT_TRUE(spare.empty());
}

// Hands three empty 1500-byte buffers back to the stack.
asio::awaitable<void> give_three(std::shared_ptr<NetStack> stack) {
  std::vector<Bytes> spent(3);
  for (Bytes& b : spent) b.reserve(1500);
  stack->recycle_output(spent);
  co_return;
}

// Output buffers handed back, from the stack's worker or any other thread,
// carry later packets; the stack frees those it keeps once none have come
// back for a while, and when it stops.
TEST_F(AsyncStack, OutputBuffersComeBackAndGoWhenIdle) {
  start();
  const asio::ip::udp::endpoint from(asio::ip::make_address("203.0.113.9"), 53);
  const asio::ip::udp::endpoint to(asio::ip::make_address("198.19.0.2"), 40000);
  auto answer = [&](std::uint8_t fill) {
    auto sent = on_stack(stack->send_to(Bytes(1000, fill), from, to));
    EXPECT_TRUE(sent && *sent);
    auto got = runtime.block_on(stack->next_packets());
    EXPECT_TRUE(got && got->size() == 1u);
    if (!got || got->size() != 1u) return Bytes{};
    return std::move(got->front());
  };
  auto pool_bytes = [&] { return runtime.block_on(testing::output_pool_bytes(stack)).value_or(0); };
  Bytes first = answer(1);
  const std::uint8_t* const at = first.data();
  std::vector<Bytes> spent;
  spent.push_back(std::move(first));
  stack->recycle_output(spent);  // from this thread
  EXPECT_TRUE(spent.empty());
  EXPECT_GE(pool_bytes(), 1028u);
  const Bytes second = answer(2);
  EXPECT_EQ(second.data(), at);
  EXPECT_EQ(second, build_udp_packet({server.addr, 53}, app, Bytes(1000, 2)));
  EXPECT_EQ(pool_bytes(), 0u);
  // From the stack's worker, then left alone: freed within the idle period.
  runtime.block_on(asio::co_spawn(stack_ex, give_three(stack), asio::use_awaitable));
  EXPECT_EQ(pool_bytes(), 4500u);
  const auto limit = std::chrono::steady_clock::now() + 3 * kBufferPoolIdle;
  while (pool_bytes() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool_bytes(), 0u);
  runtime.block_on(asio::co_spawn(stack_ex, give_three(stack), asio::use_awaitable));
  EXPECT_EQ(pool_bytes(), 4500u);
  stack->stop();
  EXPECT_EQ(pool_bytes(), 0u);
}

// The sink carries each packet's checksum state into the core: a SYN whose
// checksum field holds only a partial sum is answered when trusted, dropped
// when not.
TEST_F(AsyncStack, SinkCarriesTheChecksumState) {
  start();
  Bytes syn = build_tcp_packet({app, server, seq, 0, kSyn, 65535, {}, {}});
  syn[36] ^= 0x5A;  // the checksum field
  std::vector<SinkPacket> batch = {{syn, TransportChecksum::Unverified}, {syn, TransportChecksum::Trusted}};
  ASSERT_TRUE(stack->send_packets_blocking(batch));
  const Segment syn_ack = next_segment();
  EXPECT_EQ(syn_ack.flags, kSyn | kAck);
  EXPECT_EQ(stack->counters().tcp_checksum_dropped, 1u);
}

// In-order data is acknowledged once per batch: when a reader is waiting,
// the window update its read sends carries the ACK (one segment, not an ACK
// and then a window update); with nobody reading the ACK still goes.
TEST_F(AsyncStack, BatchOfDataCostsOneAck) {
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "reader waiting" : "nobody reading");
    start();
    connect();
    auto stream = accept_stream();
    ASSERT_TRUE(stream);
    auto got = std::make_shared<std::promise<IoResult<std::size_t>>>();
    auto buf = std::make_shared<Bytes>(8192);
    if (reading) {
      spawn_into(stack_ex, stream->read(*buf), got);
      settle();
    }
    const std::uint64_t before = stack->counters().packets_out;
    std::vector<Bytes> batch;
    for (int i = 0; i < 4; ++i) {
      batch.push_back(build_tcp_packet({app, server, seq, ack, kAck, 65535, {}, Bytes(1000, 9)}));
      seq += 1000;
    }
    ASSERT_TRUE(stack->send_packets_blocking(batch));
    const Segment s = next_segment();
    EXPECT_EQ(s.flags, kAck);
    EXPECT_EQ(s.ack, seq);
    EXPECT_TRUE(s.payload.empty());
    settle();
    settle();
    EXPECT_EQ(stack->counters().packets_out - before, 1u);
    if (reading) {
      auto f = got->get_future();
      auto n = get(f);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 4000u);
    }
    stream.reset();
    stack->stop();
    pending.clear();
    seq = 1000;
  }
}

// In place: the received bytes are there to read where they lie, and what is
// consumed of them is gone; bytes written into the send room go out as a
// segment; once writing has ended there is no room.
struct InPlaceSeen {
  Bytes ready, after_consume;
  bool would_block_after = false;
  std::size_t room = 0, room_after_shutdown = 0;
};

asio::awaitable<InPlaceSeen> use_in_place(TcpStream& s) {
  InPlaceSeen seen;
  auto join = [](std::pair<ByteView, ByteView> v) {
    Bytes out(v.first.begin(), v.first.end());
    out.insert(out.end(), v.second.begin(), v.second.end());
    return out;
  };
  seen.ready = join(s.ready_in_place());
  s.consume_in_place(6);
  seen.after_consume = join(s.ready_in_place());
  s.consume_in_place(seen.after_consume.size());
  Bytes none(16);
  seen.would_block_after = net::would_block(s.try_read(none));
  auto [a, b] = s.room_in_place(3);
  seen.room = a.size() + b.size();
  const std::string_view reply = "abc";
  std::copy(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(a.size()), a.begin());
  std::copy(reply.begin() + static_cast<std::ptrdiff_t>(a.size()), reply.end(), b.begin());
  s.commit_in_place(3);
  (void)co_await s.shutdown();
  auto [c, d] = s.room_in_place(100);
  seen.room_after_shutdown = c.size() + d.size();
  co_return seen;
}

TEST_F(AsyncStack, InPlaceReadAndWrite) {
  start();
  connect();
  auto stream = accept_stream();
  ASSERT_TRUE(stream);
  feed(kAck | kPsh, "hello ");
  feed(kAck | kPsh, "world");
  settle();
  auto seen = on_stack(use_in_place(*stream));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->ready, text("hello world"));
  EXPECT_EQ(seen->after_consume, text("world"));
  EXPECT_TRUE(seen->would_block_after);
  EXPECT_EQ(seen->room, 3u);
  EXPECT_EQ(seen->room_after_shutdown, 0u);
  Segment s = next_segment();
  while (s.payload.empty() && !(s.flags & kFin)) s = next_segment();  // ACKs and window updates first
  EXPECT_EQ(s.payload, text("abc"));
}

// A burst longer than the hand-off queue towards the TUN side comes out
// whole and in order: the core keeps what the queue has no room for and
// moves it on as the queue is taken from another worker's thread.
asio::awaitable<void> send_numbered(std::shared_ptr<NetStack> s, int count) {
  const asio::ip::udp::endpoint from(asio::ip::make_address("203.0.113.9"), 53);
  const asio::ip::udp::endpoint to(asio::ip::make_address("198.19.0.2"), 40000);
  for (int i = 0; i < count; ++i) {
    Bytes payload = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    auto r = co_await s->send_to(std::move(payload), from, to);
    if (!r) co_return;
  }
}

TEST_F(AsyncStack, BurstPastTheHandOffQueueComesOutInOrder) {
  start();
  constexpr int kCount = 1000;
  // Sent on the stack's worker in one go, so the core holds most of them.
  (void)runtime.block_on(asio::co_spawn(stack_ex, send_numbered(stack, kCount), asio::use_awaitable));
  int next = 0;
  while (next < kCount) {
    auto got = runtime.block_on(stack->next_packets(100));
    ASSERT_TRUE(got && !got->empty());
    EXPECT_LE(got->size(), 100u);
    for (const Bytes& p : *got) {
      ASSERT_EQ(p.size(), 30u);
      EXPECT_EQ(p[28] << 8 | p[29], next);
      ++next;
    }
  }
  EXPECT_EQ(stack->counters().output_dropped, 0u);
}

// ---- where the operations run ----

// The worker-only operations refuse a caller on another thread rather than
// touch the core from there: an assertion in debug builds, an error where
// assertions are off.
TEST_F(AsyncStack, OperationsOffTheWorkerAreRefused) {
  start();
  auto off = [&](auto op) { return runtime.block_on(asio::co_spawn(other_ex, std::move(op), asio::use_awaitable)); };
#ifdef NDEBUG
  auto expect_refused = [](const auto& r) {
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), IoErrorKind::Unsupported);
    EXPECT_EQ(r->error().to_string(), "network stack used off its worker");
  };
  expect_refused(off(stack->accept()));
  expect_refused(off(stack->receive_datagram()));
  expect_refused(off(stack->send_to(text("x"), {}, {})));
  expect_refused(off(stack->run()));
  // The stack goes on for callers on its worker.
  const Bytes datagram = build_udp_packet(app, server, text("still"));
  ASSERT_TRUE(stack->send_packet_blocking(datagram));
  auto d = on_stack(stack->receive_datagram());
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->payload, text("still"));
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)off(stack->accept()), "off its worker");
#endif
}

// ---- UDP ----

TEST_F(AsyncStack, UdpReceiveQueueBoundedAndDropsCounted) {
  StackConfig cfg;
  cfg.udp_buffer_size = 4;
  start(cfg);
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(stack->send_packet_blocking(build_udp_packet(app, server, text("d" + std::to_string(i)))));
  settle();
  EXPECT_EQ(stack->counters().udp_queue_dropped, 6u);
  for (int i = 0; i < 4; ++i) {
    auto d = on_stack(stack->receive_datagram());
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->payload, text("d" + std::to_string(i)));
    EXPECT_EQ((*d)->source.port(), 40000);
    EXPECT_EQ((*d)->destination.address().to_string(), "203.0.113.9");
  }
  // The queue is empty now: the next receive waits.
  auto p = std::make_shared<std::promise<IoResult<UdpDatagram>>>();
  auto f = p->get_future();
  spawn_into(stack_ex, stack->receive_datagram(), p);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(stack->send_packet_blocking(build_udp_packet(app, server, text("late"))));
  auto late = get(f);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->payload, text("late"));
}

}  // namespace
}  // namespace quorb::netstack
