/*
 * Tests VmessAuthStream over an in-memory pipe whose far end is driven by TestNode, so the bytes
 * the stream writes and accepts are checked without a network. Each Fixture builds a fresh
 * handshake, joins the stream and node_side through the pipe, and gives TestNode the same
 * handshake so its ciphers, nonces and masks line up with the stream's. Every helper runs one
 * coroutine to completion with run_async, so a test drives the node and the client in turns. The
 * cancel test spawns its reader because there the pipe is too small for a write to complete
 * without one.
 */
#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/timeout.h"
#include "net/pipe_stream.h"
#include "protocol/vmess/auth_stream.h"
#include "support/async_test.h"
#include "test_node.h"

namespace quorb::protocol::vmess {
namespace {

namespace asio = boost::asio;
using quorb::test::run_async;
using test::TestNode;

// A VMess stream over an in-memory pipe and the node's end of that pipe.
struct Fixture {
  // The default 1 MiB pipe holds every write the tests make, so client writes complete without a
  // concurrent reader.
  explicit Fixture(VmessSecurity sec, std::size_t capacity = 1 << 20) : security(sec) {
    VmessSettings settings{"n", *parse_vmess_uuid("b831381d-6324-4d53-ad4f-8cda48b30811"), sec};
    hs = *vmess_build_tcp_request(settings, {{}, net::TargetAddress::ipv4({127, 0, 0, 1}), 80});
    auto [client, node_end] = net::make_pipe_streams(capacity);
    // The request header bytes are never written to the pipe, so the node's end sees only body
    // chunks from the stream.
    stream = std::move(*VmessAuthStream::create(std::move(client), hs, sec));
    node_side = std::move(node_end);
    node.emplace(hs, sec);
  }

  // Sends bytes from the node; optionally ends its side.
  void node_send(ByteView data, bool end = false) {
    // With `end` set, the node's side shuts down after the data, and the client reads end of
    // stream after the last byte.
    run_async([&]() -> asio::awaitable<void> {
      if (!data.empty()) {
        EXPECT_TRUE(co_await net::write_all(*node_side, data));
      }
      if (end) {
        EXPECT_TRUE(co_await node_side->shutdown());
      }
    }());
  }
  // Everything the client wrote so far (the pipe holds it).
  Bytes node_take(std::size_t n) {
    // Reads exactly n bytes, so it waits if the client has written fewer.
    Bytes out(n);
    run_async([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await net::read_exact(*node_side, out)); }());
    return out;
  }
  IoResult<std::size_t> write(ByteView data) { return run_async(stream->write(data)); }
  IoResult<std::size_t> read(MutableByteView buf) { return run_async(stream->read(buf)); }
  // Reads until end of stream or an error; the error, if any, in *err.
  std::string read_all(std::size_t bufsize, IoResult<std::size_t>* last = nullptr) {
    std::string out;
    std::vector<std::uint8_t> buf(bufsize);
    for (;;) {
      auto r = read(buf);
      if (!r || *r == 0) {
        if (last) *last = r;
        return out;
      }
      out.append(reinterpret_cast<char*>(buf.data()), *r);
    }
  }

  VmessSecurity security;
  VmessHandshake hs;
  std::unique_ptr<VmessAuthStream> stream;
  net::ProxyStreamPtr node_side;
  std::optional<TestNode> node;
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One write seals up to four chunks of at most 8192 bytes each.
TEST(VmessAuthStream, WritesBurstsOfChunksOfAtMost8192) {
  for (auto sec : {VmessSecurity::Aes128Gcm, VmessSecurity::Chacha20Poly1305, VmessSecurity::None}) {
    Fixture f(sec);
    // Each sealed chunk carries a 16-byte tag, except under None.
    std::size_t tag = sec == VmessSecurity::None ? 0 : 16;
    Bytes data(40000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::size_t> took;
    for (ByteView rest(data); !rest.empty();) {
      auto n = f.write(rest);
      ASSERT_TRUE(n);
      took.push_back(*n);
      rest = rest.subspan(*n);
    }
    // 40000 bytes = one write of four 8192-byte chunks (32768) plus one write of 7232, which makes
    // 5 chunks on the wire and 40000 + 5 * (2 + tag) bytes.
    EXPECT_EQ(took, (std::vector<std::size_t>{32768, 7232}));
    Bytes wire = f.node_take(40000 + 5 * (2 + tag));
    VmessLengthMask mask(f.hs.request_iv);
    // The length field carries the sealed size: 8192 + 16 for the AEAD securities.
    EXPECT_EQ(load_be16(wire.data()) ^ mask.next(), 8192 + tag);  // the sealed size is masked
    auto chunks = f.node->open_chunks(wire);
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(chunks[4].size(), 7232u);
    EXPECT_TRUE(wire.empty());
    Bytes joined;
    for (auto& c : chunks) put_bytes(joined, c);
    EXPECT_EQ(joined, data);
  }
}

TEST(VmessAuthStream, EmptyWriteSendsEmptyChunk) {
  for (auto sec : {VmessSecurity::Aes128Gcm, VmessSecurity::None}) {
    Fixture f(sec);
    auto n = f.write({});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    // An empty chunk is its two length bytes plus the 16-byte tag, or the two length bytes alone
    // under None.
    Bytes wire = f.node_take(sec == VmessSecurity::None ? 2 : 18);
    auto chunks = f.node->open_chunks(wire);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_TRUE(chunks[0].empty());
  }
}

// Auto seals with AES-128-GCM using request_key directly and a nonce of counter 0 followed by IV
// bytes 2 to 11; on the wire that is 2 + 3 + 16 bytes.
TEST(VmessAuthStream, AutoRunsAes128GcmBody) {
  Fixture f(VmessSecurity::Auto);
  ASSERT_TRUE(f.write(text("abc")));
  Bytes wire = f.node_take(2 + 3 + 16);
  auto aes = *crypto::Aead::create(crypto::AeadAlg::Aes128Gcm, f.hs.request_key);
  Bytes nonce(f.hs.request_iv.begin(), f.hs.request_iv.begin() + 12);
  nonce[0] = nonce[1] = 0;
  Bytes plain(3);
  ASSERT_TRUE(aes.open(nonce, {}, ByteView(wire).subspan(2), plain));
  EXPECT_EQ(plain, text("abc"));
}

TEST(VmessAuthStream, ReadsChunksSkippingEmptyOnes) {
  for (auto sec : {VmessSecurity::Aes128Gcm, VmessSecurity::Chacha20Poly1305, VmessSecurity::None}) {
    Fixture f(sec);
    Bytes wire = f.node->response_header();
    put_bytes(wire, f.node->seal_chunk(text("abc")));
    put_bytes(wire, f.node->seal_chunk({}));
    put_bytes(wire, f.node->seal_chunk(text("defgh")));
    f.node_send(wire, /*end=*/true);
    IoResult<std::size_t> last;
    // A two-byte buffer forces "defgh" out over three reads, so decrypted bytes are kept between
    // reads; the empty chunk in the middle is skipped and does not end the stream.
    EXPECT_EQ(f.read_all(2, &last), "abcdefgh");
    // A clean end right after a non-empty chunk is not the node's end marker.
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(last.error().to_string(), "early eof");
  }
}

TEST(VmessAuthStream, EndAfterEmptyChunkIsEndOfStream) {
  Fixture f(VmessSecurity::Aes128Gcm);
  Bytes wire = f.node->response_header();
  put_bytes(wire, f.node->seal_chunk(text("payload")));
  put_bytes(wire, f.node->seal_chunk({}));
  f.node_send(wire, true);
  IoResult<std::size_t> last;
  EXPECT_EQ(f.read_all(64, &last), "payload");
  ASSERT_TRUE(last);
  std::uint8_t b[4];
  // Once the end has been seen, further reads keep returning 0.
  EXPECT_EQ(f.read(b).value_or(99), 0u);  // stays at end
}

// Each cut falls before the end marker; since a chunk is only delivered whole, none of the cuts
// yields any plaintext, and every one ends in early eof.
TEST(VmessAuthStream, EndAnywhereElseIsEarlyEof) {
  struct Row {
    const char* name;
    std::size_t cut;  // bytes of the full response that arrive before the end
  };
  Fixture probe(VmessSecurity::Aes128Gcm);
  // The probe only measures the header size, which does not depend on the keys.
  std::size_t header = probe.node->response_header().size();
  Row rows[] = {{"nothing", 0},
                {"inside header length", 5},
                {"after header", header},
                {"inside length", header + 1},
                {"inside payload", header + 2 + 4}};
  for (const Row& r : rows) {
    Fixture f(VmessSecurity::Aes128Gcm);
    Bytes wire = f.node->response_header();
    put_bytes(wire, f.node->seal_chunk(text("abcdefgh")));
    wire.resize(r.cut);
    f.node_send(wire, true);
    IoResult<std::size_t> last;
    EXPECT_EQ(f.read_all(64, &last), "") << r.name;
    ASSERT_FALSE(last) << r.name;
    EXPECT_EQ(last.error().to_string(), "early eof") << r.name;
  }
}

// Every bad header gives the same generic crypto error with kind Other, and the stream stays
// failed on later reads.
TEST(VmessAuthStream, BadResponseHeaderIsCryptoError) {
  struct Row {
    const char* name;
    std::function<Bytes(Fixture&)> header;
  } rows[] = {
      {"wrong auth byte", [](Fixture& f) { return f.node->response_header(f.hs.response_auth ^ 0x5a); }},
      {"empty header", [](Fixture& f) { return f.node->response_header_raw({}); }},
      {"garbage", [](Fixture&) { return Bytes(40, 0x11); }},
  };
  for (const Row& r : rows) {
    Fixture f(VmessSecurity::Aes128Gcm);
    Bytes wire = r.header(f);
    put_bytes(wire, f.node->seal_chunk(text("x")));
    f.node_send(wire);
    std::uint8_t b[8];
    for (int i = 0; i < 2; ++i) {  // and stays failed
      auto n = f.read(b);
      ASSERT_FALSE(n) << r.name;
      EXPECT_EQ(n.error().kind(), IoErrorKind::Other);
      EXPECT_EQ(n.error().to_string(), "vmess crypto error") << r.name;
    }
  }
}

TEST(VmessAuthStream, TamperedChunkIsCryptoError) {
  Fixture f(VmessSecurity::Chacha20Poly1305);
  Bytes wire = f.node->response_header();
  Bytes chunk = f.node->seal_chunk(text("abc"));
  // Flipping the last byte corrupts the tag.
  chunk.back() ^= 1;
  put_bytes(wire, chunk);
  f.node_send(wire);
  std::uint8_t b[8];
  auto n = f.read(b);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().to_string(), "vmess crypto error");
}

TEST(VmessAuthStream, CancelledWriteKeepsItsChunk) {
  // A 16-byte pipe cannot take the 2 + 100 + 16 byte chunk, so the write waits until the 20 ms
  // timeout cancels it.
  Fixture f(VmessSecurity::Aes128Gcm, /*capacity=*/16);
  Bytes first(100, 'a');
  // Nobody reads: the chunk cannot leave, and the write is cancelled.
  bool done = run_async([&]() -> asio::awaitable<bool> {
    auto r = co_await with_timeout(f.stream->write(first), std::chrono::milliseconds(20));
    co_return r.has_value();
  }());
  ASSERT_FALSE(done);

  auto reader = asio::co_spawn(quorb::test::test_runtime().executor(),
                               [&]() -> asio::awaitable<Bytes> {
                                 // The first chunk (2 + 100 + 16) plus the later "XYZ" chunk (2 +
                                 // 3 + 16); read_exact waits for both.
                                 Bytes got(2 + 100 + 16 + 2 + 3 + 16);
                                 EXPECT_TRUE(co_await net::read_exact(*f.node_side, got));
                                 co_return got;
                               },
                               asio::use_future);
  // A write of another buffer is refused; repeating the write completes the
  // first chunk.
  auto n = f.write(text("XYZ"));
  // While the cancelled chunk is pending, a write of a different buffer is refused with
  // InvalidInput; repeating the same buffer sends the kept chunk once and reports its 100 bytes.
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), IoErrorKind::InvalidInput);
  n = f.write(first);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100u);
  n = f.write(text("XYZ"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  Bytes wire = reader.get();
  auto chunks = f.node->open_chunks(wire);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], first);
  EXPECT_EQ(chunks[1], text("XYZ"));
}

// The first 10 bytes fall inside the 38-byte response header, so the cancelled read has taken part
// of the header length field.
TEST(VmessAuthStream, CancelledReadKeepsPartialUnit) {
  Fixture f(VmessSecurity::Aes128Gcm);
  Bytes wire = f.node->response_header();
  put_bytes(wire, f.node->seal_chunk(text("hello")));
  f.node_send(ByteView(wire).first(10));
  std::uint8_t b[16];
  bool done = run_async([&]() -> asio::awaitable<bool> {
    auto r = co_await with_timeout(f.stream->read(b), std::chrono::milliseconds(20));
    co_return r.has_value();
  }());
  ASSERT_FALSE(done);
  // The rest arrives, and the partial bytes kept from the cancelled read join it to complete the
  // header and the chunk.
  f.node_send(ByteView(wire).subspan(10));
  auto n = f.read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "hello");
}

}  // namespace
}  // namespace quorb::protocol::vmess
