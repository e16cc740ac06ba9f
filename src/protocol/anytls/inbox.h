#pragma once
// Inbox: what the session's reader hands one stream. One producer (the
// reader task) and one consumer (the stream's reads), each on any runtime.
// The consumer takes every waiting chunk at once; each side parks at most one
// coroutine; nothing is allocated until data comes. A parked wait honours
// Asio cancellation and is dropped with its execution context, as WaitList's
// waits are.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/bytes.h"
#include "base/io_error.h"
#include "base/wait_list.h"

namespace quorb::protocol::anytls::detail {

// Chunks an inbox holds before the reader waits for room.
inline constexpr std::size_t kStreamQueueChunks = 16;

// How a stream's data ended, once its chunks are read.
enum class InboxEnd : std::uint8_t {
  None,
  Eof,     // Fin or an empty Psh
  Error,   // the server refused the stream
  Closed,  // the session closed
};

class Inbox final : public ::quorb::detail::WaitListCore, public std::enable_shared_from_this<Inbox> {
 public:
  enum class Push : std::uint8_t { Queued, Full, Dropped };

  Inbox() = default;
  ~Inbox() override;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Producer. push takes the chunk only when Queued; Dropped: the stream has
  // gone or its data has ended (the chunk stays with the caller). A parked
  // read is not woken: wake() does that, so that a reader with more frames
  // at hand wakes the consumer once for all of them.
  Push push(Bytes& chunk);
  void wake();
  // The first ending wins; each wakes a parked read at once.
  void end();
  void fail(IoError error);
  void close();
  // Until there is room, the consumer has gone or the data has ended; false
  // when cancelled.
  boost::asio::awaitable<bool> wait_room();

  // Consumer. Appends every waiting chunk to `out` (which the caller has
  // read out: its storage is swapped in, not copied) and gives the ending
  // once no chunk is left.
  InboxEnd take(std::vector<Bytes>& out, std::optional<IoError>& error);
  // Until something can be taken; false when cancelled.
  boost::asio::awaitable<bool> wait_data();
  // The stream has gone: waiting chunks are dropped and later ones refused.
  void detach();

  void drop_waits_of(const boost::asio::execution_context* context) override;

 private:
  struct Parked {
    std::uint64_t id = 0;  // 0: none
    const boost::asio::execution_context* context = nullptr;
    std::move_only_function<void(boost::system::error_code)> complete;
  };
  enum class Side : std::uint8_t { Reader, Room };

  boost::asio::awaitable<bool> park(Side side);
  Parked& slot(Side side) { return side == Side::Reader ? reader_ : room_; }
  bool ready_locked(Side side) const;
  // Moves a parked wait out when its condition holds (mutex held).
  Parked release_locked(Side side);
  void cancel(Side side, std::uint64_t id);
  void set_end(InboxEnd end, std::optional<IoError> error);

  mutable std::mutex mutex_;
  std::vector<Bytes> chunks_;
  std::optional<IoError> error_;
  Parked reader_;
  Parked room_;
  const boost::asio::execution_context* tracked_ = nullptr;
  std::uint64_t next_id_ = 1;
  InboxEnd end_ = InboxEnd::None;
  bool gone_ = false;
};

}  // namespace quorb::protocol::anytls::detail
