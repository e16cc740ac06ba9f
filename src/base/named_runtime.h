#pragma once
// NamedRuntime: an io_context run by N threads that carry the runtime's name
// (Linux shows at most 15 bytes of it; the full name is kept for logs).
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
  ~NamedRuntime();
  NamedRuntime(const NamedRuntime&) = delete;
  NamedRuntime& operator=(const NamedRuntime&) = delete;

  const std::string& name() const { return name_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }
  unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }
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
    boost::asio::co_spawn(io_, run(std::move(task), promise), [&promise](std::exception_ptr e) {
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
  std::string name_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace quorb
