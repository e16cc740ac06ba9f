#include "base/stop_signal.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorb {

namespace asio = boost::asio;

namespace {

// Both signals are touched on the task's executor only.
struct StopLink {
  asio::cancellation_signal task;   // the stop ends the task's wait
  asio::cancellation_signal watch;  // the task's end ends the watch
  bool ended = false;
};

asio::awaitable<void> without_throw(asio::awaitable<void> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
}

void start_stoppable(const asio::any_io_executor& ex, const std::shared_ptr<StopSignal>& stop,
                     asio::awaitable<void> task) {
  auto link = std::make_shared<StopLink>();
  asio::co_spawn(ex, without_throw(std::move(task)),
                 asio::bind_cancellation_slot(link->task.slot(), [link](std::exception_ptr) {
                   link->ended = true;
                   link->watch.emit(asio::cancellation_type::terminal);
                 }));
  if (link->ended) return;
  asio::co_spawn(ex, stop->wait(),
                 asio::bind_cancellation_slot(link->watch.slot(), [link, stop](std::exception_ptr, bool stopped) {
                   if (stopped && !link->ended) link->task.emit(asio::cancellation_type::terminal);
                 }));
}

}  // namespace

void co_spawn_stoppable(const asio::any_io_executor& ex, std::shared_ptr<StopSignal> stop, asio::awaitable<void> task) {
  // Set up on ex, where both signals live.
  asio::dispatch(ex, [ex, stop = std::move(stop), task = std::move(task)]() mutable {
    start_stoppable(ex, stop, std::move(task));
  });
}

}  // namespace quorb
