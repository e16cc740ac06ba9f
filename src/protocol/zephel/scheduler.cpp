/*
 * Queues encoded frames for writing and hands them out a slice at a time. Control frames wait in
 * one FIFO that is drained before any stream frame; stream frames wait in per-stream queues, and
 * ready_ lists streams with work, each at most once, taking one frame per turn so streams
 * alternate. A caller checks limits with check_control or check_stream, pushes, then writes
 * next_slice() and reports the written count to advance(), which on a frame's last byte releases
 * it from the counters.
 */
#include "protocol/zephel/scheduler.h"

#include <algorithm>

namespace quorb::protocol::zephel {

namespace {

// Clamps at zero so the counters never wrap below 0.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

ZephelResult<void> ZephelScheduler::check_control(std::uint64_t len) const {
  // Both the control limit and the session limit apply; either failure reports
  // session_buffer_limit with the would-be total.
  if (control_buffered_ + len > limits_.control_buffered)
    return zephel_fail(ZephelError::session_buffer_limit(control_buffered_ + len));
  if (session_buffered_ + len > limits_.session_buffered)
    return zephel_fail(ZephelError::session_buffer_limit(session_buffered_ + len));
  return {};
}

ZephelResult<void> ZephelScheduler::check_stream(std::uint64_t stream, std::uint64_t len) {
  if (session_buffered_ + len > limits_.session_buffered)
    return zephel_fail(ZephelError::session_buffer_limit(session_buffered_ + len));
  const std::uint64_t buffered = stream_buffered(stream);
  // Unlike check_control this marks the stream blocked, creating its entry if absent; complete
  // recomputes the flag.
  if (buffered + len > limits_.stream_buffered) {
    streams_[stream].blocked = true;
    return zephel_fail(ZephelError::stream_buffer_limit(stream, buffered + len));
  }
  return {};
}

void ZephelScheduler::push_control(Bytes frame) {
  control_buffered_ += frame.size();
  session_buffered_ += frame.size();
  control_.push_back(std::move(frame));
}

void ZephelScheduler::push_stream(std::uint64_t stream, Bytes frame) {
  StreamQueue& q = streams_[stream];
  q.buffered += frame.size();
  session_buffered_ += frame.size();
  q.frames.push_back(std::move(frame));
  // The stream joins ready_ only if it is not already there.
  make_ready(stream, q);
}

void ZephelScheduler::make_ready(std::uint64_t stream, StreamQueue& q) {
  if (q.queued) return;
  q.queued = true;
  ready_.push_back(stream);
}

bool ZephelScheduler::take_next() {
  if (!control_.empty()) {
    in_flight_ = InFlight{std::move(control_.front()), 0, std::nullopt};
    control_.pop_front();
    return true;
  }
  while (!ready_.empty()) {
    const std::uint64_t id = ready_.front();
    ready_.pop_front();
    auto it = streams_.find(id);
    // Streams erased since they were queued, or already drained, are skipped.
    if (it == streams_.end()) continue;
    it->second.queued = false;
    if (it->second.frames.empty()) continue;
    // One frame per turn; complete puts the stream back at the end of ready_ if more frames wait.
    in_flight_ = InFlight{std::move(it->second.frames.front()), 0, id};
    it->second.frames.pop_front();
    return true;
  }
  return false;
}

ByteView ZephelScheduler::next_slice() {
  // An empty view means nothing is pending.
  if (!in_flight_ && !take_next()) return {};
  const ByteView rest = ByteView(in_flight_->frame).subspan(in_flight_->written);
  // A max_slice of 0 counts as 1 so writing always progresses; with max_slice 16 and 40 bytes left
  // the slice is 16.
  return rest.first(std::min<std::uint64_t>(rest.size(), std::max<std::uint64_t>(limits_.max_slice, 1)));
}

ZephelResult<void> ZephelScheduler::advance(std::size_t n) {
  const std::size_t remaining = in_flight_ ? in_flight_->frame.size() - in_flight_->written : 0;
  // A 100-byte frame with 60 written fails advance(50) as chunk_advance(50, 40); with nothing in
  // flight only advance(0) succeeds.
  if (n > remaining) return zephel_fail(ZephelError::chunk_advance(n, remaining));
  if (!in_flight_) return {};
  in_flight_->written += n;
  if (in_flight_->written == in_flight_->frame.size()) complete();
  return {};
}

void ZephelScheduler::complete() {
  InFlight done = std::move(*in_flight_);
  in_flight_.reset();
  const std::uint64_t len = done.frame.size();
  session_buffered_ = saturating_sub(session_buffered_, len);
  if (!done.stream) {
    control_buffered_ = saturating_sub(control_buffered_, len);
    return;
  }
  auto it = streams_.find(*done.stream);
  if (it == streams_.end()) return;
  StreamQueue& q = it->second;
  q.buffered = saturating_sub(q.buffered, len);
  // Stays blocked while more than stream_low_water bytes remain queued: low water 1000 with 1500
  // buffered and frames left keeps it blocked.
  q.blocked = q.buffered > limits_.stream_low_water && !q.frames.empty();
  if (!q.frames.empty()) {
    make_ready(*done.stream, q);
  } else if (!q.queued) {
    streams_.erase(it);  // nothing left: the entry goes until the stream queues again
  }
}

bool ZephelScheduler::pending() const { return in_flight_ || !control_.empty() || !ready_.empty(); }

std::uint64_t ZephelScheduler::stream_buffered(std::uint64_t stream) const {
  auto it = streams_.find(stream);
  return it == streams_.end() ? 0 : it->second.buffered;
}

bool ZephelScheduler::stream_blocked(std::uint64_t stream) const {
  auto it = streams_.find(stream);
  return it != streams_.end() && it->second.blocked;
}

}  // namespace quorb::protocol::zephel
