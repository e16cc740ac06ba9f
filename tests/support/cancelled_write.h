#pragma once
// The pending-write contract seen from above a sealing layer whose lower
// stream is a GateStream: a write held back part-way below and cancelled,
// then what the caller does next.
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "base/timeout.h"
#include "net/proxy_stream.h"
#include "support/gate_stream.h"

namespace quorb::test {

enum class AfterCancel {
  Repeat,    // a write of other bytes is refused, the repeat reports the unit, the rest follows
  Flush,     // flush sends the unit; a write of other bytes is then taken as new
  Shutdown,  // shutdown sends the unit, then ends the stream
};

inline const char* to_string(AfterCancel then) {
  switch (then) {
    case AfterCancel::Repeat: return "repeat";
    case AfterCancel::Flush: return "flush";
    case AfterCancel::Shutdown: return "shutdown";
  }
  return "?";
}

// Writes a through s, held back after `pass` bytes went below and cancelled;
// then `then`, releasing the gate, and b. Gives what the peer must have got:
// a and b once each (a alone after a shutdown). a must fit in one unit.
inline boost::asio::awaitable<Bytes> write_through_a_cancel(net::ProxyStream& s, GateStream& gate, ByteView a,
                                                            ByteView b, AfterCancel then, std::size_t pass = 7) {
  gate.hold_after(pass);
  const std::size_t hung = gate.hung_writes();
  auto first = co_await with_timeout(s.write(a), std::chrono::milliseconds(50));
  EXPECT_FALSE(first.has_value()) << "the write was not held back";
  EXPECT_EQ(gate.hung_writes(), hung + 1);

  Bytes expected(a.begin(), a.end());
  if (then == AfterCancel::Shutdown) {
    gate.release();
    EXPECT_TRUE(co_await s.shutdown());
    co_return expected;
  }
  if (then == AfterCancel::Repeat) {
    // Refused at once, without waiting on the held-back unit.
    auto other = co_await with_timeout(s.write(b), std::chrono::seconds(2));
    EXPECT_TRUE(other.has_value()) << "a write of other bytes waited on the pending unit";
    if (other) {
      EXPECT_FALSE(*other) << "a write of other bytes reported " << other->value_or(0);
      if (!*other) {
        EXPECT_EQ(other->error().kind(), IoErrorKind::InvalidInput);
        EXPECT_EQ(other->error().to_string(), "write repeated with other bytes than its pending unit");
      }
    }
    gate.release();
    auto again = co_await s.write(a);
    EXPECT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again.value_or(0), a.size());
  } else {
    gate.release();
    EXPECT_TRUE(co_await s.flush());
  }
  EXPECT_TRUE(co_await net::write_all(s, b));
  EXPECT_TRUE(co_await s.flush());
  put_bytes(expected, b);
  co_return expected;
}

}  // namespace quorb::test
