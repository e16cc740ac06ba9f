// The REALITY record stream: record framing, the size limit and the ends of
// stream, over a pipe that plays the server's raw bytes.
#include <gtest/gtest.h>

#include "net/pipe_stream.h"
#include "reality_test_util.h"
#include "support/async_test.h"
#include "tls/reality_client.h"
#include "tls/reality_stream.h"

namespace quorb::tls {
namespace {
namespace asio = boost::asio;
using quorb::test::run_async;

using test::record_header;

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
    Bytes wire = record_header(0x17, 4);
    put_bytes(wire, std::string_view("bodyNEXT"));
    ASSERT_TRUE(feed(f, wire, step));
    ASSERT_TRUE(f.complete()) << step;
    EXPECT_TRUE(f.space().empty()) << "never past the record";
    EXPECT_TRUE(std::ranges::equal(f.header(), record_header(0x17, 4)));
    EXPECT_EQ(std::string(f.body().begin(), f.body().end()), "body");
    f.clear();
    EXPECT_TRUE(f.idle());
    EXPECT_EQ(f.space().size(), kRecordHeaderSize);
  }
}

TEST(RealityRecordFramer, SizeLimit) {
  RealityRecordFramer ok;
  ASSERT_TRUE(feed(ok, record_header(0x17, 18432), 5));
  EXPECT_EQ(ok.space().size(), 18432u);
  RealityRecordFramer big;
  auto r = feed(big, record_header(0x17, 18433), 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().to_string(), "REALITY TLS record too large: 18433 bytes");
  RealityRecordFramer max;
  EXPECT_EQ(feed(max, record_header(0x17, 0xFFFF), 2).error().to_string(), "REALITY TLS record too large: 65535 bytes");
}

TEST(RealityRecordFramer, EndOfStream) {
  RealityRecordFramer f;
  EXPECT_TRUE(f.end_of_stream());
  Bytes wire = record_header(0x17, 10);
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

  explicit PipeFixture(Bytes read_ahead = {}) {
    RealityClientOptions o;
    o.server_name = "www.example.com";
    o.public_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
    auto built = build_reality_client_config(o);
    auto conn = ClientConnection::start(built->config, ServerName::dns("www.example.com"));
    auto [client_end, server_end] = net::make_pipe_streams(1 << 16);
    server = std::move(server_end);
    stream = std::make_unique<RealityRecordStream>(std::move(client_end), std::move(*conn), "www.example.com",
                                                   std::vector<std::string>{}, std::move(read_ahead));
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
};

TEST(RealityRecordStream, RecordOver18432IsRefusedBeforeItsBody) {
  PipeFixture f;
  Bytes wire = record_header(0x17, 18433);
  put_bytes(wire, std::string_view("AB"));
  auto r = f.serve_and_read(wire, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().to_string(), "REALITY TLS record too large: 18433 bytes");
  auto again = f.serve_and_read({}, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "REALITY TLS record too large: 18433 bytes");
}

TEST(RealityRecordStream, RecordOf18432IsReadWholeAndGivenToTls) {
  PipeFixture f;
  Bytes wire = record_header(0x16, 18432);
  wire.resize(wire.size() + 18432, 0x42);
  put_bytes(wire, std::string_view("NEXT"));
  auto r = f.serve_and_read(wire, false);
  ASSERT_FALSE(r);
  // The TLS layer refuses it, not the record stream.
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().to_string(), "peer misbehaved: received an oversized record");
}

// Socket bytes read ahead (by the handshake, or past a record) are framed as
// records until the switch to raw reading, and handed on raw after it,
// before anything newer from the socket.
TEST(RealityRecordStream, ReadAheadBytesFramedBeforeTheSwitchAndRawAfter) {
  PipeFixture framed(Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01});  // change_cipher_spec: taken in the handshake
  auto end = framed.serve_and_read({}, true);
  ASSERT_TRUE(end) << end.error().to_string();
  EXPECT_EQ(*end, 0u);

  PipeFixture raw(Bytes{'R', 'A', 'W'});
  raw.stream->set_read_direct();
  std::string got;
  for (Bytes wire{'S', 'O', 'C', 'K'}; got.size() < 7; wire.clear()) {
    std::uint8_t buf[64];
    auto n = run_async([&]() -> asio::awaitable<IoResult<std::size_t>> {
      if (!wire.empty()) co_await net::write_all(*raw.server, wire);
      co_return co_await raw.stream->read(buf);
    }());
    ASSERT_TRUE(n && *n > 0);
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "RAWSOCK");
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
    Bytes wire = record_header(0x16, 10);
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

}  // namespace
}  // namespace quorb::tls
