#include "base/named_runtime.h"

#include <pthread.h>

#include <latch>

#include "base/log.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace quorb {
namespace asio = boost::asio;

namespace {
thread_local bool t_runtime_thread = false;

// A worker's io_context, with its handlers droppable before it is destroyed.
class WorkerContext : public asio::io_context {
 public:
  WorkerContext() : asio::io_context(1) {}
  void drop_pending() { shutdown(); }
};
}  // namespace

// Marks a worker's context and leads back to its runtime's workers.
class NamedRuntime::WorkerService : public asio::execution_context::service {
 public:
  using key_type = WorkerService;
  static inline asio::execution_context::id id;
  explicit WorkerService(asio::execution_context& owner) : service(owner) {}
  Workers* workers = nullptr;  // they own this service's context

 private:
  void shutdown() override {}
};

NamedRuntime::NamedRuntime(std::string name, unsigned threads)
    : name_(std::move(name)), workers_(std::make_shared<Workers>()) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    auto context = std::make_unique<WorkerContext>();
    asio::make_service<WorkerService>(*context).workers = workers_.get();
    work_.push_back(asio::make_work_guard(*context));
    workers_->contexts.push_back(std::move(context));
  }
  std::string short_name = name_.substr(0, kMaxThreadName);
  threads_.reserve(threads);
  std::latch named(threads);  // the threads carry their name once this returns
  for (unsigned i = 0; i < threads; ++i) {
    // The thread holds the workers: a runtime destroyed from one of its own
    // tasks leaves that thread running until the task returns.
    threads_.emplace_back([workers = workers_, context = workers_->contexts[i].get(), name = name_, short_name,
                           &named] {
      pthread_setname_np(pthread_self(), short_name.c_str());
      t_runtime_thread = true;
      named.count_down();
      for (;;) {
        try {
          context->run();
          break;
        } catch (const std::exception& e) {
          // A task that throws out of its handler must not take the thread down.
          proxy_stream_logger()->error("task on runtime {} ended by an exception: {}", name, e.what());
        } catch (...) {
          proxy_stream_logger()->error("task on runtime {} ended by an exception", name);
        }
      }
      // The last worker of a runtime dropped from its own task clears up.
      if (workers->orphaned.load(std::memory_order_acquire))
        for (auto& c : workers->contexts) static_cast<WorkerContext&>(*c).drop_pending();
    });
  }
  named.wait();
}

NamedRuntime::~NamedRuntime() {
  for (auto& w : work_) w.reset();
  for (auto& c : workers_->contexts) c->stop();
  bool own_thread = false;
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      own_thread = true;
    } else {
      t.join();
    }
  }
  if (own_thread) {
    // Dropped from one of its own tasks: that thread cannot be joined here.
    // It owns the workers from now on and clears up once the task returns.
    workers_->orphaned.store(true, std::memory_order_release);
    for (auto& t : threads_)
      if (t.joinable()) t.detach();
    return;
  }
  // Every worker's pending handlers go before any worker's services: a task's
  // frame can hold a socket or timer of another worker.
  for (auto& c : workers_->contexts) static_cast<WorkerContext&>(*c).drop_pending();
}

bool NamedRuntime::is_worker(const asio::any_io_executor& ex) {
  return asio::has_service<WorkerService>(asio::query(ex, asio::execution::context));
}

std::vector<asio::any_io_executor> NamedRuntime::workers_of(const asio::any_io_executor& ex) {
  auto& context = asio::query(ex, asio::execution::context);
  if (!asio::has_service<WorkerService>(context)) return {};
  std::vector<asio::any_io_executor> out{ex};
  for (auto& c : asio::use_service<WorkerService>(context).workers->contexts)
    if (c.get() != &context) out.push_back(c->get_executor());
  return out;
}

std::vector<std::thread::native_handle_type> NamedRuntime::native_handles() {
  std::vector<std::thread::native_handle_type> out;
  for (auto& t : threads_) out.push_back(t.native_handle());
  return out;
}

bool NamedRuntime::on_runtime_thread() { return t_runtime_thread; }

}  // namespace quorb
