#include "base/named_runtime.h"

#include <pthread.h>

#include <latch>

namespace quorb {
namespace {
thread_local bool t_runtime_thread = false;
}

NamedRuntime::NamedRuntime(std::string name, unsigned threads)
    : name_(std::move(name)), work_(boost::asio::make_work_guard(io_)) {
  if (threads == 0) threads = 1;
  std::string short_name = name_.substr(0, kMaxThreadName);
  threads_.reserve(threads);
  std::latch named(threads);  // the threads carry their name once this returns
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, short_name, &named] {
      pthread_setname_np(pthread_self(), short_name.c_str());
      t_runtime_thread = true;
      named.count_down();
      for (;;) {
        try {
          io_.run();
          break;
        } catch (...) {
          // A task that throws out of its handler must not take the thread down.
        }
      }
    });
  }
  named.wait();
}

NamedRuntime::~NamedRuntime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // dropped from one of its own tasks
    else
      t.join();
  }
}

std::vector<std::thread::native_handle_type> NamedRuntime::native_handles() {
  std::vector<std::thread::native_handle_type> out;
  for (auto& t : threads_) out.push_back(t.native_handle());
  return out;
}

bool NamedRuntime::on_runtime_thread() { return t_runtime_thread; }

}  // namespace quorb
