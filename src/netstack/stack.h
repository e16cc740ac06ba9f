#pragma once
// The user-space TCP/IP stack, sans I/O: IP packets and the time go in;
// packets for the TUN side, accepted TCP connections and UDP datagrams come
// out, with the next timer deadline. It accepts TCP to any destination and
// answers UDP and ICMP echo from any address. No locks, no Asio: the owner
// calls it from one thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/io_error.h"
#include "netstack/checksum.h"
#include "netstack/ip.h"
#include "netstack/packet.h"
#include "netstack/preparse.h"
#include "netstack/ring_buffer.h"

namespace quorb::netstack {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Freed buffer blocks the stack keeps for reuse go after this long unused.
inline constexpr Duration kBufferPoolIdle = std::chrono::seconds(2);
// Buffers of output packets handed back for the stack to build packets in
// again: at most this many bytes and buffers kept (also gone after
// kBufferPoolIdle with none handed back).
inline constexpr std::size_t kOutputPoolBytes = 1024 * 1024;
inline constexpr std::size_t kOutputPoolBuffers = 1024;

// Keep-alive of a TCP connection: after idle with nothing heard from the
// app, a probe every interval; probes unanswered ends the connection
// (a reset is sent, reads fail with TimedOut). A zero idle turns it off.
struct TcpKeepAlive {
  Duration idle = std::chrono::minutes(2);
  Duration interval = std::chrono::seconds(15);
  unsigned probes = 3;
};

struct StackConfig {
  std::size_t buffer_size = 4096;    // packets queued towards the TUN side
  std::size_t udp_buffer_size = 64;  // datagrams waiting for the app
  std::size_t tcp_buffer_size = 64;  // backlog: half-open plus not yet accepted
  std::size_t mtu = 1500;
  bool udp = true;
  bool tcp = true;
  bool icmp = true;
  // The TUN side takes frames with a virtio_net_hdr (IFF_VNET_HDR, checksum
  // and segmentation offloads on): every packet for it starts with one, and
  // TCP data goes in segments of up to 64 KiB with a partial checksum that
  // the kernel completes and cuts at the MSS.
  bool vnet_output = false;
  // Each TCP buffer starts at its size and grows, by doubling, up to its
  // maximum while the data moves faster than the buffer allows (the receive
  // buffer when the app reads it empty after a whole buffer's worth came in,
  // the send buffer to twice what the peer lets fly); storage is held only
  // while data waits.
  std::size_t tcp_send_buffer = 256 * 1024;
  std::size_t tcp_receive_buffer = 256 * 1024;
  std::size_t tcp_send_buffer_max = 4 * 1024 * 1024;
  std::size_t tcp_receive_buffer_max = 4 * 1024 * 1024;
  Duration time_wait = std::chrono::seconds(1);
  Duration min_rto = std::chrono::milliseconds(200);
  Duration initial_rto = std::chrono::seconds(1);
  Duration max_rto = std::chrono::seconds(60);
  unsigned max_retries = 8;      // data or FIN retransmissions before the stream fails
  unsigned max_syn_retries = 4;  // SYN-ACK retransmissions before a half-open entry goes
  TcpKeepAlive keepalive;
};

// Counters, readable from any thread.
struct StackCounters {
  std::atomic<std::uint64_t> packets_in{0};
  std::atomic<std::uint64_t> packets_out{0};
  std::atomic<std::uint64_t> output_dropped{0};       // output queue full
  std::atomic<std::uint64_t> malformed{0};            // bad lengths or header checksum
  std::atomic<std::uint64_t> ipv4_fragment_dropped{0};
  std::atomic<std::uint64_t> ipv6_extension_dropped{0};
  std::atomic<std::uint64_t> protocol_dropped{0};     // unknown or switched-off protocol
  std::atomic<std::uint64_t> tcp_checksum_dropped{0};
  std::atomic<std::uint64_t> tcp_accepted{0};
  std::atomic<std::uint64_t> tcp_syn_dropped{0};      // past the backlog
  std::atomic<std::uint64_t> tcp_rst_sent{0};
  std::atomic<std::uint64_t> tcp_retransmits{0};
  std::atomic<std::uint64_t> tcp_fast_retransmits{0};
  std::atomic<std::uint64_t> tcp_timeouts{0};         // streams failed by the retry or keep-alive limit
  std::atomic<std::uint64_t> tcp_keepalive_probes{0};
  std::atomic<std::uint64_t> udp_in{0};
  std::atomic<std::uint64_t> udp_checksum_dropped{0};
  std::atomic<std::uint64_t> udp_queue_dropped{0};
  std::atomic<std::uint64_t> udp_out{0};
  std::atomic<std::uint64_t> udp_fragments_out{0};
  std::atomic<std::uint64_t> udp_too_big_dropped{0};
  std::atomic<std::uint64_t> icmp_echo_replies{0};
  std::atomic<std::uint64_t> icmp_dropped{0};
};

using ConnId = std::uint64_t;


struct AcceptedConnection {
  ConnId id = 0;
  IpEndpoint source;       // the application's end
  IpEndpoint destination;  // where the application connects
};

struct Datagram {
  Bytes payload;
  IpEndpoint source;
  IpEndpoint destination;
};

class TcpConnection;

class Stack {
 public:
  explicit Stack(StackConfig config = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  const StackConfig& config() const { return config_; }
  const StackCounters& counters() const { return counters_; }

  // One IP packet from the TUN side.
  void input(ByteView packet, TimePoint now, TransportChecksum checksum = TransportChecksum::Unverified);
  // The same for a packet preparse_packet accepted, with what it made of it:
  // the IP header is not parsed again, nor a UDP checksum it checked.
  void input(ByteView packet, const PreparseMark& mark, TimePoint now,
             TransportChecksum checksum = TransportChecksum::Unverified);
  // Runs the timers due at now.
  void on_timer(TimePoint now);
  // The earliest timer (possibly early: a timer may have moved later).
  std::optional<TimePoint> next_deadline();

  // Packets for the TUN side, oldest first. Looking at them first sends the
  // ACKs put off since the last look (one per connection for a batch).
  bool has_output() {
    flush_acks();
    return !output_.empty();
  }
  Bytes pop_output();
  // The same without sending the ACKs put off, for an owner that lets the
  // app read first (a read's window update carries the ACK).
  bool has_queued_output() const { return !output_.empty(); }
  Bytes pop_queued_output();
  bool has_deferred_acks() const { return !deferred_acks_.empty(); }
  std::size_t output_size() {
    flush_acks();
    return output_.size();
  }
  // Buffers of output packets the owner is done with (spent is emptied):
  // later packets are built in them instead of in new ones. Those past the
  // bound are freed.
  void recycle_output(std::vector<Bytes>& spent, TimePoint now);
  std::size_t output_pool_bytes() const { return out_pool_bytes_; }
  void drop_output_pool();

  // Connections completed by the handshake, oldest first.
  std::optional<AcceptedConnection> accept();
  std::size_t accept_queue_size() const { return accept_queue_.size(); }

  std::optional<Datagram> receive_datagram();
  std::size_t datagram_queue_size() const { return datagrams_.size(); }
  // Sends a UDP datagram from source to destination (IPv4 over MTU goes as
  // fragments).
  void send_datagram(const IpEndpoint& source, const IpEndpoint& destination, ByteView payload);

  // Connections whose readable, writable or closed state may have changed
  // since the last call (into out, replacing what it held).
  void take_changed(std::vector<ConnId>& out);

  // Stream operations. read: bytes, 0 at the peer's FIN, WouldBlock when
  // nothing has arrived yet, the error of a failed connection. write: the
  // count taken, WouldBlock while the send buffer is full.
  IoResult<std::size_t> read(ConnId id, MutableByteView out, TimePoint now);
  // A read that would block leaves its buffer with the connection: in-order
  // data then goes straight into it (no copy through the receive buffer)
  // until read with that buffer takes the bytes, or unpost_read hands them
  // back to the receive buffer. The buffer must outlive the posting.
  void post_read(ConnId id, MutableByteView buf);
  void unpost_read(ConnId id);
  IoResult<std::size_t> write(ConnId id, ByteView data, TimePoint now);
  // In place: the received bytes where they lie, and the count used of them;
  // room in the send buffer, and the count written there. Both empty for a
  // connection that is gone; the plain operations tell why.
  std::pair<ByteView, ByteView> received(ConnId id) const;
  void consume(ConnId id, std::size_t n, TimePoint now);
  std::pair<MutableByteView, MutableByteView> send_room(ConnId id, std::size_t want);
  void commit(ConnId id, std::size_t n, TimePoint now);
  IoResult<void> shutdown(ConnId id, TimePoint now);
  // The app lets go of the connection: RST unless both directions have
  // ended, else the FIN exchange runs to its end.
  void close(ConnId id, TimePoint now);
  // Readiness for the async layer.
  bool readable(ConnId id) const;
  bool writable(ConnId id) const;
  // The error of a failed connection (reset, retries exhausted); NotConnected
  // once it is gone; none while it lives.
  std::optional<IoError> failure(ConnId id) const;

  std::size_t connection_count() const { return conns_.size(); }
  // Half-open plus accepted-but-not-taken connections.
  std::size_t backlog() const;

  // Used by connections. A frame already starts with its vnet header.
  void emit(Bytes packet);
  void emit_frame(Bytes frame);
  // A TCP segment built in a kept buffer when one fits (with vnet output,
  // a data segment goes as an offload frame cut at mss).
  void emit_tcp(const TcpSegmentSpec& s, ByteView payload_tail = {}, std::size_t mss = 0);
  void defer_ack(TcpConnection& c);
  void mark_changed(TcpConnection& c);
  void schedule(TcpConnection& c, TimePoint at);
  StackCounters& mutable_counters() { return counters_; }
  BufferPool& buffer_pool() { return pool_; }

 private:
  struct FlowKey {
    IpEndpoint remote;
    IpEndpoint local;
    friend bool operator==(const FlowKey&, const FlowKey&) = default;
  };
  struct FlowHash {
    std::size_t operator()(const FlowKey& k) const;
  };
  struct TimerEntry {
    TimePoint at;
    ConnId id;
    bool operator>(const TimerEntry& o) const { return at > o.at; }
  };

  // The transport segment p[header_len, end) of protocol, its IP header checked.
  void input_transport(ByteView p, const IpAddress& src, const IpAddress& dst, std::size_t header_len,
                       std::size_t end, std::uint8_t protocol, TimePoint now, bool check_sum, bool check_udp_sum);
  void input_tcp(const IpAddress& src, const IpAddress& dst, ByteView segment, TimePoint now, bool check_sum);
  void input_udp(const IpAddress& src, const IpAddress& dst, ByteView segment, bool check_sum);
  void input_icmp(ByteView packet, std::size_t header_len, const IpAddress& src, const IpAddress& dst);
  void send_reset_for(const IpEndpoint& remote, const IpEndpoint& local, std::uint32_t seq, std::uint32_t ack,
                      std::uint8_t seg_flags, std::size_t seg_len);
  TcpConnection* find(ConnId id) const;
  void reap(ConnId id);
  void after(TcpConnection& c);
  void note_pool(TimePoint now);
  void flush_acks();
  // An empty buffer for a frame of size bytes, the vnet header already in
  // it when the TUN side takes one: a kept buffer when one fits.
  Bytes frame_buffer(std::size_t size);

  StackConfig config_;
  StackCounters counters_;
  std::deque<Bytes> output_;
  std::deque<ConnId> accept_queue_;
  std::deque<Datagram> datagrams_;
  BufferPool pool_;  // before conns_: their buffers go back to it
  std::uint64_t pool_gives_seen_ = 0;
  TimePoint pool_used_at_{};  // when the pool last took a block back
  std::vector<Bytes> out_pool_;  // output buffers handed back, emptied
  std::size_t out_pool_bytes_ = 0;
  TimePoint out_pool_used_at_{};  // when buffers last came back
  std::unordered_map<ConnId, std::unique_ptr<TcpConnection>> conns_;
  std::unordered_map<FlowKey, ConnId, FlowHash> flows_;
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers_;
  std::vector<ConnId> changed_;
  std::vector<ConnId> deferred_acks_;
  std::size_t half_open_ = 0;
  ConnId next_id_ = 1;
  std::uint16_t next_ip_id_ = 1;
  std::uint32_t iss_seed_;
};

}  // namespace quorb::netstack
