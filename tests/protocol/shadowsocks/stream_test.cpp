/*
 * Unit tests of ShadowsocksStream over an in-memory pipe. make_link sends the request, has the
 * node end read it, and then wraps the client's end in TrickleStream so that inner reads and
 * writes can be cut short and writes counted. The node's side is played by node_side.h:
 * node_read_client_stream decodes what the client wrote, and response_for and aead_response build
 * what it reads. The tests cover each cipher family in both directions, the one-unit limit on a
 * write, cancelled writes finished by repeating them or by shutdown, the error texts for truncated
 * or corrupt responses, and reading the end of the inner stream only once.
 */
#include "protocol/shadowsocks/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/timeout.h"
#include "net/pipe_stream.h"
#include "support/fault_stream.h"
#include "node_side.h"
#include "support/async_test.h"

namespace quorb::protocol::shadowsocks {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using quorb::test::run_async;
using test::seq;
using test::kKey16;
using test::kKey32;


// Passes at most max_read / max_write bytes per call and counts the writes.
class TrickleStream final : public net::ProxyStream {
 public:
  // writes points at a counter the caller owns (Link::inner_writes), which must outlive the
  // stream.
  TrickleStream(net::ProxyStreamPtr inner, std::size_t max_read, std::size_t max_write, std::size_t* writes)
      : inner_(std::move(inner)), max_read_(max_read), max_write_(max_write), writes_(writes) {}
  asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override {
    return inner_->read(buf.first(std::min(buf.size(), max_read_)));
  }
  asio::awaitable<IoResult<std::size_t>> write(ByteView data) override {
    // Counts every call, including those cut short to max_write bytes;
    // WriteReportsOnlyWhenTheWholeUnitIsOut checks this count.
    ++*writes_;
    return inner_->write(data.first(std::min(data.size(), max_write_)));
  }
  asio::awaitable<IoResult<void>> wait_readable() override { return inner_->wait_readable(); }
  // try_read is limited like read, so both read paths see the same cuts.
  IoResult<std::size_t> try_read(MutableByteView buf) override {
    return inner_->try_read(buf.first(std::min(buf.size(), max_read_)));
  }
  asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }

 private:
  net::ProxyStreamPtr inner_;
  std::size_t max_read_;
  std::size_t max_write_;
  std::size_t* writes_;
};

ShadowsocksClientConfig stream_config_of(ShadowsocksCipher cipher) {
  std::string password = "quorb-test-password";
  // The 2022 methods get the fixed test key matching their key length; the other families get a
  // text password.
  if (cipher.family() == ShadowsocksFamily::Aead2022) password = cipher.key_len() == 16 ? kKey16 : kKey32;
  return ShadowsocksClientConfig{"test", ShadowsocksSettings{"node", password, cipher}, std::nullopt};
}

// Reads until a 0-byte read marks the end; a read error throws instead of returning partial data.
asio::awaitable<Bytes> read_to_end(net::ProxyStream& s) {
  Bytes all;
  std::uint8_t buf[5000];
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n) throw std::runtime_error(n.error().to_string());
    if (*n == 0) co_return all;
    all.insert(all.end(), buf, buf + *n);
  }
}

// A client stream whose request was sent over a pipe, and the node's end.
struct Link {
  std::unique_ptr<ShadowsocksStream> client;
  net::ProxyStreamPtr node;
  // Counts the writes TrickleStream passes down to the pipe.
  std::size_t inner_writes = 0;
  Bytes request;  // already read by the node

  // What the node decodes from the request followed by wire.
  std::optional<Bytes> node_decode(ByteView wire) const {
    // The request goes first because it carries the salt that node_read_client_stream derives the
    // keys from.
    Bytes all = request;
    put_bytes(all, wire);
    return test::node_read_client_stream(client->state(), all);
  }
};

// The request is written and read concurrently, so the write completes even when the request is
// larger than the pipe's capacity, as with the 64-byte pipes below.
std::unique_ptr<Link> make_link(const ShadowsocksClientConfig& config, std::size_t capacity = 1 << 20,
                                std::size_t max_read = 1 << 20, std::size_t max_write = 1 << 20) {
  auto link = std::make_unique<Link>();
  auto [a, b] = net::make_pipe_streams(capacity);
  auto state = ShadowsocksTcpState::new_client(config).value();
  link->request = state.build_request(net::TargetAddress::domain("origin.test"), 80, {}).value();
  Bytes seen(link->request.size());
  run_async([&]() -> asio::awaitable<void> {
    auto sent = [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await net::write_all(*a, link->request)); };
    auto taken = [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await net::read_exact(*b, seen)); };
    co_await (sent() && taken());
  }());
  EXPECT_EQ(seen, link->request);
  // Only the client's side is trickled; the node end b stays the raw pipe.
  link->client = std::make_unique<ShadowsocksStream>(
      std::make_unique<TrickleStream>(std::move(a), max_read, max_write, &link->inner_writes), std::move(state));
  link->node = std::move(b);
  return link;
}

// Plain, two classic AEAD ciphers and two 2022 ciphers, so every family goes through each test
// that loops over this list.
const ShadowsocksCipher::Value kCiphers[] = {ShadowsocksCipher::Plain, ShadowsocksCipher::Aes128Gcm,
                                             ShadowsocksCipher::Chacha20IetfPoly1305, ShadowsocksCipher::Blake3Aes128Gcm,
                                             ShadowsocksCipher::Blake3Chacha20Poly1305};

TEST(ShadowsocksStreamTest, CarriesDataBothWays) {
  for (auto c : kCiphers) {
    // One byte per inner read: nothing is lost between partial units; 1000
    // bytes per read: a 2022 unit larger than the receive buffer arrives in
    // pieces.
    for (std::size_t max_read : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
      auto link = make_link(stream_config_of(c), 1 << 20, max_read);
      const Bytes up = seq(100 * 1024 + 3, 1);
      // 70000 bytes is more than 0xFFFF, so the 2022 response is a 1000-byte first payload
      // followed by two chunks, and the AEAD response is five chunks of at most 0x3FFF bytes. With
      // 1-byte reads the answer is kept to 3000 bytes.
      const Bytes down = seq(max_read == 1 ? 3000 : 70000, 2);
      run_async([&]() -> asio::awaitable<void> {
        // A 100 KiB write goes out as several sealed units.
        EXPECT_TRUE(co_await net::write_all(*link->client, up));
        // The shutdown gives the node end its end of stream, which read_to_end needs before it
        // returns.
        EXPECT_TRUE(co_await link->client->shutdown());
        const Bytes wire = co_await read_to_end(*link->node);
        auto got = link->node_decode(wire);
        EXPECT_TRUE(got && *got == up) << ShadowsocksCipher(c).name();

        // The node half-closes after its response, so the client's read_to_end finishes.
        EXPECT_TRUE(co_await net::write_all(*link->node, test::response_for(link->client->state(), down)));
        EXPECT_TRUE(co_await link->node->shutdown());
        EXPECT_EQ(co_await read_to_end(*link->client), down) << ShadowsocksCipher(c).name();
      }());
    }
  }
}

TEST(ShadowsocksStreamTest, WriteTakesAtMostOneUnit) {
  auto link = make_link(stream_config_of(ShadowsocksCipher::Aes256Gcm));
  const Bytes big = seq(200000, 0);
  run_async([&]() -> asio::awaitable<void> {
    // A 200000-byte offer is cut to kMaxWritePayload, and an empty write takes nothing.
    EXPECT_EQ((co_await link->client->write(big)).value(), kMaxWritePayload);
    EXPECT_EQ((co_await link->client->write({})).value(), 0u);
    EXPECT_TRUE(co_await link->client->shutdown());
    const Bytes wire = co_await read_to_end(*link->node);
    // 65535 bytes in chunks of 16256 and the rest: five chunks.
    EXPECT_EQ(wire.size(), kMaxWritePayload + 5 * 34);
    EXPECT_EQ(link->node_decode(wire).value(), Bytes(big.begin(), big.begin() + kMaxWritePayload));
  }());
}

TEST(ShadowsocksStreamTest, WriteReportsOnlyWhenTheWholeUnitIsOut) {
  // The inner stream takes 7 bytes per call.
  auto link = make_link(stream_config_of(ShadowsocksCipher::Blake3Aes256Gcm), 1 << 20, 1 << 20, 7);
  run_async([&]() -> asio::awaitable<void> {
    EXPECT_EQ((co_await link->client->write(seq(100, 0))).value(), 100u);
    EXPECT_EQ(link->inner_writes, (100u + 34 + 6) / 7);
    EXPECT_FALSE(link->client->write_pending());
  }());
}

TEST(ShadowsocksStreamTest, CancelledWriteIsCompletedByRepeatingIt) {
  // A 64-byte pipe that nobody reads: the write cannot finish.
  auto link = make_link(stream_config_of(ShadowsocksCipher::Aes128Gcm), 64);
  const Bytes data = seq(1000, 5);
  run_async([&]() -> asio::awaitable<void> {
    Bytes wire;
    // No one reads the pipe, so the 20 ms limit cancels the write with the sealed unit only partly
    // sent.
    auto first = co_await with_timeout(link->client->write(data), std::chrono::milliseconds(20));
    EXPECT_FALSE(first.has_value());
    EXPECT_TRUE(link->client->write_pending());

    // The repeated call finishes the same unit and seals nothing new.
    auto drain = [&]() -> asio::awaitable<void> { wire = co_await read_to_end(*link->node); };
    auto repeat = [&]() -> asio::awaitable<void> {
      // The repeated write with the same data reports all 1000 bytes once the drain empties the
      // pipe.
      EXPECT_EQ((co_await link->client->write(data)).value(), 1000u);
      EXPECT_FALSE(link->client->write_pending());
      EXPECT_TRUE(co_await link->client->shutdown());
    };
    co_await (drain() && repeat());
    // 1000 + 34 bytes is exactly one unit, so the repeated call sealed nothing a second time.
    EXPECT_EQ(wire.size(), 1000u + 34);
    EXPECT_EQ(link->node_decode(wire).value(), data);
  }());
}

TEST(ShadowsocksStreamTest, ShutdownPushesOutAPendingUnit) {
  auto link = make_link(stream_config_of(ShadowsocksCipher::Blake3Aes128Gcm), 64);
  const Bytes data = seq(500, 9);
  run_async([&]() -> asio::awaitable<void> {
    auto first = co_await with_timeout(link->client->write(data), std::chrono::milliseconds(20));
    EXPECT_FALSE(first.has_value());
    Bytes wire;
    auto drain = [&]() -> asio::awaitable<void> { wire = co_await read_to_end(*link->node); };
    auto close = [&]() -> asio::awaitable<void> {
      // The shutdown finishes sending the unit that the cancelled write left behind, before the
      // stream closes.
      EXPECT_TRUE(co_await link->client->shutdown());
      EXPECT_FALSE(link->client->write_pending());
    };
    co_await (drain() && close());
    EXPECT_EQ(link->node_decode(wire).value(), data);
  }());
}

TEST(ShadowsocksStreamTest, EndOfStreamAndBadData) {
  const auto config = stream_config_of(ShadowsocksCipher::Aes128Gcm);
  struct Row {
    // With keep 0 and corrupt false, the whole response arrives intact and the read must return
    // "node data".
    std::size_t keep;  // bytes of the response sent before the end; 0 = all
    bool corrupt;
    IoErrorKind kind;
    const char* text;  // null: clean end after the data
  };
  const Row rows[] = {
      {0, false, IoErrorKind::Other, nullptr},
      {10, false, IoErrorKind::UnexpectedEof, "truncated shadowsocks payload while parsing response salt"},
      {16 + 18 + 3, false, IoErrorKind::UnexpectedEof,
       "truncated shadowsocks payload while parsing response payload chunk"},
      {0, true, IoErrorKind::InvalidData, "shadowsocks crypto error: decrypt response length failed"},
  };
  for (const Row& row : rows) {
    auto link = make_link(config);
    Bytes response = test::response_for(link->client->state(), as_bytes("node data"));
    // Byte 20 lies inside the sealed length piece (bytes 16 to 33), so decryption fails at the
    // length.
    if (row.corrupt) response[20] ^= 1;
    if (row.keep) response.resize(row.keep);
    run_async([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await net::write_all(*link->node, response));
      EXPECT_TRUE(co_await link->node->shutdown());
      std::uint8_t buf[64];
      auto n = co_await link->client->read(buf);
      if (!row.text) {
        EXPECT_EQ(as_chars(ByteView(buf, n.value())), "node data");
        EXPECT_EQ((co_await link->client->read(buf)).value(), 0u);
      } else {
        EXPECT_FALSE(n);
        if (!n) {
          EXPECT_EQ(n.error().kind(), row.kind);
          EXPECT_EQ(n.error().to_string(), row.text);
        }
      }
    }());
  }
  // Units that fit come out of one read; a bad unit behind good ones fails
  // the read after them.
  auto link = make_link(config);
  // Four 2-byte chunks. Flipping the last byte damages the tag of the last chunk's payload.
  Bytes response = test::aead_response(config, test::seq(16, 0x66),
                                       {as_bytes("ab"), as_bytes("cd"), as_bytes("ef"), as_bytes("gh")});
  response.back() ^= 1;
  run_async([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await net::write_all(*link->node, response));
    std::uint8_t buf[64];
    auto n = co_await link->client->read(buf);
    EXPECT_EQ(as_chars(ByteView(buf, n.value())), "abcdef");
    auto bad = co_await link->client->read(buf);
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().to_string(), "shadowsocks crypto error: decrypt response payload failed");
    }
  }());
}

TEST(ShadowsocksStreamTest, NodeClosingWithoutAnswerEndsCleanly) {
  const auto config = stream_config_of(ShadowsocksCipher::Aes128Gcm);
  auto link = make_link(config);
  run_async([&]() -> asio::awaitable<void> {
    // The node closes without writing anything, not even a salt.
    EXPECT_TRUE(co_await link->node->shutdown());
    std::uint8_t buf[8];
    EXPECT_EQ((co_await link->client->read(buf)).value(), 0u);
    // An empty buffer also gets 0 once the end has been seen.
    EXPECT_EQ((co_await link->client->read({})).value(), 0u);
  }());
}

// Once the node's end was read, later reads end at once without reading the
// inner stream again (a TCP read after its end can wait for ever).
TEST(ShadowsocksStreamTest, EndIsReadFromTheInnerStreamOnce) {
  // The empty script ends the stream on its first read; read_calls() shows how often the lower
  // stream was read.
  auto lower = std::make_unique<quorb::test::FaultStream>(quorb::test::FaultStream::Script{});
  quorb::test::FaultStream* low = lower.get();
  ShadowsocksStream stream(std::move(lower),
                           ShadowsocksTcpState::new_client(stream_config_of(ShadowsocksCipher::Aes128Gcm)).value());
  run_async([&]() -> asio::awaitable<void> {
    std::uint8_t buf[8];
    EXPECT_EQ((co_await stream.read(buf)).value_or(9), 0u);
    EXPECT_EQ((co_await stream.read(buf)).value_or(9), 0u);
    // try_read and wait_readable also answer from the recorded end, since only one lower read is
    // counted below.
    EXPECT_EQ(stream.try_read(buf).value_or(9), 0u);
    EXPECT_TRUE(co_await stream.wait_readable());
  }());
  EXPECT_EQ(low->read_calls(), 1u);
}

}  // namespace
}  // namespace quorb::protocol::shadowsocks
