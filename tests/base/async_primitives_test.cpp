#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/async_mutex.h"
#include "base/channel.h"
#include "base/parked_handler.h"
#include "base/pipe.h"
#include "base/quiescent_slot.h"
#include "base/stop_signal.h"
#include "base/timeout.h"
#include "support/async_test.h"

namespace quorb {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_async;

TEST(Pipe, BackPressureAndEndOfStream) {
  run_async([]() -> asio::awaitable<void> {
    auto [a, b] = make_duplex_pipe(8);
    const std::string data = "0123456789abcdef";
    // A full direction makes the writer wait.
    auto n = co_await a.write(as_bytes(data));
    EXPECT_EQ(*n, 8u);
    EXPECT_FALSE(co_await with_timeout(
        [&]() -> asio::awaitable<void> { (void)co_await a.write(as_bytes(data).subspan(8)); }(), 50ms));
    // Reading makes room; the rest goes through in order.
    std::string got;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      (void)co_await a.write_all(as_bytes(data).subspan(8));
      a.shutdown_write();
    }, asio::detached);
    std::uint8_t buf[5];
    for (;;) {
      auto r = co_await b.read(buf);
      EXPECT_TRUE(r);
      if (*r == 0) break;
      got.append(reinterpret_cast<char*>(buf), *r);
    }
    EXPECT_EQ(got, data);
    // End of stream stays; the other direction is still open.
    EXPECT_EQ(*co_await b.read(buf), 0u);
    EXPECT_EQ(*co_await b.write(as_bytes("xy")), 2u);
    EXPECT_EQ(*co_await a.read(buf), 2u);
  }());
}

TEST(Pipe, DroppedEndBreaksTheOtherSide) {
  run_async([]() -> asio::awaitable<void> {
    auto [a, b] = make_duplex_pipe(4);
    (void)co_await b.write(as_bytes("hi"));
    { PipeEnd gone = std::move(b); }
    std::uint8_t buf[4];
    EXPECT_EQ(*co_await a.read(buf), 2u);  // buffered bytes still arrive
    EXPECT_EQ(*co_await a.read(buf), 0u);
    auto w = co_await a.write(as_bytes("x"));
    EXPECT_FALSE(w);
    if (w) co_return;
    EXPECT_EQ(w.error().kind(), IoErrorKind::BrokenPipe);
  }());
}

TEST(Pipe, OneWay) {
  run_async([]() -> asio::awaitable<void> {
    auto [w, r] = make_one_way_pipe(8);
    EXPECT_EQ(*co_await w.write(as_bytes("hi")), 2u);
    std::uint8_t buf[4];
    EXPECT_EQ(*co_await r.read(buf), 2u);
    // The missing direction is not connected either way.
    auto back = co_await r.write(as_bytes("x"));
    EXPECT_TRUE(!back && back.error().kind() == IoErrorKind::NotConnected);
    auto t = w.try_read(buf);
    EXPECT_TRUE(!t && t.error().kind() == IoErrorKind::NotConnected);
    { PipeEnd gone = std::move(r); }
    auto broken = co_await w.write(as_bytes("x"));
    EXPECT_TRUE(!broken && broken.error().kind() == IoErrorKind::BrokenPipe);
  }());
}

// A writer that fails its side hands the error on after the buffered bytes,
// to every later read and readiness wait.
TEST(Pipe, FailedWriteSideReadsAsTheError) {
  run_async([]() -> asio::awaitable<void> {
    auto [a, b] = make_duplex_pipe(8);
    (void)co_await a.write(as_bytes("hi"));
    a.fail_write(IoError(IoErrorKind::ConnectionReset, "lower reset"));
    a.shutdown_write();  // a later clean end does not hide the error
    std::uint8_t buf[4];
    EXPECT_EQ(*co_await b.read(buf), 2u);
    for (int again = 0; again < 2; ++again) {
      EXPECT_TRUE(co_await b.wait_readable());
      auto r = co_await b.read(buf);
      auto t = b.try_read(buf);
      EXPECT_TRUE(!r && r.error().kind() == IoErrorKind::ConnectionReset);
      EXPECT_TRUE(!t && t.error().kind() == IoErrorKind::ConnectionReset);
    }
  }());
}

TEST(Channel, BoundedFifoCloseDrains) {
  run_async([]() -> asio::awaitable<void> {
    Channel<int> ch(2);
    EXPECT_TRUE(co_await ch.send(1));
    EXPECT_TRUE(co_await ch.send(2));
    int three = 3;
    EXPECT_FALSE(ch.try_send(three));
    // A full channel makes the sender wait; a time-out cancels the wait cleanly.
    EXPECT_FALSE(co_await with_timeout(ch.send(3), 30ms));
    ch.close();
    EXPECT_FALSE(co_await ch.send(4));
    EXPECT_EQ(co_await ch.receive(), std::optional<int>(1));
    EXPECT_EQ(co_await ch.receive(), std::optional<int>(2));
    EXPECT_EQ(co_await ch.receive(), std::nullopt);
  }());
}

TEST(Channel, ReceiverWakesOnSendFromAnotherTask) {
  run_async([]() -> asio::awaitable<void> {
    auto ch = std::make_shared<Channel<std::string>>(1);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [ch]() -> asio::awaitable<void> {
      co_await sleep_for(10ms);
      for (int i = 0; i < 100; ++i) (void)co_await ch->send(std::to_string(i));
      ch->close();
    }, asio::detached);
    int count = 0;
    while (auto v = co_await ch->receive()) EXPECT_EQ(*v, std::to_string(count++));
    EXPECT_EQ(count, 100);
  }());
}

TEST(AsyncMutexAndStop, ExclusionAndWakeUp) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto m = std::make_shared<AsyncMutex>();
    auto counter = std::make_shared<int>(0);
    auto done = std::make_shared<Channel<int>>(8);
    for (int t = 0; t < 4; ++t) {
      asio::co_spawn(ex, [m, counter, done]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          auto g = co_await m->lock();
          int v = *counter;
          co_await sleep_for(0ms);  // yield while holding the lock
          *counter = v + 1;
        }
        (void)co_await done->send(1);
      }, asio::detached);
    }
    for (int t = 0; t < 4; ++t) (void)co_await done->receive();
    EXPECT_EQ(*counter, 200);

    auto stop = std::make_shared<StopSignal>();
    asio::co_spawn(ex, [stop]() -> asio::awaitable<void> {
      co_await sleep_for(10ms);
      stop->request_stop();
    }, asio::detached);
    EXPECT_TRUE(co_await stop->wait());
    EXPECT_TRUE(co_await stop->wait());  // later waits return at once
    StopSignal never;
    EXPECT_FALSE(co_await with_timeout(never.wait(), 20ms));
  }());
}


// A task spawned as stoppable: its wait ends when the stop comes (from
// another thread) as a cancelled wait, and what it awaits after that throws
// nothing; ending by itself, it leaves no waiter on the stop behind.
struct Gate {
  std::mutex mutex;
  bool open = false;
  WaitList waiters{mutex};
  void open_now() {
    std::lock_guard lock(mutex);
    open = true;
    waiters.notify_all_locked();
  }
};

struct StoppableRun {
  std::promise<void> waiting, done;
  bool woke = false;
  bool went_on = false;
};

asio::awaitable<void> wait_at_gate(std::shared_ptr<StopSignal> stop, std::shared_ptr<Gate> gate,
                                   std::shared_ptr<StoppableRun> run) {
  if (stop->stop_requested()) co_return;
  run->waiting.set_value();
  run->woke = co_await gate->waiters.wait([g = gate.get()] { return g->open; });
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  run->went_on = true;
  run->done.set_value();
}

TEST(StoppableTask, StopEndsTheWaitOwnEndDropsTheWatch) {
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stopped" : "ends by itself");
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::thread worker([&] { context.run(); });
    struct Join {
      asio::io_context& context;
      std::thread& worker;
      ~Join() {
        context.stop();
        worker.join();
      }
    } join{context, worker};
    auto stop = std::make_shared<StopSignal>();
    auto gate = std::make_shared<Gate>();
    auto run = std::make_shared<StoppableRun>();
    auto waiting = run->waiting.get_future(), done = run->done.get_future();
    co_spawn_stoppable(context.get_executor(), stop, wait_at_gate(stop, gate, run));
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    if (by_stop) stop->request_stop();
    else gate->open_now();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(run->woke, !by_stop);
    EXPECT_TRUE(run->went_on);
    // The watch on the stop lets go of it once the task has ended.
    for (int i = 0; i < 500 && stop.use_count() > 1; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(stop.use_count(), 1);
  }
}

asio::awaitable<void> wait_forever(std::shared_ptr<Channel<int>> channel, std::shared_ptr<int> sentinel) {
  (void)co_await channel->receive();
  *sentinel = 1;  // never reached: nothing is sent
}

// A waiter on a channel that outlives its io_context is destroyed with the
// context instead of keeping its coroutine alive.
TEST(WaitList, WaitsEndWithTheirContext) {
  auto channel = std::make_shared<Channel<int>>(1);
  auto sentinel = std::make_shared<int>(0);
  {
    asio::io_context context;
    asio::co_spawn(context, wait_forever(channel, sentinel), asio::detached);
    context.run_for(20ms);
    EXPECT_EQ(sentinel.use_count(), 2);
  }
  EXPECT_EQ(sentinel.use_count(), 1);
  EXPECT_EQ(*sentinel, 0);
  // The channel stays usable on another context.
  int seven = 7;
  EXPECT_TRUE(channel->try_send(seven));
  run_async([](std::shared_ptr<Channel<int>> ch) -> asio::awaitable<void> {
    EXPECT_EQ(co_await ch->receive(), std::optional<int>(7));
  }(channel));
}


// A handler parked on another context: completed while the caller's context
// lives, it resumes the caller there; once that context is gone, the waiting
// coroutine went with it and a later completion touches nothing; a hold
// dropped without completing ends the wait.
using Completion = std::move_only_function<void(int)>;

asio::awaitable<void> wait_parked(std::shared_ptr<Completion> hold, const asio::io_context* home,
                                  std::shared_ptr<int> result) {
  *result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(int)>(
      [&](auto handler) {
        *hold = [parked = ParkedHandler<decltype(handler), int>(std::move(handler), *home)](int v) mutable {
          parked.complete(v);
        };
      },
      asio::use_awaitable);
}

TEST(ParkedHandler, CompletesTheCallerOrGoesWithEitherContext) {
  enum class End { Completed, CallerContextGone, HoldDropped };
  for (const End end : {End::Completed, End::CallerContextGone, End::HoldDropped}) {
    SCOPED_TRACE(static_cast<int>(end));
    asio::io_context home;
    auto hold = std::make_shared<Completion>();
    auto result = std::make_shared<int>(0);
    {
      asio::io_context caller;
      asio::co_spawn(caller, wait_parked(hold, &home, result), asio::detached);
      caller.poll();
      ASSERT_TRUE(*hold);
      if (end == End::Completed) (*hold)(7);
      if (end == End::HoldDropped) *hold = nullptr;
      caller.restart();
      caller.poll();
      EXPECT_EQ(*result, end == End::Completed ? 7 : 0);
      EXPECT_EQ(result.use_count(), end == End::CallerContextGone ? 2 : 1);
    }
    EXPECT_EQ(result.use_count(), 1);
    if (end == End::CallerContextGone) (*hold)(9);
    EXPECT_EQ(*result, end == End::Completed ? 7 : 0);
  }
}

// Two calls on two threads that each replace the value from inside (an app's
// event callback removing itself, allowed there, on two workers at once):
// neither waits for the other, and a replace from outside returns after both.
TEST(QuiescentSlot, CallsReplacingFromInsideDoNotWaitForEachOther) {
  QuiescentSlot<int> slot(1);
  std::atomic<int> inside{0};
  std::atomic<int> left{0};
  auto call = [&] {
    auto hold = slot.acquire();
    ++inside;
    for (int i = 0; i < 20000 && inside < 3; ++i) std::this_thread::sleep_for(100us);
    slot.replace(0);
    std::this_thread::sleep_for(50ms);
    ++left;
  };
  auto a = std::async(std::launch::async, call);
  auto b = std::async(std::launch::async, call);
  auto outside = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20000 && inside < 2; ++i) std::this_thread::sleep_for(100us);
    ++inside;
    slot.replace(2);
    return left.load();
  });
  for (auto* f : {&a, &b}) {
    if (f->wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the two calls are still waiting for each other";
      std::_Exit(1);
    }
  }
  if (outside.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the outside replace is still waiting";
    std::_Exit(1);
  }
  EXPECT_EQ(outside.get(), 2);
}

}  // namespace
}  // namespace quorb

