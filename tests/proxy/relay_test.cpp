// The relay's data path: what a source gives in pieces goes out in few large
// writes, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Both ends of a relay, each giving its bytes in pieces and taking what
// comes; with the copy-free ways it is told to have. Every few calls a way
// has nothing to offer (would block, no room), so the relay falls back to
// its own buffer in between.
class InPlaceEnd final : public net::ProxyStream {
 public:
  struct Ways {
    bool ready = false, scatter = false, gather = false, room = false;
  };
  InPlaceEnd(Bytes gives, Ways ways) : gives_(std::move(gives)), ways_(ways) {}

  asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override { co_return try_read(buf); }
  IoResult<std::size_t> try_read(MutableByteView buf) override {
    const std::size_t n = std::min({buf.size(), kPiece, left()});
    std::copy_n(gives_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  asio::awaitable<IoResult<void>> wait_readable() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<std::size_t>> write(ByteView data) override {
    ++copied_writes;
    const std::size_t n = std::min(data.size(), kPiece);
    took.insert(took.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override {
    shut = true;
    co_return IoResult<void>{};
  }

  std::pair<ByteView, ByteView> ready_in_place() override {
    if (!ways_.ready) return {};
    const std::size_t n = std::min(kPiece, left());
    const ByteView all = ByteView(gives_).subspan(pos_, n);
    return {all.first(n / 2), all.subspan(n / 2)};
  }
  void consume_in_place(std::size_t n) override {
    ++in_place;
    pos_ += n;
  }
  std::pair<MutableByteView, MutableByteView> room_in_place(std::size_t want) override {
    if (!ways_.room || ++room_calls_ % 6 == 0) return {};
    room_.resize(std::min(want, kPiece));
    return {MutableByteView(room_).first(room_.size() / 2), MutableByteView(room_).subspan(room_.size() / 2)};
  }
  void commit_in_place(std::size_t n) override {
    if (n > 0) ++in_place;
    took.insert(took.end(), room_.begin(), room_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::optional<IoResult<std::size_t>> try_write_gather(std::span<const ByteView> bufs) override {
    if (!ways_.gather) return std::nullopt;
    if (bufs.empty()) return std::size_t{0};
    if (++gather_calls_ % 4 == 0) return std::unexpected(IoError(IoErrorKind::WouldBlock));
    std::size_t n = 0;
    for (ByteView b : bufs) {
      const std::size_t k = std::min(b.size(), kPiece - n);
      took.insert(took.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(k));
      n += k;
    }
    return n;
  }
  std::optional<IoResult<std::size_t>> try_read_scatter(std::span<const MutableByteView> bufs) override {
    if (!ways_.scatter) return std::nullopt;
    if (bufs.empty()) return std::size_t{0};
    if (left() > 0 && ++scatter_calls_ % 5 == 0) return std::unexpected(IoError(IoErrorKind::WouldBlock));
    std::size_t n = 0;
    for (MutableByteView b : bufs) {
      auto r = try_read(b.first(std::min(b.size(), kPiece - n)));
      n += *r;
    }
    return n;
  }

  Bytes took;
  std::size_t copied_writes = 0, in_place = 0;
  bool shut = false;

 private:
  static constexpr std::size_t kPiece = 1000;
  std::size_t left() const { return gives_.size() - pos_; }
  Bytes gives_;
  std::size_t pos_ = 0;
  Ways ways_;
  Bytes room_;
  std::size_t room_calls_ = 0, gather_calls_ = 0, scatter_calls_ = 0;
};

// Copy-free ways, where both ends of a direction have them, carry every byte
// in order, mixed with the copying way whenever one of them has nothing to
// offer; the ends' closes pass through.
TEST(Relay, CopyFreeWaysCarryEveryByteMixedWithCopies) {
  Bytes up(200 * 1024), down(150 * 1024 + 7);
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<std::uint8_t>(i * 31 + i / 241);
  for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<std::uint8_t>(i * 17 + i / 199);
  struct Row {
    const char* name;
    InPlaceEnd::Ways client, upstream;
    bool copy_free;
  };
  for (const Row& row : {Row{"copying", {}, {}, false},
                         Row{"copy-free", {.ready = true, .room = true}, {.scatter = true, .gather = true}, true},
                         // one end only: no copy-free way
                         Row{"one end", {.ready = true, .room = true}, {}, false}}) {
    InPlaceEnd client(up, row.client), upstream(down, row.upstream);
    const RelayLimits none;
    auto outcome = test::run_async(relay_streams(client, upstream, none));
    EXPECT_FALSE(outcome.error) << row.name;
    EXPECT_EQ(outcome.totals.up, up.size()) << row.name;
    EXPECT_EQ(outcome.totals.down, down.size()) << row.name;
    EXPECT_TRUE(upstream.took == up) << row.name;
    EXPECT_TRUE(client.took == down) << row.name;
    EXPECT_TRUE(client.shut && upstream.shut) << row.name;
    if (row.copy_free) {
      EXPECT_GT(client.in_place, 0u) << row.name;    // its bytes read in place
      EXPECT_GT(client.copied_writes, 0u) << row.name;  // no room now and then
      EXPECT_GT(upstream.copied_writes, 0u) << row.name;  // would block now and then
    } else {
      EXPECT_EQ(client.in_place + upstream.in_place, 0u) << row.name;
    }
  }
}

// A source whose bytes are always ready and a sink with room for all it is
// asked: a burst moved in place gives the worker's other tasks their turn
// after as many bytes as the copying way moves between two turns (the TUN
// stack's egress, on the relay's worker, hands a burst's packets out only
// then).
// Bytes a sink took in place between two turns of another task.
struct Turns {
  std::size_t since_turn = 0, most_between_turns = 0;
  bool done = false;
};

class EndlessEnd final : public net::ProxyStream {
 public:
  EndlessEnd(std::size_t gives, std::shared_ptr<Turns> turns) : gives_(gives), turns_(std::move(turns)) {}
  asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override { co_return try_read(buf); }
  IoResult<std::size_t> try_read(MutableByteView buf) override {
    const std::size_t n = std::min(buf.size(), gives_);
    gives_ -= n;
    return n;
  }
  asio::awaitable<IoResult<void>> wait_readable() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<std::size_t>> write(ByteView data) override { co_return data.size(); }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  std::optional<IoResult<std::size_t>> try_read_scatter(std::span<const MutableByteView> bufs) override {
    std::size_t n = 0;
    for (MutableByteView b : bufs) n += *try_read(b);
    return n;
  }
  std::pair<MutableByteView, MutableByteView> room_in_place(std::size_t want) override {
    room_.resize(want);
    return {MutableByteView(room_), {}};
  }
  void commit_in_place(std::size_t n) override {
    turns_->since_turn += n;
    turns_->most_between_turns = std::max(turns_->most_between_turns, turns_->since_turn);
  }

 private:
  std::size_t gives_;
  std::shared_ptr<Turns> turns_;
  Bytes room_;
};

// Another task of the worker: each of its turns starts a new count.
asio::awaitable<void> take_turns(std::shared_ptr<Turns> turns) {
  auto ex = co_await asio::this_coro::executor;
  while (!turns->done) {
    turns->since_turn = 0;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

asio::awaitable<std::size_t> most_moved_between_turns(std::size_t total) {
  auto turns = std::make_shared<Turns>();
  EndlessEnd client(0, turns), upstream(total, turns);
  asio::co_spawn(co_await asio::this_coro::executor, take_turns(turns), asio::detached);
  const RelayLimits none;
  auto outcome = co_await relay_streams(client, upstream, none);
  turns->done = true;
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.totals.down, total);
  co_return turns->most_between_turns;
}

TEST(Relay, InPlaceBurstLetsTheWorkersOtherTasksRun) {
  const std::size_t most = test::run_async(most_moved_between_turns(16 * 1024 * 1024));
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, 32 * kRelayChunk) << "bytes moved in place without a turn for the worker's other tasks";
}

}  // namespace
}  // namespace quorb::proxy
