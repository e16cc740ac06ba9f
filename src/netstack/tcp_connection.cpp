/*
 * The TCP connection state machine for the accepting side. It is built from a peer's SYN, answers
 * with a SYN-ACK and moves through the states as segments, timers and app calls arrive. Segments
 * enter through on_segment, which dispatches by state; ACKs go to on_ack (congestion window, fast
 * retransmit, recovery) and data to on_data (in order into a posted read buffer or the receive
 * buffer, otherwise held aside). App calls change the buffers and call output, which sends what
 * the peer's window and cwnd_ allow. Four optional deadlines are handed to the Stack through
 * schedule and run in on_timer, and each change the app could see is reported through changed().
 */
#include "netstack/tcp_connection.h"

#include <algorithm>
#include <cstring>

#include "netstack/offload.h"
#include "netstack/packet.h"

namespace quorb::netstack {

namespace {

// Compares modulo 2^32 by taking the difference as a signed 32-bit value, so a number up to 2^31
// ahead counts as later even across the wrap: seq_lt(0xFFFFFFF0, 0x10) holds because 0xFFFFFFF0 -
// 0x10 = 0xFFFFFFE0, which is negative as int32.
bool seq_lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
bool seq_le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
bool seq_gt(std::uint32_t a, std::uint32_t b) { return seq_lt(b, a); }
bool seq_ge(std::uint32_t a, std::uint32_t b) { return seq_le(b, a); }

// Upper bound for the persist interval, which doubles on each probe.
constexpr Duration kMaxPersist = std::chrono::seconds(60);
// Far above any send buffer; keeps the window from wrapping on a long run
// without loss.
constexpr std::uint64_t kMaxCwnd = std::uint64_t{1} << 30;
// The receive buffer grows to no more than this many of the largest segments
// seen: a TUN queues packets, not bytes (500 by default), and a window of
// more packets than it holds only makes the sender lose them there.
constexpr std::size_t kWindowSegments = 256;

// The smallest shift that makes buffer fit the 16-bit window field, at most 14. For 4 MiB
// (0x400000), a shift of 6 still gives 0x10000, while 7 gives 0x8000, so the result is 7.
std::uint8_t scale_for(std::size_t buffer) {
  std::uint8_t s = 0;
  while ((buffer >> s) > 0xFFFF && s < 14) ++s;
  return s;
}

}  // namespace

// The sequence space the segment takes: SYN and FIN count one number each.
std::size_t TcpSegment::length() const {
  return payload.size() + ((flags & kSyn) ? 1 : 0) + ((flags & kFin) ? 1 : 0);
}

// snd_nxt_ and snd_max_ start at iss + 1 because the SYN-ACK uses iss, and rcv_nxt_ starts just
// past the peer's SYN.
TcpConnection::TcpConnection(Stack& stack, ConnId id, const IpEndpoint& remote, const IpEndpoint& local,
                             const TcpSegment& syn, std::uint32_t iss, TimePoint now)
    : stack_(stack),
      id_(id),
      remote_(remote),
      local_(local),
      iss_(iss),
      snd_una_(iss),
      snd_nxt_(iss + 1),
      snd_max_(iss + 1),
      send_buf_(stack.config().tcp_send_buffer, &stack.buffer_pool()),
      rto_(stack.config().initial_rto),
      irs_(syn.seq),
      rcv_nxt_(syn.seq + 1),
      recv_buf_(stack.config().tcp_receive_buffer, &stack.buffer_pool()),
      rcv_buf_max_(stack.config().tcp_receive_buffer_max),
      rcv_grown_at_(rcv_nxt_) {
  // MTU minus the IP and TCP headers (20 + 20 for IPv4, 40 + 20 for IPv6). A peer that sent no MSS
  // gets 536, and the result is never below 64; for MTU 1500 over IPv4 against a peer offering
  // 1460, mss_ is 1460.
  const std::size_t own_mss = stack.config().mtu - (local.addr.v6 ? 60 : 40);
  mss_ = static_cast<std::uint32_t>(std::min<std::size_t>(own_mss, syn.mss.value_or(536)));
  if (mss_ < 64) mss_ = 64;
  // With vnet output one frame may carry a super-segment that the kernel cuts at mss_.
  segment_max_ = stack.config().vnet_output ? static_cast<std::uint32_t>(max_super_segment(mss_)) : mss_;
  // Window scaling is used only when the peer's SYN offered it. Our shift is sized for the largest
  // receive buffer, so the whole window always fits the field. Without scaling, both the buffer
  // and its maximum are held to 0xFFFF.
  if (syn.window_scale) {
    window_scaling_ = true;
    snd_wscale_ = std::min<std::uint8_t>(*syn.window_scale, 14);
    rcv_wscale_ = scale_for(rcv_buf_max_);
  } else {
    rcv_buf_max_ = std::min<std::size_t>(rcv_buf_max_, 0xFFFF);
    recv_buf_.set_limit(std::min<std::size_t>(stack.config().tcp_receive_buffer, 0xFFFF));
  }
  snd_wnd_ = syn.window;  // a SYN's window is never scaled
  snd_wl1_ = syn.seq;
  // For mss 1460 this gives min(14600, max(2920, 14600)) = 14600; for mss 536 it gives min(5360,
  // 14600) = 5360.
  cwnd_ = std::min<std::uint32_t>(10 * mss_, std::max<std::uint32_t>(2 * mss_, 14600));
  // Starting recover_ at iss lets the first triple duplicate ACK pass the snd_una_ >= recover_
  // test in on_ack.
  recover_ = iss;
  rcv_adv_ = rcv_nxt_;
  send_syn_ack();
  // The SYN-ACK is retransmitted by on_retransmit_timeout until the handshake ends.
  arm_retransmit(now);
}

// Returns the earliest of the four optional deadlines, or none when all are unset.
std::optional<TimePoint> TcpConnection::deadline() const {
  std::optional<TimePoint> d;
  for (const auto& t : {rto_at_, persist_at_, time_wait_at_, keepalive_at_})
    if (t && (!d || *t < *d)) d = t;
  return d;
}

// ---- incoming segments ----

void TcpConnection::on_segment(const TcpSegment& seg, TimePoint now) {
  // Any segment at all proves the peer alive: it restarts the keep-alive silence and clears the
  // probe count.
  heard_at_ = now;
  keepalive_sent_ = 0;
  switch (state_) {
    case State::SynReceived: on_segment_syn_received(seg, now); break;
    case State::TimeWait: on_segment_time_wait(seg, now); break;
    case State::Closed: break;
    default: on_segment_synchronized(seg, now); break;
  }
  // ack_now_ may already have been cleared if output sent a segment carrying the ACK. Only
  // in-order data with no hole pending sets ack_deferrable_; everything else is acknowledged at
  // once.
  if (ack_now_) {
    // In-order data is acknowledged once per batch of input (the owner's
    // next look at the output), unless a segment of ours carries it first.
    if (ack_deferrable_) {
      if (!ack_deferred_) {
        ack_deferred_ = true;
        stack_.defer_ack(*this);
      }
    } else {
      send_ack();
    }
  }
  ack_deferrable_ = false;
}

// Runs the ACK put off in on_segment unless a segment since then carried it (send_segment and
// send_ack clear ack_now_) or the connection closed.
void TcpConnection::send_deferred_ack() {
  ack_deferred_ = false;
  if (ack_now_ && state_ != State::Closed) send_ack();
}

void TcpConnection::on_segment_syn_received(const TcpSegment& seg, TimePoint now) {
  // A reset counts only inside the receive window, taken as at least one number wide even when the
  // room is zero.
  if (seg.flags & kRst) {
    if (seq_ge(seg.seq, rcv_nxt_) && seq_lt(seg.seq, rcv_nxt_ + std::max<std::uint32_t>(receive_room(), 1)))
      fail(IoError(IoErrorKind::ConnectionReset, "connection reset by peer"));
    return;
  }
  if ((seg.flags & kSyn) && !(seg.flags & kAck)) {
    // A repeat of the peer's SYN with the same initial sequence means our SYN-ACK was lost.
    if (seg.seq == irs_) send_syn_ack();  // our SYN-ACK was lost
    return;
  }
  if (!(seg.flags & kAck)) return;
  // An ACK of anything but our SYN draws a reset numbered with that ACK, and the entry stays as it
  // was.
  if (seg.ack != iss_ + 1) {
    stack_.mutable_counters().tcp_rst_sent++;
    TcpSegmentSpec rst{local_, remote_, seg.ack, 0, kRst, 0, {}, {}};
    stack_.emit_tcp(rst);
    return;
  }
  // Handshake complete. Windows are scaled from here on, the SYN-ACK retransmit timer stops and
  // its retry count clears.
  snd_una_ = iss_ + 1;
  snd_wnd_ = static_cast<std::uint32_t>(seg.window) << snd_wscale_;
  snd_wl1_ = seg.seq;
  snd_wl2_ = seg.ack;
  retries_ = 0;
  rto_at_.reset();
  if (rtt_timing_) rtt_timing_ = false;
  enter(State::Established, now);
  // The rest of the segment (data, FIN) as in any synchronized state.
  on_segment_synchronized(seg, now);
}

// In TIME-WAIT a reset ends the connection, while a repeated FIN is acknowledged again and
// restarts the wait.
void TcpConnection::on_segment_time_wait(const TcpSegment& seg, TimePoint now) {
  if (seg.flags & kRst) {
    enter(State::Closed, now);
    return;
  }
  if (seg.flags & kFin) {
    // A retransmitted FIN: our ACK was lost.
    ack_now_ = true;
    time_wait_at_ = now + stack_.config().time_wait;
    stack_.schedule(*this, *time_wait_at_);
  }
}

// The receive-window test. A zero-length segment must start in the window, or exactly at rcv_nxt_
// when the window is zero. A segment with length needs an open window and its first or last number
// inside it. For example, with rcv_nxt_ 1000 and window 500, seq 900 with length 200 ends at 1099,
// so it is accepted.
bool TcpConnection::acceptable(const TcpSegment& seg) const {
  const std::uint32_t wnd = receive_room();
  const std::size_t len = seg.length();
  if (len == 0) {
    if (wnd == 0) return seg.seq == rcv_nxt_;
    return seq_ge(seg.seq, rcv_nxt_) && seq_lt(seg.seq, rcv_nxt_ + wnd);
  }
  if (wnd == 0) return false;
  const std::uint32_t last = seg.seq + static_cast<std::uint32_t>(len) - 1;
  return (seq_ge(seg.seq, rcv_nxt_) && seq_lt(seg.seq, rcv_nxt_ + wnd)) ||
         (seq_ge(last, rcv_nxt_) && seq_lt(last, rcv_nxt_ + wnd));
}

void TcpConnection::on_segment_synchronized(const TcpSegment& seg, TimePoint now) {
  if (!acceptable(seg)) {
    // Old duplicates, probes into a closed window, segments past the window:
    // the peer learns where we are.
    if (!(seg.flags & kRst)) {
      // A reset never draws a reply; anything else gets an ACK telling the peer where we stand.
      ack_now_ = true;
      // A zero-window probe may still carry an acknowledgement worth taking.
      if (seg.flags & kAck) {
        on_ack(seg, now);
        if (state_ != State::Closed && state_ != State::TimeWait) output(now);
      }
    }
    return;
  }
  if (seg.flags & kRst) {
    // Only a reset at exactly rcv_nxt_ tears the connection down; one elsewhere in the window gets
    // a challenge ACK, so a guessed in-window number is not enough.
    if (seg.seq == rcv_nxt_) {
      fail(IoError(IoErrorKind::ConnectionReset, "connection reset by peer"));
    } else {
      ack_now_ = true;  // challenge ACK
    }
    return;
  }
  if (seg.flags & kSyn) {
    ack_now_ = true;  // challenge ACK
    return;
  }
  if (!(seg.flags & kAck)) return;
  on_ack(seg, now);
  // on_ack may have finished the close (LAST-ACK to Closed, CLOSING to TIME-WAIT); then data and
  // FIN no longer apply.
  if (state_ == State::Closed || state_ == State::TimeWait) return;
  if (!seg.payload.empty()) on_data(seg);
  if (seg.flags & kFin) {
    // The FIN's own number follows the payload. A FIN past a hole is kept in ooo_fin_ and taken
    // once on_data has filled up to it.
    const std::uint32_t at = seg.seq + static_cast<std::uint32_t>(seg.payload.size());
    if (at == rcv_nxt_ && !peer_fin_) {
      on_fin(now);
    } else if (seq_gt(at, rcv_nxt_)) {
      ooo_fin_ = at;
      ack_now_ = true;
    }
  }
  if (ooo_fin_ && *ooo_fin_ == rcv_nxt_ && !peer_fin_) on_fin(now);
  // Sends what the new ACK or window allows, plus any ACK that is due and cannot be put off.
  output(now);
}

void TcpConnection::on_ack(const TcpSegment& seg, TimePoint now) {
  // An ACK beyond anything sent is answered but changes nothing.
  if (seq_gt(seg.ack, snd_max_)) {
    ack_now_ = true;  // acknowledges what was never sent
    return;
  }
  // The window is taken only from a segment no older than the last one used: a later seq, or the
  // same seq with an ACK no older (SND.WL1/SND.WL2).
  const bool window_update =
      seq_lt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && seq_le(snd_wl2_, seg.ack));
  const std::uint32_t new_wnd = static_cast<std::uint32_t>(seg.window) << snd_wscale_;
  if (seq_gt(seg.ack, snd_una_)) {
    std::uint32_t acked = seg.ack - snd_una_;
    // The count acked also covers our FIN's number, which is not in the send buffer, so the pop is
    // capped at the buffer's size.
    const std::size_t data = std::min<std::size_t>(acked, send_buf_.size());
    const bool fin_acked = fin_queued_ && !fin_acked_ && seq_gt(seg.ack, fin_seq());
    send_buf_.pop(data);
    snd_una_ = seg.ack;
    // After a go-back retransmit snd_nxt_ can trail an ACK for data sent earlier.
    if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    // Only one segment is timed at a time, and timing is dropped on any retransmit, so a
    // retransmitted segment never yields a sample.
    if (rtt_timing_ && seq_gt(seg.ack, rtt_seq_)) {
      update_rtt(now - rtt_start_);
      rtt_timing_ = false;
    }
    retries_ = 0;
    // NewReno recovery. An ACK reaching recover_ ends it and deflates cwnd_ to ssthresh_. A
    // partial ACK resends the next hole and deflates cwnd_ by the bytes acked, then adds one MSS.
    if (in_recovery_) {
      if (seq_ge(seg.ack, recover_)) {
        in_recovery_ = false;
        cwnd_ = ssthresh_;
      } else {
        // Partial ACK: the next hole is lost too.
        send_segment(snd_una_, kAck, 0, std::min<std::size_t>(mss_, send_buf_.size()), now);
        stack_.mutable_counters().tcp_retransmits++;
        cwnd_ = (cwnd_ > acked ? cwnd_ - acked : 0) + mss_;
      }
    } else {
      // Byte counting: a stretch ACK (a kernel that takes super-packets
      // acknowledges 64 KiB at once) grows the window by what it covers.
      const std::uint64_t grown =
          cwnd_ < ssthresh_ ? std::uint64_t{cwnd_} + acked
                            : cwnd_ + std::max<std::uint64_t>(1, std::uint64_t{mss_} * acked / cwnd_);
      cwnd_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, kMaxCwnd));
    }
    dupacks_ = 0;
    rto_at_.reset();
    // The timer restarts from now only while something sent is still unacknowledged.
    if (snd_max_ != snd_una_) arm_retransmit(now);
    if (fin_acked) {
      fin_acked_ = true;
      on_our_fin_acked(now);
    }
    changed();
  } else if (seg.ack == snd_una_ && seg.payload.empty() && !(seg.flags & (kSyn | kFin)) &&
             new_wnd == snd_wnd_ && snd_max_ != snd_una_) {
    ++dupacks_;
    // The third duplicate starts fast retransmit unless recovery is already under way or snd_una_
    // has not passed recover_. For a flight of 20000 bytes and mss 1460, ssthresh_ becomes 10000
    // and cwnd_ 10000 + 4380 = 14380.
    if (dupacks_ == 3 && !in_recovery_ && seq_gt(snd_una_, recover_ - 1)) {
      const std::uint32_t flight = snd_max_ - snd_una_;
      ssthresh_ = std::max<std::uint32_t>(flight / 2, 2 * mss_);
      recover_ = snd_max_;
      in_recovery_ = true;
      rtt_timing_ = false;
      send_segment(snd_una_, kAck, 0, std::min<std::size_t>(mss_, send_buf_.size()), now);
      stack_.mutable_counters().tcp_fast_retransmits++;
      cwnd_ = ssthresh_ + 3 * mss_;
      arm_retransmit(now);
    } else if (dupacks_ > 3 && in_recovery_) {
      cwnd_ += mss_;
    }
  }
  if (window_update) {
    // A window opening from zero stops the persist probes and can make the stream writable again.
    const bool opened = snd_wnd_ == 0 && new_wnd > 0;
    snd_wnd_ = new_wnd;
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    if (opened) {
      persist_at_.reset();
      persist_interval_ = Duration{0};
      changed();
    }
  }
}

void TcpConnection::on_data(const TcpSegment& seg) {
  // Data is dropped after the peer's FIN and in states that no longer receive.
  if (peer_fin_ || (state_ != State::Established && state_ != State::FinWait1 && state_ != State::FinWait2))
    return;
  ack_now_ = true;
  rcv_seg_max_ = std::max(rcv_seg_max_, seg.payload.size());
  std::uint32_t seq = seg.seq;
  ByteView data = seg.payload;
  // Bytes already received are trimmed. With rcv_nxt_ 1000, seq 900 and 300 bytes, the first 100
  // bytes go and 200 bytes remain at 1000.
  if (seq_lt(seq, rcv_nxt_)) {
    const std::uint32_t skip = rcv_nxt_ - seq;
    if (skip >= data.size()) return;
    data = data.subspan(skip);
    seq = rcv_nxt_;
  }
  const std::uint32_t room = receive_room();
  const std::uint32_t offset = seq - rcv_nxt_;
  // Data starting at or past the window's end is dropped, and the rest is cut to the window.
  if (offset >= room) return;
  data = data.first(std::min<std::size_t>(data.size(), room - offset));
  if (offset > 0) {
    // Out of order: keep it within the window until the hole fills.
    auto it = out_of_order_.find(seq);
    const std::size_t had = it == out_of_order_.end() ? 0 : it->second.size();
    // Only a longer copy replaces one already held at that seq, and all held bytes together stay
    // within the room.
    if (had < data.size() && out_of_order_bytes_ + data.size() - had <= room) {
      out_of_order_bytes_ += data.size() - had;
      out_of_order_[seq].assign(data.begin(), data.end());
    }
    return;
  }
  // Filling a hole is acknowledged at once, so the peer learns of the recovered data without
  // delay.
  ack_deferrable_ = out_of_order_.empty();
  rcv_nxt_ += static_cast<std::uint32_t>(deliver(data));
  // Pull in what the hole was holding back.
  while (!out_of_order_.empty()) {
    auto it = out_of_order_.begin();
    if (seq_gt(it->first, rcv_nxt_)) break;
    const std::uint32_t skip = rcv_nxt_ - it->first;
    if (skip < it->second.size()) {
      rcv_nxt_ += static_cast<std::uint32_t>(deliver(ByteView(it->second).subspan(skip)));
    }
    out_of_order_bytes_ -= it->second.size();
    out_of_order_.erase(it);
  }
  changed();
}

// A posted read buffer takes bytes only while the receive buffer is empty, so the bytes stay in
// order. Returns the count taken, which is less than data when the receive buffer is full, and
// rcv_nxt_ advances only by that count.
std::size_t TcpConnection::deliver(ByteView data) {
  std::size_t n = 0;
  if (posted_.size() > posted_len_ && recv_buf_.empty()) {
    n = std::min(data.size(), posted_.size() - posted_len_);
    std::memcpy(posted_.data() + posted_len_, data.data(), n);
    posted_len_ += n;
  }
  return n + recv_buf_.push(data.subspan(n));
}

void TcpConnection::on_fin(TimePoint now) {
  peer_fin_ = true;
  ack_deferrable_ = false;
  ooo_fin_.reset();
  // Nothing past the FIN can arrive, so held out-of-order data is discarded. The FIN itself takes
  // one sequence number.
  out_of_order_.clear();
  out_of_order_bytes_ = 0;
  rcv_nxt_ += 1;
  ack_now_ = true;
  switch (state_) {
    case State::Established: enter(State::CloseWait, now); break;
    case State::FinWait1: enter(State::Closing, now); break;
    case State::FinWait2: enter(State::TimeWait, now); break;
    default: break;
  }
  changed();
}

void TcpConnection::on_our_fin_acked(TimePoint now) {
  switch (state_) {
    case State::FinWait1: enter(State::FinWait2, now); break;
    case State::Closing: enter(State::TimeWait, now); break;
    case State::LastAck: enter(State::Closed, now); break;
    default: break;
  }
}

// ---- timers ----

void TcpConnection::on_timer(TimePoint now) {
  // When TIME-WAIT is over the connection simply ends. Otherwise each other deadline runs once it
  // is due; the Stack may call early, since a deadline may have moved later.
  if (time_wait_at_ && *time_wait_at_ <= now) {
    time_wait_at_.reset();
    enter(State::Closed, now);
    return;
  }
  if (rto_at_ && *rto_at_ <= now) on_retransmit_timeout(now);
  if (persist_at_ && *persist_at_ <= now) on_persist_timeout(now);
  if (keepalive_at_ && *keepalive_at_ <= now && state_ != State::Closed) on_keepalive_timeout(now);
}

void TcpConnection::on_retransmit_timeout(TimePoint now) {
  rto_at_.reset();
  ++retries_;
  // A half-open entry resends its SYN-ACK with a doubled RTO and closes after max_syn_retries
  // attempts.
  if (state_ == State::SynReceived) {
    if (retries_ > stack_.config().max_syn_retries) {
      enter(State::Closed, now);
      return;
    }
    rto_ = std::min(rto_ * 2, stack_.config().max_rto);
    send_syn_ack();
    stack_.mutable_counters().tcp_retransmits++;
    arm_retransmit(now);
    return;
  }
  // Nothing is outstanding, so nothing is resent.
  if (snd_max_ == snd_una_) return;
  if (retries_ > stack_.config().max_retries) {
    stack_.mutable_counters().tcp_timeouts++;
    send_reset();
    fail(IoError(IoErrorKind::TimedOut, "connection timed out"));
    return;
  }
  // Loss on timeout. ssthresh_ drops to half the flight (at least 2 MSS), cwnd_ drops to one MSS,
  // and recovery and any RTT sample are abandoned.
  const std::uint32_t flight = snd_max_ - snd_una_;
  ssthresh_ = std::max<std::uint32_t>(flight / 2, 2 * mss_);
  cwnd_ = mss_;
  in_recovery_ = false;
  recover_ = snd_max_;
  dupacks_ = 0;
  rtt_timing_ = false;
  rto_ = std::min(rto_ * 2, stack_.config().max_rto);
  snd_nxt_ = snd_una_;  // go back and send again from the first unacknowledged byte
  stack_.mutable_counters().tcp_retransmits++;
  output(now);
  // output may have sent nothing, for example into a zero window, yet the timer must keep running.
  if (!rto_at_) arm_retransmit(now);
}

void TcpConnection::on_persist_timeout(TimePoint now) {
  persist_at_.reset();
  // The window has reopened, or nothing is waiting, so no probe is needed.
  if (snd_wnd_ != 0 || send_buf_.empty()) return;
  // Retries count toward the limit only after the app has released the connection.
  if (released_ && ++retries_ > stack_.config().max_retries) {
    // Nobody reads at the other end and nobody holds this end.
    send_reset();
    enter(State::Closed, now);
    return;
  }
  // A segment just left of the window draws an ACK with the current window.
  send_segment(snd_una_ - 1, kAck, 0, 0, now);
  persist_interval_ = std::min(persist_interval_ * 2, kMaxPersist);
  persist_at_ = now + persist_interval_;
  stack_.schedule(*this, *persist_at_);
}

// Nothing heard for the idle time: probe. Data in flight or a closed window
// already draws answers (retransmissions, window probes), so only a silent
// connection gets a probe of its own; either way the silence is counted.
void TcpConnection::on_keepalive_timeout(TimePoint now) {
  const TcpKeepAlive& k = stack_.config().keepalive;
  keepalive_at_.reset();
  // Something was heard since this deadline was set, so the next check moves to idle time after
  // that.
  if (keepalive_sent_ == 0 && now < heard_at_ + k.idle) {
    keepalive_at_ = heard_at_ + k.idle;
    return;
  }
  // With the defaults (2 minutes, 15 seconds, 3 probes) and no reply, probes go at 2:00, 2:15 and
  // 2:30, and the connection fails at 2:45.
  if (keepalive_sent_ >= k.probes) {
    stack_.mutable_counters().tcp_timeouts++;
    send_reset();
    fail(IoError(IoErrorKind::TimedOut, "connection timed out"));
    return;
  }
  if (snd_max_ == snd_una_ && send_buf_.empty()) {
    // A segment just left of the window draws an ACK.
    stack_.mutable_counters().tcp_keepalive_probes++;
    send_segment(snd_una_ - 1, kAck, 0, 0, now);
  }
  ++keepalive_sent_;
  keepalive_at_ = now + k.interval;
}

// ---- the app's side ----

void TcpConnection::post_read(MutableByteView buf) {
  // Any earlier posting hands its bytes back first. The new buffer is kept only while the receive
  // buffer is empty, so bytes stay in order.
  unpost_read();
  if (recv_buf_.empty()) posted_ = buf;
}

void TcpConnection::unpost_read() {
  // Bytes already placed in the posted buffer go to the front of the receive buffer, ahead of
  // anything that arrived later.
  recv_buf_.push_front(posted_.first(posted_len_));
  posted_ = {};
  posted_len_ = 0;
}

IoResult<std::size_t> TcpConnection::read(MutableByteView out, TimePoint now) {
  std::size_t taken = 0;
  // Reading with the posted buffer itself finds its bytes already in place at its start; any rest
  // is filled from the receive buffer after them.
  if (out.data() == posted_.data() && out.size() >= posted_len_) {
    taken = posted_len_;
    posted_ = {};
    posted_len_ = 0;
  }
  unpost_read();
  if (taken > 0 || !recv_buf_.empty()) {
    const std::size_t n = taken + recv_buf_.read(out.subspan(taken));
    after_read(now);
    return n;
  }
  // Data already received is returned before the peer's FIN and before an error.
  if (peer_fin_) return std::size_t{0};
  if (error_) return std::unexpected(*error_);
  if (state_ == State::Closed) return std::size_t{0};
  return io_fail(IoErrorKind::WouldBlock);
}

void TcpConnection::after_read(TimePoint now) {
  // Read empty after a whole buffer's worth came in: the window, not the
  // app, holds the sender back.
  const std::size_t limit = recv_buf_.limit();
  // For limit 256 KiB, largest segment 1460 and maximum 4 MiB: min(512 KiB, 4 MiB, 373760) =
  // 373760 bytes. It is applied when the buffer was read empty and at least 256 KiB arrived since
  // the last growth.
  const std::size_t grown = std::min({2 * limit, rcv_buf_max_, kWindowSegments * rcv_seg_max_});
  if (recv_buf_.empty() && grown > limit && rcv_nxt_ - rcv_grown_at_ >= limit) {
    recv_buf_.set_limit(grown);
    rcv_grown_at_ = rcv_nxt_;
  }
  maybe_window_update(now);
}

std::pair<ByteView, ByteView> TcpConnection::received() const {
  // While a posting holds bytes, those bytes must come back through read with that buffer.
  if (posted_len_ > 0) return {};
  return recv_buf_.spans(0, recv_buf_.size());
}

void TcpConnection::consume(std::size_t n, TimePoint now) {
  if (n == 0) return;
  recv_buf_.pop(n);
  after_read(now);
}

void TcpConnection::grow_send_buffer(std::size_t want) {
  // Room for twice what the peer lets fly, so a full window is always ready.
  const std::size_t flight = 2 * std::size_t{std::min(cwnd_, snd_wnd_)};
  // Doubles the limit while the room is short of want, the limit is below twice min(cwnd_,
  // snd_wnd_), and it is below the configured maximum. For 256 KiB with cwnd_ 1 MiB and window 512
  // KiB, the limit can reach 1 MiB.
  for (std::size_t limit = send_buf_.limit();
       send_buf_.room() < want && limit < flight && limit < stack_.config().tcp_send_buffer_max;) {
    limit = std::min(2 * limit, stack_.config().tcp_send_buffer_max);
    send_buf_.set_limit(limit);
  }
}

IoResult<std::size_t> TcpConnection::write(ByteView data, TimePoint now) {
  // A recorded error comes first, then a write after shutdown or close, then an empty write, and
  // WouldBlock only when the buffer took nothing.
  if (error_) return std::unexpected(*error_);
  if (fin_queued_ || state_ == State::Closed || state_ == State::TimeWait)
    return io_fail(IoErrorKind::BrokenPipe, "write after shutdown");
  if (data.empty()) return std::size_t{0};
  grow_send_buffer(data.size());
  const std::size_t n = send_buf_.push(data);
  if (n == 0) return io_fail(IoErrorKind::WouldBlock);
  output(now);
  return n;
}

std::pair<MutableByteView, MutableByteView> TcpConnection::send_room(std::size_t want) {
  if (error_ || fin_queued_ || state_ == State::Closed || state_ == State::TimeWait) return {};
  grow_send_buffer(want);
  return send_buf_.room_spans(want);
}

void TcpConnection::commit(std::size_t n, TimePoint now) {
  // Commits bytes written by the app into the spans from send_room.
  send_buf_.commit(n);
  if (n > 0) output(now);
}

IoResult<void> TcpConnection::shutdown(TimePoint now) {
  if (error_) return std::unexpected(*error_);
  // A second shutdown changes nothing. From SynReceived the state stays; output sends nothing in
  // that state.
  if (fin_queued_) return {};
  fin_queued_ = true;
  if (state_ == State::Established) enter(State::FinWait1, now);
  else if (state_ == State::CloseWait) enter(State::LastAck, now);
  output(now);
  return {};
}

void TcpConnection::close(TimePoint now) {
  // The posted buffer may no longer be valid once the app lets go. released_ lets the persist
  // timer give up.
  released_ = true;
  posted_ = {};
  posted_len_ = 0;
  if (state_ == State::Closed || state_ == State::TimeWait) return;
  if (!(peer_fin_ && fin_queued_)) {
    // Dropped before both directions ended.
    send_reset();
    enter(State::Closed, now);
    return;
  }
  // Both FINs are queued or received, so only our FIN's exchange remains, and no more received
  // data is needed.
  recv_buf_.release();
}

bool TcpConnection::readable() const {
  // True also when a read would return at once with EOF or an error, not only when it would return
  // data.
  return !recv_buf_.empty() || posted_len_ > 0 || peer_fin_ || error_ || state_ == State::Closed;
}

bool TcpConnection::writable() const {
  // True also when a write would fail at once; during the handshake a write is not invited.
  return error_ || fin_queued_ || state_ == State::Closed || state_ == State::TimeWait ||
         (state_ != State::SynReceived && send_buf_.room() > 0);
}

// ---- output ----

std::uint32_t TcpConnection::receive_room() const {
  // Bytes sitting in a posted buffer are not yet in the receive buffer but still use its room,
  // since unpost_read puts them back there.
  const std::size_t room = recv_buf_.room();
  return static_cast<std::uint32_t>(room > posted_len_ ? room - posted_len_ : 0);
}

std::uint16_t TcpConnection::window_field() const {
  // The room goes through the scale shift and is capped at the 16-bit field.
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(receive_room() >> rcv_wscale_, 0xFFFF));
}

// The FIN has been queued, is not yet acknowledged, and snd_nxt_ has not passed it, so it still
// has to be sent or sent again.
bool TcpConnection::fin_outstanding() const { return fin_queued_ && !fin_acked_ && seq_le(snd_nxt_, fin_seq()); }

void TcpConnection::output(TimePoint now) {
  if (state_ == State::SynReceived || state_ == State::Closed || state_ == State::TimeWait) return;
  const std::uint32_t data_end = snd_una_ + static_cast<std::uint32_t>(send_buf_.size());
  for (;;) {
    const std::uint32_t in_flight = snd_nxt_ - snd_una_;
    const std::uint32_t wnd = std::min(snd_wnd_, cwnd_);
    if (seq_lt(snd_nxt_, data_end)) {
      const std::uint32_t usable = wnd > in_flight ? wnd - in_flight : 0;
      // Each segment is limited by segment_max_, by what waits, and by min(peer window, cwnd_)
      // less what is in flight.
      std::uint32_t n = std::min({segment_max_, data_end - snd_nxt_, usable});
      if (n == 0) break;
      // Avoid a silly small segment while a full one is still coming.
      if (n < mss_ && n < data_end - snd_nxt_ && in_flight > 0) break;
      // A super-segment with more to come ends on a whole MSS.
      if (n > mss_ && n < data_end - snd_nxt_) n -= n % mss_;
      const bool last = snd_nxt_ + n == data_end;
      send_segment(snd_nxt_, kAck | (last ? kPsh : 0), snd_nxt_ - snd_una_, n, now);
      // Timing starts only on data never sent before, and only one sample is taken at a time.
      if (seq_gt(snd_nxt_ + n, snd_max_) && !rtt_timing_) {
        rtt_timing_ = true;
        rtt_seq_ = snd_nxt_;
        rtt_start_ = now;
      }
      snd_nxt_ += n;
      if (seq_gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      if (!rto_at_) arm_retransmit(now);
      continue;
    }
    // The FIN goes only once every byte of data has been sent.
    if (fin_outstanding() && snd_nxt_ == fin_seq()) {
      send_segment(snd_nxt_, kAck | kFin, 0, 0, now);
      snd_nxt_ += 1;
      if (seq_gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      if (!rto_at_) arm_retransmit(now);
    }
    break;
  }
  // Zero window with data waiting and nothing in flight: probe it.
  if (snd_wnd_ == 0 && seq_lt(snd_nxt_, data_end) && snd_nxt_ == snd_una_ && !persist_at_) {
    persist_interval_ = std::max(rto_, stack_.config().min_rto);
    persist_at_ = now + persist_interval_;
    stack_.schedule(*this, *persist_at_);
  }
  // An ACK still due goes alone when no segment carried it.
  if (ack_now_ && !ack_deferrable_) send_ack();
}

void TcpConnection::send_segment(std::uint32_t seq, std::uint8_t flags, std::size_t data_offset,
                                 std::size_t data_len, TimePoint) {
  // The data may wrap in the send buffer, so it is taken as two spans.
  const auto [data, data_tail] = send_buf_.spans(data_offset, data_len);
  TcpSegmentSpec spec{local_, remote_, seq, rcv_nxt_, flags, window_field(), {}, data};
  stack_.emit_tcp(spec, data_tail, mss_);
  // rcv_adv_ is the right edge just advertised; maybe_window_update measures the new room against
  // it.
  rcv_adv_ = rcv_nxt_ + (static_cast<std::uint32_t>(window_field()) << rcv_wscale_);
  ack_now_ = false;
}

void TcpConnection::send_syn_ack() {
  // Option kinds 2 (MSS, length 4) and 3 (window scale, length 3), padded with NOP bytes (kind 1).
  // Without scaling, the second word is four NOPs.
  std::uint8_t opts[8] = {2, 4, 0, 0, 1, 1, 1, 1};  // MSS; NOPs
  const std::size_t own_mss = stack_.config().mtu - (local_.addr.v6 ? 60 : 40);
  store_be16(opts + 2, static_cast<std::uint16_t>(std::min<std::size_t>(own_mss, 0xFFFF)));
  std::size_t opt_len = 4;
  if (window_scaling_) {
    opts[4] = 1;
    opts[5] = 3;
    opts[6] = 3;
    opts[7] = rcv_wscale_;
    opt_len = 8;
  }
  // The window in a SYN-ACK is never scaled, so it is capped at 0xFFFF.
  const std::uint16_t window = static_cast<std::uint16_t>(std::min<std::size_t>(recv_buf_.room(), 0xFFFF));
  TcpSegmentSpec spec{local_, remote_, iss_, rcv_nxt_, kSyn | kAck, window, {opts, opt_len}, {}};
  stack_.emit_tcp(spec);
}

void TcpConnection::send_ack() {
  TcpSegmentSpec spec{local_, remote_, snd_nxt_, rcv_nxt_, kAck, window_field(), {}, {}};
  stack_.emit_tcp(spec);
  rcv_adv_ = rcv_nxt_ + (static_cast<std::uint32_t>(window_field()) << rcv_wscale_);
  ack_now_ = false;
}

void TcpConnection::send_reset() {
  stack_.mutable_counters().tcp_rst_sent++;
  // The reset carries our current numbers and acknowledges everything received.
  TcpSegmentSpec spec{local_, remote_, snd_nxt_, rcv_nxt_, kRst | kAck, 0, {}, {}};
  stack_.emit_tcp(spec);
}

void TcpConnection::maybe_window_update(TimePoint now) {
  if (state_ == State::Closed || state_ == State::TimeWait || peer_fin_) return;
  // advertised is how much of the last-advertised window is still unused. room is rounded down to
  // what the scaled field can express.
  const std::uint32_t advertised = seq_gt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
  const std::uint32_t room = receive_room() & ~((1u << rcv_wscale_) - 1);
  // For mss 1460 and limit 256 KiB the step is 2920. With 1000 advertised and 5000 room an update
  // goes out, because the difference passes the step and the advertisement is below one MSS.
  const std::uint32_t step = std::min<std::uint32_t>(static_cast<std::uint32_t>(recv_buf_.limit() / 2), 2 * mss_);
  if (room > advertised && (room - advertised >= step || advertised < mss_)) {
    ack_now_ = true;
    output(now);
  }
}

void TcpConnection::update_rtt(Duration r) {
  // Smoothing per RFC 6298. A first sample of 100 ms gives srtt 100, rttvar 50 and an RTO of 300
  // ms, within min_rto and max_rto.
  if (srtt_ == Duration{0}) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    const Duration diff = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = (3 * rttvar_ + diff) / 4;
    srtt_ = (7 * srtt_ + r) / 8;
  }
  const Duration granularity = std::chrono::milliseconds(1);
  rto_ = std::clamp(srtt_ + std::max(granularity, 4 * rttvar_), stack_.config().min_rto, stack_.config().max_rto);
}

void TcpConnection::arm_retransmit(TimePoint now) {
  rto_at_ = now + rto_;
  stack_.schedule(*this, *rto_at_);
}

void TcpConnection::fail(IoError error) {
  // Goes straight to Closed without enter, so the receive buffer stays and data already received
  // can still be read before the error.
  error_ = std::move(error);
  rto_at_.reset();
  persist_at_.reset();
  keepalive_at_.reset();
  time_wait_at_.reset();
  state_ = State::Closed;
  send_buf_.release();
  changed();
}

void TcpConnection::enter(State s, TimePoint now) {
  state_ = s;
  switch (s) {
    // Completing the handshake counts as an accept and starts the keep-alive idle time when it is
    // on.
    case State::Established:
      stack_.mutable_counters().tcp_accepted++;
      if (stack_.config().keepalive.idle > Duration{0}) keepalive_at_ = now + stack_.config().keepalive.idle;
      break;
    case State::TimeWait:
      rto_at_.reset();
      persist_at_.reset();
      keepalive_at_.reset();
      time_wait_at_ = now + stack_.config().time_wait;
      stack_.schedule(*this, *time_wait_at_);
      // Nothing of ours can be sent again after TIME-WAIT begins, so the send buffer goes back to
      // the pool.
      send_buf_.release();
      break;
    case State::Closed:
      rto_at_.reset();
      persist_at_.reset();
      keepalive_at_.reset();
      time_wait_at_.reset();
      send_buf_.release();
      out_of_order_.clear();
      out_of_order_bytes_ = 0;
      break;
    default:
      break;
  }
  changed();
}

// The Stack collects these ids for take_changed.
void TcpConnection::changed() { stack_.mark_changed(*this); }

}  // namespace quorb::netstack
