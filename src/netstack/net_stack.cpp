/*
 * Wraps the sans-I/O core in Boost.Asio coroutines on one worker executor. Packets from any thread
 * enter the in_ queue under in_mu_, and a posted drain_input feeds them to the core in batches.
 * The core's output moves into the out_ hand-off queue under mu_, and next_packets empties it from
 * any thread. After each call into the core, process_events wakes the wait lists whose condition
 * may now hold and re-arms the timer the runner sleeps on. shut_down sets stopped_ and wakes every
 * waiter, so each pending wait sees the stop on its next check.
 */
#include "netstack/net_stack.h"

#include <cassert>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorb::netstack {

namespace asio = boost::asio;

namespace {

// One drain_input turn moves at most this many packets into the core; with more left it posts
// itself again, so handlers already queued on the worker run between batches.
constexpr std::size_t kDrainBatch = 128;
// Packets the hand-off queue towards the TUN side holds; the core's own
// output queue (the buffer size) holds the rest.
constexpr std::size_t kHandOff = 256;
// Storage of spent input buffers kept for reuse.
constexpr std::size_t kSpentBytes = 4 * 1024 * 1024;

// The errors returned after stop, when a wait does not wake (reported as cancelled), and when a
// worker-only call comes from another thread.
IoError stopped_error() { return IoError(IoErrorKind::ConnectionAborted, "network stack stopped"); }
IoError cancelled_error() { return IoError(IoErrorKind::Interrupted, "operation cancelled"); }
IoError off_worker_error() { return IoError(IoErrorKind::Unsupported, "network stack used off its worker"); }

// Copies 4 or 16 octets into Asio's byte array; for IPv4 only the first 4 octets are read.
asio::ip::address to_asio(const IpAddress& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(a.octets.begin(), 16, b.begin());
    return asio::ip::address_v6(b);
  }
  asio::ip::address_v4::bytes_type b;
  std::copy_n(a.octets.begin(), 4, b.begin());
  return asio::ip::address_v4(b);
}

// Keeps the family Asio reports; an IPv4 endpoint fills only the first 4 octets.
IpEndpoint from_asio(const asio::ip::udp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v6()) return {IpAddress::v6_from(a.to_v6().to_bytes().data()), e.port()};
  return {IpAddress::v4_from(a.to_v4().to_bytes().data()), e.port()};
}

}  // namespace

// ---- TcpStream ----

TcpStream::~TcpStream() {
  // The stream may be dropped on any thread, so the close is posted to the worker; the copied
  // shared_ptr keeps the stack alive until close_conn has run.
  auto stack = stack_;
  const ConnId id = id_;
  asio::post(stack->ex_, [stack, id] { stack->close_conn(id); });
}

asio::awaitable<IoResult<std::size_t>> TcpStream::read(MutableByteView buf) {
  // Off the worker the call fails before the core is touched; an empty buffer returns 0 without
  // posting a read.
  if (auto here = stack_->check_worker(); !here) co_return std::unexpected(here.error());
  if (buf.empty()) co_return std::size_t{0};
  auto r = co_await stack_->read_here(stack_, id_, buf);
  co_return r;
}

asio::awaitable<IoResult<std::size_t>> TcpStream::write(ByteView data) {
  if (auto here = stack_->check_worker(); !here) co_return std::unexpected(here.error());
  if (data.empty()) co_return std::size_t{0};
  // With room in the send buffer: taken at once, no frame of a waiting write.
  auto now = stack_->try_write_here(id_, data);
  // Only WouldBlock falls through to the waiting write; a count or any other error is returned as
  // is.
  if (!net::would_block(now)) co_return now;
  auto r = co_await stack_->write_here(stack_, id_, data);
  co_return r;
}

// write already hands data to the core's send buffer, so flush completes at once with success.
asio::awaitable<IoResult<void>> TcpStream::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> TcpStream::wait_readable() {
  if (auto here = stack_->check_worker(); !here) co_return std::unexpected(here.error());
  auto r = co_await stack_->wait_readable_here(stack_, id_);
  co_return r;
}

IoResult<std::size_t> TcpStream::try_read(MutableByteView buf) {
  if (auto here = stack_->check_worker(); !here) return std::unexpected(here.error());
  if (buf.empty()) return std::size_t{0};
  return stack_->try_read_here(id_, buf);
}

// Off the worker this gives empty views instead of an error; consume_in_place and commit_in_place
// likewise do nothing when check_worker fails.
std::pair<ByteView, ByteView> TcpStream::ready_in_place() {
  if (!stack_->on_worker()) return {};
  return stack_->ready_here(id_);
}

void TcpStream::consume_in_place(std::size_t n) {
  if (stack_->check_worker()) stack_->consume_here(id_, n);
}

std::pair<MutableByteView, MutableByteView> TcpStream::room_in_place(std::size_t want) {
  if (!stack_->on_worker()) return {};
  return stack_->room_here(id_, want);
}

void TcpStream::commit_in_place(std::size_t n) {
  if (stack_->check_worker()) stack_->commit_here(id_, n);
}

// The result type is IoError itself, so the off-worker error is returned as the value.
asio::awaitable<IoError> TcpStream::wait_failed() {
  if (auto here = stack_->check_worker(); !here) co_return here.error();
  auto r = co_await stack_->wait_failed_here(stack_, id_);
  co_return r;
}

asio::awaitable<IoResult<void>> TcpStream::shutdown() {
  if (auto here = stack_->check_worker(); !here) co_return std::unexpected(here.error());
  auto r = co_await stack_->shutdown_here(stack_, id_);
  co_return r;
}

// ---- NetStack ----

std::shared_ptr<NetStack> NetStack::create(asio::any_io_executor worker, StackConfig config, const Clock& clock) {
  // The stack must be owned by a shared_ptr: stop, run and every posted handler call
  // shared_from_this.
  return std::make_shared<NetStack>(std::move(worker), config, clock);
}

// A buffer size of 0 becomes a capacity of 1, so a sender can always queue at least one packet.
NetStack::NetStack(asio::any_io_executor worker, StackConfig config, const Clock& clock)
    : ex_(std::move(worker)),
      clock_(clock),
      stack_(config),
      timer_(ex_),
      in_capacity_(config.buffer_size ? config.buffer_size : 1) {}

NetStack::~NetStack() = default;

bool NetStack::on_worker() const {
  // Only an io_context executor can tell whether this thread runs it; any other executor type
  // counts as off the worker, so every worker-only call then fails.
  if (auto* io = ex_.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return false;
}

IoResult<void> NetStack::check_worker() const {
  const bool here = on_worker();
  assert(here && "network stack used off its worker");
  if (!here) return std::unexpected(off_worker_error());
  return {};
}

bool NetStack::stopped() const { return stopped_.load(std::memory_order_acquire); }

// The input side closes at once on the calling thread, so blocked and waiting senders fail without
// waiting for the worker; the rest runs in shut_down on the worker, inline when dispatch is
// already there.
void NetStack::stop() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(in_mu_);
    in_closed_ = true;
    spent_.clear();
    spent_bytes_ = 0;
    in_room_.notify_all_locked();
  }
  in_room_cv_.notify_all();
  asio::dispatch(ex_, [self] { self->shut_down(); });
}

// Reached from stop and from the runner's guard; the input side is closed again each time, but the
// exchange below lets only the first call clear the output and wake waiters.
void NetStack::shut_down() {
  {
    std::lock_guard lock(in_mu_);
    in_closed_ = true;
    in_.clear();
    spent_.clear();
    spent_bytes_ = 0;
    in_room_.notify_all_locked();
  }
  in_room_cv_.notify_all();
  std::lock_guard lock(mu_);
  // Set under mu_, which the wait lists share, so a waiter re-checking its condition under that
  // lock sees the stop.
  if (stopped_.exchange(true)) return;
  out_.clear();
  stack_.drop_output_pool();
  timer_.cancel();
  packet_readers_.notify_all_locked();
  acceptors_.notify_all_locked();
  udp_readers_.notify_all_locked();
  // Every connection's readers and writers wake; most of their loops then return the stopped
  // error.
  for (auto& [_, w] : conns_) {
    w->readers.notify_all_locked();
    w->writers.notify_all_locked();
  }
}

// ---- runner ----

asio::awaitable<IoResult<void>> NetStack::run() {
  // The shared_ptr handed to run_loop keeps the stack alive for the runner's whole frame.
  if (auto here = check_worker(); !here) co_return std::unexpected(here.error());
  auto r = co_await run_loop(shared_from_this());
  co_return r;
}

asio::awaitable<IoResult<void>> NetStack::run_loop([[maybe_unused]] std::shared_ptr<NetStack> self) {
  assert(on_worker());
  // running_ is never reset, so a second run, even after the first has ended, fails with
  // AlreadyExists.
  if (running_) co_return std::unexpected(IoError(IoErrorKind::AlreadyExists, "network stack runner already ran"));
  running_ = true;
  // However the runner ends (stop, cancellation, its frame destroyed), the stack ends with it.
  struct EndGuard {
    NetStack* s;
    ~EndGuard() { s->shut_down(); }
  } guard{this};
  // Total cancellation lets a cancel of the runner's task reach the timer wait; the state check
  // after the wait then ends the loop with success.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  for (;;) {
    if (stopped()) co_return IoResult<void>{};
    // Each turn expires the core's timers, wakes waiters and hands off output, then sleeps; the
    // wait's error is ignored because timer_.cancel() and a re-armed expiry both end it, and the
    // loop re-checks stopped() next.
    stack_.on_timer(now());
    process_events();
    auto waited = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return IoResult<void>{};
  }
}

void NetStack::process_events() {
  std::lock_guard lock(mu_);
  // changed_ is a member so its storage is reused across calls.
  stack_.take_changed(changed_);
  // Only the side that can go on is woken: an ACK that frees send room
  // does not wake a waiting reader (which would find nothing and wait again).
  for (ConnId id : changed_) {
    auto it = conns_.find(id);
    // Ids without a waiter entry (not accepted here yet, or already closed) are skipped.
    if (it == conns_.end()) continue;
    if (stack_.readable(id)) it->second->readers.notify_all_locked();
    if (stack_.writable(id)) it->second->writers.notify_all_locked();
  }
  // The readers just woken run first: the window update a read sends
  // carries the ACK put off, so a batch read at once costs one ACK.
  if (stack_.has_deferred_acks()) post_hand_off_locked(&NetStack::acks_posted_);
  hand_off_locked();
  if (stack_.accept_queue_size() > 0) acceptors_.notify_all_locked();
  if (stack_.datagram_queue_size() > 0) udp_readers_.notify_all_locked();
  if (stopped()) return;
  const auto deadline = stack_.next_deadline();
  const auto at = deadline ? *deadline : TimePoint::max();
  // The timer is touched only when the expiry changes, because expires_at cancels the runner's
  // pending wait; with no deadline it sleeps until the next re-arm or cancel.
  if (at != timer_.expiry()) timer_.expires_at(at);
}

void NetStack::hand_off_locked() {
  // Readers wake only when the queue goes from empty to non-empty; the loop stops at kHandOff and
  // leaves the rest in the core until next_packets posts a refill.
  const bool had = !out_.empty();
  while (out_.size() < kHandOff && (acks_posted_ ? stack_.has_queued_output() : stack_.has_output()))
    out_.push_back(acks_posted_ ? stack_.pop_queued_output() : stack_.pop_output());
  if (!had && !out_.empty()) packet_readers_.notify_all_locked();
}

// The flag is cleared under mu_ before hand_off_locked runs, so a cleared acks_posted_ lets that
// pass take the deferred ACKs too; each flag allows one pending post at a time.
void NetStack::post_hand_off_locked(bool NetStack::*posted) {
  if (this->*posted) return;
  this->*posted = true;
  asio::post(ex_, [self = shared_from_this(), posted] {
    std::lock_guard lock(self->mu_);
    (*self).*posted = false;
    if (!self->stopped()) self->hand_off_locked();
  });
}

// ---- packets in ----

asio::awaitable<IoResult<void>> NetStack::send_packet(Bytes packet) {
  // Only the packet that finds no drain pending posts one; drain_posted_ stays true until
  // drain_input empties in_. A full queue waits outside the lock, and the loop re-checks because
  // another sender may take the freed slot first.
  for (;;) {
    {
      std::lock_guard lock(in_mu_);
      if (in_closed_) co_return std::unexpected(stopped_error());
      if (in_.size() < in_capacity_) {
        in_.push_back(SinkPacket{std::move(packet)});
        if (!drain_posted_) {
          drain_posted_ = true;
          post_drain();
        }
        co_return IoResult<void>{};
      }
    }
    const bool woke = co_await in_room_.wait([this] { return in_closed_ || in_.size() < in_capacity_; });
    // A wait that does not wake returns the cancelled error and the packet is not queued.
    if (!woke) co_return std::unexpected(cancelled_error());
  }
}

// Blocks the calling thread on in_room_cv_, which drain_input and both stop paths notify.
IoResult<void> NetStack::send_packet_blocking(Bytes packet) {
  std::unique_lock lock(in_mu_);
  in_room_cv_.wait(lock, [this] { return in_closed_ || in_.size() < in_capacity_; });
  if (in_closed_) return std::unexpected(stopped_error());
  in_.push_back(SinkPacket{std::move(packet)});
  if (!drain_posted_) {
    drain_posted_ = true;
    post_drain();
  }
  return {};
}

template <class P>
std::size_t NetStack::queue_locked(std::vector<P>& packets, std::size_t from) {
  // Bytes are wrapped as Unverified packets with no pre-parse mark. Example: capacity 4 with 3
  // queued and 5 packets from index 0 moves one and returns 1.
  while (from < packets.size() && in_.size() < in_capacity_) {
    if constexpr (std::is_same_v<P, SinkPacket>) in_.push_back(std::move(packets[from++]));
    else in_.push_back(SinkPacket{std::move(packets[from++])});
  }
  if (!drain_posted_ && !in_.empty()) {
    drain_posted_ = true;
    post_drain();
  }
  return from;
}

asio::awaitable<IoResult<void>> NetStack::send_packets(std::vector<Bytes> packets) {
  return send_batch(std::move(packets));
}

asio::awaitable<IoResult<void>> NetStack::send_packets(std::vector<SinkPacket> packets) {
  return send_batch(std::move(packets));
}

void NetStack::input(const SinkPacket& p, TimePoint t) {
  // Both overloads pass the checksum state, so a Trusted packet skips the core's own check.
  if (p.preparsed) stack_.input(p.bytes, *p.preparsed, t, p.checksum);
  else stack_.input(p.bytes, t, p.checksum);
}

template <class P>
asio::awaitable<IoResult<void>> NetStack::send_batch(std::vector<P> packets) {
  // The direct path is taken only when in_ is empty, so these packets cannot overtake ones still
  // queued.
  if (on_worker()) {
    bool direct = false;
    {
      std::lock_guard lock(in_mu_);
      if (in_closed_) co_return std::unexpected(stopped_error());
      direct = in_.empty();
    }
    // Nothing queued before them: into the core now, no queue, no post.
    if (direct && !stopped()) {
      const TimePoint t = now();
      // The whole batch shares one timestamp and one process_events.
      for (auto& p : packets) input(p, t);
      process_events();
      {
        std::lock_guard lock(in_mu_);
        // keep_spent_locked keeps these buffers only once a sender has called reuse_buffers.
        for (auto& p : packets) keep_spent_locked(p);
      }
      co_return IoResult<void>{};
    }
  }
  // Otherwise each pass queues what fits from next on and waits for room; a cancel or stop partway
  // returns an error with the earlier part already queued.
  std::size_t next = 0;
  for (;;) {
    {
      std::lock_guard lock(in_mu_);
      if (in_closed_) co_return std::unexpected(stopped_error());
      next = queue_locked(packets, next);
      if (next == packets.size()) co_return IoResult<void>{};
    }
    const bool woke = co_await in_room_.wait([this] { return in_closed_ || in_.size() < in_capacity_; });
    if (!woke) co_return std::unexpected(cancelled_error());
  }
}

IoResult<void> NetStack::send_packets_blocking(std::vector<Bytes>& packets) { return send_blocking(packets); }

IoResult<void> NetStack::send_packets_blocking(std::vector<SinkPacket>& packets) { return send_blocking(packets); }

template <class P>
IoResult<void> NetStack::send_blocking(std::vector<P>& packets) {
  // packets is taken by reference: queued elements are moved from, even when a stop ends the loop
  // partway.
  std::unique_lock lock(in_mu_);
  std::size_t next = 0;
  while (next < packets.size()) {
    in_room_cv_.wait(lock, [this] { return in_closed_ || in_.size() < in_capacity_; });
    if (in_closed_) return std::unexpected(stopped_error());
    next = queue_locked(packets, next);
  }
  return {};
}

void NetStack::post_drain() {
  // The captured shared_ptr keeps the stack alive until the drain runs.
  asio::post(ex_, [self = shared_from_this()] { self->drain_input(); });
}

// Sets reuse_asked_ even when nothing is kept yet, so from this call on spent buffers are kept;
// they leave from the back and spent_bytes_ drops by each capacity.
void NetStack::reuse_buffers(std::vector<Bytes>& out, std::size_t max) {
  std::lock_guard lock(in_mu_);
  reuse_asked_ = true;
  while (max-- > 0 && !spent_.empty()) {
    spent_bytes_ -= spent_.back().capacity();
    out.push_back(std::move(spent_.back()));
    spent_.pop_back();
  }
}

void NetStack::keep_spent_locked(Bytes& b) {
  // Capacity, not size, counts against kSpentBytes: with 1000 bytes short of the cap kept, a
  // buffer of capacity 2048 is not kept.
  if (!reuse_asked_ || in_closed_ || spent_bytes_ + b.capacity() > kSpentBytes) return;
  b.clear();
  spent_bytes_ += b.capacity();
  spent_.push_back(std::move(b));
}

void NetStack::drain_input() {
  assert(on_worker());
  // batch_ holds the last batch until the next call, when its buffers go to spent_.
  std::vector<SinkPacket>& batch = batch_;
  bool more = false;
  {
    std::lock_guard lock(in_mu_);
    // The last batch's buffers, taken in by now, wait for reuse_buffers
    // once a sender has asked for them (none are kept for a sender that
    // never takes them).
    for (SinkPacket& packet : batch) keep_spent_locked(packet.bytes);
    batch.clear();
    const std::size_t n = std::min(kDrainBatch, in_.size());
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(in_.front()));
      in_.pop_front();
    }
    more = !in_.empty();
    // drain_posted_ is cleared under the lock a sender checks, so a packet queued after this posts
    // a new drain; with more left this call posts the next itself.
    if (!more) drain_posted_ = false;
    in_room_.notify_all_locked();
  }
  in_room_cv_.notify_all();
  // After stop the taken batch is not fed to the core.
  if (stopped()) return;
  const TimePoint t = now();
  for (const SinkPacket& p : batch) input(p, t);
  process_events();
  if (more) post_drain();
}

// ---- packets out ----

asio::awaitable<std::vector<Bytes>> NetStack::next_packets(std::size_t max) {
  const auto self = shared_from_this();  // alive while this waits
  std::vector<Bytes> out;
  // A max of 0 is treated as 1, so a call never returns an empty vector while packets wait.
  max = std::max<std::size_t>(max, 1);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped()) co_return out;
      if (!out_.empty()) {
        // A queue at kHandOff may have left packets in the core; taking some frees room, so one
        // refill pass is posted.
        const bool was_full = out_.size() >= kHandOff;
        out.reserve(std::min(max, out_.size()));
        while (!out_.empty() && out.size() < max) {
          out.push_back(std::move(out_.front()));
          out_.pop_front();
        }
        // The core may hold more than the queue had room for.
        if (was_full) post_hand_off_locked(&NetStack::out_refill_posted_);
        co_return out;
      }
    }
    // A wait that does not wake returns out, which is empty here, the same as after stop.
    if (!co_await packet_readers_.wait([this] { return stopped() || !out_.empty(); })) co_return out;
  }
}

// On the worker the buffers go straight to the core; elsewhere they move into a posted handler and
// spent is cleared here.
void NetStack::recycle_output(std::vector<Bytes>& spent) {
  if (spent.empty()) return;
  if (on_worker()) return recycle_here(spent);
  asio::post(ex_, [self = shared_from_this(), buffers = std::move(spent)]() mutable { self->recycle_here(buffers); });
  spent.clear();
}

void NetStack::recycle_here(std::vector<Bytes>& spent) {
  assert(on_worker());
  if (stopped()) {
    spent.clear();
    return;
  }
  stack_.recycle_output(spent, now());
  // The first buffers kept bring the deadline that frees them when idle.
  const auto deadline = stack_.next_deadline();
  // Only an earlier deadline re-arms the timer; with a later one the runner wakes at the current
  // expiry and process_events sets the new one.
  if (deadline && *deadline < timer_.expiry()) timer_.expires_at(*deadline);
}

// ---- TCP ----

asio::awaitable<IoResult<AcceptedStream>> NetStack::accept() {
  if (auto here = check_worker(); !here) co_return std::unexpected(here.error());
  auto r = co_await accept_here(shared_from_this());
  co_return r;
}

// The waiter entry is added before the stream exists, so process_events can wake its readers and
// writers; close_conn removes it when the stream is dropped.
asio::awaitable<IoResult<AcceptedStream>> NetStack::accept_here([[maybe_unused]] std::shared_ptr<NetStack> self) {
  assert(on_worker());
  for (;;) {
    if (stopped()) co_return std::unexpected(stopped_error());
    if (auto c = stack_.accept()) {
      conns_.emplace(c->id, std::make_unique<ConnWaiters>(mu_));
      AcceptedStream a;
      a.stream = std::make_unique<TcpStream>(self, c->id);
      a.source = {to_asio(c->source.addr), c->source.port};
      a.destination = {to_asio(c->destination.addr), c->destination.port};
      co_return a;
    }
    // Woken when process_events sees a non-empty accept queue; the loop re-checks because another
    // acceptor may take the connection first.
    if (!co_await acceptors_.wait([this] { return stopped() || stack_.accept_queue_size() > 0; }))
      co_return std::unexpected(cancelled_error());
  }
}

namespace {
// The core lets go of a waiting read's buffer however the read ends
// (returned, cancelled, stopped, its frame destroyed with the context).
struct PostedRead {
  Stack& core;
  ConnId id;
  ~PostedRead() { core.unpost_read(id); }
};
}  // namespace

asio::awaitable<IoResult<std::size_t>> NetStack::read_here([[maybe_unused]] std::shared_ptr<NetStack> self, ConnId id,
                                                           MutableByteView buf) {
  assert(on_worker());
  // Declared before the loop so unpost_read runs once when the coroutine ends, however it ends.
  PostedRead posted{stack_, id};
  for (;;) {
    if (stopped()) co_return std::unexpected(stopped_error());
    auto r = stack_.read(id, buf, now());
    // Only WouldBlock waits; data, end of stream or any other error returns after process_events
    // has woken others and handed off output.
    if (r || r.error().kind() != IoErrorKind::WouldBlock) {
      process_events();
      co_return r;
    }
    auto it = conns_.find(id);
    // Without a waiter entry nothing could wake this read, so it fails NotConnected instead.
    if (it == conns_.end()) co_return std::unexpected(IoError(IoErrorKind::NotConnected));
    // Data in order while this waits goes straight into buf.
    stack_.post_read(id, buf);
    if (!co_await it->second->readers.wait([this, id] { return stopped() || stack_.readable(id); }))
      co_return std::unexpected(cancelled_error());
  }
}

asio::awaitable<IoResult<std::size_t>> NetStack::write_here([[maybe_unused]] std::shared_ptr<NetStack> self, ConnId id,
                                                            ByteView data) {
  assert(on_worker());
  for (;;) {
    auto r = try_write_here(id, data);
    if (!net::would_block(r)) co_return r;
    auto it = conns_.find(id);
    if (it == conns_.end()) co_return std::unexpected(IoError(IoErrorKind::NotConnected));
    if (!co_await it->second->writers.wait([this, id] { return stopped() || stack_.writable(id); }))
      co_return std::unexpected(cancelled_error());
  }
}

asio::awaitable<IoResult<void>> NetStack::wait_readable_here([[maybe_unused]] std::shared_ptr<NetStack> self,
                                                             ConnId id) {
  assert(on_worker());
  // After stop, or without a waiter entry, this completes at once with success.
  if (stopped()) co_return IoResult<void>{};
  auto it = conns_.find(id);
  if (it == conns_.end()) co_return IoResult<void>{};
  if (!co_await it->second->readers.wait([this, id] { return stopped() || stack_.readable(id); }))
    co_return std::unexpected(cancelled_error());
  co_return IoResult<void>{};
}

asio::awaitable<IoError> NetStack::wait_failed_here([[maybe_unused]] std::shared_ptr<NetStack> self, ConnId id) {
  assert(on_worker());
  // The error is a named local: g++ 12 mishandles co_return of a temporary after a co_await.
  IoError error(IoErrorKind::NotConnected);
  // A notification wakes the wait whatever the condition: wait again until
  // the connection failed or the stack stopped.
  for (;;) {
    // An id without an entry ends the loop with NotConnected.
    auto it = conns_.find(id);
    if (it == conns_.end()) break;
    const bool woke = co_await it->second->readers.wait([this, id] { return stopped() || stack_.failure(id); });
    if (!woke) {
      error = cancelled_error();
      break;
    }
    if (stopped()) {
      error = stopped_error();
      break;
    }
    if (auto failure = stack_.failure(id)) {
      error = std::move(*failure);
      break;
    }
  }
  co_return error;
}

IoResult<std::size_t> NetStack::try_write_here(ConnId id, ByteView data) {
  assert(on_worker());
  if (stopped()) return std::unexpected(stopped_error());
  auto r = stack_.write(id, data, now());
  // A WouldBlock skips process_events; a count or any other error runs it.
  if (r || r.error().kind() != IoErrorKind::WouldBlock) process_events();
  return r;
}

IoResult<std::size_t> NetStack::try_read_here(ConnId id, MutableByteView buf) {
  assert(on_worker());
  if (stopped()) return std::unexpected(stopped_error());
  auto r = stack_.read(id, buf, now());
  if (r || r.error().kind() != IoErrorKind::WouldBlock) process_events();
  return r;
}

std::pair<ByteView, ByteView> NetStack::ready_here(ConnId id) {
  assert(on_worker());
  if (stopped()) return {};
  return stack_.received(id);
}

void NetStack::consume_here(ConnId id, std::size_t n) {
  assert(on_worker());
  // Zero bytes skip both the core and process_events.
  if (stopped() || n == 0) return;
  stack_.consume(id, n, now());
  process_events();
}

std::pair<MutableByteView, MutableByteView> NetStack::room_here(ConnId id, std::size_t want) {
  assert(on_worker());
  if (stopped()) return {};
  return stack_.send_room(id, want);
}

void NetStack::commit_here(ConnId id, std::size_t n) {
  assert(on_worker());
  if (stopped()) return;
  stack_.commit(id, n, now());
  // A commit of zero still reaches the core but skips process_events.
  if (n > 0) process_events();
}

asio::awaitable<IoResult<void>> NetStack::shutdown_here([[maybe_unused]] std::shared_ptr<NetStack> self, ConnId id) {
  assert(on_worker());
  if (stopped()) co_return std::unexpected(stopped_error());
  auto r = stack_.shutdown(id, now());
  process_events();
  co_return r;
}

// The waiter entry is erased even after stop; only a running stack closes the connection in the
// core.
void NetStack::close_conn(ConnId id) {
  assert(on_worker());
  conns_.erase(id);
  if (stopped()) return;
  stack_.close(id, now());
  process_events();
}

// ---- UDP ----

asio::awaitable<IoResult<UdpDatagram>> NetStack::receive_datagram() {
  if (auto here = check_worker(); !here) co_return std::unexpected(here.error());
  auto r = co_await receive_here(shared_from_this());
  co_return r;
}

asio::awaitable<IoResult<UdpDatagram>> NetStack::receive_here([[maybe_unused]] std::shared_ptr<NetStack> self) {
  assert(on_worker());
  for (;;) {
    if (stopped()) co_return std::unexpected(stopped_error());
    if (auto d = stack_.receive_datagram()) {
      UdpDatagram out;
      out.payload = std::move(d->payload);
      out.source = {to_asio(d->source.addr), d->source.port};
      out.destination = {to_asio(d->destination.addr), d->destination.port};
      co_return out;
    }
    if (!co_await udp_readers_.wait([this] { return stopped() || stack_.datagram_queue_size() > 0; }))
      co_return std::unexpected(cancelled_error());
  }
}

asio::awaitable<IoResult<void>> NetStack::send_to(Bytes payload, asio::ip::udp::endpoint source,
                                                  asio::ip::udp::endpoint destination) {
  if (auto here = check_worker(); !here) co_return std::unexpected(here.error());
  auto r = co_await send_to_here(shared_from_this(), std::move(payload), source, destination);
  co_return r;
}

asio::awaitable<IoResult<void>> NetStack::send_to_here([[maybe_unused]] std::shared_ptr<NetStack> self, Bytes payload,
                                                       asio::ip::udp::endpoint source,
                                                       asio::ip::udp::endpoint destination) {
  assert(on_worker());
  if (stopped()) co_return std::unexpected(stopped_error());
  // Endpoints are converted to the wire form; process_events then moves any output to the hand-off
  // queue.
  stack_.send_datagram(from_asio(source), from_asio(destination), payload);
  process_events();
  co_return IoResult<void>{};
}

// Takes the last spare buffer and assigns packet over it, so spare shrinks by one per call; with
// none left a new buffer holds the copy.
Bytes copy_into_spare(std::vector<Bytes>& spare, ByteView packet) {
  if (spare.empty()) return Bytes(packet.begin(), packet.end());
  Bytes b = std::move(spare.back());
  spare.pop_back();
  b.assign(packet.begin(), packet.end());
  return b;
}

}  // namespace quorb::netstack
