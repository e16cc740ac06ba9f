/*
 * Passes one stream's chunks from the session reader to the stream's consumer under one mutex,
 * with the queue capped at kStreamQueueChunks. Each side may park one coroutine in a Parked slot.
 * Whenever wake, take, detach or an ending changes the state, waits whose condition now holds are
 * moved out under the lock and completed after unlocking. Waits are numbered so a late
 * cancellation cannot end a newer one, and registered with their context's WaitListService so
 * drop_waits_of can discard them.
 */
#include "protocol/anytls/inbox.h"

#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorb::protocol::anytls::detail {

namespace asio = boost::asio;

// Parked waits are aborted rather than left pending, so a coroutine parked here resumes with
// false.
Inbox::~Inbox() {
  for (auto* parked : {&reader_, &room_}) {
    if (parked->complete) parked->complete(asio::error::operation_aborted);
  }
}

bool Inbox::ready_locked(Side side) const {
  // Reader is ready with data or an ending. Room is ready with fewer than 16 chunks, a gone
  // consumer or an ending, so a producer is not kept waiting on a stream nobody will read.
  if (side == Side::Reader) return !chunks_.empty() || end_ != InboxEnd::None;
  return chunks_.size() < kStreamQueueChunks || gone_ || end_ != InboxEnd::None;
}

Inbox::Parked Inbox::release_locked(Side side) {
  Parked& parked = slot(side);
  if (parked.id == 0 || !ready_locked(side)) return {};
  Parked out = std::move(parked);
  parked.id = 0;
  parked.context = nullptr;
  parked.complete = nullptr;
  return out;
}

Inbox::Push Inbox::push(Bytes& chunk) {
  std::lock_guard lock(mutex_);
  if (gone_ || end_ != InboxEnd::None) return Push::Dropped;
  if (chunks_.size() >= kStreamQueueChunks) return Push::Full;
  if (chunks_.capacity() == 0) chunks_.reserve(kStreamQueueChunks);
  chunks_.push_back(std::move(chunk));
  return Push::Queued;
}

void Inbox::wake() {
  Parked reader;
  {
    std::lock_guard lock(mutex_);
    reader = release_locked(Side::Reader);
  }
  if (reader.complete) reader.complete({});
}

void Inbox::set_end(InboxEnd end, std::optional<IoError> error) {
  Parked reader, room;
  {
    std::lock_guard lock(mutex_);
    if (end_ == InboxEnd::None) {
      end_ = end;
      error_ = std::move(error);
    }
    reader = release_locked(Side::Reader);
    room = release_locked(Side::Room);
  }
  if (reader.complete) reader.complete({});
  if (room.complete) room.complete({});
}

void Inbox::end() { set_end(InboxEnd::Eof, std::nullopt); }
void Inbox::fail(IoError error) { set_end(InboxEnd::Error, std::move(error)); }
void Inbox::close() { set_end(InboxEnd::Closed, std::nullopt); }

// out's old storage, cleared, goes back into chunks_, so the two vectors trade buffers. Emptying
// the queue makes room, so a parked producer is released. With nothing queued, the ending is
// returned, None while the stream is still open.
InboxEnd Inbox::take(std::vector<Bytes>& out, std::optional<IoError>& error) {
  Parked room;
  InboxEnd end = InboxEnd::None;
  {
    std::lock_guard lock(mutex_);
    if (!chunks_.empty()) {
      out.clear();
      out.swap(chunks_);
      room = release_locked(Side::Room);
    } else {
      end = end_;
      if (end == InboxEnd::Error) error = error_;
    }
  }
  if (room.complete) room.complete({});
  return end;
}

void Inbox::detach() {
  // The dropped chunks are destroyed after the lock is released, when this local leaves scope.
  std::vector<Bytes> dropped;
  Parked room;
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
    dropped.swap(chunks_);
    room = release_locked(Side::Room);
  }
  if (room.complete) room.complete({});
}

asio::awaitable<bool> Inbox::wait_room() { return park(Side::Room); }
asio::awaitable<bool> Inbox::wait_data() { return park(Side::Reader); }

asio::awaitable<bool> Inbox::park(Side side) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, side](auto handler) {
        auto cancel_slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        asio::execution_context& context = asio::query(ex, asio::execution::context);
        // Completion always posts the handler to its executor, so the parked coroutine never
        // resumes inside the caller of wake, take or set_end.
        auto complete = [h = std::move(handler), ex](boost::system::error_code e) mutable {
          asio::post(ex, asio::append(std::move(h), e));
        };
        Parked replaced;
        {
          std::unique_lock lock(mutex_);
          // Already ready: complete at once without parking, after unlocking.
          if (ready_locked(side)) {
            lock.unlock();
            complete({});
            return;
          }
          const std::uint64_t id = next_id_++;
          asio::use_service<::quorb::detail::WaitListService>(context).track(shared_from_this());
          if (cancel_slot.is_connected()) {
            // Holds only a weak pointer, so cancelling after the inbox is destroyed does nothing;
            // the id limits it to this wait.
            cancel_slot.assign([weak = weak_from_this(), side, id](asio::cancellation_type) {
              if (auto inbox = weak.lock()) inbox->cancel(side, id);
            });
          }
          // One wait per side: a second one ends the first.
          replaced = std::move(slot(side));
          slot(side) = Parked{id, &context, std::move(complete)};
        }
        if (replaced.complete) replaced.complete(asio::error::operation_aborted);
      },
      token);
  // True when released normally; false when aborted by cancellation, replacement or destruction.
  co_return !ec;
}

void Inbox::cancel(Side side, std::uint64_t id) {
  Parked parked;
  {
    std::lock_guard lock(mutex_);
    Parked& s = slot(side);
    // A mismatch means this wait was already released or replaced, so the cancellation is stale.
    if (s.id != id) return;
    parked = std::move(s);
    s.id = 0;
    s.context = nullptr;
    s.complete = nullptr;
  }
  parked.complete(asio::error::operation_aborted);
}

void Inbox::drop_waits_of(const asio::execution_context* context) {
  // These handlers are never invoked, only destroyed.
  Parked dropped[2];
  {
    std::lock_guard lock(mutex_);
    for (auto side : {Side::Reader, Side::Room}) {
      Parked& s = slot(side);
      if (s.id != 0 && s.context == context) {
        dropped[side == Side::Reader ? 0 : 1] = std::move(s);
        s.id = 0;
        s.context = nullptr;
        s.complete = nullptr;
      }
    }
  }
  // Destroying a handler may destroy its coroutine, which may touch this inbox.
}

}  // namespace quorb::protocol::anytls::detail
