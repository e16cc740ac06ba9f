// The VLESS response reader and lazy request over an in-memory pipe.
#include <gtest/gtest.h>

#include "net/pipe_stream.h"
#include "protocol/vless/vless_stream.h"
#include "support/async_test.h"
#include "support/fault_stream.h"
#include "support/gate_stream.h"

namespace quorb::protocol::vless {
namespace {

namespace asio = boost::asio;
using quorb::test::run_async;

// One response the node sends; ok selects whether expect is compared with the payload read or with
// the error text.
struct ReadCase {
  std::string name;
  Bytes from_node;  // then the node closes its side
  std::string expect;  // payload read, or the error text
  bool ok;
};

class VlessResponseRead : public ::testing::TestWithParam<ReadCase> {};

// The 1024-byte pipe holds every case, so the node's byte-by-byte writes and its shutdown all
// complete before the reader starts. The reader then loops until a zero-length read or an error.
TEST_P(VlessResponseRead, StripsHeaderOrFails) {
  const auto& c = GetParam();
  auto pipes = net::make_pipe_streams(1024);
  auto client = std::move(pipes.first);
  auto node = std::move(pipes.second);
  VlessResponseStream reader(std::move(client));
  auto got = run_async([&]() -> asio::awaitable<IoResult<std::string>> {
    // Byte by byte, so every step of the header is cut.
    for (std::size_t i = 0; i < c.from_node.size(); ++i) {
      EXPECT_TRUE(co_await net::write_all(*node, ByteView(c.from_node).subspan(i, 1)));
    }
    EXPECT_TRUE(co_await node->shutdown());
    std::string out;
    Bytes buf(64);
    for (;;) {
      auto n = co_await reader.read(buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return out;
      out.append(buf.begin(), buf.begin() + *n);
    }
  }());
  if (c.ok) {
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.expect);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.expect);
  }
}

// Appends the payload after a raw response header.
Bytes with_payload(Bytes head, std::string_view payload) {
  head.insert(head.end(), payload.begin(), payload.end());
  return head;
}

// The header is a version byte that must be 0, an addons length, then that many addon bytes, which
// are skipped and not returned. A header with no payload is a clean, empty end, and an end inside
// either part is reported by the part that was cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, VlessResponseRead,
    ::testing::Values(
        ReadCase{"no_addons", with_payload({0, 0}, "hello"), "hello", true},
        ReadCase{"addons_skipped", with_payload({0, 3, 9, 9, 9}, "hello"), "hello", true},
        ReadCase{"header_only", {0, 0}, "", true},
        ReadCase{"bad_version", with_payload({1, 0}, "x"),
                 "VLESS response header invalid version 1 (expected 0); check uuid/flow/auth on the server", false},
        ReadCase{"eof_in_prefix", {0}, "VLESS: EOF while reading response prefix", false},
        ReadCase{"eof_in_addons", {0, 4, 1}, "VLESS: EOF while reading response addons", false}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// Everything the node side receives until the client shuts down.
asio::awaitable<Bytes> drain(net::ProxyStream& s) {
  // Any read error is treated like the end, so the result is whatever arrived before it.
  Bytes all, buf(256);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n || *n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + *n);
  }
}

// The request bytes are held until the first write, which sends them ahead of the caller's bytes
// but reports only the caller's count (2, then 1); a flush before that sends nothing.
TEST(VlessLazyRequest, FirstWriteCarriesTheRequestAndReportsOnlyTheCallersBytes) {
  auto pipes = net::make_pipe_streams(4096);
  auto client = std::move(pipes.first);
  auto node = std::move(pipes.second);
  VlessLazyRequestStream lazy(Bytes{'R', 'E', 'Q'}, std::make_unique<VlessResponseStream>(std::move(client)));
  auto seen = run_async([&]() -> asio::awaitable<Bytes> {
    EXPECT_TRUE(co_await lazy.flush());  // sends nothing yet
    const Bytes ab{'a', 'b'}, c{'c'};
    auto n = co_await lazy.write(ab);
    EXPECT_EQ(n.value_or(0), 2u);
    n = co_await lazy.write(c);
    EXPECT_EQ(n.value_or(0), 1u);
    EXPECT_TRUE(co_await lazy.shutdown());
    co_return co_await drain(*node);
  }());
  EXPECT_EQ(seen, (Bytes{'R', 'E', 'Q', 'a', 'b', 'c'}));
}

// A read first forces the request out alone. The response header [0, 0] is then stripped, leaving
// the two bytes "ok", and later writes go out plainly after the request.
TEST(VlessLazyRequest, ReadBeforeWriteSendsTheRequestAlone) {
  auto pipes = net::make_pipe_streams(4096);
  auto client = std::move(pipes.first);
  auto node = std::move(pipes.second);
  VlessLazyRequestStream lazy(Bytes{'R', 'E', 'Q'}, std::make_unique<VlessResponseStream>(std::move(client)));
  auto seen = run_async([&]() -> asio::awaitable<Bytes> {
    const Bytes response{0, 0, 'o', 'k'}, x{'x'};
    EXPECT_TRUE(co_await net::write_all(*node, response));
    Bytes buf(8);
    auto n = co_await lazy.read(buf);
    EXPECT_EQ(n.value_or(0), 2u);
    EXPECT_EQ((co_await lazy.write(x)).value_or(0), 1u);
    EXPECT_TRUE(co_await lazy.shutdown());
    co_return co_await drain(*node);
  }());
  EXPECT_EQ(seen, (Bytes{'R', 'E', 'Q', 'x'}));
}

// A shutdown with no write yet still sends the pending request before closing.
TEST(VlessLazyRequest, ShutdownBeforeWriteStillSendsTheRequest) {
  auto pipes = net::make_pipe_streams(4096);
  auto client = std::move(pipes.first);
  auto node = std::move(pipes.second);
  VlessLazyRequestStream lazy(Bytes{'R', 'E', 'Q'}, std::make_unique<VlessResponseStream>(std::move(client)));
  auto seen = run_async([&]() -> asio::awaitable<Bytes> {
    EXPECT_TRUE(co_await lazy.shutdown());
    co_return co_await drain(*node);
  }());
  EXPECT_EQ(seen, (Bytes{'R', 'E', 'Q'}));
}

// A first write held back part-way and cancelled, then a read that sends the
// rest of the request with the write's bytes: a write of other bytes is
// refused and the repeat reports the bytes without sending them again.
TEST(VlessLazyRequest, CancelledFirstWriteIsSentOnceWhenAReadPushedIt) {
  // end is false, so the inner stream stays open after "ok" and the read returns the data without
  // reaching an end.
  quorb::test::FaultStream::Script script;
  script.inbound = {0, 0, 'o', 'k'};
  script.end = false;
  auto lower = std::make_unique<quorb::test::FaultStream>(script);
  quorb::test::FaultStream* low = lower.get();
  auto gate = std::make_unique<quorb::test::GateStream>(std::move(lower));
  quorb::test::GateStream* gate_view = gate.get();
  VlessLazyRequestStream lazy(Bytes{'R', 'E', 'Q'}, std::make_unique<VlessResponseStream>(std::move(gate)));
  const Bytes data{'d', 'a', 't', 'a'}, other{'o', 't', 'h', 'e', 'r'};
  run_async([&]() -> asio::awaitable<void> {
    // The gate holds the inner writes after hold_after(2), so the first write cannot finish and
    // the 50 ms timeout cancels it.
    gate_view->hold_after(2);
    EXPECT_FALSE(co_await with_timeout(lazy.write(data), std::chrono::milliseconds(50)));
    gate_view->release();
    Bytes buf(8);
    EXPECT_EQ((co_await lazy.read(buf)).value_or(0), 2u);
    // While "data" is sent but not yet reported to a caller, a write of any other bytes is refused
    // with InvalidInput. Repeating "data" reports 4 without sending it again, and only then does
    // "other" go out.
    auto refused = co_await lazy.write(other);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput);
    }
    EXPECT_EQ((co_await lazy.write(data)).value_or(0), 4u);
    EXPECT_EQ((co_await lazy.write(other)).value_or(0), 5u);
  }());
  // Each byte reaches the inner stream once and in order.
  EXPECT_EQ(low->written(), (Bytes{'R', 'E', 'Q', 'd', 'a', 't', 'a', 'o', 't', 'h', 'e', 'r'}));
}

}  // namespace
}  // namespace quorb::protocol::vless
