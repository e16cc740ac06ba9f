/*
 * Tests NamedRuntime: its worker threads carry the runtime's name cut to 15 bytes, block_on
 * returns a coroutine's result or an error, deleting the runtime from one of its own workers still
 * lets every thread end, and tasks spread over the workers in turn while each stays on the thread
 * it started on.
 */
#include "base/named_runtime.h"

#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace quorb {
namespace {
namespace asio = boost::asio;

std::string thread_name(std::thread::native_handle_type h) {
  char buf[32] = {};
  pthread_getname_np(h, buf, sizeof buf);
  return buf;
}

TEST(NamedRuntime, ThreadsCarryTheNameCutTo15Bytes) {
  NamedRuntime rt("quorb-anytls-pool-drop", 2);
  EXPECT_EQ(rt.name(), "quorb-anytls-pool-drop");
  ASSERT_EQ(rt.thread_count(), 2u);
  // "quorb-anytls-pool-drop" is 22 bytes; the thread name keeps 15 of them, "quorb-anytls-po", for
  // the listed handles and for the thread that runs block_on's coroutine alike.
  for (auto h : rt.native_handles()) EXPECT_EQ(thread_name(h), "quorb-anytls-po");
  auto r = rt.block_on([]() -> asio::awaitable<std::string> {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    co_return std::string(buf);
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "quorb-anytls-po");
}

// Threads of this process whose name is name.
int threads_named(const std::string& name) {
  int n = 0;
  // Each entry under /proc/self/task is one thread of this process, and its comm file holds that
  // thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    n += line == name;
  }
  return n;
}

TEST(NamedRuntime, DroppedFromItsOwnWorkerEndsCleanly) {
  auto* rt = new NamedRuntime("quorb-self-drop", 2);
  // Work left on both workers: a timer on the other one, a handler queued
  // behind the dropping task on its own.
  auto other = rt->executor();
  auto own = rt->executor();
  // The hour-long wait keeps this worker holding work, so the drop has to end it instead of
  // waiting for it to expire.
  asio::post(other, [other] {  // the timer lives in its own handler only
    auto timer = std::make_shared<asio::steady_timer>(other, std::chrono::hours(1));
    timer->async_wait([timer](boost::system::error_code) {});
  });
  std::promise<void> dropped;
  // The delete runs on a worker of rt itself, with an empty handler queued behind it; the test
  // expects both threads gone within 500 tries of 10 ms.
  asio::post(own, [rt, own, &dropped] {
    asio::post(own, [] {});
    delete rt;
    dropped.set_value();
  });
  dropped.get_future().wait();
  for (int i = 0; i < 500 && threads_named("quorb-self-drop") > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(threads_named("quorb-self-drop"), 0);
}

TEST(NamedRuntime, BlockOnFromARuntimeThreadIsRefused) {
  NamedRuntime outer("quorb-outer", 1);
  NamedRuntime inner("quorb-inner", 1);
  auto r = outer.block_on([&]() -> asio::awaitable<int> {
    // A nested block_on from outer's thread is refused; its error plus 10 keeps it apart from the
    // success value 0.
    auto nested = inner.block_on([]() -> asio::awaitable<int> { co_return 1; }());
    co_return nested ? 0 : static_cast<int>(nested.error()) + 10;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 10 + static_cast<int>(BlockOnError::RuntimeThread));

  // The exception escaping the task comes back as TaskFailed instead of leaving block_on.
  auto thrown = outer.block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), BlockOnError::TaskFailed);
}

// A task stays on the thread it started on; tasks take the workers in turn.
TEST(NamedRuntime, TasksTakeTheWorkersInTurnAndStayOnTheirThread) {
  NamedRuntime rt("quorb-workers", 2);
  std::set<std::thread::id> threads;
  for (int i = 0; i < 4; ++i) {
    auto r = rt.block_on([]() -> asio::awaitable<std::optional<std::thread::id>> {
      const auto first = std::this_thread::get_id();
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Each step waits on a timer and then posts again, giving twenty chances to resume on
      // another worker; any change of thread ends the task with nullopt.
      for (int step = 0; step < 20; ++step) {
        timer.expires_after(std::chrono::microseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
        co_await asio::post(asio::use_awaitable);
        if (std::this_thread::get_id() != first) co_return std::nullopt;
      }
      co_return first;
    }());
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value()) << "a task moved to another thread";
    threads.insert(**r);
  }
  // Four tasks one after another on two workers land on both threads.
  EXPECT_EQ(threads.size(), 2u);

  // workers_of lists the task's own worker first, then the other one.
  auto other = rt.block_on([]() -> asio::awaitable<bool> {
    const auto workers = NamedRuntime::workers_of(co_await asio::this_coro::executor);
    if (workers.size() != 2 || !NamedRuntime::is_worker(workers[1])) co_return false;
    auto thread_of = [](asio::any_io_executor ex) {
      return asio::co_spawn(
          ex, []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }(),
          asio::use_awaitable);
    };
    // thread_of runs a small coroutine on the given executor and awaits the id of the thread it
    // ran on.
    const auto own = co_await thread_of(workers[0]);
    const auto next = co_await thread_of(workers[1]);
    co_return own == std::this_thread::get_id() && next != own;
  }());
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);

  asio::io_context plain;
  // A plain io_context's executor belongs to no runtime, so it has no worker list.
  EXPECT_FALSE(NamedRuntime::is_worker(plain.get_executor()));
  EXPECT_TRUE(NamedRuntime::workers_of(plain.get_executor()).empty());
}

}  // namespace
}  // namespace quorb
