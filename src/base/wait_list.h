#pragma once
// WaitList: the one waiting primitive of the async helpers. A coroutine waits
// until a condition (checked under the owner's mutex) holds or until it is
// notified; waits honour Asio per-operation cancellation (for example the
// loser of an `||` time-out). Completions are posted to the waiter's own
// executor, never run under the mutex. When an execution context shuts down,
// the waits started on it are destroyed with it, as Asio does with its own
// pending operations, so no coroutine outlives its context.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorb {

namespace detail {

class WaitListCore {
 public:
  virtual ~WaitListCore() = default;
  // Removes (without completing) the waits started on `context`.
  virtual void drop_waits_of(const boost::asio::execution_context* context) = 0;
};

// Knows the wait lists holding waits of one context and drops those waits
// when the context shuts down.
class WaitListService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit WaitListService(boost::asio::execution_context& context) : service(context) {}

  void track(const std::shared_ptr<WaitListCore>& core) {
    std::lock_guard lock(mutex_);
    auto& slot = cores_[core.get()];
    if (slot.expired()) slot = core;
    if (cores_.size() > 2 * pruned_at_ + 64) {
      std::erase_if(cores_, [](const auto& kv) { return kv.second.expired(); });
      pruned_at_ = cores_.size();
    }
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<WaitListCore>> cores;
    {
      std::lock_guard lock(mutex_);
      for (auto& [_, weak] : cores_)
        if (auto core = weak.lock()) cores.push_back(std::move(core));
      cores_.clear();
    }
    for (auto& core : cores) core->drop_waits_of(&context());
  }

  std::mutex mutex_;
  std::unordered_map<const WaitListCore*, std::weak_ptr<WaitListCore>> cores_;
  std::size_t pruned_at_ = 0;
};

}  // namespace detail

class WaitList {
 public:
  // `mutex` guards the owner's state; the list uses it for its own entries too.
  explicit WaitList(std::mutex& mutex) : state_(std::make_shared<State>(mutex)) {}
  ~WaitList() {
    std::lock_guard lock(state_->mutex);
    state_->complete_all(boost::asio::error::operation_aborted);
  }
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Waits until notified, or returns at once when `ready()` holds (evaluated
  // under the mutex, which the caller must not hold). False when cancelled.
  template <class Ready>
  boost::asio::awaitable<bool> wait(Ready ready) {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [ec] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, &ready](auto handler) { start(std::move(handler), ready); }, token);
    co_return !ec;
  }

  // The caller holds the mutex.
  void notify_one_locked() {
    if (!state_->entries.empty()) {
      auto e = std::move(state_->entries.front());
      state_->entries.pop_front();
      e.complete({});
    }
  }
  void notify_all_locked() { state_->complete_all({}); }

 private:
  struct Entry {
    std::uint64_t id;
    const boost::asio::execution_context* context;
    std::move_only_function<void(boost::system::error_code)> complete;
  };
  struct State final : detail::WaitListCore {
    explicit State(std::mutex& m) : mutex(m) {}
    void drop_waits_of(const boost::asio::execution_context* context) override {
      std::deque<Entry> dropped;
      {
        std::lock_guard lock(mutex);
        for (auto it = entries.begin(); it != entries.end();) {
          if (it->context == context) {
            dropped.push_back(std::move(*it));
            it = entries.erase(it);
          } else {
            ++it;
          }
        }
      }
      // Destroying a handler may destroy its coroutine, which may touch this list.
    }
    std::mutex& mutex;
    std::deque<Entry> entries;
    std::uint64_t next_id = 1;
    // Completing only posts, so the list is emptied in place (moving a
    // deque out allocates a fresh one for the moved-from list).
    void complete_all(boost::system::error_code ec) {
      while (!entries.empty()) {
        auto e = std::move(entries.front());
        entries.pop_front();
        e.complete(ec);
      }
    }
    void cancel(std::uint64_t id) {
      std::lock_guard lock(mutex);
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->id == id) {
          auto e = std::move(*it);
          entries.erase(it);
          e.complete(boost::asio::error::operation_aborted);
          return;
        }
      }
    }
  };

  template <class Handler, class Ready>
  void start(Handler handler, Ready& ready) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::execution_context& context = boost::asio::query(ex, boost::asio::execution::context);
    // The handler alone (its executor is asked for when it completes): an
    // awaitable's handler fits the entry without an allocation.
    auto complete = [h = std::move(handler)](boost::system::error_code ec) mutable {
      auto handler_ex = boost::asio::get_associated_executor(h);
      boost::asio::post(handler_ex, boost::asio::append(std::move(h), ec));
    };
    std::unique_lock lock(state_->mutex);
    if (ready()) {
      lock.unlock();
      complete({});
      return;
    }
    std::uint64_t id = state_->next_id++;
    boost::asio::use_service<detail::WaitListService>(context).track(state_);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(state_), id](boost::asio::cancellation_type) {
        if (auto s = weak.lock()) s->cancel(id);
      });
    }
    state_->entries.push_back(Entry{id, &context, std::move(complete)});
  }

  std::shared_ptr<State> state_;
};

}  // namespace quorb
