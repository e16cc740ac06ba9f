// The REALITY record stream's direct switches over a real TLS 1.3
// connection: a Node.js TLS server that greets with a JSON line and echoes.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tcp_stream.h"
#include "reality_test_util.h"
#include "support/async_test.h"
#include "support/cancelled_write.h"
#include "support/gate_stream.h"
#include "tls/reality_stream.h"
#include "tls/tls_test_util.h"

namespace quorb::tls {
namespace {
namespace asio = boost::asio;
using quorb::test::run_async;

using test::record_header;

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
      auto gate = std::make_unique<quorb::test::GateStream>(std::make_unique<net::TcpStream>(std::move(s)));
      gate_ = gate.get();
      auto tap = std::make_unique<test::TapStream>(std::move(gate));
      tap_ = tap.get();
      auto tls = co_await tls_connect(std::move(tap), client, "localhost");
      if (!tls) co_return nullptr;
      auto alpn = (*tls)->alpn();
      auto [lower, conn, read_ahead] = (*tls)->release();
      co_return std::make_unique<RealityRecordStream>(std::move(lower), std::move(conn), "localhost", alpn,
                                                      std::move(read_ahead));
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
  quorb::test::GateStream* gate_ = nullptr;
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
  // Raw reading hands on the socket bytes read ahead past the last record
  // first (the server's session tickets, when they came along), whole
  // records in wire order, then the socket's next bytes.
  std::string raw;
  while (raw.find("RAW-BYTES") == std::string::npos) {
    auto part = read_some(4096);
    ASSERT_TRUE(part && !part->empty());
    raw += *part;
  }
  const std::string ahead = raw.substr(0, raw.find("RAW-BYTES"));
  if (!ahead.empty()) {
    EXPECT_TRUE(ahead.starts_with("\x17\x03\x03"));
  }
  EXPECT_TRUE(raw.ends_with("RAW-BYTES"));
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
  EXPECT_TRUE(std::ranges::equal(ByteView(w).first(5), record_header(0x17, kRecord - 5)));
  EXPECT_EQ(std::string(w.end() - 3, w.end()), "RAW");
  // With write_direct, shutdown sends no close_notify.
  tap_->start_recording();
  ASSERT_TRUE(run_async([&]() -> asio::awaitable<IoResult<void>> { co_return co_await stream_->shutdown(); }()));
  EXPECT_TRUE(tap_->written().empty());
}

// A write held back part-way below the record stream and cancelled, then
// repeated (other bytes refused first), flushed or shut down: the echo holds
// each write once.
TEST_F(RealityRecordStreamTls, CancelledWriteIsFinishedOnce) {
  using quorb::test::AfterCancel;
  const std::string a(3000, 'a'), b(5000, 'b');
  for (auto then : {AfterCancel::Repeat, AfterCancel::Flush, AfterCancel::Shutdown}) {
    if (then != AfterCancel::Repeat) SetUp();
    read_line();
    const Bytes sent =
        run_async(quorb::test::write_through_a_cancel(*stream_, *gate_, as_bytes(a), as_bytes(b), then));
    Bytes echoed(sent.size());
    auto read = run_async(with_timeout(net::read_exact(*stream_, echoed), std::chrono::seconds(10)));
    ASSERT_TRUE(read && *read) << to_string(then) << ": no whole echo";
    EXPECT_TRUE(echoed == sent) << to_string(then);
  }
}

}  // namespace
}  // namespace quorb::tls
