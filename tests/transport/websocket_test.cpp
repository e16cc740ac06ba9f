// The WebSocket transport against a Node.js RFC 6455 server and a raw TCP
// server that captures the opening request.
#include "transport/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "base/channel.h"
#include "base/timeout.h"
#include "net/pipe_stream.h"
#include "h2_test_util.h"
#include "peer_util.h"
#include "support/async_test.h"
#include "support/counting_stream.h"
#include "ws_server_frame.h"

namespace quorb::transport {
namespace {
using namespace test;
using quorb::test::run_async;

// Reads exactly n bytes into a string of that size; a failed read is recorded as a test failure,
// and the string is still returned so the caller's comparison fails as well.
asio::awaitable<std::string> ws_read_n(net::ProxyStream& s, std::size_t n) {
  std::string out(n, '\0');
  auto r = co_await net::read_exact(s, MutableByteView(reinterpret_cast<std::uint8_t*>(out.data()), n));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  co_return out;
}

// Appends every read until one returns zero bytes or fails; a failure is recorded and ends the
// loop with whatever had been gathered.
asio::awaitable<std::string> read_to_end(net::ProxyStream& s) {
  std::string out;
  Bytes buf(4096);
  for (;;) {
    auto n = co_await s.read(buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) co_return out;
    out.append(as_chars(ByteView(buf).first(*n)));
  }
}

// Byte i is i % 251, so for example byte 251 is 0 again and byte 300 is 49.
std::string ws_pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// One Node peer serves the whole suite; each test opens its own WebSocket on a path whose
// behaviour the server script decides.
class WebSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = start_node_peer("ws-test-server.mjs"); }
  // Assigning an empty NodePeer releases the one started in SetUpTestSuite.
  static void TearDownTestSuite() { peer_ = {}; }

  static asio::awaitable<Result<net::ProxyStreamPtr, std::string>> open(std::string path) {
    WsClientConfig config;
    config.path = std::move(path);
    co_return co_await websocket_connect(co_await dial_loopback(peer_.port), "127.0.0.1", peer_.port, false,
                                         std::move(config));
  }
  static NodePeer peer_;
};
NodePeer WebSocketTest::peer_;

// The /sizes endpoint answers each binary message it receives with its size in decimal and a
// newline; the loop collects digits byte by byte until a newline ends a number, and stops once the
// sizes add up to 100000.
TEST_F(WebSocketTest, A100000ByteWriteLeavesAsMessagesOfAtMost16KiB) {
  run_async([]() -> asio::awaitable<void> {
    auto ws = co_await open("/sizes");
    EXPECT_TRUE(ws.has_value());
    auto& s = **ws;
    EXPECT_TRUE(co_await net::write_all(s, as_bytes(ws_pattern(100000))));
    std::size_t total = 0, messages = 0;
    std::string line;
    Bytes one(1);
    while (total < 100000) {
      auto n = co_await s.read(one);
      EXPECT_TRUE(n && *n == 1);
      if (!n || *n == 0) break;
      if (one[0] != '\n') {
        line.push_back(static_cast<char>(one[0]));
        continue;
      }
      std::size_t size = std::stoul(line);
      line.clear();
      EXPECT_LE(size, 16384u);
      EXPECT_GT(size, 0u);
      total += size;
      ++messages;
    }
    EXPECT_EQ(total, 100000u);
    // 100000 / 16384 is about 6.1, so messages of at most 16 KiB need at least 7.
    EXPECT_GE(messages, 7u);
  }());
}

TEST_F(WebSocketTest, EchoOfOneMebibyte) {
  run_async([]() -> asio::awaitable<void> {
    // The path has no leading slash; RequestOnTheWireHasTheFixedOrderAndHostRules shows "ws" going
    // out as "/ws".
    auto ws = co_await open("echo");
    EXPECT_TRUE(ws.has_value());
    std::string data = ws_pattern(1 << 20);
    // Written by a separate task: both pipe directions are bounded.
    auto writer = [&s = **ws, &data]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await net::write_all(s, as_bytes(data)));
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, writer(), asio::detached);
    // The echoed bytes must come back whole and in order, across however many messages the write
    // was split into.
    EXPECT_TRUE(co_await ws_read_n(**ws, data.size()) == data);
  }());
}

TEST_F(WebSocketTest, ServerMessagesOtherThanBinary) {
  run_async([]() -> asio::awaitable<void> {
    // A text message is dropped and the stream goes on.
    auto text = co_await open("/text");
    EXPECT_EQ(co_await ws_read_n(**text, 4), "kept");
    // Close: the bytes already delivered, then end of stream.
    auto close = co_await open("/close");
    EXPECT_EQ(co_await read_to_end(**close), "bye");
    // A Ping is answered with a Pong of the same payload.
    auto ping = co_await open("/ping");
    EXPECT_EQ(co_await ws_read_n(**ping, 7), "pong-ok");
    // Fragments join; a Ping between them does not disturb the message.
    auto frag = co_await open("/fragments");
    EXPECT_EQ(co_await ws_read_n(**frag, 10), "fragmented");
    // The 200000 pattern bytes follow the ten bytes on the same stream.
    EXPECT_TRUE(co_await ws_read_n(**frag, 200000) == ws_pattern(200000));
  }());
}

TEST_F(WebSocketTest, AfterShutdownNothingIsSentAndMessagesStillArrive) {
  run_async([]() -> asio::awaitable<void> {
    auto ws = co_await open("/push");
    auto& s = **ws;
    EXPECT_TRUE(co_await net::write_all(s, as_bytes("x")));
    // Shutdown ends only the sending side: the write after it fails, while the six bytes the
    // server sends still arrive.
    EXPECT_TRUE(co_await s.shutdown());
    EXPECT_FALSE(co_await s.write(as_bytes("y")));
    EXPECT_EQ(co_await ws_read_n(s, 6), "onetwo");
  }());
}

TEST_F(WebSocketTest, RefusedUpgradeFailsTheOpening) {
  run_async([]() -> asio::awaitable<void> {
    auto ws = co_await open("/status-200");
    EXPECT_FALSE(ws.has_value());
    if (!ws) {
      // The status line of the refusal is carried in the error after a fixed prefix.
      EXPECT_EQ(ws.error(), "websocket handshake failed: HTTP error: 200 OK");
    }
  }());
}

// Accepts one connection, captures the request head and answers 101 with a
// correct accept value.
asio::awaitable<std::string> capture_opening(asio::ip::tcp::acceptor& acceptor) {
  // The key is cut out of the captured head; 19 is the length of "Sec-WebSocket-Key: ", and the
  // value runs to the next CRLF.
  auto sock = co_await acceptor.async_accept(asio::use_awaitable);
  asio::streambuf buf;
  std::size_t n = co_await asio::async_read_until(sock, buf, "\r\n\r\n", asio::use_awaitable);
  // Only the first n bytes, up to and including the blank line, form the head; the streambuf may
  // hold more.
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
  auto k = head.find("Sec-WebSocket-Key: ") + 19;
  std::string key = head.substr(k, head.find("\r\n", k) - k);
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      ws_accept_value(key) + "\r\n\r\n";
  co_await asio::async_write(sock, asio::buffer(reply), asio::use_awaitable);
  co_return head;
}

// Sends the head only after capture_opening has written the 101, so a receiver knows the answer is
// on the wire.
asio::awaitable<void> capture_into(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<Channel<std::string>> head) {
  auto text = co_await capture_opening(acceptor);
  co_await head->send(std::move(text));
}

// Opens the WebSocket, then stays silent; true when the client closed the
// connection within a second of the 101.
asio::awaitable<void> silent_ws_server(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<Channel<bool>> closed) {
  auto sock = co_await acceptor.async_accept(asio::use_awaitable);
  asio::streambuf buf;
  std::size_t n = co_await asio::async_read_until(sock, buf, "\r\n\r\n", asio::use_awaitable);
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
  auto k = head.find("Sec-WebSocket-Key: ") + 19;
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      ws_accept_value(head.substr(k, head.find("\r\n", k) - k)) + "\r\n\r\n";
  co_await asio::async_write(sock, asio::buffer(reply), asio::use_awaitable);
  // Reads and discards until the socket reports an error, which is how end of stream or a reset
  // shows up here.
  auto until_end = [](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
    std::array<char, 256> b;
    for (;;) {
      auto [ec, got] = co_await s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  // True only when until_end finished, meaning the client closed, within one second of the 101.
  bool ended = co_await with_timeout(until_end(sock), std::chrono::seconds(1));
  co_await closed->send(ended);
}

TEST(WebSocketOpening, DroppingTheStreamClosesTheConnectionAgainstASilentServer) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // Capacity one, so the server's single send does not wait for the receiver.
    auto closed = std::make_shared<Channel<bool>>(1);
    asio::co_spawn(ex, silent_ws_server(acceptor, closed), asio::detached);
    WsClientConfig config;
    auto lower = co_await dial_loopback(acceptor.local_endpoint().port());
    auto ws = co_await websocket_connect(std::move(lower), "127.0.0.1", acceptor.local_endpoint().port(), false,
                                         std::move(config));
    EXPECT_TRUE(ws.has_value());
    // Resetting the pointer inside the Result destroys the stream; the silent server must then see
    // the connection end.
    if (ws) ws->reset();
    auto seen = co_await closed->receive();
    EXPECT_EQ(seen, std::optional<bool>(true)) << "the server saw no close";
  }());
}

TEST(WebSocketOpening, RequestOnTheWireHasTheFixedOrderAndHostRules) {
  struct Case {
    std::string host;
    std::uint16_t port;
    bool tls;
    std::string path;
    std::string target;
    std::string host_header;
  };
  // Each case pairs the logical host, port, TLS flag and path with the request target and Host
  // header expected: the default port of the scheme is left out, other ports kept, an IPv6 address
  // is bracketed, and a path without a leading slash gains one.
  const Case cases[] = {
      {"ws.example", 443, true, "ws", "/ws", "ws.example"},
      {"ws.example", 8443, true, "/ws", "/ws", "ws.example:8443"},
      {"ws.example", 80, false, "/", "/", "ws.example"},
      {"2001:db8::5", 2053, false, "/p?q=1", "/p?q=1", "[2001:db8::5]:2053"},
  };
  for (const auto& c : cases) {
    run_async([&c]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Port 0 lets the system pick a free port; local_endpoint reports it.
      asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      // The capture finishes after its answer is on the wire: wait for it.
      auto captured = std::make_shared<Channel<std::string>>(1);
      asio::co_spawn(ex, capture_into(acceptor, captured), asio::detached);
      WsClientConfig config;
      config.path = c.path;
      // The logical node port and TLS flag decide the request; the socket is plain loopback.
      auto ws = co_await websocket_connect(co_await dial_loopback(acceptor.local_endpoint().port()), c.host, c.port,
                                           c.tls, config);
      EXPECT_TRUE(ws.has_value());
      auto received = co_await captured->receive();
      // An empty head stands in when the channel gives no value, so the prefix check below fails
      // instead of crashing.
      auto head = std::make_shared<std::string>(received.value_or(""));
      std::string expected_prefix = "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host_header +
                                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: ";
      EXPECT_TRUE(head->starts_with(expected_prefix)) << *head;
      // The key is 16 bytes in Base64, and nothing follows it.
      EXPECT_EQ(head->size(), expected_prefix.size() + 24 + 4) << *head;
    }());
  }
}

// Answers the opening on an in-memory lower stream, then puts every frame of
// the script into it at once.
asio::awaitable<void> scripted_ws_server(net::ProxyStream* lower, Bytes frames) {
  std::string head;
  Bytes one(1);
  // Reading one byte at a time takes nothing past the blank line off the stream.
  while (!head.ends_with("\r\n\r\n")) {
    auto n = co_await lower->read(one);
    // The lower stream ended or failed before a whole head came: give up without answering.
    if (!n || *n == 0) co_return;
    head.push_back(static_cast<char>(one[0]));
  }
  auto k = head.find("Sec-WebSocket-Key: ") + 19;
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      ws_accept_value(head.substr(k, head.find("\r\n", k) - k)) + "\r\n\r\n";
  // The reply and every scripted frame go out in one write, so the client can find all of them
  // waiting at once.
  Bytes all(reply.begin(), reply.end());
  all.insert(all.end(), frames.begin(), frames.end());
  EXPECT_TRUE(co_await net::write_all(*lower, all));
}

// The client frames the server received: (opcode, unmasked payload).
std::vector<std::pair<int, std::string>> client_frames(net::ProxyStream& lower) {
  Bytes wire(4096);
  // A single non-blocking read of what the client has sent so far; nothing read yields an empty
  // list.
  auto n = lower.try_read(wire);
  std::vector<std::pair<int, std::string>> out;
  if (!n) return out;
  ByteView in = ByteView(wire).first(*n);
  // Each client frame is taken as two header bytes, four mask bytes and a payload below 126 bytes.
  while (in.size() >= 6) {
    const std::size_t len = in[1] & 0x7f;  // control frames only: short
    std::string payload;
    // Payload byte i sits at offset 6 + i and is unmasked with mask byte i % 4, which starts at
    // offset 2.
    for (std::size_t i = 0; i < len; ++i) payload.push_back(static_cast<char>(in[6 + i] ^ in[2 + i % 4]));
    out.emplace_back(in[0] & 0x0f, payload);
    in = in.subspan(6 + len);
  }
  return out;
}

// Frames of 2 KiB with a Ping, a Text message and a fragmented message among
// them, then a Close, read by readiness as the relay reads: a large lower
// read and one-byte lower reads give the same bytes; with large lower reads
// one read hands over the payload of every whole frame the lower read
// brought, so a relay reading it writes in large pieces.
TEST(WebSocketReceive, LargeAndOneByteLowerReads) {
  // 96 * 1024 + 10 = 98314 bytes. Twenty 2048-byte frames reach 40 KiB, ten more reach 60 KiB, the
  // fragmented message adds 10 and 1000, then seventeen full frames and one of 1048 bytes take the
  // rest.
  const std::string want = ws_pattern(96 * 1024 + 10);
  Bytes frames;
  std::size_t at = 0;
  auto data = [&](std::uint8_t first, std::size_t n) {
    auto f = server_frame(first, std::string_view(want).substr(at, n));
    frames.insert(frames.end(), f.begin(), f.end());
    at += n;
  };
  auto control = [&](std::uint8_t first, std::string_view payload) {
    auto f = server_frame(first, payload);
    frames.insert(frames.end(), f.begin(), f.end());
  };
  while (at < 40 * 1024) data(0x82, 2048);
  control(0x89, "are you there");
  while (at < 60 * 1024) data(0x82, 2048);
  control(0x81, "text is dropped");
  data(0x02, 10);  // a fragmented message: first part, a Ping, the rest
  control(0x89, "mid");
  data(0x80, 1000);
  while (at < want.size()) data(0x82, std::min<std::size_t>(2048, want.size() - at));
  // The Close frame ends the stream; its payload must come back in the client's Close.
  control(0x88, std::string_view("\x03\xe8", 2));

  for (std::size_t max_read : {std::size_t{1} << 20, std::size_t{1}}) {
    run_async([&]() -> asio::awaitable<void> {
      // The scripted frames total about 98 KB, well inside the 1 MiB bound, so the server's single
      // write completes.
      auto [client_end, server_end] = net::make_pipe_streams(std::size_t{1} << 20);
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, scripted_ws_server(server_end.get(), frames), asio::detached);
      // Each lower read is capped at max_read bytes; the wrapper counts the calls and bytes, which
      // are checked below.
      auto counting = std::make_unique<quorb::test::CountingStream>(std::move(client_end), max_read);
      auto* counter = counting.get();
      WsClientConfig config;
      std::string host = "127.0.0.1";
      auto ws = co_await websocket_connect(std::move(counting), std::move(host), 80, false, std::move(config));
      EXPECT_TRUE(ws.has_value());
      if (!ws) co_return;
      std::string got;
      std::size_t largest = 0;
      Bytes buf(32 * 1024);
      for (;;) {
        auto n = (*ws)->try_read(buf);
        // Would-block means no whole payload is ready: wait for readiness and try again, as the
        // relay does.
        if (net::would_block(n)) {
          EXPECT_TRUE(co_await (*ws)->wait_readable());
          continue;
        }
        EXPECT_TRUE(n.has_value()) << n.error().to_string();
        // Zero bytes is end of stream, reached after the Close frame.
        if (!n || *n == 0) break;
        largest = std::max(largest, *n);
        got.append(as_chars(ByteView(buf).first(*n)));
      }
      EXPECT_TRUE(got == want) << "lower reads of at most " << max_read << ": " << got.size() << " bytes";
      // Opcode 10 is a Pong carrying each Ping's payload and 8 a Close carrying the server's close
      // payload, in that order.
      const std::vector<std::pair<int, std::string>> replies{{10, "are you there"}, {10, "mid"}, {8, "\x03\xe8"}};
      EXPECT_EQ(client_frames(*server_end), replies) << "lower reads of at most " << max_read;
      if (max_read > 1) {
        EXPECT_GT(largest, 24u * 1024);
        // With about 98.7 KB on the wire, 98700 / 24576 = 4, so at most 12 lower read calls are
        // allowed.
        EXPECT_LE(counter->calls, counter->bytes / (24 * 1024) + 8) << counter->bytes << " wire bytes";
      }
    }());
  }
}

}  // namespace
}  // namespace quorb::transport
