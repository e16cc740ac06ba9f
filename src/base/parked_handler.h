#pragma once
// ParkedHandler: a caller's handler held by an operation that runs and
// completes on another execution context (a connection's strand, say), which
// may outlive the caller's. Completing hands the handler to its own executor;
// when the caller's context shuts down first, its WaitListService destroys the
// handler (and the waiting coroutine) there and then, so a later completion
// finds nothing and never touches the context that is gone. Dropped without
// completing (the completing side's context went away), it destroys the
// handler, as Asio destroys its own pending operations.
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

#include "base/wait_list.h"

namespace quorb {

namespace detail {

// True when ex is an io_context's executor, or a strand of one, that runs on
// this thread; false when unknown.
inline bool runs_on_this_thread(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  return false;
}

template <class Handler, class... Args>
class ParkedHandlerState final : public WaitListCore {
 public:
  ParkedHandlerState(Handler handler, const boost::asio::execution_context* context)
      : context_(context),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  // Hands the handler its result: at once when `at_once_here` and its
  // executor runs on this thread (its context is then running, not shutting
  // down), else through a post made under the mutex. False when it is no
  // longer parked.
  bool complete(bool at_once_here, Args... args) {
    std::unique_lock lock(mutex_);
    if (!handler_) return false;
    Delivery delivery{std::move(*handler_), std::tuple<Args...>(std::move(args)...)};
    handler_.reset();
    auto work = std::move(work_);
    work_ = {};
    if (at_once_here && runs_on_this_thread(boost::asio::get_associated_executor(delivery.handler))) {
      lock.unlock();
      delivery();
    } else {
      boost::asio::post(work, std::move(delivery));
    }
    return true;
  }

  bool parked() {
    std::lock_guard lock(mutex_);
    return handler_.has_value();
  }

  // Destroys the handler without completing it.
  void abandon() { drop_if([](const boost::asio::execution_context*) { return true; }); }

  void drop_waits_of(const boost::asio::execution_context* context) override {
    drop_if([context](const boost::asio::execution_context* own) { return own == context; });
  }

 private:
  struct Delivery {
    Handler handler;
    std::tuple<Args...> args;
    void operator()() {
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::apply([this](Args&... a) { std::move(handler)(std::move(a)...); }, args);
    }
  };

  template <class Pred>
  void drop_if(Pred pred) {
    std::optional<Handler> dropped;
    boost::asio::any_io_executor work;
    {
      std::lock_guard lock(mutex_);
      if (!handler_ || !pred(context_)) return;
      dropped.emplace(std::move(*handler_));
      handler_.reset();
      work = std::move(work_);
      work_ = {};
    }
    // Destroying the handler may destroy a coroutine that takes this mutex.
  }

  std::mutex mutex_;
  const boost::asio::execution_context* context_;
  boost::asio::any_io_executor work_;  // keeps the caller's context running while parked
  std::optional<Handler> handler_;
};

}  // namespace detail

// The completing side's hold on one parked handler (move-only): completes it
// once, or destroys it when dropped without completing.
template <class Handler, class... Args>
class ParkedHandler {
 public:
  using State = detail::ParkedHandlerState<Handler, Args...>;

  ParkedHandler() = default;
  // `home` is the context the operation completes on. A handler of another
  // context is tracked there; one of `home` itself goes when home's pending
  // operations (this hold among them) are destroyed.
  ParkedHandler(Handler handler, const boost::asio::execution_context& home) {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::execution_context& context = boost::asio::query(ex, boost::asio::execution::context);
    state_ = std::make_shared<State>(std::move(handler), &context);
    if (&context != &home) boost::asio::use_service<detail::WaitListService>(context).track(state_);
  }
  ParkedHandler(ParkedHandler&& other) noexcept = default;
  ParkedHandler& operator=(ParkedHandler&&) = delete;
  ParkedHandler(const ParkedHandler&) = delete;
  ~ParkedHandler() {
    if (state_) state_->abandon();
  }

  // False once completed, cancelled through state(), or dropped with its context.
  bool parked() const { return state_ && state_->parked(); }
  // Posts the handler with args.
  void complete(Args... args) {
    if (auto state = std::move(state_)) state->complete(false, std::move(args)...);
  }
  // Runs the handler at once when its executor runs on this thread, else
  // posts it. The caller makes sure that this cannot recurse without bound.
  void dispatch(Args... args) {
    if (auto state = std::move(state_)) state->complete(true, std::move(args)...);
  }
  // For a cancellation handler of the caller: it may complete the wait itself.
  std::weak_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorb
