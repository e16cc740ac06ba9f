// The REALITY record stream: record framing limits and ends of stream, and
// the direct switches over a real TLS 1.3 connection (Node.js server).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/pipe_stream.h"
#include "net/tcp_stream.h"
#include "reality_test_util.h"
#include "support/async_test.h"
#include "tls/reality_client.h"
#include "tls/reality_stream.h"
#include "tls/tls_test_util.h"

namespace quorb::tls {
namespace {
namespace asio = boost::asio;
using quorb::test::run_async;

Bytes header(std::uint8_t type, std::size_t len) {
  return Bytes{type, 0x03, 0x03, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

// Feeds bytes into the framer in pieces of at most `step`.
IoResult<void> feed(RealityRecordFramer& f, ByteView bytes, std::size_t step) {
  while (!bytes.empty()) {
    MutableByteView space = f.space();
    if (space.empty()) break;
    std::size_t n = std::min({step, space.size(), bytes.size()});
    std::copy_n(bytes.begin(), n, space.begin());
    bytes = bytes.subspan(n);
    if (auto r = f.commit(n); !r) return r;
  }
  return {};
}

TEST(RealityRecordFramer, TakesExactlyOneRecord) {
  for (std::size_t step : {1u, 3u, 100000u}) {
    RealityRecordFramer f;
    Bytes wire = header(0x17, 4);
    put_bytes(wire, std::string_view("bodyNEXT"));
    ASSERT_TRUE(feed(f, wire, step));
    ASSERT_TRUE(f.complete()) << step;
    EXPECT_TRUE(f.space().empty()) << "never past the record";
    EXPECT_TRUE(std::ranges::equal(f.header(), header(0x17, 4)));
    EXPECT_EQ(std::string(f.body().begin(), f.body().end()), "body");
    f.clear();
    EXPECT_TRUE(f.idle());
    EXPECT_EQ(f.space().size(), kRecordHeaderSize);
  }
}

TEST(RealityRecordFramer, SizeLimit) {
  RealityRecordFramer ok;
  ASSERT_TRUE(feed(ok, header(0x17, 18432), 5));
  EXPECT_EQ(ok.space().size(), 18432u);
  RealityRecordFramer big;
  auto r = feed(big, header(0x17, 18433), 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().to_string(), "REALITY TLS record too large: 18433 bytes");
  RealityRecordFramer max;
  EXPECT_EQ(feed(max, header(0x17, 0xFFFF), 2).error().to_string(), "REALITY TLS record too large: 65535 bytes");
}

TEST(RealityRecordFramer, EndOfStream) {
  RealityRecordFramer f;
  EXPECT_TRUE(f.end_of_stream());
  Bytes wire = header(0x17, 10);
  wire.resize(15, 0xAA);
  for (std::size_t cut : {1u, 2u, 4u, 5u, 9u, 14u}) {
    RealityRecordFramer g;
    ASSERT_TRUE(feed(g, ByteView(wire.data(), cut), 100));
    auto end = g.end_of_stream();
    ASSERT_FALSE(end) << cut;
    EXPECT_EQ(end.error().kind(), IoErrorKind::UnexpectedEof) << cut;
    EXPECT_EQ(end.error().to_string(), "EOF inside REALITY TLS record") << cut;
  }
}

// A record stream over a pipe whose connection has only sent its hello: the
// test plays the server's raw bytes.
struct PipeFixture {
  net::ProxyStreamPtr server;
  std::unique_ptr<RealityRecordStream> stream;

  PipeFixture() {
    RealityClientOptions o;
    o.server_name = "www.example.com";
    o.public_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
    auto built = build_reality_client_config(o);
    auto conn = ClientConnection::start(built->config, ServerName::dns("www.example.com"));
    auto [client_end, server_end] = net::make_pipe_streams(1 << 16);
    server = std::move(server_end);
    stream = std::make_unique<RealityRecordStream>(std::move(client_end), std::move(*conn), "www.example.com",
                                                   std::vector<std::string>{});
  }

  // Writes the bytes (and then ends the server's side when asked), then
  // reads once from the stream.
  IoResult<std::size_t> serve_and_read(Bytes wire, bool close) {
    return run_async([&]() -> asio::awaitable<IoResult<std::size_t>> {
      if (auto w = co_await net::write_all(*server, wire); !w) co_return std::unexpected(w.error());
      if (close) co_await server->shutdown();
      std::uint8_t buf[64];
      co_return co_await stream->read(buf);
    }());
  }

  // What is left unread in the client's socket.
  std::string unread(std::size_t n) {
    return run_async([&]() -> asio::awaitable<std::string> {
      Bytes left(n);
      auto r = co_await net::read_exact(stream->socket(), left);
      co_return r ? std::string(left.begin(), left.end()) : std::string("<error>");
    }());
  }
};

TEST(RealityRecordStream, RecordOver18432IsRefusedBeforeItsBody) {
  PipeFixture f;
  Bytes wire = header(0x17, 18433);
  put_bytes(wire, std::string_view("AB"));
  auto r = f.serve_and_read(wire, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().to_string(), "REALITY TLS record too large: 18433 bytes");
  EXPECT_EQ(f.unread(2), "AB");
  auto again = f.serve_and_read({}, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "REALITY TLS record too large: 18433 bytes");
}

TEST(RealityRecordStream, RecordOf18432IsReadWholeAndGivenToTls) {
  PipeFixture f;
  Bytes wire = header(0x16, 18432);
  wire.resize(wire.size() + 18432, 0x42);
  put_bytes(wire, std::string_view("NEXT"));
  auto r = f.serve_and_read(wire, false);
  ASSERT_FALSE(r);
  // The TLS layer refuses it, not the record stream, and not a byte more
  // than the record was taken.
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().to_string(), "peer misbehaved: received an oversized record");
  EXPECT_EQ(f.unread(4), "NEXT");
}

TEST(RealityRecordStream, EndsOfStream) {
  struct Case {
    const char* what;
    std::size_t cut;  // bytes of a 10-byte-body record sent before the end
    const char* error;
  } cases[] = {
      {"between records", 0, nullptr},
      {"after two header bytes", 2, "EOF inside REALITY TLS record"},
      {"after the header", 5, "EOF inside REALITY TLS record"},
      {"inside the body", 8, "EOF inside REALITY TLS record"},
  };
  for (const auto& c : cases) {
    PipeFixture f;
    Bytes wire = header(0x16, 10);
    wire.resize(15, 0x01);
    wire.resize(c.cut);
    auto r = f.serve_and_read(wire, true);
    if (!c.error) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(*r, 0u) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
  }
}

TEST(RealityRecordStream, EmptyBufferReadsNothing) {
  PipeFixture f;
  auto r = run_async([&]() -> asio::awaitable<IoResult<std::size_t>> { co_return co_await f.stream->read({}); }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
}

// A finished TLS 1.3 handshake with the Node.js server (which greets with a
// JSON line, then echoes), turned into a record stream over a TapStream.
class RealityRecordStreamTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new test::TestPki();
    auto leaf = pki_->leaf(test::KeyKind::EcdsaP256);
    peer_ = new test::NodePeer("tls-node-server.mjs", {leaf.cert.string(), leaf.key.string(), "-"});
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete pki_;
  }

  void SetUp() override {
    auto client = test::client_with_ca(pki_->ca_cert());
    stream_ = run_async([&]() -> asio::awaitable<std::unique_ptr<RealityRecordStream>> {
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), peer_->port()},
                                           asio::as_tuple(asio::use_awaitable));
      if (ec) co_return nullptr;
      auto tap = std::make_unique<test::TapStream>(std::make_unique<net::TcpStream>(std::move(s)));
      tap_ = tap.get();
      auto tls = co_await tls_connect(std::move(tap), client, "localhost");
      if (!tls) co_return nullptr;
      auto alpn = (*tls)->alpn();
      auto [lower, conn] = (*tls)->release();
      co_return std::make_unique<RealityRecordStream>(std::move(lower), std::move(conn), "localhost", alpn);
    }());
    ASSERT_TRUE(stream_);
  }

  IoResult<std::string> read_some(std::size_t max) {
    return run_async([&]() -> asio::awaitable<IoResult<std::string>> {
      Bytes buf(max);
      auto n = co_await stream_->read(buf);
      if (!n) co_return std::unexpected(n.error());
      co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }());
  }
  IoResult<std::size_t> write(std::string_view text) {
    return run_async([&]() -> asio::awaitable<IoResult<std::size_t>> {
      co_return co_await stream_->write(as_bytes(text));
    }());
  }
  std::string read_line() {
    std::string line;
    while (!line.ends_with('\n')) {
      auto part = read_some(1);
      if (!part || part->empty()) break;
      line += *part;
    }
    return line;
  }

  static test::TestPki* pki_;
  static test::NodePeer* peer_;
  std::unique_ptr<RealityRecordStream> stream_;
  test::TapStream* tap_ = nullptr;
};

test::TestPki* RealityRecordStreamTls::pki_ = nullptr;
test::NodePeer* RealityRecordStreamTls::peer_ = nullptr;

TEST_F(RealityRecordStreamTls, EchoAndCloseNotify) {
  EXPECT_TRUE(read_line().starts_with("{\"servername\":\"localhost\""));
  ASSERT_TRUE(write("ping\n"));
  EXPECT_EQ(read_line(), "ping\n");
  tap_->start_recording();
  auto shut = run_async([&]() -> asio::awaitable<IoResult<void>> { co_return co_await stream_->shutdown(); }());
  ASSERT_TRUE(shut);
  // One protected record: the close_notify alert.
  ASSERT_EQ(tap_->written().size(), 5u + 2 + 1 + 16);
  EXPECT_EQ(tap_->written()[0], 0x17);
  // The server ends too; the stream reads the end.
  for (;;) {
    auto r = read_some(64);
    ASSERT_TRUE(r) << r.error().to_string();
    if (r->empty()) break;
  }
}

TEST_F(RealityRecordStreamTls, ReadDirectGivesBufferedPlaintextFirst) {
  auto head = read_some(5);
  ASSERT_TRUE(head);
  ASSERT_EQ(*head, "{\"ser");
  tap_->inject(as_bytes(std::string_view("RAW-BYTES")));
  stream_->set_read_direct();
  auto rest = read_some(4096);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->starts_with("vername\"")) << *rest;
  EXPECT_TRUE(rest->ends_with("}\n")) << *rest;
  auto raw = read_some(4096);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "RAW-BYTES");
}

TEST_F(RealityRecordStreamTls, WriteDirectSendsPendingCiphertextFirst) {
  read_line();
  tap_->start_recording();
  tap_->cut_next_write(7);
  auto cut = write("hello");
  ASSERT_FALSE(cut);  // the socket gave up after 7 bytes of the record
  stream_->set_write_direct();
  // Repeating the write finishes its record; raw bytes follow it.
  auto repeated = write("hello");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(*repeated, 5u);
  auto raw = write("RAW");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, 3u);
  const Bytes& w = tap_->written();
  constexpr std::size_t kRecord = 5 + 5 + 1 + 16;
  ASSERT_EQ(w.size(), kRecord + 3);
  EXPECT_TRUE(std::ranges::equal(ByteView(w).first(5), header(0x17, kRecord - 5)));
  EXPECT_EQ(std::string(w.end() - 3, w.end()), "RAW");
  // With write_direct, shutdown sends no close_notify.
  tap_->start_recording();
  ASSERT_TRUE(run_async([&]() -> asio::awaitable<IoResult<void>> { co_return co_await stream_->shutdown(); }()));
  EXPECT_TRUE(tap_->written().empty());
}

}  // namespace
}  // namespace quorb::tls
