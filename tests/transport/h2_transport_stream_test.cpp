// H2TransportStream in gRPC and plain HTTP/2 mode against a Node.js stand-in
// of the Hunk tunnel service.
#include "transport/h2_transport_stream.h"

#include <gtest/gtest.h>

#include "h2_test_util.h"
#include "peer_util.h"
#include "support/async_test.h"

namespace quorb::transport {
namespace {
using namespace test;
using quorb::test::run_async;

struct ReadAll {
  std::string bytes;
  std::optional<IoError> error;
};

// Reads until the stream reports end of data (a zero-byte read) or an error, keeping what arrived
// before the error; the 7000-byte buffer means large replies come back over many reads.
asio::awaitable<ReadAll> read_all(net::ProxyStream& s) {
  ReadAll out;
  Bytes buf(7000);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n) {
      out.error = n.error();
      co_return out;
    }
    if (*n == 0) co_return out;
    out.bytes.append(as_chars(ByteView(buf).first(*n)));
  }
}

asio::awaitable<std::string> read_n(net::ProxyStream& s, std::size_t n) {
  std::string out(n, '\0');
  // read_exact fills exactly n bytes or fails; on failure the string still has length n and holds
  // zeros where nothing arrived.
  auto r = co_await net::read_exact(s, MutableByteView(reinterpret_cast<std::uint8_t*>(out.data()), n));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  co_return out;
}

class H2TransportStreamTest : public ::testing::Test {
 protected:
  // One peer process serves the whole suite; resetting peer_ to an empty NodePeer in
  // TearDownTestSuite destroys its process handle.
  static void SetUpTestSuite() { peer_ = start_node_peer("grpc-hunk-server.mjs"); }
  static void TearDownTestSuite() { peer_ = {}; }

  // One connection per stream, driven by the carrier task; the sender is
  // dropped once the request is open, as the transport stack does.
  static asio::awaitable<net::ProxyStreamPtr> open(std::string path, bool grpc) {
    auto hs = co_await h2_client_handshake(co_await dial_loopback(peer_.port));
    EXPECT_TRUE(hs.has_value());
    // The carrier task takes ownership of the connection and drives it, while hs->sender stays
    // usable here to open the single stream; hs, and with it the sender, goes away when open
    // returns.
    spawn_h2_carrier_task(std::move(hs->connection));
    auto stream = co_await open_h2_transport_stream(hs->sender, "127.0.0.1", path, grpc);
    EXPECT_TRUE(stream.has_value());
    co_return std::move(*stream);
  }
  static NodePeer peer_;
};
NodePeer H2TransportStreamTest::peer_;

std::string stream_pattern(std::size_t n) {
  std::string s(n, '\0');
  // Byte i is i % 251, so byte 251 is 0 and byte 252 is 1; since 9000 % 251 is 215, no two
  // 9000-byte slices are equal and a reordered or repeated slice fails the comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST_F(H2TransportStreamTest, GrpcEchoShutdownAndWriteAfterShutdown) {
  run_async([]() -> asio::awaitable<void> {
    auto s = co_await open("/GunService/Tun", true);
    EXPECT_TRUE(co_await net::write_all(*s, as_bytes("hello")));
    EXPECT_EQ(co_await read_n(*s, 5), "hello");
    // Many writes, more than the peer's initial windows, read back whole.
    std::string big = stream_pattern(200000);
    // 200000 bytes in 9000-byte slices is 22 full writes and a last one of 2000 bytes.
    for (std::size_t off = 0; off < big.size(); off += 9000)
      EXPECT_TRUE(co_await net::write_all(*s, as_bytes(std::string_view(big).substr(off, 9000))));
    EXPECT_TRUE(co_await read_n(*s, big.size()) == big);
    EXPECT_TRUE(co_await s->shutdown());
    // A second shutdown must also succeed: closing the write side again is not an error.
    EXPECT_TRUE(co_await s->shutdown());
    auto late = co_await s->write(as_bytes("x"));
    EXPECT_FALSE(late.has_value());
    if (!late) {
      EXPECT_EQ(late.error().kind(), IoErrorKind::BrokenPipe);
      EXPECT_EQ(late.error().to_string(), "HTTP/2 stream write side is closed");
    }
    // The server saw the end of the body (trailers) and answers with "eof".
    auto rest = co_await read_all(*s);
    EXPECT_FALSE(rest.error.has_value());
    EXPECT_EQ(rest.bytes, "eof");
  }());
}

TEST_F(H2TransportStreamTest, GrpcRequestHeadAndFirstPayload) {
  run_async([]() -> asio::awaitable<void> {
    auto s = co_await open("/Inspect/Tun", true);
    EXPECT_TRUE(co_await s->write(as_bytes("abc")));
    auto info = co_await read_all(*s);
    EXPECT_FALSE(info.error.has_value());
    EXPECT_NE(info.bytes.find("\"path\":\"/Inspect/Tun\""), std::string::npos) << info.bytes;
    EXPECT_NE(info.bytes.find("\"scheme\":\"https\""), std::string::npos) << info.bytes;
    EXPECT_NE(info.bytes.find("\"authority\":\"127.0.0.1\""), std::string::npos) << info.bytes;
    EXPECT_NE(info.bytes.find("\"method\":\"POST\""), std::string::npos) << info.bytes;
    EXPECT_NE(info.bytes.find("\"contentType\":\"application/grpc\""), std::string::npos) << info.bytes;
    EXPECT_NE(info.bytes.find("\"te\":\"trailers\""), std::string::npos) << info.bytes;
    // The expected "first" value is the hex of the first request message the server received, so
    // the framing around "abc" is checked byte for byte.
    EXPECT_NE(info.bytes.find("\"first\":\"00000000050a03616263\""), std::string::npos) << info.bytes;
  }());
}

struct ReadCase {
  const char* service;
  std::string bytes;
  // Tested through its first character, so an empty string means no error is expected.
  const char* error;  // empty: the read ends cleanly
  IoErrorKind kind = IoErrorKind::Other;
};

TEST_F(H2TransportStreamTest, GrpcResponsesReadAsBytesOrFail) {
  const ReadCase cases[] = {
      {"TwoFields", "abcd", ""},
      {"Empty", "ok", ""},
      {"Truncated", "ok", ""},
      {"Big", stream_pattern(300000), ""},
      {"Status204", "", ""},
      {"Compressed", "", "compressed gRPC Hunk is unsupported", IoErrorKind::InvalidData},
      {"Tag12", "", "unsupported protobuf hunk field tag 0x12", IoErrorKind::InvalidData},
      {"Tag05", "", "unsupported protobuf hunk field tag 0x05", IoErrorKind::InvalidData},
      {"Status404", "", "h2 carrier rejected request with status 404 Not Found", IoErrorKind::Other},
      {"Huge", "", "grpc message too large: 16777216 payload bytes (limit 4194304)", IoErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    // Each case gets its own connection through open and runs to completion before the next, so
    // capturing c by reference is enough.
    run_async([&c]() -> asio::awaitable<void> {
      auto s = co_await open(fmt::format("/{}/Tun", c.service), true);
      auto r = co_await read_all(*s);
      EXPECT_TRUE(r.bytes == c.bytes) << r.bytes.size();
      if (*c.error) {
        EXPECT_TRUE(r.error.has_value());
        if (r.error) {
          EXPECT_EQ(r.error->to_string(), c.error);
          EXPECT_EQ(r.error->kind(), c.kind);
        }
      } else {
        // The message after << is only evaluated when the expectation fails, which is exactly when
        // r.error holds a value.
        EXPECT_FALSE(r.error.has_value()) << r.error->to_string();
      }
    }());
  }
}

TEST_F(H2TransportStreamTest, ServerClosingTcpMidStreamFailsTheNextReadAndIsLogged) {
  // The capture is created before the stream opens and queried after run_async returns, so the
  // carrier's end-of-connection line, logged asynchronously, is waited for rather than read at
  // once.
  LogCapture log;
  run_async([]() -> asio::awaitable<void> {
    auto s = co_await open("/CloseMid/Tun", true);
    EXPECT_EQ(co_await read_n(*s, 2), "ok");
    Bytes buf(16);
    auto n = co_await s->read(buf);
    EXPECT_FALSE(n.has_value());
  }());
  auto lines = log.wait_for("h2 client carrier connection ended: ");
  // Exactly one such line: the connection's end is logged once, not once per failed read.
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(H2TransportStreamTest, PlainModeCarriesBytesAsTheyAre) {
  run_async([]() -> asio::awaitable<void> {
    auto s = co_await open("/up", false);
    std::string data = stream_pattern(100000);
    EXPECT_TRUE(co_await net::write_all(*s, as_bytes(data)));
    EXPECT_TRUE(co_await read_n(*s, data.size()) == data);
    EXPECT_TRUE(co_await s->shutdown());
    auto rest = co_await read_all(*s);
    // In plain mode the shutdown ends the upload and the peer answers with an empty, cleanly ended
    // body, unlike the "eof" reply in gRPC mode.
    EXPECT_EQ(rest.bytes, "");
    EXPECT_FALSE(rest.error.has_value());

    auto inspect = co_await open("/inspect", false);
    auto info = co_await read_all(*inspect);
    // Plain mode sends neither a content-type nor a te header, the opposite of the gRPC request
    // head checked above.
    EXPECT_EQ(info.bytes, R"({"path":"/inspect","contentType":null,"te":null})");
  }());
}

TEST(H2TransportRequest, BuildFailureIsConfigError) {
  run_async([]() -> asio::awaitable<void> {
    // A default sender has no connection behind it, so the Config error can only come from
    // building the request with the invalid authority.
    H2SendRequest none;
    auto r = co_await open_h2_transport_stream(none, "bad host", "/x", true);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind(), net::ConnectorError::Kind::Config);
      EXPECT_EQ(r.error().to_string(), "config error: h2 request build failed: invalid authority 'bad host'");
    }
  }());
}

}  // namespace
}  // namespace quorb::transport
