// A task under a time limit: its result in time, none after the limit (the
// task sees the cancellation), and the caller's own cancellation reaching it.
#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "base/timeout.h"

namespace quorb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits d; true when the wait ran out, false when it was cancelled.
asio::awaitable<bool> wait(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

TEST(WithTimeout, ResultInTimeNoneAfterTheLimitAndCallerCancellationReachesTheTask) {
  asio::io_context io;
  std::optional<bool> fast, slow;
  bool void_in_time = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    fast = (co_await with_timeout(wait(1ms), 5s)).value_or(false);
    slow = co_await with_timeout(wait(5s), 20ms);
    void_in_time = co_await with_timeout(sleep_for(1ms), 5s);
  }, asio::detached);
  const auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_EQ(fast, std::optional<bool>(true));
  EXPECT_EQ(slow, std::nullopt);
  EXPECT_TRUE(void_in_time);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Cancelling the caller cancels the task at once, long before its limit.
  io.restart();
  asio::cancellation_signal cancel;
  std::optional<std::optional<bool>> cancelled;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { cancelled = co_await with_timeout(wait(5s), 5s); },
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::steady_timer later(io, 10ms);
  later.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  const auto again = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - again, 2s);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, std::optional<bool>(false));  // the task saw its wait cancelled
}

}  // namespace
}  // namespace quorb
