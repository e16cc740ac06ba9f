#pragma once
// The stack on one worker of a NamedRuntime: it owns the sans-I/O core and
// drives its timers (the runner), takes packets from the TUN side (awaitable
// or blocking), hands out packets for the TUN side, accepted TCP streams and
// UDP datagrams, and sends UDP answers. The runner, the TCP listener, the
// streams and the UDP socket are used on the stack's worker only (a call
// from elsewhere is the caller's fault: asserted in debug builds, failed in
// others); the packet sink and source, stop and the buffer hand-backs take
// any thread. Once the runner ends (stop, error or its task dropped) every
// pending and later operation fails.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/clock.h"
#include "base/wait_list.h"
#include "net/proxy_stream.h"
#include "netstack/stack.h"

namespace quorb::netstack {

class NetStack;
namespace testing {
struct NetStackProbe;
}  // namespace testing

// One accepted TCP connection as a stream, used on the stack's worker. It
// may be dropped on any thread.
class TcpStream final : public net::ProxyStream {
 public:
  TcpStream(std::shared_ptr<NetStack> stack, ConnId id) : stack_(std::move(stack)), id_(id) {}
  // Dropping the stream closes the connection: RST unless both directions ended.
  ~TcpStream() override;

  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override;
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  IoResult<std::size_t> try_read(MutableByteView buf) override;
  // The receive buffer's bytes and the send buffer's room, in place.
  std::pair<ByteView, ByteView> ready_in_place() override;
  void consume_in_place(std::size_t n) override;
  std::pair<MutableByteView, MutableByteView> room_in_place(std::size_t want) override;
  void commit_in_place(std::size_t n) override;
  // Completes once the connection has failed (reset by the app, retries
  // exhausted) or the stack has stopped, with that error; for a holder that
  // must notice the end of a connection it no longer reads.
  boost::asio::awaitable<IoError> wait_failed();

 private:
  std::shared_ptr<NetStack> stack_;
  ConnId id_;
};

struct AcceptedStream {
  std::unique_ptr<TcpStream> stream;
  boost::asio::ip::tcp::endpoint source;       // the application's end
  boost::asio::ip::tcp::endpoint destination;  // where it connects
};

// A packet for the sink with what the TUN side knows of its checksum, and
// what the pre-parser found when it screened the packet.
struct SinkPacket {
  Bytes bytes;
  TransportChecksum checksum = TransportChecksum::Unverified;
  std::optional<PreparseMark> preparsed{};
};

struct UdpDatagram {
  Bytes payload;
  boost::asio::ip::udp::endpoint source;
  boost::asio::ip::udp::endpoint destination;
};

class NetStack : public std::enable_shared_from_this<NetStack> {
 public:
  // worker: the executor of one worker of a NamedRuntime.
  static std::shared_ptr<NetStack> create(boost::asio::any_io_executor worker, StackConfig config,
                                          const Clock& clock = SystemClock::instance());
  NetStack(boost::asio::any_io_executor worker, StackConfig config, const Clock& clock);
  ~NetStack();

  // The runner: drives the stack until stop() or until its task is dropped
  // or cancelled. Once per stack.
  boost::asio::awaitable<IoResult<void>> run();
  // Ends the runner and fails every operation; any thread.
  void stop();
  bool stopped() const;

  // Packet sink. Waits while the input queue (the buffer size) is full.
  boost::asio::awaitable<IoResult<void>> send_packet(Bytes packet);
  // The same for a thread outside the runtimes: blocks it, no task per packet.
  IoResult<void> send_packet_blocking(Bytes packet);
  // A batch at once, in order (one lock and one wake-up of the stack's
  // worker for all of them); waits for room as the single sends do. On the
  // stack's worker with nothing queued the batch goes into the core at once.
  boost::asio::awaitable<IoResult<void>> send_packets(std::vector<Bytes> packets);
  boost::asio::awaitable<IoResult<void>> send_packets(std::vector<SinkPacket> packets);
  IoResult<void> send_packets_blocking(std::vector<Bytes>& packets);
  IoResult<void> send_packets_blocking(std::vector<SinkPacket>& packets);
  // Buffers of packets the stack has taken in (queued or straight into the
  // core), emptied, for a sender to fill again instead of allocating one per
  // packet: up to max appended to out. The stack keeps spent buffers only
  // from the first call on.
  void reuse_buffers(std::vector<Bytes>& out, std::size_t max);

  // Packet stream towards the TUN side: at least one packet, at most max;
  // empty once the stack has stopped. Any thread: the packets wait in a
  // hand-off queue, so taking them does not hop onto the stack's worker.
  boost::asio::awaitable<std::vector<Bytes>> next_packets(std::size_t max = 64);
  // Buffers of packets taken from next_packets that their taker is done
  // with (spent is emptied): the stack builds later packets in them. Any
  // thread; the stack keeps a bounded number and frees them once none have
  // come back for a while.
  void recycle_output(std::vector<Bytes>& spent);

  // TCP listener (IPv4 and IPv6, any destination).
  boost::asio::awaitable<IoResult<AcceptedStream>> accept();

  // UDP socket.
  boost::asio::awaitable<IoResult<UdpDatagram>> receive_datagram();
  boost::asio::awaitable<IoResult<void>> send_to(Bytes payload, boost::asio::ip::udp::endpoint source,
                                                 boost::asio::ip::udp::endpoint destination);

  const StackCounters& counters() const { return stack_.counters(); }
  const StackConfig& config() const { return stack_.config(); }
  // True on the stack's worker: for the assertions of code that must run there.
  bool on_worker() const;

 private:
  friend class TcpStream;
  friend struct testing::NetStackProbe;
  struct ConnWaiters {
    explicit ConnWaiters(std::mutex& m) : readers(m), writers(m) {}
    WaitList readers;
    WaitList writers;
  };

  // Whether the caller may touch the core here: asserted, and an error off
  // the worker where assertions are off.
  IoResult<void> check_worker() const;

  boost::asio::awaitable<IoResult<void>> run_loop(std::shared_ptr<NetStack> self);
  boost::asio::awaitable<IoResult<AcceptedStream>> accept_here(std::shared_ptr<NetStack> self);
  boost::asio::awaitable<IoResult<UdpDatagram>> receive_here(std::shared_ptr<NetStack> self);
  boost::asio::awaitable<IoResult<void>> send_to_here(std::shared_ptr<NetStack> self, Bytes payload,
                                                      boost::asio::ip::udp::endpoint source,
                                                      boost::asio::ip::udp::endpoint destination);
  boost::asio::awaitable<IoResult<std::size_t>> read_here(std::shared_ptr<NetStack> self, ConnId id,
                                                          MutableByteView buf);
  boost::asio::awaitable<IoResult<std::size_t>> write_here(std::shared_ptr<NetStack> self, ConnId id,
                                                           ByteView data);
  boost::asio::awaitable<IoResult<void>> shutdown_here(std::shared_ptr<NetStack> self, ConnId id);
  boost::asio::awaitable<IoResult<void>> wait_readable_here(std::shared_ptr<NetStack> self, ConnId id);
  boost::asio::awaitable<IoError> wait_failed_here(std::shared_ptr<NetStack> self, ConnId id);
  IoResult<std::size_t> try_read_here(ConnId id, MutableByteView buf);
  IoResult<std::size_t> try_write_here(ConnId id, ByteView data);
  std::pair<ByteView, ByteView> ready_here(ConnId id);
  void consume_here(ConnId id, std::size_t n);
  std::pair<MutableByteView, MutableByteView> room_here(ConnId id, std::size_t want);
  void commit_here(ConnId id, std::size_t n);
  void close_conn(ConnId id);

  void recycle_here(std::vector<Bytes>& spent);
  void post_drain();
  void drain_input();
  // Keeps an input buffer the core is done with for reuse_buffers. in_mu_ held.
  void keep_spent_locked(Bytes& b);
  void keep_spent_locked(SinkPacket& p) { keep_spent_locked(p.bytes); }
  // One packet into the core.
  void input(const Bytes& p, TimePoint t) { stack_.input(p, t); }
  void input(const SinkPacket& p, TimePoint t);
  template <class P>
  boost::asio::awaitable<IoResult<void>> send_batch(std::vector<P> packets);
  // Queues packets[from..] while there is room; the index of the first left.
  template <class P>
  std::size_t queue_locked(std::vector<P>& packets, std::size_t from);
  template <class P>
  IoResult<void> send_blocking(std::vector<P>& packets);
  // After every call into the core: wake whoever can go on, re-arm the timer.
  void process_events();
  // Moves the core's packets into the hand-off queue while it has room
  // (the ACKs put off stay while a look after the readers is due). mu_ held.
  void hand_off_locked();
  // The same from a later turn of the worker, once; posted marks it pending. mu_ held.
  void post_hand_off_locked(bool NetStack::*posted);
  void shut_down();
  TimePoint now() const { return clock_.now(); }

  boost::asio::any_io_executor ex_;
  const Clock& clock_;
  Stack stack_;
  boost::asio::steady_timer timer_;
  bool running_ = false;
  bool acks_posted_ = false;  // a look at the output after the woken readers

  // Waiters on the core's state; the core itself is touched on the worker only.
  std::mutex mu_;
  std::atomic<bool> stopped_{false};
  WaitList packet_readers_{mu_};
  WaitList acceptors_{mu_};
  WaitList udp_readers_{mu_};
  std::unordered_map<ConnId, std::unique_ptr<ConnWaiters>> conns_;
  std::vector<ConnId> changed_;  // reused by process_events
  std::deque<Bytes> out_;         // packets handed off towards the TUN side
  bool out_refill_posted_ = false;  // the worker moves more once out_ has room
  std::vector<SinkPacket> batch_;  // reused by drain_input

  // Input queue, filled from any thread.
  mutable std::mutex in_mu_;
  std::condition_variable in_room_cv_;
  WaitList in_room_{in_mu_};
  std::deque<SinkPacket> in_;
  std::vector<Bytes> spent_;  // emptied input buffers for reuse_buffers
  std::size_t spent_bytes_ = 0;
  bool reuse_asked_ = false;  // a sender takes spent buffers back
  std::size_t in_capacity_;
  bool drain_posted_ = false;
  bool in_closed_ = false;
};

// A copy of packet in the last of spare (buffers reuse_buffers gave back),
// or in a new buffer when none is left.
Bytes copy_into_spare(std::vector<Bytes>& spare, ByteView packet);

}  // namespace quorb::netstack
