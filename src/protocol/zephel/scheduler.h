#pragma once
// The write scheduler of a Zephel session: encoded frames wait in a control
// queue (served first) or in per-stream queues served round-robin one frame
// at a time; the carrier writer takes slices with next_slice() and reports
// what it wrote with advance(n). The scheduler itself does no I/O.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "base/bytes.h"
#include "protocol/zephel/error.h"

namespace quorb::protocol::zephel {

struct ZephelSchedulerLimits {
  std::uint64_t control_buffered = 131072;
  std::uint64_t session_buffered = 8388608;
  std::uint64_t stream_buffered = 131072;
  std::uint64_t stream_low_water = 256;
  std::uint64_t max_slice = 16384;
};

class ZephelScheduler {
 public:
  explicit ZephelScheduler(ZephelSchedulerLimits limits = {}) : limits_(limits) {}

  const ZephelSchedulerLimits& limits() const { return limits_; }

  // Whether a frame of len bytes may join the control queue: the control
  // limit, then the session limit (SessionBufferLimit with the sum).
  ZephelResult<void> check_control(std::uint64_t len) const;
  // Whether a data frame of len bytes may join the stream's queue: the
  // session limit (SessionBufferLimit), then the stream limit
  // (StreamBufferLimit, and the stream is marked blocked). Nothing else changes.
  ZephelResult<void> check_stream(std::uint64_t stream, std::uint64_t len);
  // Queue a frame that passed its check.
  void push_control(Bytes frame);
  void push_stream(std::uint64_t stream, Bytes frame);

  // The next bytes for the carrier writer (at most max_slice of them), or an
  // empty view when nothing is queued. The same bytes come again until
  // advance() moves past them.
  ByteView next_slice();
  // The writer wrote n bytes of the last slice. ChunkAdvance when n exceeds
  // what is left of the frame in flight.
  ZephelResult<void> advance(std::size_t n);
  // Something is queued or in flight.
  bool pending() const;

  std::uint64_t session_buffered() const { return session_buffered_; }
  std::uint64_t control_buffered() const { return control_buffered_; }
  std::uint64_t stream_buffered(std::uint64_t stream) const;
  bool stream_blocked(std::uint64_t stream) const;

 private:
  struct StreamQueue {
    std::deque<Bytes> frames;
    std::uint64_t buffered = 0;
    bool queued = false;  // in ready_
    bool blocked = false;
  };
  struct InFlight {
    Bytes frame;
    std::size_t written = 0;
    std::optional<std::uint64_t> stream;  // none for control frames
  };

  bool take_next();
  void complete();
  void make_ready(std::uint64_t stream, StreamQueue& q);

  ZephelSchedulerLimits limits_;
  std::deque<Bytes> control_;
  std::unordered_map<std::uint64_t, StreamQueue> streams_;
  std::deque<std::uint64_t> ready_;
  std::optional<InFlight> in_flight_;
  std::uint64_t session_buffered_ = 0;
  std::uint64_t control_buffered_ = 0;
};

}  // namespace quorb::protocol::zephel
