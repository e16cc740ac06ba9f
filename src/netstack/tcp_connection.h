#pragma once
// One TCP connection of the stack, opened passively: an explicit state, one
// handler per state for incoming segments, one for each timer and one for
// each app operation. It writes its packets through the owning Stack.
#include <cstdint>
#include <map>
#include <optional>

#include "base/bytes.h"
#include "base/io_error.h"
#include "netstack/ip.h"
#include "netstack/ring_buffer.h"
#include "netstack/stack.h"

namespace quorb::netstack {

struct TcpSegment {
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> window_scale;
  ByteView payload;
  std::size_t length() const;  // payload plus SYN and FIN
};

class TcpConnection {
 public:
  enum class State : std::uint8_t {
    SynReceived,
    Established,
    CloseWait,   // the peer's FIN is in; the app may still write
    FinWait1,    // our FIN is out, not yet acknowledged
    FinWait2,    // our FIN is acknowledged, the peer's not in
    Closing,     // both FINs out, ours not acknowledged
    LastAck,     // the peer's FIN in, ours out and not acknowledged
    TimeWait,
    Closed,
  };

  // A SYN from remote to local.
  TcpConnection(Stack& stack, ConnId id, const IpEndpoint& remote, const IpEndpoint& local, const TcpSegment& syn,
                std::uint32_t iss, TimePoint now);

  ConnId id() const { return id_; }
  State state() const { return state_; }
  const IpEndpoint& remote() const { return remote_; }
  const IpEndpoint& local() const { return local_; }
  std::optional<TimePoint> deadline() const;
  std::optional<TimePoint>& scheduled() { return scheduled_; }

  void on_segment(const TcpSegment& seg, TimePoint now);
  // Sends the ACK put off by on_segment, unless one went out since.
  void send_deferred_ack();
  void on_timer(TimePoint now);

  // A read that returns out's bytes first when out is the posted buffer
  // (posted ones of another buffer go back in front of the receive buffer).
  IoResult<std::size_t> read(MutableByteView out, TimePoint now);
  // A read waits with buf: in-order data goes straight into it while the
  // receive buffer is empty, until a read or unpost_read takes it back.
  void post_read(MutableByteView buf);
  // Forgets the posted buffer; what it holds goes back in front of the
  // receive buffer.
  void unpost_read();
  IoResult<std::size_t> write(ByteView data, TimePoint now);
  // In-place reading: the received bytes as they lie in the receive buffer
  // (none while a read is posted), then consume for the count used.
  std::pair<ByteView, ByteView> received() const;
  void consume(std::size_t n, TimePoint now);
  // In-place writing: room for up to want bytes in the send buffer (none
  // once writing has ended or failed), then commit for the count written.
  std::pair<MutableByteView, MutableByteView> send_room(std::size_t want);
  void commit(std::size_t n, TimePoint now);
  IoResult<void> shutdown(TimePoint now);
  void close(TimePoint now);

  bool readable() const;
  const std::optional<IoError>& error() const { return error_; }
  bool writable() const;
  bool released() const { return released_; }
  bool accepted() const { return accepted_; }
  void set_accepted() { accepted_ = true; }
  // Whether the entry can go: closed, or TIME_WAIT over, and no holder.
  bool finished() const { return state_ == State::Closed && released_; }
  bool has_flow() const { return state_ != State::Closed; }
  bool changed_mark = false;

 private:
  // Incoming segments by state.
  void on_segment_syn_received(const TcpSegment& seg, TimePoint now);
  void on_segment_synchronized(const TcpSegment& seg, TimePoint now);
  void on_segment_time_wait(const TcpSegment& seg, TimePoint now);

  // Steps of a segment in a synchronized state.
  bool acceptable(const TcpSegment& seg) const;
  void on_ack(const TcpSegment& seg, TimePoint now);
  void on_data(const TcpSegment& seg);
  // In-order data into the posted buffer, the rest into the receive buffer; the count taken.
  std::size_t deliver(ByteView data);
  void on_fin(TimePoint now);
  void on_our_fin_acked(TimePoint now);

  // Timers.
  void on_retransmit_timeout(TimePoint now);
  void on_persist_timeout(TimePoint now);
  void on_keepalive_timeout(TimePoint now);

  // Output.
  void output(TimePoint now);
  void send_segment(std::uint32_t seq, std::uint8_t flags, std::size_t data_offset, std::size_t data_len,
                    TimePoint now);
  void send_syn_ack();
  void send_ack();
  void send_reset();
  void maybe_window_update(TimePoint now);
  // After bytes left the receive buffer: grows it and updates the window.
  void after_read(TimePoint now);
  // Raises the send buffer's limit toward twice the flight for want bytes.
  void grow_send_buffer(std::size_t want);
  std::uint32_t receive_room() const;
  std::uint16_t window_field() const;
  void update_rtt(Duration sample);
  void arm_retransmit(TimePoint now);
  void fail(IoError error);
  void enter(State s, TimePoint now);
  void changed();
  std::uint32_t fin_seq() const { return snd_una_ + static_cast<std::uint32_t>(send_buf_.size()); }
  bool fin_outstanding() const;

  Stack& stack_;
  ConnId id_;
  IpEndpoint remote_;
  IpEndpoint local_;
  State state_ = State::SynReceived;

  // Send side.
  std::uint32_t iss_;
  std::uint32_t snd_una_;
  std::uint32_t snd_nxt_;
  std::uint32_t snd_max_;
  std::uint32_t snd_wnd_ = 0;
  std::uint32_t snd_wl1_ = 0;
  std::uint32_t snd_wl2_ = 0;
  std::uint8_t snd_wscale_ = 0;
  std::uint8_t rcv_wscale_ = 0;
  bool window_scaling_ = false;  // both SYNs carry the option
  std::uint32_t mss_;
  std::uint32_t segment_max_;  // payload of one segment out: the MSS, or a super-segment's
  RingBuffer send_buf_;
  bool fin_queued_ = false;
  bool fin_acked_ = false;

  // Congestion control (NewReno).
  std::uint32_t cwnd_;
  std::uint32_t ssthresh_ = 0xFFFFFFFF;
  unsigned dupacks_ = 0;
  bool in_recovery_ = false;
  std::uint32_t recover_ = 0;

  // Round-trip time and timers.
  Duration srtt_{0};
  Duration rttvar_{0};
  Duration rto_;
  bool rtt_timing_ = false;
  std::uint32_t rtt_seq_ = 0;
  TimePoint rtt_start_{};
  std::optional<TimePoint> rto_at_;
  std::optional<TimePoint> persist_at_;
  Duration persist_interval_{0};
  std::optional<TimePoint> time_wait_at_;
  // Keep-alive: a check, not moved per segment; it looks at heard_at_ when due.
  std::optional<TimePoint> keepalive_at_;
  TimePoint heard_at_{};  // the last segment from the app
  unsigned keepalive_sent_ = 0;  // probes since heard_at_
  std::optional<TimePoint> scheduled_;
  unsigned retries_ = 0;

  // Receive side.
  std::uint32_t irs_;
  std::uint32_t rcv_nxt_;
  std::uint32_t rcv_adv_;  // right edge of the window last advertised
  RingBuffer recv_buf_;
  std::size_t rcv_buf_max_;    // what recv_buf_ may grow to
  std::uint32_t rcv_grown_at_;  // rcv_nxt_ when it last grew
  std::size_t rcv_seg_max_ = 0;  // the largest segment payload taken
  MutableByteView posted_;    // a waiting read's buffer
  std::size_t posted_len_ = 0;  // in-order bytes put there, counted against the window
  std::map<std::uint32_t, Bytes> out_of_order_;
  std::size_t out_of_order_bytes_ = 0;
  std::optional<std::uint32_t> ooo_fin_;  // sequence number of an early FIN
  bool peer_fin_ = false;
  bool ack_now_ = false;
  bool ack_deferrable_ = false;  // the pending ACK is for in-order data only
  bool ack_deferred_ = false;    // queued with the stack

  // The app's side.
  bool accepted_ = false;
  bool released_ = false;
  std::optional<IoError> error_;
};

}  // namespace quorb::netstack
