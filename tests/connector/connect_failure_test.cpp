// connect_stream against nodes that misbehave: a port that refuses, a server
// that closes at once, and one that accepts and never answers. The sequences
// set no time limit of their own: the caller's limit ends the call, and what
// the call built is dropped with it (the node sees its connection close).
// Also the texts of a failed handshake write and flush.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/timeout.h"
#include "connector/detail/handshake_write.h"
#include "connector/proxy_connector.h"
#include "support/async_test.h"
#include "support/detail/loop_server.h"
#include "support/free_port.h"
#include "support/mute_node.h"

namespace quorb::connector {
namespace {

namespace asio = boost::asio;
using quorb::test::run_async;
using transport::TransportKind;
using namespace std::chrono_literals;

// Runs connect_stream for one outbound kind at a time against three peers: a port with no
// listener, a node that closes each connection at once, and a node that accepts and never writes.
// The result is sorted into connected, timed out after 300ms, or an error of kind Connect or
// Handshake, whose text must begin with the case's prefix. Every case that uses a node also checks
// that the node served one connection and saw it closed. A second test drives send_and_flush
// through a stream that fails, to check the error texts for failed writes and failed flushes.
constexpr std::string_view kFailUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Refusing gets a free port that has no listener, while Closing and Silent start a MuteNode on its
// own port.
enum class Peer { Refusing, Closing, Silent };

using quorb::test::MuteNode;

// Connects is for kinds that write their request and return without waiting for the node. TimesOut
// is for kinds that wait for a TLS, REALITY, WebSocket or HTTP/2 reply that never comes.
enum class Expect { Connects, TimesOut, ConnectError, HandshakeError };

struct Case {
  std::string name;
  OutboundKind kind;
  Peer peer;
  Expect expect;
  // Only error cases use it. The other cases pass an empty string.
  std::string text;  // the start of the error's display text
};

struct Outcome {
  bool timed_out = false;
  bool connected = false;
  std::optional<ConnectorError> error;
};

// An empty outer result means the limit ended the call. Otherwise the inner result holds the
// connected stream or the ConnectorError.
asio::awaitable<Outcome> attempt(const ProxyConnector* connector, std::chrono::milliseconds limit) {
  auto r = co_await with_timeout(connector->connect_stream("target.test", 443), limit);
  Outcome out;
  if (!r) {
    out.timed_out = true;
  } else if (*r) {
    out.connected = true;
  } else {
    out.error = r->error();
  }
  co_return out;
}

// The same transport settings serve the TCP, WebSocket and HTTP/2 cases. Only the kind and the TLS
// switch change.
TrojanTransportConfig settings(TransportKind kind, bool tls) {
  TrojanTransportConfig t;
  t.transport = kind;
  t.tls_enabled = tls;
  t.tls_sni = "node.test";
  t.allow_insecure = true;
  t.ws_path = "/ws";
  return t;
}

TrojanTransportConfig reality_settings() {
  TrojanTransportConfig t;
  // Any valid key: the handshake never gets as far as using it.
  t.reality = transport::TrojanRealityConfig{"www.example.com", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", "a1b2",
                                             "chrome", "x25519", std::nullopt};
  return t;
}

class ConnectFailure : public ::testing::TestWithParam<Case> {};

TEST_P(ConnectFailure, EndsAsExpectedAndKeepsNothing) {
  const Case& c = GetParam();
  std::optional<MuteNode> node;
  std::uint16_t port = 0;
  if (c.peer == Peer::Refusing) {
    port = quorb::test::free_tcp_port();
  } else {
    // The argument is true only for Closing, so a Silent node keeps each connection open.
    node.emplace(c.peer == Peer::Closing);
    port = node->port();
  }
  const ProxyConnector connector("failing", {"127.0.0.1", c.kind, port});
  // run_async finishes before the connector goes out of scope, so the pointer held by the
  // coroutine stays valid.
  Outcome out = run_async(attempt(&connector, 300ms));

  switch (c.expect) {
    case Expect::Connects:
      EXPECT_TRUE(out.connected) << (out.error ? out.error->to_string() : "timed out");
      break;
    case Expect::TimesOut:
      EXPECT_TRUE(out.timed_out) << (out.error ? out.error->to_string() : "connected");
      break;
    case Expect::ConnectError:
    case Expect::HandshakeError:
      // ASSERT stops the test before the empty error would be read.
      ASSERT_TRUE(out.error) << (out.connected ? "connected" : "timed out");
      EXPECT_EQ(out.error->kind(),
                c.expect == Expect::ConnectError ? ConnectorError::Kind::Connect : ConnectorError::Kind::Handshake);
      EXPECT_TRUE(out.error->to_string().starts_with(c.text)) << out.error->to_string();
      break;
  }
  // This holds even for Connects and TimesOut: whatever the call built is dropped with it, so the
  // node sees its connection close.
  if (node) {
    EXPECT_TRUE(node->one_served_and_closed());
  }
}

const std::string kFailU(kFailUuid);

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailure,
    ::testing::Values(
        Case{"raw_refused", RawTcp{}, Peer::Refusing, Expect::ConnectError, "connect failed: "},
        Case{"shadowsocks_refused", ShadowsocksKind{{"n", "pw", protocol::shadowsocks::ShadowsocksCipher::Aes128Gcm}, {}},
             Peer::Refusing, Expect::ConnectError, "connect failed: "},
        Case{"vless_tls_refused", VlessKind{kFailU, {}, {}, settings(TransportKind::Tcp, true)}, Peer::Refusing,
             Expect::ConnectError, "connect failed: "},
        Case{"trojan_tls_closed", TrojanKind{"pw", settings(TransportKind::Tcp, true)}, Peer::Closing,
             Expect::HandshakeError, "handshake failed: tls handshake error: "},
        Case{"vless_ws_closed", VlessKind{kFailU, {}, {}, settings(TransportKind::WebSocket, false)}, Peer::Closing,
             Expect::HandshakeError,
             "handshake failed: websocket handshake failed: connection closed before the server's reply"},
        Case{"vmess_reality_closed", VmessKind{kFailU, "auto", reality_settings()}, Peer::Closing, Expect::HandshakeError,
             "handshake failed: REALITY TLS handshake failed ("},
        // The response of the node is read only with the first read: these
        // connect to a node that never answers.
        Case{"vless_tcp_silent", VlessKind{kFailU, {}, {}, std::nullopt}, Peer::Silent, Expect::Connects, ""},
        Case{"vmess_tcp_silent", VmessKind{kFailU, "auto", settings(TransportKind::Tcp, false)}, Peer::Silent,
             Expect::Connects, ""},
        Case{"trojan_tcp_silent", TrojanKind{"pw", std::nullopt}, Peer::Silent, Expect::Connects, ""},
        Case{"shadowsocks_silent", ShadowsocksKind{{"n", "pw", protocol::shadowsocks::ShadowsocksCipher::Aes256Gcm}, {}},
             Peer::Silent, Expect::Connects, ""},
        // Waits for the node end with the caller's limit.
        Case{"trojan_tls_silent", TrojanKind{"pw", settings(TransportKind::Tcp, true)}, Peer::Silent, Expect::TimesOut,
             ""},
        Case{"vless_ws_silent", VlessKind{kFailU, {}, {}, settings(TransportKind::WebSocket, false)}, Peer::Silent,
             Expect::TimesOut, ""},
        Case{"vmess_ws_tls_silent", VmessKind{kFailU, "auto", settings(TransportKind::WebSocket, true)}, Peer::Silent,
             Expect::TimesOut, ""},
        Case{"vless_h2_tls_silent", VlessKind{kFailU, {}, {}, settings(TransportKind::Http2, true)}, Peer::Silent,
             Expect::TimesOut, ""},
        Case{"vless_reality_silent", VlessKind{kFailU, {}, {}, reality_settings()}, Peer::Silent, Expect::TimesOut, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A stream whose write or flush fails.
class FailingStream final : public net::ProxyStream {
 public:
  // With fail_write, the write fails with ConnectionReset. Without it, the write succeeds and the
  // flush fails with BrokenPipe.
  explicit FailingStream(bool fail_write) : fail_write_(fail_write) {}
  asio::awaitable<IoResult<std::size_t>> read(MutableByteView) override { co_return 0; }
  asio::awaitable<IoResult<void>> wait_readable() override { co_return IoResult<void>{}; }
  IoResult<std::size_t> try_read(MutableByteView) override { return 0; }
  asio::awaitable<IoResult<std::size_t>> write(ByteView data) override {
    if (fail_write_) co_return io_fail(IoErrorKind::ConnectionReset, "peer reset");
    co_return data.size();
  }
  asio::awaitable<IoResult<void>> flush() override { co_return io_fail(IoErrorKind::BrokenPipe, "peer gone"); }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }

 private:
  bool fail_write_;
};

// The request's content does not matter, since the stream never checks it. "what" names the
// handshake in the error text.
asio::awaitable<std::string> send_text(bool fail_write, std::string what) {
  FailingStream stream(fail_write);
  Bytes request(8, 0x01);
  auto r = co_await detail::send_and_flush(stream, request, what);
  co_return r ? std::string("sent") : r.error().to_string();
}

// The texts have the form "handshake failed: failed to send|flush <what> handshake: " followed by
// the IoError text. A failed write returns before the flush runs, so only the send text appears.
TEST(HandshakeWrite, SendAndFlushFailuresShowBothTexts) {
  const std::string reset = IoError(IoErrorKind::ConnectionReset, "peer reset").to_string();
  const std::string gone = IoError(IoErrorKind::BrokenPipe, "peer gone").to_string();
  EXPECT_EQ(run_async(send_text(false, "VLESS")), "handshake failed: failed to flush VLESS handshake: " + gone);
  EXPECT_EQ(run_async(send_text(true, "VLESS")), "handshake failed: failed to send VLESS handshake: " + reset);
  EXPECT_EQ(run_async(send_text(false, "protocol")), "handshake failed: failed to flush protocol handshake: " + gone);
  EXPECT_EQ(run_async(send_text(true, "protocol")), "handshake failed: failed to send protocol handshake: " + reset);
}

}  // namespace
}  // namespace quorb::connector
