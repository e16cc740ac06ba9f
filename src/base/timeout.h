#pragma once
// Runs an awaitable under a time limit. The task is cancelled when the limit
// passes, and none is returned.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorb {

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

namespace detail {

// The task runs as one spawned coroutine whose cancellation signal fires
// when the timer does or when the caller is cancelled: one task and a timer,
// cheaper than racing two tasks.
struct TimeLimit {
  boost::asio::cancellation_signal signal;
  bool expired = false;
};

// Runs task; gives whether the limit passed, and the task's exception and
// result (a tuple of the exception alone for a task without result).
template <class T>
boost::asio::awaitable<std::pair<bool, std::conditional_t<std::is_void_v<T>, std::tuple<std::exception_ptr>,
                                                          std::tuple<std::exception_ptr, T>>>>
run_limited(boost::asio::awaitable<T> task, std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<TimeLimit>();
  asio::steady_timer timer(ex, limit);
  timer.async_wait([state](boost::system::error_code ec) {
    if (ec) return;
    state->expired = true;
    state->signal.emit(asio::cancellation_type::terminal);
  });
  // The caller's own cancellation reaches the task too.
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  if (caller.slot().is_connected())
    caller.slot().assign([state](asio::cancellation_type type) { state->signal.emit(type); });
  auto outcome = co_await asio::co_spawn(
      ex, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  if (caller.slot().is_connected()) caller.slot().clear();
  timer.cancel();
  co_return std::make_pair(state->expired, std::move(outcome));
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> task,
                                                      std::chrono::steady_clock::duration limit) {
  auto [expired, outcome] = co_await detail::run_limited(std::move(task), limit);
  if (expired) co_return std::nullopt;
  if (auto& error = std::get<0>(outcome)) std::rethrow_exception(error);
  co_return std::optional<T>(std::move(std::get<1>(outcome)));
}

// True when the task finished in time.
inline boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> task,
                                                 std::chrono::steady_clock::duration limit) {
  auto [expired, outcome] = co_await detail::run_limited(std::move(task), limit);
  if (expired) co_return false;
  if (auto& error = std::get<0>(outcome)) std::rethrow_exception(error);
  co_return true;
}

}  // namespace quorb
