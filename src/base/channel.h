#pragma once
// Bounded multi-producer multi-consumer channel for coroutines on any
// executor. Senders wait while it is full; after close() receivers drain what
// is buffered and then see the end; senders fail at once.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/wait_list.h"

namespace quorb {

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the channel is closed (or the wait was cancelled); the value is dropped.
  boost::asio::awaitable<bool> send(T value) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          receivers_.notify_one_locked();
          co_return true;
        }
      }
      if (!co_await senders_.wait([this] { return closed_ || items_.size() < capacity_; }))
        co_return false;
    }
  }

  // False when full or closed; the value is left untouched then.
  bool try_send(T& value) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    receivers_.notify_one_locked();
    return true;
  }

  // None once the channel is closed and drained (or the wait was cancelled).
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto v = try_receive()) co_return v;
      {
        std::lock_guard lock(mutex_);
        if (closed_ && items_.empty()) co_return std::nullopt;
      }
      if (!co_await receivers_.wait([this] { return closed_ || !items_.empty(); }))
        co_return std::nullopt;
    }
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    senders_.notify_one_locked();
    return v;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    senders_.notify_all_locked();
    receivers_.notify_all_locked();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  WaitList senders_{mutex_};
  WaitList receivers_{mutex_};
};

}  // namespace quorb
