#pragma once
// NamedRuntime: N worker threads that carry the runtime's name (Linux shows
// at most 15 bytes of it; the full name is kept for logs). Each worker runs an
// io_context of its own, so a task stays on the thread it was spawned on and
// a hand-over between threads happens only where a task is spawned on
// another worker.
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/result.h"

namespace quorb {

// Why a blocking call could not complete.
enum class BlockOnError {
  // Called from a thread of one of the library's runtimes (it could deadlock).
  RuntimeThread,
  // The task threw.
  TaskFailed,
};

class NamedRuntime {
 public:
  NamedRuntime(std::string name, unsigned threads);
  // Stops the workers and joins them. Dropped from one of its own tasks, it
  // returns at once and that worker ends once the task returns.
  ~NamedRuntime();
  NamedRuntime(const NamedRuntime&) = delete;
  NamedRuntime& operator=(const NamedRuntime&) = delete;

  const std::string& name() const { return name_; }
  // The next worker's executor, in turn.
  boost::asio::any_io_executor executor() { return workers_->next(); }
  // The first worker's context.
  boost::asio::io_context& context() { return *workers_->contexts.front(); }
  unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }

  // True when ex runs on a worker of a NamedRuntime. A worker is one thread,
  // so what runs on it needs no strand.
  static bool is_worker(const boost::asio::any_io_executor& ex);
  // When ex runs on a worker: the executors of every worker of its runtime,
  // ex's own first. Empty for any other executor.
  static std::vector<boost::asio::any_io_executor> workers_of(const boost::asio::any_io_executor& ex);
  std::vector<std::thread::native_handle_type> native_handles();

  // True on a thread that runs any NamedRuntime.
  static bool on_runtime_thread();
  // The kernel's limit on thread names, without the NUL.
  static constexpr std::size_t kMaxThreadName = 15;

  // Runs the task on this runtime and waits for it on the calling thread.
  // Refused on a runtime thread instead of deadlocking.
  template <class T>
  Result<T, BlockOnError> block_on(boost::asio::awaitable<T> task) {
    if (on_runtime_thread()) return std::unexpected(BlockOnError::RuntimeThread);
    using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
    std::promise<Slot> promise;
    auto future = promise.get_future();
    auto run = [](boost::asio::awaitable<T> t, std::promise<Slot>& p) -> boost::asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p.set_value(true);
      } else {
        p.set_value(std::optional<T>(co_await std::move(t)));
      }
    };
    boost::asio::co_spawn(executor(), run(std::move(task), promise), [&promise](std::exception_ptr e) {
      if (e) promise.set_value(Slot{});
    });
    auto value = future.get();
    if (!value) return std::unexpected(BlockOnError::TaskFailed);
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*value);
    }
  }

 private:
  struct Workers {
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::atomic<unsigned> turn{0};
    std::atomic<bool> orphaned{false};  // the runtime was dropped from its own worker
    boost::asio::any_io_executor next() {
      const unsigned i = turn.fetch_add(1, std::memory_order_relaxed) % contexts.size();
      return contexts[i]->get_executor();
    }
  };
  class WorkerService;

  std::string name_;
  std::shared_ptr<Workers> workers_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace quorb
