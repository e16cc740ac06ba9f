// The CoilPath live transport and datagram relay against the stand-in node
// (tests/peers/coilpath-server.mjs, written apart from this client).
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

#include "base/timeout.h"
#include "connector/coilpath/datagram_relay.h"
#include "connector/coilpath/live.h"
#include "crypto/hash.h"
#include "net/tcp_stream.h"
#include "support/async_test.h"
#include "support/coilpath_standin.h"
#include "support/echo_server.h"
#include "support/free_port.h"
#include "support/peers.h"
#include "support/process.h"
#include "tls/tls_stream.h"

namespace quorb::connector::coilpath {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using pc::CoilPathIngressError;
using quorb::test::run_async;

// The small dial the tests plug in: TLS, HTTP/2 handshake, connection task.
asio::awaitable<CarrierDialResult> tls_h2_dial(CoilPathIngressClientConfig config, std::string host,
                                                std::uint16_t port) {
  // Each failure is turned into the ingress error's text, so callers see a TLS or HTTP/2 prefix.
  auto tls_stream = co_await tls::tls_dial(std::move(host), port, config.tls);
  if (!tls_stream) co_return fail(CoilPathIngressError::tls(tls_stream.error().to_string()).to_string());
  auto hs = co_await transport::h2_client_handshake(std::move(*tls_stream));
  if (!hs) co_return fail(CoilPathIngressError::http2(hs.error().to_string()).to_string());
  // The carrier copies authority, path and content type from the config, so requests can be built
  // from the carrier alone.
  auto carrier = std::make_shared<CoilPathCarrier>();
  carrier->authority = config.authority;
  carrier->path = config.profile.path;
  carrier->content_type = config.profile.content_type;
  carrier->sender = std::move(hs->sender);
  // The connection is driven by its own task; the sender is what opens requests on it.
  carrier->task = transport::spawn_h2_connection_task(std::move(hs->connection));
  co_return carrier;
}

CoilPathCarrierDial test_dial() {
  // Adapts tls_h2_dial to the dial function type that CoilPathDatagramRelay takes.
  return [](const CoilPathIngressClientConfig& c, std::string host, std::uint16_t port) {
    return tls_h2_dial(c, std::move(host), port);
  };
}

// Success reads as "ok" so outcomes compare as plain text.
std::string result_text(const pc::IngressResult<void>& r) { return r ? "ok" : r.error().to_string(); }

// ---- live flows, driven as the ingress does: hello, open-stream, both tasks ----

struct FlowOutcome {
  std::string uplink;
  std::string downlink;
};

// A failed uplink still ends the request body, as the ingress does.
asio::awaitable<pc::IngressResult<void>> uplink_then_end(CoilPathUplink up) {
  // The sender pointer is taken before up is moved into coilpath_uplink.
  auto* send = up.send;
  auto r = co_await coilpath_uplink(std::move(up));
  if (!r) {
    Bytes none;
    // An empty data frame with end-of-stream set closes the request body. Its own result is
    // ignored.
    auto ended = co_await send->send_data(std::move(none), true);
    (void)ended;
  }
  co_return r;
}

asio::awaitable<FlowOutcome> run_flow(CoilPathLocalProxySettings settings, std::shared_ptr<net::ProxyStream> local,
                                      std::uint16_t origin_port) {
  using namespace asio::experimental::awaitable_operators;
  // EXPECT rather than ASSERT throughout: gtest's ASSERT expands to a plain return, which a
  // coroutine cannot use.
  auto config = build_coilpath_ingress_client_config(settings, settings.ca_cert_path);
  EXPECT_TRUE(config);
  auto carrier = co_await tls_h2_dial(*config, settings.server_host, settings.server_port);
  EXPECT_TRUE(carrier) << carrier.error();
  transport::H2Request request;
  request.authority = (*carrier)->authority;
  request.path = (*carrier)->path;
  request.headers = {{"content-type", (*carrier)->content_type}};
  auto stream = co_await (*carrier)->sender.send_request(std::move(request), false);
  EXPECT_TRUE(stream);
  // The hello goes first with sequence number 0, then the open-stream frame for flow 1 with
  // sequence 1, as the node's log lines show.
  auto hello = pc::encode_client_hello_frame(pc::ClientHello::from_identity(coilpath_local_proxy_identity(settings)), 0);
  EXPECT_TRUE(co_await send_live_request_frame(std::move(*hello), stream->send));
  auto open = pc::encode_open_stream_frame(
      {1, pc::StreamKind::TcpStream, coilpath_target_meta(settings.target_meta, " 127.0.0.1 ", origin_port)}, 1);
  EXPECT_TRUE(co_await send_live_request_frame(std::move(*open), stream->send));
  auto response = co_await stream->response.get();
  EXPECT_TRUE(response);
  // The response headers must arrive with status 200 before either data direction starts.
  EXPECT_EQ(response->status, 200);

  // Named arguments and tasks: g++ 12 destroys braced temporaries inside a co_await twice.
  CoilPathUplink uplink{local, &stream->send, 1, 2};
  CoilPathDownlink downlink{std::move(response->body), local, 1};
  auto up_task = uplink_then_end(std::move(uplink));
  auto down_task = coilpath_downlink(std::move(downlink));
  // Waits for both tasks. A failure comes back as a result value, not an exception, so it does not
  // cancel the other task.
  auto [up, down] = co_await (std::move(up_task) && std::move(down_task));
  co_return FlowOutcome{result_text(up), result_text(down)};
}

// A loopback TCP pair: the application's end and the end the flow uses.
struct LocalPair {
  tcp::socket app;
  std::shared_ptr<net::ProxyStream> local;
};

asio::awaitable<LocalPair> local_pair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free loopback port.
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket app(ex);
  // Awaiting the connect before the accept works because the kernel completes a loopback connect
  // into the listen backlog.
  co_await app.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
  co_return LocalPair{std::move(app), std::make_shared<net::TcpStream>(std::move(accepted))};
}

// The application: writes data in one write, half-closes, reads to the end.
asio::awaitable<std::string> app_exchange(tcp::socket& app, std::string data) {
  // An empty string skips the write, so the flow sees only the half-close.
  if (!data.empty()) co_await asio::async_write(app, asio::buffer(data), asio::use_awaitable);
  // The half-close marks the end of the upload while reading continues.
  app.shutdown(tcp::socket::shutdown_send);
  std::string got;
  char buf[65536];
  for (;;) {
    auto [ec, n] = co_await app.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Bytes are appended before the error check. The end of the stream arrives as an error with
    // zero bytes.
    got.append(buf, n);
    if (ec) break;
  }
  co_return got;
}

// After the flow the local connection is shut down, as the ingress does: an
// application whose flow failed still sees the end.
asio::awaitable<FlowOutcome> flow_then_close(CoilPathLocalProxySettings settings,
                                             std::shared_ptr<net::ProxyStream> local, std::uint16_t origin_port) {
  auto out = co_await run_flow(std::move(settings), local, origin_port);
  // The local end is shut down even when the flow failed, so app_exchange's read loop ends.
  co_await local->shutdown();
  co_return out;
}

struct AppAndFlow {
  std::string received;
  FlowOutcome flow;
};

asio::awaitable<AppAndFlow> app_and_flow(CoilPathLocalProxySettings settings, std::uint16_t origin_port,
                                         std::string data, bool write_before_flow) {
  using namespace asio::experimental::awaitable_operators;
  auto pair = co_await local_pair();
  if (write_before_flow) {
    // Writing before the flow starts leaves the bytes queued in the socket for the uplink's first
    // reads. Clearing data makes app_exchange only half-close.
    co_await asio::async_write(pair.app, asio::buffer(data), asio::use_awaitable);
    data.clear();
  }
  // The application and the flow run together, so each can make progress while the other waits.
  auto [received, flow] = co_await (app_exchange(pair.app, data) && flow_then_close(settings, pair.local, origin_port));
  co_return AppAndFlow{std::move(received), std::move(flow)};
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Each byte depends on its index, so shifted or reordered data changes the content.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) % 256);
  return s;
}

TEST(CoilPathLive, MebibyteEachWayToAnEchoOrigin) {
  test::TcpEchoServer origin;
  StandIn node;
  const std::string data = pattern(1 << 20);
  auto r = run_async(app_and_flow(node.settings, origin.port(), data, false));
  EXPECT_EQ(r.flow.uplink, "ok");
  EXPECT_EQ(r.flow.downlink, "ok");
  ASSERT_EQ(r.received.size(), data.size());
  EXPECT_EQ(crypto::hash(crypto::HashAlg::Sha256, as_bytes(r.received)),
            crypto::hash(crypto::HashAlg::Sha256, as_bytes(data)));
  // The node saw our hello byte for byte (it rebuilds and compares), with its own digest.
  const auto digest = node.wait("profile digest=");
  // The node must log the hex of the settings' profile digest.
  EXPECT_NE(digest.find(hex_encode(node.settings.profile_digest)), std::string::npos) << digest;
  const auto hello = node.wait(" hello seq=0 ");
  EXPECT_NE(hello.find("version=1/1 auth_id=user:local-proxy-coilpath"), std::string::npos) << hello;
  EXPECT_NE(hello.find("timestamp_ms=1000 device=5a5a"), std::string::npos) << hello;
  EXPECT_NE(hello.find("caps=traffic_flush digest=" + hex_encode(node.settings.profile_digest)), std::string::npos);
  const auto open = node.wait(" open seq=1 ");
  EXPECT_NE(open.find("flow=1 kind=TcpStream meta=70667800"), std::string::npos) << open;
  EXPECT_NE(open.find("target=127.0.0.1:" + std::to_string(origin.port()) + " prefix=706678"), std::string::npos);
  EXPECT_TRUE(node.lines("bad frame").empty());
}

TEST(CoilPathLive, OneWriteOf40000BytesAndACloseOnlyFlow) {
  test::TcpEchoServer origin;
  StandIn node;
  // The bytes wait in the socket before the uplink reads: three reads of at most 16384.
  auto r = run_async(app_and_flow(node.settings, origin.port(), pattern(40000), true));
  EXPECT_EQ(r.flow.uplink, "ok");
  EXPECT_EQ(r.flow.downlink, "ok");
  EXPECT_EQ(r.received, pattern(40000));
  node.wait("stream 1 close ");
  std::vector<std::string> seen;
  for (const auto& l : node.lines("conn 1 stream 1 ")) {
    // substr(16) removes the 16-character prefix "conn 1 stream 1 ".
    if (l.find(" data ") != std::string::npos || l.find(" close ") != std::string::npos) seen.push_back(l.substr(16));
  }
  // 40000 = 16384 + 16384 + 7232, sent with sequence numbers 2 to 4, and the close takes 5.
  EXPECT_EQ(seen, (std::vector<std::string>{"data seq=2 flow=1 msg_seq=2 bytes=16384",
                                            "data seq=3 flow=1 msg_seq=3 bytes=16384",
                                            "data seq=4 flow=1 msg_seq=4 bytes=7232", "close seq=5 flow=1 code=0"}));

  // The second flow is the node's second connection, conn 2. With no data, its close takes seq 2
  // right after the open.
  auto empty = run_async(app_and_flow(node.settings, origin.port(), "", false));
  EXPECT_EQ(empty.flow.uplink, "ok");
  EXPECT_EQ(empty.flow.downlink, "ok");
  EXPECT_EQ(empty.received, "");
  EXPECT_NE(node.wait("conn 2 stream 1 close ").find("close seq=2 flow=1 code=0"), std::string::npos);
  EXPECT_TRUE(node.lines("conn 2 stream 1 data").empty());
}

struct Ending {
  std::vector<std::string> args;
  std::string downlink;
  std::string received;  // what the application reads before the end
};

TEST(CoilPathLive, DownlinkEndings) {
  test::TcpEchoServer origin;
  const std::string ping = pattern(3000);
  // Each row starts the node with its options, then gives the expected downlink result and what
  // the application reads.
  const std::vector<Ending> endings = {
      {{"--tcp-end", "body"}, "ok", ping},
      {{"--split"}, "ok", ping},
      {{"--other-flow"}, "ok", ping},
      {{"--hello", "zero-epoch"}, "ok", ping},
      {{"--hello", "bad"}, "CoilPath protocol error: MalformedFrame: server hello payload decoding failed", ""},
      {{"--tcp-end", "stray"}, "CoilPath protocol error: MalformedFrame: trailing partial frame", ping},
      {{"--tcp-end", "close:12289"}, "CoilPath bridge error: server close stream: quota_exceeded", ping},
      {{"--tcp-end", "close:4660"}, "CoilPath bridge error: server close stream: unknown_4660", ping},
      {{"--tcp-end", "goaway:SessionClosed"}, "CoilPath bridge error: server goaway: session_closed", ping},
      {{"--tcp-end", "goaway:Ok"}, "CoilPath bridge error: server goaway: ok", ping},
      {{"--tcp-end", "huge"}, "CoilPath protocol error: FrameTooLarge: frame payload too large", ping},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.args.back());
    StandIn node(e.args);
    auto r = run_async(app_and_flow(node.settings, origin.port(), ping, true));
    EXPECT_EQ(r.flow.uplink, "ok");
    EXPECT_EQ(r.flow.downlink, e.downlink);
    // received is compared only when the downlink ended cleanly or on the server's own close or
    // goaway.
    if (e.downlink == "ok" || e.downlink.find("server ") != std::string::npos) {
      EXPECT_EQ(r.received, e.received);
    }
  }
}

// ---- the datagram relay ----

std::string relay_text(const net::UdpExchangeResult& r) {
  // Errors get the "error: " prefix so they can't be mistaken for an echoed payload.
  return r ? std::string(as_chars(*r)) : "error: " + r.error().to_string();
}

asio::awaitable<std::vector<std::string>> relay_calls(std::shared_ptr<CoilPathDatagramRelay> relay, std::uint16_t port,
                                                      std::vector<std::string> payloads) {
  std::vector<std::string> out;
  for (const auto& p : payloads) {
    // The calls run one after another on the same relay.
    auto r = co_await coilpath_relay_datagram(relay, "127.0.0.1", port, Bytes(p.begin(), p.end()));
    out.push_back(relay_text(r));
  }
  co_return out;
}

std::vector<std::string> relay_run(const std::shared_ptr<CoilPathDatagramRelay>& relay, std::uint16_t port,
                                   std::vector<std::string> payloads) {
  return run_async(relay_calls(relay, port, std::move(payloads)));
}

std::shared_ptr<CoilPathDatagramRelay> make_relay(const StandIn& node) {
  return std::make_shared<CoilPathDatagramRelay>(node.settings, test_dial());
}

std::uint64_t packet_id_of(const std::string& line) {
  const auto at = line.find("packet_id=");
  // 10 is the length of "packet_id=".
  return std::stoull(line.substr(at + 10));
}

TEST(CoilPathDatagramRelay, DatagramsThroughOneCarrierToAUdpEcho) {
  test::UdpEchoServer echo;
  StandIn node;
  auto relay = make_relay(node);
  const std::string query = pattern(60);
  const std::string full = pattern(1200);
  auto got = relay_run(relay, echo.port(), {query, full, pattern(1201)});
  EXPECT_EQ(got[0], query);
  EXPECT_EQ(got[1], full);
  // pattern(1201) is one byte over what the relay accepts, while 1200 passes.
  EXPECT_EQ(got[2], "error: relay CoilPath datagram: CoilPath protocol error: FrameTooLarge: datagram payload too large");
  EXPECT_EQ(node.lines(" tls alpn=h2").size(), 1u);        // one dial
  EXPECT_EQ(node.lines(" request method=POST").size(), 2u);  // nothing sent for the oversized one
  // Each datagram uses its own request with the same numbering, hello 1, open 2, datagram 3, so
  // two of each are logged.
  const auto datagrams = node.lines(" datagram seq=3 flow=1 packet_id=");
  ASSERT_EQ(datagrams.size(), 2u);
  // Packet ids increase from one datagram to the next.
  EXPECT_GE(packet_id_of(datagrams[1]), packet_id_of(datagrams[0]) + 1);
  const auto hello = node.lines(" hello seq=1 ");
  ASSERT_EQ(hello.size(), 2u);
  EXPECT_NE(hello[0].find("auth_id=user:local-proxy-coilpath"), std::string::npos);
  const auto open = node.lines(" open seq=2 flow=1 kind=UdpDatagram meta=70667800");
  ASSERT_EQ(open.size(), 2u);
  EXPECT_NE(open[0].find("target=127.0.0.1:" + std::to_string(echo.port())), std::string::npos);
  // The oversized datagram left the carrier in place.
  EXPECT_EQ(relay_run(relay, echo.port(), {query})[0], query);
  EXPECT_EQ(node.lines(" tls alpn=h2").size(), 1u);
}

TEST(CoilPathDatagramRelay, ReplyShapes) {
  test::UdpEchoServer echo;
  const std::string q = pattern(40);
  struct Shape {
    std::string mode;
    std::string result;
    bool carrier_kept;
  };
  // carrier_kept is true in every row, so none of these replies drops the carrier.
  const std::vector<Shape> shapes = {
      {"two", q, true},
      {"goaway-ok", q, true},
      {"goaway-quota", "error: relay CoilPath datagram: CoilPath bridge error: server goaway: quota_exceeded", true},
      {"empty", "error: CoilPath datagram response was empty", true},
      {"datagram-first",
       "error: relay CoilPath datagram: CoilPath protocol error: UnsupportedFrame: expected server hello frame", true},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.mode);
    StandIn node({"--udp-reply", shape.mode});
    auto relay = make_relay(node);
    EXPECT_EQ(relay_run(relay, echo.port(), {q})[0], shape.result);
    EXPECT_EQ(relay->carrier != nullptr, shape.carrier_kept);
  }
  // A zero-epoch hello is accepted on a live flow, as DownlinkEndings shows, but rejected for
  // datagrams.
  StandIn zero({"--hello", "zero-epoch"});
  EXPECT_EQ(relay_run(make_relay(zero), echo.port(), {q})[0],
            "error: relay CoilPath datagram: CoilPath protocol error: MalformedFrame: server hello epoch must be non-zero");
}

TEST(CoilPathDatagramRelay, StatusErrorEvictsTheCarrier) {
  test::UdpEchoServer echo;
  // With this option the first request gets status 503. The relay drops that carrier, so the
  // second call dials again and succeeds.
  StandIn node({"--status", "503:1"});
  auto relay = make_relay(node);
  const std::string q = pattern(10);
  auto got = relay_run(relay, echo.port(), {q, q});
  EXPECT_EQ(got[0], "error: relay CoilPath datagram: HTTP response status 503 Service Unavailable");
  EXPECT_EQ(got[1], q);
  EXPECT_EQ(node.lines(" tls alpn=h2").size(), 2u);
}

TEST(CoilPathDatagramRelay, ACarrierTheNodeClosedWhileIdleIsDialledAnew) {
  test::UdpEchoServer echo;
  StandIn node({"--idle-close", "100"});
  auto relay = make_relay(node);
  const std::string q = pattern(20);
  EXPECT_EQ(relay_run(relay, echo.port(), {q})[0], q);
  // Waits until the node has closed the idle connection.
  node.wait("conn 1 closed");
  // The GOAWAY reached our connection task before the node's close did.
  for (int i = 0; i < 200 && relay->carrier->sender.can_open_streams(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(relay_run(relay, echo.port(), {q})[0], q);
  EXPECT_EQ(node.lines(" tls alpn=h2").size(), 2u);
}

// Accepts TCP connections and never answers.
struct SilentListener {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<tcp::socket> held;
  // Atomic because it is incremented on the io thread and read from the test thread.
  std::atomic<int> accepted{0};
  std::thread thread;

  SilentListener() {
    accept();
    // The first accept is queued before the thread starts running io.
    thread = std::thread([this] { io.run(); });
  }
  ~SilentListener() {
    // Stopping the context lets the thread's run return so the join finishes. The held sockets
    // close afterwards with the object.
    io.stop();
    thread.join();
  }
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      // Accepted sockets are kept open, so the client sees no close and keeps waiting.
      held.push_back(std::move(s));
      ++accepted;
      accept();
    });
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

asio::awaitable<std::vector<std::string>> two_concurrent_calls(std::shared_ptr<CoilPathDatagramRelay> relay) {
  using namespace asio::experimental::awaitable_operators;
  Bytes one(1, 1);
  Bytes two(1, 2);
  // Both calls are created before either is awaited, so they run together against the one relay
  // with no carrier yet.
  auto first = coilpath_relay_datagram(relay, "127.0.0.1", 53, std::move(one));
  auto second = coilpath_relay_datagram(relay, "127.0.0.1", 53, std::move(two));
  auto [a, b] = co_await (std::move(first) && std::move(second));
  co_return std::vector<std::string>{relay_text(a), relay_text(b)};
}

TEST(CoilPathDatagramRelay, HangingDialTimesOutAndTheWaitingCallerDialsAnew) {
  SilentListener silent;
  StandIn node;
  CoilPathLocalProxySettings settings = node.settings;
  settings.server_port = silent.port();
  // The dial limit is 300 ms, which the error text shows as 0.3s.
  auto relay = std::make_shared<CoilPathDatagramRelay>(settings, test_dial(), std::chrono::milliseconds(300));
  auto got = run_async(two_concurrent_calls(relay));
  EXPECT_EQ(got[0], "error: connect CoilPath datagram carrier timed out after 0.3s");
  EXPECT_EQ(got[1], "error: connect CoilPath datagram carrier timed out after 0.3s");
  // A timed-out dial leaves no carrier behind.
  EXPECT_EQ(relay->carrier, nullptr);
  // Both callers dialled: the second one after the first had given up.
  for (int i = 0; i < 100 && silent.accepted < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(silent.accepted, 2);

  // A dial that fails outright.
  settings.server_port = test::free_tcp_port();
  auto refused = std::make_shared<CoilPathDatagramRelay>(settings, test_dial());
  auto r = relay_run(refused, 53, {"x"});
  EXPECT_TRUE(r[0].starts_with("error: connect CoilPath datagram carrier: TLS transport error: ")) << r[0];
}

}  // namespace
}  // namespace quorb::connector::coilpath
