// A runtime destroyed while transport operations wait: every coroutine that
// waited (and the stream it owns) goes away with the runtime. Under
// AddressSanitizer this also shows that nothing is touched afterwards.
#include <gtest/gtest.h>

#include <memory>

#include "base/named_runtime.h"
#include "base/timeout.h"
#include "h2_test_util.h"
#include "peer_util.h"
#include "transport/websocket.h"

namespace quorb::transport {
namespace {
using namespace test;

// Held by each waiting coroutine: expired once every frame is gone.
struct Token {};

asio::awaitable<void> wait_head(H2ResponseFuture response, std::shared_ptr<Token>) {
  auto r = co_await response.get();
  ADD_FAILURE() << "the head of a request the server holds arrived";
}

asio::awaitable<void> wait_body(H2RecvStream body, std::shared_ptr<Token>) {
  auto r = co_await body.data();
  ADD_FAILURE() << "an echo body without request data delivered a chunk";
}

asio::awaitable<void> fill_send_queue(H2SendStream send, std::shared_ptr<Token>) {
  // The server never reads this body: the queue fills and the writer waits.
  for (;;) {
    auto sent = co_await send.send_data(Bytes(16384, 0x5a), false);
    if (!sent) co_return;
  }
}

// A POST whose body stays open.
asio::awaitable<H2Result<H2Stream>> open_post(H2SendRequest& sender, std::string path) {
  auto request = get_request(std::move(path));
  request.method = "POST";
  co_return co_await sender.send_request(std::move(request), false);
}

// Opens three waits on a connection: a response head, a body chunk and a
// full send queue, each in a coroutine of the caller's own executor.
asio::awaitable<void> open_h2_waits(H2SendRequest sender, std::shared_ptr<Token> token) {
  auto ex = co_await asio::this_coro::executor;
  auto held = co_await sender.send_request(get_request("/barrier?n=1000000"), true);
  auto echo = co_await open_post(sender, "/echo");
  auto sink = co_await open_post(sender, "/barrier?n=1000000");
  EXPECT_TRUE(held && echo && sink);
  if (!held || !echo || !sink) co_return;
  auto head = co_await echo->response.get();
  EXPECT_TRUE(head.has_value());
  if (!head) co_return;
  asio::co_spawn(ex, wait_head(std::move(held->response), token), asio::detached);
  asio::co_spawn(ex, wait_body(std::move(head->body), token), asio::detached);
  asio::co_spawn(ex, fill_send_queue(std::move(sink->send), token), asio::detached);
  co_await sleep_for(std::chrono::milliseconds(200));  // lets the waits begin
}

H2ClientSettings small_send_buffer() {
  H2ClientSettings settings;
  settings.max_send_buffer = 64 * 1024;
  return settings;
}

// The waits, with the connection itself on the same runtime.
asio::awaitable<void> start_h2_waits(std::uint16_t port, std::shared_ptr<Token> token) {
  auto c = co_await h2_connect(port, small_send_buffer());
  co_await open_h2_waits(c.sender, std::move(token));
}

asio::awaitable<void> read_ws(net::ProxyStreamPtr stream, std::shared_ptr<Token>) {
  Bytes buf(100);
  auto n = co_await stream->read(buf);
  ADD_FAILURE() << "the echo server sent without being asked";
}

// A WebSocket stream whose caller end waits in a read while both pumps wait:
// the writer pump on the empty pipe, the reader pump on the socket.
asio::awaitable<void> start_ws_wait(std::uint16_t port, std::shared_ptr<Token> token) {
  WsClientConfig config;
  config.path = "/echo";
  auto ws = co_await websocket_connect(co_await dial_loopback(port), "127.0.0.1", port, false, std::move(config));
  EXPECT_TRUE(ws.has_value());
  if (!ws) co_return;
  asio::co_spawn(co_await asio::this_coro::executor, read_ws(std::move(*ws), token), asio::detached);
  co_await sleep_for(std::chrono::milliseconds(200));
}

// Starts the waits on a runtime of their own against a fresh peer, destroys
// the runtime, and expects every waiting coroutine to be gone with it.
void expect_waits_end_with_the_runtime(const std::string& script,
                                       asio::awaitable<void> (*start)(std::uint16_t, std::shared_ptr<Token>)) {
  auto peer = start_node_peer(script);
  auto token = std::make_shared<Token>();
  std::weak_ptr<Token> watch = token;
  {
    NamedRuntime rt("teardown", 1);
    ASSERT_TRUE(rt.block_on(start(peer.port, std::move(token))).has_value());
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(RuntimeTeardown, Http2WaitsEndWithTheRuntime) {
  expect_waits_end_with_the_runtime("h2-test-server.mjs", start_h2_waits);
}

// The caller's read and the writer pump wait in the pipe, the reader pump on
// the socket.
TEST(RuntimeTeardown, WebSocketWaitsEndWithTheRuntime) {
  expect_waits_end_with_the_runtime("ws-test-server.mjs", start_ws_wait);
}

// The connection on one runtime, its waits on another that is destroyed
// first: the waiting coroutines go with their own runtime, and the
// connection's runtime, running on until its peer goes away (which ends
// every stream), touches nothing of the runtime that is gone.
TEST(RuntimeTeardown, Http2WaitsEndWithTheCallersRuntime) {
  auto peer = start_node_peer("h2-test-server.mjs");
  NamedRuntime home("h2-home", 1);
  auto c = home.block_on(h2_connect(peer.port, small_send_buffer()));
  ASSERT_TRUE(c.has_value());
  auto token = std::make_shared<Token>();
  std::weak_ptr<Token> watch = token;
  {
    NamedRuntime caller("h2-caller", 1);
    ASSERT_TRUE(caller.block_on(open_h2_waits(c->sender, std::move(token))).has_value());
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  peer.process->stop();
  auto ended = home.block_on(with_timeout(c->wait_end(), std::chrono::seconds(20)));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value()) << "the connection did not end once its peer went away";
}

}  // namespace
}  // namespace quorb::transport
