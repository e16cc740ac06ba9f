// VMess AEAD against v2ray 4.34 on loopback: a request written by hand over a
// TCP connection to the node, a 1 MiB body echoed through its freedom
// outbound, for each body security; and one datagram frame through a UDP
// request.
#include <gtest/gtest.h>

#include "protocol/vmess/auth_stream.h"
#include "support/async_test.h"
#include "support/cancelled_write.h"
#include "support/echo_server.h"
#include "support/peers.h"
#include "interop_relay.h"

namespace quorb::protocol::vmess {
namespace {

namespace asio = boost::asio;
using protocol::test::ClosingEchoServer;
using quorb::test::run_async;

// The origin is built to echo exactly this many bytes and then close, so the relay's read side
// ends only after the whole body has come back.
constexpr std::size_t kBody = 1 << 20;

// The UUID comes from the node's own options, so the client authenticates with the identity the
// node was configured with.
VmessSettings settings_for(const quorb::test::V2rayServer& node, const std::string& security) {
  auto sec = VmessSecurity::parse(security);
  EXPECT_TRUE(sec);
  return VmessSettings{"v2ray", *parse_vmess_uuid(node.options().uuid), *sec};
}

// Dials the node and sends the request header; the VMess stream over it.
asio::awaitable<std::unique_ptr<VmessAuthStream>> open_vmess(const quorb::test::V2rayServer& node,
                                                             const VmessSettings& settings, std::uint8_t command,
                                                             std::uint16_t target_port, VmessHandshake* out = nullptr) {
  // The request header is written raw over TCP before the stream wraps the connection; the stream
  // then only handles body chunks and the response.
  auto tcp = co_await protocol::test::dial_loopback(node.port());
  if (!tcp) co_return nullptr;
  auto hs = vmess_encode_request(settings, command, net::TargetAddress::ipv4({127, 0, 0, 1}), target_port, {});
  EXPECT_TRUE(hs);
  EXPECT_TRUE(co_await net::write_all(*tcp, hs->bytes));
  if (out) *out = *hs;
  auto stream = VmessAuthStream::create(std::move(tcp), *hs, settings.security);
  EXPECT_TRUE(stream);
  co_return std::move(*stream);
}

class VmessV2ray : public ::testing::TestWithParam<const char*> {};

TEST_P(VmessV2ray, EchoesOneMebibyteAndEndsCleanly) {
  quorb::test::V2rayServer node({.protocol = quorb::test::V2rayProtocol::vmess});
  ClosingEchoServer origin(kBody);
  Bytes body = protocol::test::test_body(kBody);
  auto outcome = run_async([&]() -> asio::awaitable<protocol::test::RelayOutcome> {
    auto s = co_await open_vmess(node, settings_for(node, GetParam()), kVmessCommandTcp, origin.port());
    // After a failed dial the empty outcome still reaches expect_echoed, which then fails on the
    // size.
    if (!s) co_return protocol::test::RelayOutcome{};
    co_return co_await protocol::test::relay_body(*s, body, [](net::ProxyStream& st) -> asio::awaitable<void> {
      // An empty write sends the empty end chunk and reports 0; value_or(1) turns a failed write
      // into a failed check.
      EXPECT_EQ((co_await st.write({})).value_or(1), 0u);  // the end marker: an empty chunk
      EXPECT_TRUE(co_await st.shutdown());
    });
  }());
  protocol::test::expect_echoed(outcome, body);
}

// The datagram is framed by hand with the request key and IV, so the mask and nonce counters start
// at zero, as they must for the first chunk the node opens. Header and frame go out in one write.
TEST_P(VmessV2ray, DatagramFrameRoundTrip) {
  quorb::test::V2rayServer node({.protocol = quorb::test::V2rayProtocol::vmess});
  quorb::test::UdpEchoServer origin;
  const std::string payload = "one datagram through a vmess node";
  auto settings = settings_for(node, GetParam());
  std::string echoed = run_async([&]() -> asio::awaitable<std::string> {
    auto tcp = co_await protocol::test::dial_loopback(node.port());
    if (!tcp) co_return "";
    auto hs = *vmess_build_udp_request(settings, {{}, net::TargetAddress::ipv4({127, 0, 0, 1}), origin.port()});
    auto sec = settings.security.effective();
    auto cipher = *VmessChunkCipher::create(sec, hs.request_key);
    VmessLengthMask mask(hs.request_iv);
    VmessNonceState nonce(hs.request_iv, sec);
    auto frame = vmess_encode_datagram(cipher, mask, nonce, as_bytes(payload));
    EXPECT_TRUE(frame);
    Bytes wire = hs.bytes;
    put_bytes(wire, *frame);
    EXPECT_TRUE(co_await net::write_all(*tcp, wire));

    // The reader takes raw bytes through unit_space and commit; the loop runs until the response
    // header has been checked and the first data chunk has been decrypted.
    auto reader = *VmessResponseReader::create(hs, settings.security);
    while (reader.plaintext().empty()) {
      auto n = co_await tcp->read(reader.unit_space());
      if (!n || *n == 0) {
        ADD_FAILURE() << "reply ended early";
        co_return "";
      }
      EXPECT_TRUE(reader.commit(*n));
    }
    co_return std::string(as_chars(reader.plaintext()));
  }());
  EXPECT_EQ(echoed, payload);
}

// Reads until n bytes came or the stream ended.
asio::awaitable<Bytes> read_up_to(net::ProxyStream& s, std::size_t n) {
  Bytes got;
  Bytes buf(16384);
  while (got.size() < n) {
    auto r = co_await s.read(buf);
    if (!r || *r == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  co_return got;
}

// A write held back part-way below the VMess stream and cancelled, then
// repeated (other bytes refused first), flushed or shut down: v2ray reads
// whole chunks and its echo holds each write once.
TEST(VmessV2rayWrites, CancelledWriteIsFinishedOnce) {
  using quorb::test::AfterCancel;
  quorb::test::V2rayServer node({.protocol = quorb::test::V2rayProtocol::vmess});
  const Bytes a = protocol::test::test_body(20000);
  // `b` is `a` reversed, so an echo that wrongly held `b` bytes in place of `a` bytes would not
  // match.
  const Bytes b = Bytes(a.rbegin(), a.rend());
  for (auto then : {AfterCancel::Repeat, AfterCancel::Flush, AfterCancel::Shutdown}) {
    // The origin echoes what it expects, then closes.
    ClosingEchoServer origin(then == AfterCancel::Shutdown ? a.size() : a.size() + b.size());
    Bytes expected;
    const Bytes got = run_async([&]() -> asio::awaitable<Bytes> {
      const auto settings = settings_for(node, "aes-128-gcm");
      auto tcp = co_await protocol::test::dial_loopback(node.port());
      if (!tcp) co_return Bytes{};
      auto gate = std::make_unique<quorb::test::GateStream>(std::move(tcp));
      quorb::test::GateStream* gate_view = gate.get();
      auto hs = vmess_encode_request(settings, kVmessCommandTcp, net::TargetAddress::ipv4({127, 0, 0, 1}),
                                     origin.port(), {});
      EXPECT_TRUE(co_await net::write_all(*gate, hs->bytes));
      auto s = std::move(VmessAuthStream::create(std::move(gate), *hs, settings.security).value());
      // `expected` is the byte sequence that the helper says should come back through the echo.
      expected = co_await quorb::test::write_through_a_cancel(*s, *gate_view, a, b, then, 100);
      // The timeout keeps a node that holds data back from hanging the test; on timeout the result
      // is empty and the size check fails.
      auto echoed = co_await with_timeout(read_up_to(*s, expected.size()), std::chrono::seconds(10));
      co_return echoed ? std::move(*echoed) : Bytes{};
    }());
    EXPECT_EQ(got.size(), expected.size()) << to_string(then);
    EXPECT_TRUE(got == expected) << to_string(then);
  }
}

// Dashes become underscores because gtest parameter names may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Securities, VmessV2ray,
                         ::testing::Values("aes-128-gcm", "chacha20-poly1305", "none", "auto"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace quorb::protocol::vmess
