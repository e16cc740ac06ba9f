// The proxy's dial with a first payload (forwarded HTTP): the payload leaves
// together with the node's request header, in one stream of bytes the node
// sees first.
#include "connector/initial_payload.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "proxy_test_support.h"
#include "support/async_test.h"
#include "support/free_port.h"

namespace quorb::proxy {
namespace {

using quorb::test::run_async;

// Accepts one connection on 127.0.0.1 and keeps everything it receives
// until the peer closes.
class OneConnectionRecorder {
 public:
  // Binds a loopback listener with a backlog of 1, then a worker thread accepts a single
  // connection and appends what recv returns until the peer closes or recv fails.
  OneConnectionRecorder() {
    listener_ = test::listen_on_loopback(&port_, 1);
    received_ = std::async(std::launch::async, [fd = listener_] {
      std::string got;
      int c = ::accept(fd, nullptr, nullptr);
      // If the listener is shut down before anyone connects, accept fails and the recorded result
      // is empty.
      if (c < 0) return got;
      char buf[4096];
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
      ::close(c);
      return got;
    });
  }
  // shutdown wakes an accept still blocked in the worker so the future can finish; waiting before
  // close keeps the worker from using a closed descriptor.
  ~OneConnectionRecorder() {
    ::shutdown(listener_, SHUT_RDWR);
    if (received_.valid()) received_.wait();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Blocks until the peer closes; future::get consumes the result, so this can be called only once
  // per recorder.
  std::string received() { return received_.get(); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::future<std::string> received_;
};

// Opens the stream with the payload and closes it again; the error text or "".
boost::asio::awaitable<std::string> open_and_close(connector::ProxyConnector node, std::string host,
                                                   std::uint16_t port, Bytes payload) {
  // The stream is destroyed when the coroutine returns, which closes the connection and lets the
  // recorder's recv loop end.
  auto stream = co_await connector::connect_with_initial_payload(node, std::move(host), port, std::move(payload));
  if (!stream) co_return stream.error().to_string();
  co_return std::string();
}

struct KindRow {
  const char* name;
  connector::OutboundKind kind;
};

TEST(InitialPayload, ReachesTheNodeRightAfterTheRequestHeader) {
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const std::vector<KindRow> rows{
      {"trojan", connector::TrojanKind{"secret", std::nullopt}},
      {"vless", connector::VlessKind{uuid, std::nullopt, std::nullopt, std::nullopt}},
      {"rawtcp", connector::RawTcp{}},
      {"rawtcp-target", connector::RawTcpTarget{Bytes{'m', 'e', 't', 'a'}}},
  };
  const std::string request = "GET / HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n";
  const Bytes payload(request.begin(), request.end());
  // A fresh recorder per kind keeps each row's bytes apart, and build_handshake gives the exact
  // bytes one dial must send: the kind's request header followed by the payload.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OneConnectionRecorder node;
    connector::ProxyConnector c("node", {"127.0.0.1", row.kind, node.port()});
    auto expected = c.build_handshake("origin.test", 80, payload);
    ASSERT_TRUE(expected) << expected.error().to_string();
    EXPECT_EQ(run_async(open_and_close(c, "origin.test", 80, payload)), "");
    const std::string got = node.received();
    EXPECT_EQ(got, std::string(expected->begin(), expected->end()));
    // The payload arrives last and whole, directly after the header.
    EXPECT_TRUE(got.ends_with(request));
  }
}

TEST(InitialPayload, ToAClosedNodeFailsToConnect) {
  const std::uint16_t port = quorb::test::free_tcp_port();  // nobody listens: refused
  for (connector::OutboundKind kind : {connector::OutboundKind(connector::RawTcp{}),
                                       connector::OutboundKind(connector::TrojanKind{"secret", std::nullopt})}) {
    // Both the raw and the Trojan kind fail already at the TCP connect to the refused port, so the
    // error text starts with the connect failure.
    const connector::ProxyConnector node("node", {"127.0.0.1", kind, port});
    EXPECT_TRUE(run_async(open_and_close(node, "origin.test", 80, Bytes{'x'})).starts_with("connect failed: "));
  }
}


}  // namespace
}  // namespace quorb::proxy
