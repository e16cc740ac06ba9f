// The stack against the Linux kernel's TCP, UDP and ICMP through a real TUN.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "netstack/net_stack.h"
#include "netstack/net_stack_testing.h"
#include "netstack/packet.h"
#include "netstack/preparse.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/rig/transfer_pattern.h"
#include "support/rig/tun_rig.h"

namespace quorb::test {
namespace {

namespace asio = boost::asio;
using netstack::NetStack;

// One runtime with two workers, built on first use and kept for the whole process; every test's
// stack, its runner and the rig's attachment share it across tests.
NamedRuntime& runtime() {
  static NamedRuntime rt("quorb-e2e-rt", 2);
  return rt;
}

class NetstackE2e : public ::testing::Test {
 protected:
  // The rig is built before the stack, and the stack's runner is spawned before the rig is
  // attached. The tests' intercepts return true for a packet they take out of the stream (one they
  // drop, or one they answer themselves) and false to let it pass.
  void start(double drop = 0, std::function<bool(ByteView)> intercept = {}, std::size_t mtu = 1500,
             bool offload = false) {
    rig = std::make_unique<TunRig>(mtu, offload);
    netstack::StackConfig cfg;
    cfg.mtu = mtu;
    // The SYN flood test expects exactly this many connections kept (5000 SYNs, 1100 kept, 3900
    // dropped), so a change here changes that test's numbers.
    cfg.tcp_buffer_size = 1100;
    cfg.udp_buffer_size = 64;
    cfg.vnet_output = offload;
    // Read only here, so a test sets keepalive before calling start; the field is not cleared, and
    // later starts in the same test reuse it.
    if (keepalive) cfg.keepalive = *keepalive;
    stack_worker = runtime().executor();
    stack = NetStack::create(stack_worker, cfg);
    asio::co_spawn(stack_ex(), run_stack(stack), asio::detached);
    rig->attach(stack, runtime(), drop, std::move(intercept));
  }
  void TearDown() override { stop(); }
  // Safe to call twice: loop tests call stop at the end of each round and TearDown calls it again,
  // when rig is already null.
  void stop() {
    if (rig) rig->detach();
    rig.reset();
    server.reset();
  }
  // With offload on, the kernel took every frame and super-packets went
  // both ways.
  void expect_frames(bool offload) {
    // Checked in both modes; only an offloaded run must also show super-packets in each direction.
    EXPECT_EQ(rig->bad_frames(), 0u);
    if (!offload) return;
    EXPECT_GT(rig->super_packets_in(), 0u);
    EXPECT_GT(rig->super_packets_out(), 0u);
  }
  // The shared_ptr is taken by value, so the coroutine frame keeps the stack alive for as long as
  // run is awaited.
  static asio::awaitable<void> run_stack(std::shared_ptr<NetStack> s) { co_await s->run(); }
  // The stack's worker: the runner, the relays and every use of a stream run there.
  asio::any_io_executor stack_ex() { return stack_worker; }

  CommandResult client(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return run_command(rig->in_client(std::move(argv)), limit);
  }
  // The transfer tool's server on the test host, relayed to from the stack.
  std::uint16_t transfer_server(std::vector<std::string> extra = {}) {
    // Waiting for "listening" keeps the relays from dialling the port before the server has bound
    // it.
    const std::uint16_t port = free_tcp_port();
    server = std::make_unique<PeerProcess>("quorb_transfer");
    std::vector<std::string> argv = {QUORB_TRANSFER_TOOL, "server", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server->start(argv);
    server->wait_output("listening");
    asio::co_spawn(stack_ex(), relay_all(stack, port), asio::detached);
    return port;
  }
  CommandResult transfer(const char* host, std::uint16_t port, int conns, std::size_t bytes,
                         std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {QUORB_TRANSFER_TOOL, "client", host, std::to_string(port), "--conns",
                                     std::to_string(conns), "--bytes", std::to_string(bytes)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return client(argv);
  }

  std::optional<netstack::TcpKeepAlive> keepalive;  // for the next start
  std::unique_ptr<TunRig> rig;
  asio::any_io_executor stack_worker;
  std::shared_ptr<NetStack> stack;
  std::unique_ptr<PeerProcess> server;
};

// ---- a responder on the stack ----

asio::awaitable<void> serve_http(std::shared_ptr<NetStack> stack) {
  // Serves connections one after another until accept fails. Each request is read until the blank
  // line that ends its headers, or until EOF or an error.
  for (;;) {
    auto a = co_await stack->accept();
    if (!a) co_return;
    auto stream = std::move(a->stream);
    std::string req;
    std::uint8_t buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await stream->read(buf);
      if (!n || *n == 0) break;
      req.append(reinterpret_cast<char*>(buf), *n);
    }
    const std::string body = "hello from " + a->destination.address().to_string();
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
    // Write and shutdown results are ignored. The drain below reads until the app's FIN, so the
    // stream closes gracefully and no RST is sent, which the test checks.
    auto w = co_await net::write_all(*stream, as_bytes(resp));
    auto s = co_await stream->shutdown();
    (void)w;
    (void)s;
    for (;;) {
      auto n = co_await stream->read(buf);
      if (!n || *n == 0) break;
    }
  }
}

TEST_F(NetstackE2e, CurlReachesAResponderOnTheStack) {
  start();
  asio::co_spawn(stack_ex(), serve_http(stack), asio::detached);
  // The IPv4 request uses a name and the IPv6 request uses a bracketed literal; -g stops curl from
  // treating the brackets as a glob.
  auto r4 = client({"curl", "-sS", "--max-time", "10", "http://origin.test:8080/"});
  EXPECT_EQ(r4.exit_code, 0) << r4.err;
  EXPECT_EQ(r4.out, "hello from 198.19.1.1");
  auto r6 = client({"curl", "-sS", "-g", "--max-time", "10", "http://[2001:db8::7]:80/"});
  EXPECT_EQ(r6.exit_code, 0) << r6.err;
  EXPECT_EQ(r6.out, "hello from 2001:db8::7");
  EXPECT_EQ(stack->counters().tcp_rst_sent, 0u);
}

// Plain TUN, and the TUN with vnet headers and offloads (super-packets both
// ways, partial checksums).
TEST_F(NetstackE2e, TransferBothFamilies) {
  // Each round builds a fresh rig and stack and stops them at its end. Both families send 4
  // connections of 4 << 20 = 4194304 bytes each.
  for (const bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "offload" : "plain");
    start(0, {}, 1500, offload);
    const std::uint16_t port = transfer_server();
    auto r4 = transfer(kTestHostV4, port, 4, 4 << 20);
    EXPECT_EQ(r4.exit_code, 0) << r4.out << r4.err;
    auto r6 = transfer(kTestHostV6, port, 4, 4 << 20);
    EXPECT_EQ(r6.exit_code, 0) << r6.out << r6.err;
    expect_frames(offload);
    stop();
  }
}

TEST_F(NetstackE2e, TransferWithOnePercentOfOutputDropped) {
  for (const bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "offload" : "plain");
    // Each output frame is dropped with probability 0.01.
    start(0.01, {}, 1500, offload);
    const std::uint16_t port = transfer_server();
    // Super-segments make few data frames: more bytes, so that some are lost.
    auto r = transfer(kTestHostV4, port, offload ? 4 : 2, offload ? 8 << 20 : 4 << 20);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // At least one frame must really have been lost, or the run proves nothing about recovery.
    EXPECT_GT(rig->dropped_output(), 0u);
    // Lost data is sent again; a run that lost only ACKs needs no resend.
    if (rig->dropped_data_output() > 0) {
      EXPECT_GT(stack->counters().tcp_retransmits + stack->counters().tcp_fast_retransmits, 0u);
    }
    expect_frames(offload);
    stop();
  }
}

TEST_F(NetstackE2e, TransferWithStallingReaders) {
  start();
  // The server stalls: the stack's window closes on the app's kernel. The
  // client stalls: the kernel's window closes on the stack.
  const std::uint16_t port = transfer_server({"--stall-ms", "1500"});
  // Both ends stall 1500 ms, so each direction's window fills and must reopen.
  auto r = transfer(kTestHostV4, port, 1, 4 << 20, {"--stall-ms", "1500"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_F(NetstackE2e, ThousandConcurrentConnections) {
  start();
  const std::uint16_t port = transfer_server();
  // 1000 connections of 2048 bytes each stay below the 1100 connections the SYN flood test finds
  // the stack keeping.
  auto r = transfer(kTestHostV4, port, 1000, 2048);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Reads the first accepted stream until at least `bytes` have arrived, or until EOF or an error,
// then returns. For 100000 bytes with full 16384-byte reads, that is 7 reads (6 give only 98304).
asio::awaitable<void> drop_after(std::shared_ptr<NetStack> stack, std::size_t bytes) {
  auto a = co_await stack->accept();
  if (!a) co_return;
  std::vector<std::uint8_t> buf(16384);
  std::size_t got = 0;
  while (got < bytes) {
    auto n = co_await a->stream->read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  // The stream goes mid-transfer.
}

TEST_F(NetstackE2e, StreamDroppedMidTransferResetsTheApp) {
  start();
  asio::co_spawn(stack_ex(), drop_after(stack, 100000), asio::detached);
  // No server listens on 7000; drop_after accepts whatever connects, and the test expects the app
  // to see a reset.
  auto r = transfer(kTestHostV4, 7000, 1, 4 << 20);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("reset"), std::string::npos) << r.err;
}

// With write_first, the stack sends "first" and its FIN before reading. Without it, the stack
// reads to EOF, then answers "bye:<length>". The promise gets what was read.
asio::awaitable<void> half_close_server(std::shared_ptr<NetStack> stack, bool write_first,
                                        std::shared_ptr<std::promise<std::string>> got) {
  auto a = co_await stack->accept();
  if (!a) co_return;
  auto& s = *a->stream;
  std::string in;
  std::uint8_t buf[1024];
  if (write_first) {
    co_await net::write_all(s, as_bytes("first"));
    co_await s.shutdown();
  }
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n || *n == 0) break;
    in.append(reinterpret_cast<char*>(buf), *n);
  }
  if (!write_first) {
    co_await net::write_all(s, as_bytes("bye:" + std::to_string(in.size())));
    co_await s.shutdown();
  }
  // Set only after both directions have ended, so fut.get in the test waits for the whole
  // exchange.
  got->set_value(in);
}

TEST_F(NetstackE2e, NetcatHalfCloseBothOrders) {
  start();
  // The app ends its side first, the stack answers after.
  auto got = std::make_shared<std::promise<std::string>>();
  auto fut = got->get_future();
  asio::co_spawn(stack_ex(), half_close_server(stack, false, got), asio::detached);
  // nc -N half-closes after stdin ends; "hello" is 5 bytes, hence "bye:5".
  auto r = client({"sh", "-c", "printf hello | nc -N 198.19.1.1 7001"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "bye:5");
  EXPECT_EQ(fut.get(), "hello");
  // The stack ends its side first; the app still writes after it.
  got = std::make_shared<std::promise<std::string>>();
  fut = got->get_future();
  asio::co_spawn(stack_ex(), half_close_server(stack, true, got), asio::detached);
  // The 0.3 s sleep makes the app write after the stack's FIN has reached it.
  r = client({"sh", "-c", "(sleep 0.3; printf late) | nc -N 198.19.1.1 7002"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "first");
  EXPECT_EQ(fut.get(), "late");
  EXPECT_EQ(stack->counters().tcp_rst_sent, 0u);
}

// Reads until the connection fails; the failure's kind (a FIN: Other).
asio::awaitable<void> read_until_failed(std::shared_ptr<NetStack> stack,
                                        std::shared_ptr<std::promise<IoErrorKind>> failed) {
  auto a = co_await stack->accept();
  if (!a) co_return;
  std::uint8_t buf[256];
  for (;;) {
    auto n = co_await a->stream->read(buf);
    if (!n) {
      failed->set_value(n.error().kind());
      co_return;
    }
    if (*n == 0) {
      failed->set_value(IoErrorKind::Other);
      co_return;
    }
  }
}

// The app's process resets its socket and the reset is lost on the way
// (as a full TUN queue loses it): the stack's keep-alive finds out. The
// probe draws the kernel's reset for a socket it no longer has; with
// everything of the app lost from then on, the probes go unanswered and
// the stack gives up. Short keep-alive times: 1 s idle, 3 probes 0.5 s apart.
TEST_F(NetstackE2e, KeepAliveEndsAConnectionWhoseAppIsGone) {
  using namespace std::chrono_literals;
  struct Row {
    const char* name;
    bool lose_all;
    IoErrorKind want;
  };
  // "reset-lost" drops only the app's first RST and expects the kernel's answer to a probe to
  // reset the connection. "all-lost" drops everything that follows and expects a timeout.
  for (const Row row : {Row{"reset-lost", false, IoErrorKind::ConnectionReset},
                        Row{"all-lost", true, IoErrorKind::TimedOut}}) {
    SCOPED_TRACE(row.name);
    keepalive = netstack::TcpKeepAlive{1s, 500ms, 3};
    std::atomic<bool> cut{false};
    // Only IPv4 TCP is looked at: version 4, protocol 6, and room for 20 IP plus 20 TCP bytes.
    // Once cut is set, the return value decides whether every later such packet is dropped.
    start(0, [&cut, lose_all = row.lose_all](ByteView p) {
      if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return false;
      if (cut) return lose_all;
      // The header length comes from the low nibble times 4; for 0x45 that is 20, so the flags
      // byte sits at offset 33.
      const std::size_t h = static_cast<std::size_t>(p[0] & 0x0F) * 4;
      if (p.size() < h + 20 || !(p[h + 13] & netstack::kRst)) return false;
      cut = true;
      return true;
    });
    auto failed = std::make_shared<std::promise<IoErrorKind>>();
    auto fut = failed->get_future();
    asio::co_spawn(stack_ex(), read_until_failed(stack, failed), asio::detached);
    // The script connects, writes "hi", and resets its socket 300 ms later.
    auto r = client({"node", "-e",
                     "const s = require('net').connect(7010, '198.19.1.1', () => {"
                     "  s.write('hi'); setTimeout(() => s.resetAndDestroy(), 300); });"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(cut);
    // A single wait of up to 30 s, far longer than 1 s of idle plus 3 probes at 0.5 s.
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(fut.get(), row.want);
    // The all-lost row must run out all 3 probes. The reset-lost row ends once a probe is
    // answered, so one probe is enough.
    EXPECT_GE(stack->counters().tcp_keepalive_probes, row.lose_all ? 3u : 1u);
    stop();
  }
}

TEST_F(NetstackE2e, Iperf3BothWays) {
  // One iperf3 server serves both rounds. The offloaded round raises the MTU to 9000.
  const std::uint16_t port = free_tcp_port();
  PeerProcess iperf("iperf3");
  iperf.start({"iperf3", "-s", "-p", std::to_string(port)});
  iperf.wait_tcp_listening(port);
  for (const bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "offload" : "plain");
    start(0, {}, offload ? 9000 : 1500, offload);
    asio::co_spawn(stack_ex(), relay_all(stack, port), asio::detached);
    // An empty string runs the client-to-server direction, and "-R" runs the reverse. The empty
    // string is not passed as an argument.
    for (const char* dir : {"", "-R"}) {
      std::vector<std::string> argv = {"iperf3", "-c", kTestHostV4, "-p", std::to_string(port), "-t", "1", "-J"};
      if (*dir) argv.push_back(dir);
      auto r = client(argv);
      EXPECT_EQ(r.exit_code, 0) << dir << r.err << r.out.substr(0, 2000);
    }
    expect_frames(offload);
    stop();
  }
}

TEST_F(NetstackE2e, StraySegmentGetsResetAndSynFloodIsBounded) {
  start();
  // Taken before the stray segment, so exactly one new RST is attributed to it.
  const auto rst_before = stack->counters().tcp_rst_sent.load();
  // A segment of no connection, as if from the app; from an address the
  // client namespace does not hold, so its kernel drops our answers quietly.
  const std::uint8_t a[4] = {198, 19, 0, 9}, b[4] = {198, 19, 1, 1};
  netstack::IpEndpoint app{netstack::IpAddress::v4_from(a), 55555};
  netstack::IpEndpoint host{netstack::IpAddress::v4_from(b), 9};
  auto stray = netstack::build_tcp_packet({app, host, 1, 77, netstack::kAck, 1000, {}, {}});
  ASSERT_TRUE(stack->send_packet_blocking(stray));
  // SYNs from many ports that never complete.
  for (std::uint16_t p = 0; p < 5000; ++p) {
    app.port = static_cast<std::uint16_t>(10000 + p);
    ASSERT_TRUE(stack->send_packet_blocking(netstack::build_tcp_packet({app, host, 5, 0, netstack::kSyn, 1000, {}, {}})));
  }
  // Polls for up to 200 × 10 ms = 2 s until all 3900 expected drops are counted.
  for (int i = 0; i < 200 && stack->counters().tcp_syn_dropped < 3900; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Only the stray segment draws a reset; the SYNs that are dropped go unanswered.
  EXPECT_EQ(stack->counters().tcp_rst_sent, rst_before + 1);
  EXPECT_EQ(stack->counters().tcp_syn_dropped, 5000u - 1100u);
  // Counted through block_on on the shared runtime.
  auto count = runtime().block_on(netstack::testing::connection_count(stack));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1100u);
}

// Answers every datagram that is at least 16 bytes long and starts with kTransferMagic. Bytes 4 to
// 7 seed the pattern and bytes 12 to 15 give the answer's length; other datagrams are skipped.
asio::awaitable<void> udp_answers(std::shared_ptr<NetStack> stack) {
  for (;;) {
    auto d = co_await stack->receive_datagram();
    if (!d) co_return;
    if (d->payload.size() < 16 || load_be32(d->payload.data()) != kTransferMagic) continue;
    Bytes answer(load_be32(d->payload.data() + 12));
    TransferPattern(load_be32(d->payload.data() + 4)).fill(answer.data(), answer.size());
    // From where the app sent it, to the app.
    co_await stack->send_to(std::move(answer), d->destination, d->source);
  }
}

TEST_F(NetstackE2e, UdpAnsweredFromAnyAddressAndPing) {
  start();
  asio::co_spawn(stack_ex(), udp_answers(stack), asio::detached);
  auto small = client({QUORB_TRANSFER_TOOL, "udp", "203.0.113.77", "5353", "--count", "3", "--bytes", "100"});
  EXPECT_EQ(small.exit_code, 0) << small.out << small.err;
  // A 3000-byte answer is 3008 bytes of UDP, which makes three IPv4 fragments of at most 1480
  // payload bytes at MTU 1500. Two answers give the six fragments checked below.
  auto big = client({QUORB_TRANSFER_TOOL, "udp", "203.0.113.78", "9999", "--count", "2", "--bytes", "3000"});
  EXPECT_EQ(big.exit_code, 0) << big.out << big.err;
  EXPECT_GE(stack->counters().udp_fragments_out, 6u);
  // The ping targets are arbitrary addresses; the echo replies must come from the stack.
  auto ping4 = client({"ping", "-c", "2", "-i", "0.2", "-W", "2", "203.0.113.1"});
  EXPECT_EQ(ping4.exit_code, 0) << ping4.out << ping4.err;
  auto ping6 = client({"ping", "-6", "-c", "2", "-i", "0.2", "-W", "2", "2001:db8::1"});
  EXPECT_EQ(ping6.exit_code, 0) << ping6.out << ping6.err;
}

TEST_F(NetstackE2e, QuicReplyRefusesTheConnectedSocket) {
  // replies and sizes are written by the intercept on the rig's reader thread and read here, hence
  // the atomic and the mutex.
  std::atomic<int> replies{0};
  std::vector<std::size_t> sizes;
  std::mutex m;
  std::atomic<TunRig*> rig_ptr{nullptr};  // set once the rig's reader thread runs
  start(0, [&](ByteView p) {
    // Packets that get no reject reply pass on. For the others, the reply is written back into the
    // TUN, and the original is taken out.
    auto r = netstack::build_quic_fast_reject(p);
    if (!r) return false;
    {
      std::lock_guard lock(m);
      sizes.push_back(r->reply.size());
    }
    rig_ptr.load()->write_packet(r->reply);
    ++replies;
    return true;
  });
  rig_ptr = rig.get();
  // The two runs are sequential, so sizes.front is the IPv4 reply and sizes.back is the IPv6
  // reply.
  auto v4 = client({QUORB_TRANSFER_TOOL, "udp", "203.0.113.80", "443", "--bytes", "10", "--pad", "1322",
                    "--expect-refused"});
  EXPECT_EQ(v4.exit_code, 0) << v4.out << v4.err;
  auto v6 = client({QUORB_TRANSFER_TOOL, "udp", "2001:db8::80", "8443", "--bytes", "10", "--pad", "1352",
                    "--expect-refused"});
  EXPECT_EQ(v6.exit_code, 0) << v6.out << v6.err;
  // The lock is held to the end of the test, while sizes is read.
  std::lock_guard lock(m);
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes.front(), 56u);
  EXPECT_EQ(sizes.back(), 1280u);
}

}  // namespace
}  // namespace quorb::test

int main(int argc, char** argv) {
  // Gets the raw arguments before InitGoogleTest removes its own flags from argc and argv.
  quorb::test::reexec_in_private_namespaces(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
