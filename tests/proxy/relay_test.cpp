// The relay's data path: what a source gives in pieces goes out in few large
// writes, byte for byte.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "net/pipe_stream.h"
#include "proxy/relay.h"
#include "support/async_test.h"

namespace quorb::proxy {
namespace {

namespace asio = boost::asio;

// A stream below the relay: reads give at most `piece` bytes each; writes
// are counted.
class PieceStream final : public net::ProxyStream {
 public:
  PieceStream(net::ProxyStreamPtr inner, std::size_t piece) : inner_(std::move(inner)), piece_(piece) {}
  asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override {
    return inner_->read(buf.first(std::min(buf.size(), piece_)));
  }
  IoResult<std::size_t> try_read(MutableByteView buf) override {
    return inner_->try_read(buf.first(std::min(buf.size(), piece_)));
  }
  asio::awaitable<IoResult<void>> wait_readable() override { return inner_->wait_readable(); }
  asio::awaitable<IoResult<std::size_t>> write(ByteView data) override {
    ++writes;
    return inner_->write(data);
  }
  asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }

  std::size_t writes = 0;

 private:
  net::ProxyStreamPtr inner_;
  std::size_t piece_;
};

asio::awaitable<IoResult<Bytes>> read_to_end(net::ProxyStream& s) {
  Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

struct Relayed {
  RelayOutcome outcome;
  Bytes got;
  std::size_t writes = 0;
};

// The origin's bytes all wait before the relay starts; the upstream reads
// them in pieces, the client side counts the relay's writes.
asio::awaitable<Relayed> relay_in_pieces(const Bytes& payload, std::size_t piece) {
  auto [app, client_end] = net::make_pipe_streams(payload.size() + 1024);
  auto [upstream_end, origin] = net::make_pipe_streams(payload.size() + 1024);
  co_await net::write_all(*origin, payload);
  co_await origin->shutdown();
  co_await app->shutdown();
  PieceStream client(std::move(client_end), payload.size());
  PieceStream upstream(std::move(upstream_end), piece);
  Relayed r;
  const RelayLimits none;  // named: g++ 12 destroys a temporary in a co_await twice
  r.outcome = co_await relay_streams(client, upstream, none);
  auto got = co_await read_to_end(*app);
  if (got) r.got = std::move(*got);
  r.writes = client.writes;
  co_return r;
}

TEST(Relay, PiecesOfASourceGoOutInFewLargeWrites) {
  Bytes payload(256 * 1024);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, kRelayChunk + 1}) {
    auto r = test::run_async(relay_in_pieces(payload, piece));
    EXPECT_FALSE(r.outcome.error) << piece;
    EXPECT_EQ(r.outcome.totals.down, payload.size()) << piece;
    EXPECT_TRUE(r.got == payload) << "pieces of " << piece;
    EXPECT_LE(r.writes, payload.size() / kRelayChunk + 2) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace quorb::proxy
