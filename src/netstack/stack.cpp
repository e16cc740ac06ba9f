/*
 * Runs a user-space TCP, UDP and ICMP stack over raw IP packets. input() checks the IP header, or
 * takes a PreparseMark's bounds, and input_transport dispatches on the protocol. TCP segments are
 * matched through flows_ (flow key to id) to connections in conns_; a fresh SYN creates a
 * half-open connection that moves to accept_queue_ once it leaves SynReceived. Every packet
 * produced goes through emit_frame into output_, which is bounded by buffer_size, and deferred
 * ACKs are sent before output is popped. After each call that touches a connection, after()
 * reschedules its timer and reaps it once closed. A min-heap of timer entries is invalidated
 * lazily, and both buffer pools are freed after kBufferPoolIdle without use.
 */
#include "netstack/stack.h"

#include <algorithm>
#include <random>

#include "netstack/checksum.h"
#include "netstack/offload.h"
#include "netstack/packet.h"
#include "netstack/tcp_connection.h"

namespace quorb::netstack {

namespace {

// Scrambles a 64-bit word so that inputs differing in a few bits give unrelated outputs; it drives
// both the flow hash and the initial sequence number.
std::uint64_t mix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// These next-header values only choose the drop counter below: such packets are never parsed
// further.
bool is_ipv6_extension(std::uint8_t next) {
  switch (next) {
    case 0: case 43: case 44: case 50: case 51: case 60: case 135: case 139: case 140: case 253: case 254:
      return true;
    default:
      return false;
  }
}

// Parses a TCP header and its options; nothing when malformed.
std::optional<TcpSegment> parse_tcp(ByteView seg) {
  if (seg.size() < 20) return std::nullopt;
  // doff is in 32-bit words; fewer than 5 words, or more than the segment holds, is malformed.
  const std::size_t doff = static_cast<std::size_t>(seg[12] >> 4) * 4;
  if (doff < 20 || doff > seg.size()) return std::nullopt;
  TcpSegment s;
  s.seq = load_be32(&seg[4]);
  s.ack = load_be32(&seg[8]);
  // Only the six low flag bits are kept.
  s.flags = seg[13] & 0x3F;
  s.window = load_be16(&seg[14]);
  s.payload = seg.subspan(doff);
  std::size_t i = 20;
  // Option kind 0 ends the list and kind 1 is a one-byte pad; every other kind has a length byte,
  // and a bad length stops option parsing but keeps the segment.
  while (i < doff) {
    const std::uint8_t kind = seg[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= doff) break;
    const std::size_t len = seg[i + 1];
    if (len < 2 || i + len > doff) break;
    // For example, option bytes 02 04 05 B4 set mss to 1460.
    if (kind == 2 && len == 4) s.mss = load_be16(&seg[i + 2]);
    if (kind == 3 && len == 3) s.window_scale = seg[i + 2];
    i += len;
  }
  return s;
}

}  // namespace

// Each endpoint contributes 16 address octets, read as two 8-byte words, and then its port; the
// remote endpoint is hashed first, so swapping the two sides gives a different hash.
std::size_t Stack::FlowHash::operator()(const FlowKey& k) const {
  std::uint64_t h = 0;
  auto add = [&h](const IpEndpoint& e) {
    for (std::size_t i = 0; i < 16; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, e.addr.octets.data() + i, 8);
      h = mix64(h ^ w);
    }
    h = mix64(h ^ e.port);
  };
  add(k.remote);
  add(k.local);
  return static_cast<std::size_t>(h);
}

namespace {
// mtu is clamped to 1280..65535 (576 becomes 1280), and each buffer maximum is raised to at least
// its starting size.
StackConfig sane(StackConfig c) {
  c.mtu = std::clamp<std::size_t>(c.mtu, 1280, 65535);
  c.tcp_send_buffer_max = std::max(c.tcp_send_buffer_max, c.tcp_send_buffer);
  c.tcp_receive_buffer_max = std::max(c.tcp_receive_buffer_max, c.tcp_receive_buffer);
  return c;
}
}  // namespace

// The pool keeps a couple of the largest blocks: enough for busy connections
// to reuse theirs, a fixed bound whatever the number of connections.
Stack::Stack(StackConfig config)
    : config_(sane(config)),
      pool_(2 * std::max(config_.tcp_send_buffer_max, config_.tcp_receive_buffer_max)),
      iss_seed_(std::random_device{}()) {}

Stack::~Stack() = default;

// Ids are stored rather than pointers, so a connection reaped before the flush is simply skipped.
void Stack::defer_ack(TcpConnection& c) { deferred_acks_.push_back(c.id()); }

void Stack::flush_acks() {
  if (deferred_acks_.empty()) return;
  for (ConnId id : deferred_acks_)
    if (TcpConnection* c = find(id)) c->send_deferred_ack();
  deferred_acks_.clear();
}

// ACKs are flushed first so they queue behind earlier output; output_ must hold a packet, because
// front() is taken unchecked.
Bytes Stack::pop_output() {
  flush_acks();
  return pop_queued_output();
}

Bytes Stack::pop_queued_output() {
  Bytes p = std::move(output_.front());
  output_.pop_front();
  return p;
}

// With vnet_output, kVnetHeaderSize zero bytes are prepended to the packet.
void Stack::emit(Bytes packet) {
  // A header that asks nothing of the kernel: the checksums are complete.
  if (config_.vnet_output) packet.insert(packet.begin(), kVnetHeaderSize, 0);
  emit_frame(std::move(packet));
}

// With head 0 and size 60, most is 2168: a pooled 1500-byte buffer is reused but a 65535-byte one
// is not, and a new buffer reserves min(mtu, 2168) bytes.
Bytes Stack::frame_buffer(std::size_t size) {
  const std::size_t head = config_.vnet_output ? kVnetHeaderSize : 0;
  // A small packet does not hold a large buffer while it waits.
  const std::size_t most = 2 * (head + size) + 2048;
  Bytes b;
  // Only the most recently returned buffer is considered.
  if (!out_pool_.empty() && out_pool_.back().capacity() <= most) {
    b = std::move(out_pool_.back());  // the last one back
    out_pool_.pop_back();
    out_pool_bytes_ -= b.capacity();
  }
  // A new one takes a whole packet where that is allowed, so that once back
  // it carries any packet of the MTU.
  if (b.capacity() < head + size) b.reserve(std::max(head + size, std::min(head + config_.mtu, most)));
  // A header that asks nothing of the kernel: the checksums are complete.
  b.resize(head);
  // The frame holds only the header bytes; callers append the packet after them.
  return b;
}

void Stack::emit_tcp(const TcpSegmentSpec& s, ByteView payload_tail, std::size_t mss) {
  Bytes frame = frame_buffer(tcp_packet_size(s, payload_tail.size()));
  // Segments with no payload, such as bare ACKs and RSTs, keep the all-zero header.
  if (config_.vnet_output && !(s.payload.empty() && payload_tail.empty())) {
    frame.clear();  // its own header asks for the checksum and the cut
    append_tcp_vnet_frame(frame, s, payload_tail, mss);
  } else {
    append_tcp_packet(frame, s, payload_tail);
  }
  emit_frame(std::move(frame));
}

// A buffer is kept only while the pool stays under kOutputPoolBuffers entries and kOutputPoolBytes
// in total; the rest are freed when spent is cleared.
void Stack::recycle_output(std::vector<Bytes>& spent, TimePoint now) {
  if (!spent.empty()) out_pool_used_at_ = now;
  for (Bytes& b : spent) {
    if (b.capacity() == 0 || out_pool_.size() >= kOutputPoolBuffers ||
        out_pool_bytes_ + b.capacity() > kOutputPoolBytes)
      continue;
    b.clear();
    out_pool_bytes_ += b.capacity();
    out_pool_.push_back(std::move(b));
  }
  spent.clear();
}

void Stack::drop_output_pool() {
  out_pool_ = {};
  out_pool_bytes_ = 0;
}

// When output_ already holds buffer_size packets, the new packet is dropped and counted.
void Stack::emit_frame(Bytes packet) {
  if (output_.size() >= config_.buffer_size) {
    counters_.output_dropped++;
    return;
  }
  counters_.packets_out++;
  output_.push_back(std::move(packet));
}

// ---- input ----

void Stack::input(ByteView p, TimePoint now, TransportChecksum checksum) {
  // The pool-use time is noted first, because connection calls since the last look may have
  // returned blocks.
  note_pool(now);
  // Trusted skips both the TCP and the UDP checksum checks.
  const bool check_sum = checksum != TransportChecksum::Trusted;
  counters_.packets_in++;
  if (p.empty()) {
    counters_.malformed++;
    return;
  }
  const std::uint8_t version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) {
      counters_.malformed++;
      return;
    }
    const std::size_t h = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    const std::size_t t = load_be16(&p[2]);
    // The header must be at least 20 bytes, the total length must cover it and fit in the buffer,
    // and the header checksum must sum to zero; bytes past t are ignored.
    if (h < 20 || t < h || t > p.size() || internet_checksum(p.first(h)) != 0) {
      counters_.malformed++;
      return;
    }
    // Both the more-fragments flag and a nonzero offset drop the packet; a don't-fragment bit
    // alone (0x4000) passes.
    if ((load_be16(&p[6]) & 0x3FFF) != 0) {
      counters_.ipv4_fragment_dropped++;
      return;
    }
    input_transport(p, IpAddress::v4_from(&p[12]), IpAddress::v4_from(&p[16]), h, t, p[9], now, check_sum, check_sum);
    return;
  }
  if (version == 6) {
    if (p.size() < 40) {
      counters_.malformed++;
      return;
    }
    // Extension headers are not walked: the first next-header value at byte 6 is dispatched
    // directly.
    const std::size_t e = 40 + std::size_t{load_be16(&p[4])};
    if (e > p.size()) {
      counters_.malformed++;
      return;
    }
    input_transport(p, IpAddress::v6_from(&p[8]), IpAddress::v6_from(&p[24]), 40, e, p[6], now, check_sum,
                    check_sum);
    return;
  }
  counters_.malformed++;
}

void Stack::input(ByteView p, const PreparseMark& mark, TimePoint now, TransportChecksum checksum) {
  note_pool(now);
  const bool check_sum = checksum != TransportChecksum::Trusted;
  counters_.packets_in++;
  const std::size_t h = mark.transport_offset;
  // An empty p goes down the IPv4 path and fails the bounds below, since h must be at least 20 and
  // no more than end.
  const bool v6 = !p.empty() && (p[0] >> 4) == 6;
  if (mark.end > p.size() || h < (v6 ? 40u : 20u) || h > mark.end) {
    counters_.malformed++;
    return;
  }
  // The UDP sum is skipped when the pre-parser checked it, or when it found an IPv4 datagram
  // without one.
  const bool check_udp_sum = check_sum && !mark.udp_checksum_verified;
  if (v6) {
    input_transport(p, IpAddress::v6_from(&p[8]), IpAddress::v6_from(&p[24]), h, mark.end, mark.protocol, now,
                    check_sum, check_udp_sum);
    return;
  }
  // The pre-parser checked the lengths; the header's checksum and the
  // fragments of other protocols than UDP are left to here.
  if (internet_checksum(p.first(h)) != 0) {
    counters_.malformed++;
    return;
  }
  if ((load_be16(&p[6]) & 0x3FFF) != 0) {
    counters_.ipv4_fragment_dropped++;
    return;
  }
  input_transport(p, IpAddress::v4_from(&p[12]), IpAddress::v4_from(&p[16]), h, mark.end, mark.protocol, now,
                  check_sum, check_udp_sum);
}

void Stack::input_transport(ByteView p, const IpAddress& src, const IpAddress& dst, std::size_t header_len,
                            std::size_t end, std::uint8_t protocol, TimePoint now, bool check_sum,
                            bool check_udp_sum) {
  // The transport segment runs from the header to the IP end, so any padding past end is excluded.
  const ByteView seg = p.subspan(header_len, end - header_len);
  if (protocol == 6) return input_tcp(src, dst, seg, now, check_sum);
  if (protocol == 17) return input_udp(src, dst, seg, check_udp_sum);
  // ICMP gets the whole packet, because the echo reply reuses the header length.
  if (protocol == (src.v6 ? 58 : 1)) return input_icmp(p.first(end), header_len, src, dst);
  if (src.v6 && is_ipv6_extension(protocol)) counters_.ipv6_extension_dropped++;
  else counters_.protocol_dropped++;
}

void Stack::input_tcp(const IpAddress& src, const IpAddress& dst, ByteView segment, TimePoint now,
                      bool check_sum) {
  if (!config_.tcp) {
    counters_.protocol_dropped++;
    return;
  }
  auto seg = parse_tcp(segment);
  if (!seg) {
    counters_.malformed++;
    return;
  }
  if (check_sum && transport_checksum(src, dst, 6, segment) != 0) {
    counters_.tcp_checksum_dropped++;
    return;
  }
  const IpEndpoint remote{src, load_be16(&segment[0])};
  const IpEndpoint local{dst, load_be16(&segment[2])};
  // Only a SYN without ACK or RST counts as fresh; SYN with other bits, such as ECE, still
  // qualifies.
  const bool fresh_syn = (seg->flags & (kSyn | kAck | kRst)) == kSyn;
  if (auto it = flows_.find(FlowKey{remote, local}); it != flows_.end()) {
    TcpConnection* c = find(it->second);
    // After the TIME-WAIT connection is reaped, control falls through to create a new connection
    // for the same flow.
    if (c && fresh_syn && c->state() == TcpConnection::State::TimeWait) {
      // The port is used again: the old incarnation goes.
      flows_.erase(it);
      c->close(now);
      reap(c->id());
    } else if (c) {
      const auto before = c->state();
      c->on_segment(*seg, now);
      // Leaving SynReceived ends the half-open count; unless the connection closed, it joins the
      // accept queue.
      if (before == TcpConnection::State::SynReceived && c->state() != before) {
        --half_open_;
        if (c->state() != TcpConnection::State::Closed) accept_queue_.push_back(c->id());
      }
      after(*c);
      return;
    }
  }
  // A segment for no connection that is not a fresh SYN gets a reset; send_reset_for never answers
  // a RST.
  if (!fresh_syn) {
    send_reset_for(remote, local, seg->seq, seg->ack, seg->flags, seg->length());
    return;
  }
  // backlog() counts both half-open connections and accepted-but-not-taken ones against
  // tcp_buffer_size.
  if (backlog() >= config_.tcp_buffer_size) {
    counters_.tcp_syn_dropped++;
    return;
  }
  const ConnId id = next_id_++;
  // The ISS mixes a per-stack random seed, the flow hash, the id shifted left by 20 and the clock,
  // so a reused flow gets a different start.
  const auto iss = static_cast<std::uint32_t>(
      mix64(iss_seed_ ^ FlowHash{}(FlowKey{remote, local}) ^ (id << 20) ^
            static_cast<std::uint64_t>(now.time_since_epoch().count())));
  auto conn = std::make_unique<TcpConnection>(*this, id, remote, local, *seg, iss, now);
  TcpConnection& c = *conn;
  conns_.emplace(id, std::move(conn));
  flows_[FlowKey{remote, local}] = id;
  // The connection is counted half-open; the count drops when it leaves SynReceived or is reaped
  // while still in it.
  ++half_open_;
  after(c);
}

// If the offending segment had ACK, the RST takes its ack as seq; otherwise RST|ACK acknowledges
// seq + seg_len, so seq 1000 with length 5 gives ack 1005.
void Stack::send_reset_for(const IpEndpoint& remote, const IpEndpoint& local, std::uint32_t seq, std::uint32_t ack,
                           std::uint8_t seg_flags, std::size_t seg_len) {
  if (seg_flags & kRst) return;
  counters_.tcp_rst_sent++;
  TcpSegmentSpec rst{local, remote, 0, 0, kRst, 0, {}, {}};
  if (seg_flags & kAck) {
    rst.seq = ack;
  } else {
    rst.flags = kRst | kAck;
    rst.ack = seq + static_cast<std::uint32_t>(seg_len);
  }
  emit_tcp(rst);
}

// Bytes past the UDP length are trimmed; the checksum is checked when one is stored, and always
// for IPv6.
void Stack::input_udp(const IpAddress& src, const IpAddress& dst, ByteView segment, bool check_sum) {
  if (!config_.udp) {
    counters_.protocol_dropped++;
    return;
  }
  if (segment.size() < 8) {
    counters_.malformed++;
    return;
  }
  const std::size_t ulen = load_be16(&segment[4]);
  if (ulen < 8 || ulen > segment.size()) {
    counters_.malformed++;
    return;
  }
  segment = segment.first(ulen);
  const std::uint16_t stored = load_be16(&segment[6]);
  if (check_sum && (stored != 0 || src.v6) && transport_checksum(src, dst, 17, segment) != 0) {
    counters_.udp_checksum_dropped++;
    return;
  }
  // udp_in counts the datagram before the queue bound can still drop it.
  counters_.udp_in++;
  if (datagrams_.size() >= config_.udp_buffer_size) {
    counters_.udp_queue_dropped++;
    return;
  }
  Datagram d;
  d.payload.assign(segment.begin() + 8, segment.end());
  d.source = {src, load_be16(&segment[0])};
  d.destination = {dst, load_be16(&segment[2])};
  datagrams_.push_back(std::move(d));
}

// Only echo requests (type 8 or 128, code 0) are answered; the reply copies the message, sets the
// reply type, zeroes the checksum and recomputes it with the addresses swapped.
void Stack::input_icmp(ByteView packet, std::size_t header_len, const IpAddress& src, const IpAddress& dst) {
  if (!config_.icmp) {
    counters_.protocol_dropped++;
    return;
  }
  const ByteView msg = packet.subspan(header_len);
  const std::uint8_t request = src.v6 ? 128 : 8;
  if (msg.size() < 8 || msg[0] != request || msg[1] != 0) {
    counters_.icmp_dropped++;
    return;
  }
  // IPv6 ICMP checksums cover a pseudo-header; IPv4 ones cover only the message.
  const bool sum_ok = src.v6 ? transport_checksum(src, dst, 58, msg) == 0 : internet_checksum(msg) == 0;
  if (!sum_ok) {
    counters_.icmp_dropped++;
    return;
  }
  Bytes reply;
  reply.reserve(header_len + msg.size());
  put_ip_header(reply, dst, src, src.v6 ? 58 : 1, msg.size(), next_ip_id_++);
  const std::size_t at = reply.size();
  put_bytes(reply, msg);
  reply[at] = src.v6 ? 129 : 0;
  reply[at + 2] = reply[at + 3] = 0;
  const ByteView body{reply.data() + at, msg.size()};
  store_be16(&reply[at + 2], src.v6 ? transport_checksum(dst, src, 58, body) : internet_checksum(body));
  counters_.icmp_echo_replies++;
  emit(std::move(reply));
}

// ---- UDP output ----

std::optional<Datagram> Stack::receive_datagram() {
  if (datagrams_.empty()) return std::nullopt;
  Datagram d = std::move(datagrams_.front());
  datagrams_.pop_front();
  return d;
}

// Mixed address families, or a packet over 65535 bytes, are dropped.
void Stack::send_datagram(const IpEndpoint& source, const IpEndpoint& destination, ByteView payload) {
  const std::size_t ip_header = source.addr.v6 ? 40 : 20;
  if (source.addr.v6 != destination.addr.v6 || payload.size() + 8 + ip_header > 65535) {
    counters_.udp_too_big_dropped++;
    return;
  }
  // With an MTU of 1500, an IPv4 payload of 1472 fits one frame, while 1473 goes on to
  // fragmentation.
  if (ip_header + 8 + payload.size() <= config_.mtu) {
    counters_.udp_out++;
    Bytes frame = frame_buffer(ip_header + 8 + payload.size());
    append_udp_packet(frame, source, destination, payload);
    emit_frame(std::move(frame));
    return;
  }
  // Oversized IPv6 is dropped: this stack does not fragment IPv6.
  if (source.addr.v6) {
    counters_.udp_too_big_dropped++;
    return;
  }
  counters_.udp_out++;
  // All fragments share one IP id.
  for (auto& frag : build_udp_fragments(source, destination, payload, config_.mtu, next_ip_id_++)) {
    counters_.udp_fragments_out++;
    emit(std::move(frag));
  }
}

// ---- connections ----

TcpConnection* Stack::find(ConnId id) const {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second.get();
}

std::size_t Stack::backlog() const { return half_open_ + accept_queue_.size(); }

// Ids whose connection is gone are skipped, and connections that closed while queued are reaped.
std::optional<AcceptedConnection> Stack::accept() {
  while (!accept_queue_.empty()) {
    const ConnId id = accept_queue_.front();
    accept_queue_.pop_front();
    TcpConnection* c = find(id);
    if (!c) continue;
    if (c->state() == TcpConnection::State::Closed) {
      // Reset before anyone took it.
      c->close(TimePoint{});
      reap(id);
      continue;
    }
    c->set_accepted();
    return AcceptedConnection{id, c->remote(), c->local()};
  }
  return std::nullopt;
}

// changed_mark keeps an id from being listed twice before take_changed.
void Stack::mark_changed(TcpConnection& c) {
  if (c.changed_mark) return;
  c.changed_mark = true;
  changed_.push_back(c.id());
}

// The swap hands over the list and reuses out's emptied storage for the next one; clearing the
// marks lets a later change list the connection again.
void Stack::take_changed(std::vector<ConnId>& out) {
  out.clear();
  out.swap(changed_);
  for (ConnId id : out)
    if (TcpConnection* c = find(id)) c->changed_mark = false;
}

// Only an earlier time is pushed; an entry superseded this way stays in the heap but no longer
// matches scheduled(), so it is skipped.
void Stack::schedule(TcpConnection& c, TimePoint at) {
  auto& s = c.scheduled();
  if (s && *s <= at) return;
  s = at;
  timers_.push(TimerEntry{at, c.id()});
}

// The flow entry is erased only if it still maps to this id, because a newer connection may own
// the same key.
void Stack::after(TcpConnection& c) {
  if (auto d = c.deadline()) schedule(c, *d);
  if (c.state() == TcpConnection::State::Closed) {
    auto it = flows_.find(FlowKey{c.remote(), c.local()});
    if (it != flows_.end() && it->second == c.id()) flows_.erase(it);
    // A connection that never reached the app (half-open) goes at once.
    if (c.released() || (!c.accepted() && std::find(accept_queue_.begin(), accept_queue_.end(), c.id()) ==
                                              accept_queue_.end()))
      reap(c.id());
  }
}

// A connection reaped while in SynReceived is taken off the half-open count.
void Stack::reap(ConnId id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (it->second->state() == TcpConnection::State::SynReceived) --half_open_;
  auto f = flows_.find(FlowKey{it->second->remote(), it->second->local()});
  if (f != flows_.end() && f->second == id) flows_.erase(f);
  conns_.erase(it);
}

// A change in the gives counter means a block was returned since the last look.
void Stack::note_pool(TimePoint now) {
  if (pool_.gives() == pool_gives_seen_) return;
  pool_gives_seen_ = pool_.gives();
  pool_used_at_ = now;
}

void Stack::on_timer(TimePoint now) {
  note_pool(now);
  // Each pool is freed once it has gone kBufferPoolIdle without use.
  if (pool_.bytes() > 0 && now >= pool_used_at_ + kBufferPoolIdle) pool_.clear();
  if (out_pool_bytes_ > 0 && now >= out_pool_used_at_ + kBufferPoolIdle) drop_output_pool();
  while (!timers_.empty() && timers_.top().at <= now) {
    const TimerEntry e = timers_.top();
    timers_.pop();
    TcpConnection* c = find(e.id);
    // Stale entries, for reaped connections or superseded times, are dropped without a call.
    if (!c || !c->scheduled() || *c->scheduled() != e.at) continue;
    c->scheduled().reset();
    const auto before = c->state();
    c->on_timer(now);
    if (before == TcpConnection::State::SynReceived && c->state() != before) --half_open_;
    after(*c);
  }
}

// Stale heap tops are popped here too, so the deadline returned is that of a live timer or an idle
// pool, whichever comes first.
std::optional<TimePoint> Stack::next_deadline() {
  std::optional<TimePoint> at;
  if (pool_.bytes() > 0) at = pool_used_at_ + kBufferPoolIdle;
  if (out_pool_bytes_ > 0) at = std::min(at.value_or(TimePoint::max()), out_pool_used_at_ + kBufferPoolIdle);
  while (!timers_.empty()) {
    const TimerEntry& e = timers_.top();
    TcpConnection* c = find(e.id);
    if (c && c->scheduled() && *c->scheduled() == e.at) return at ? std::min(*at, e.at) : e.at;
    timers_.pop();
  }
  return at;
}

IoResult<std::size_t> Stack::read(ConnId id, MutableByteView out, TimePoint now) {
  TcpConnection* c = find(id);
  if (!c) return io_fail(IoErrorKind::NotConnected);
  auto r = c->read(out, now);
  after(*c);
  // A read can empty the receive ring and return its block to the pool, so the use time is noted
  // after the call.
  note_pool(now);
  return r;
}

void Stack::post_read(ConnId id, MutableByteView buf) {
  if (TcpConnection* c = find(id)) c->post_read(buf);
}

void Stack::unpost_read(ConnId id) {
  if (TcpConnection* c = find(id)) c->unpost_read();
}

IoResult<std::size_t> Stack::write(ConnId id, ByteView data, TimePoint now) {
  TcpConnection* c = find(id);
  if (!c) return io_fail(IoErrorKind::NotConnected);
  auto r = c->write(data, now);
  after(*c);
  note_pool(now);
  return r;
}

std::pair<ByteView, ByteView> Stack::received(ConnId id) const {
  const TcpConnection* c = find(id);
  return c ? c->received() : std::pair<ByteView, ByteView>{};
}

void Stack::consume(ConnId id, std::size_t n, TimePoint now) {
  TcpConnection* c = find(id);
  if (!c) return;
  c->consume(n, now);
  after(*c);
  note_pool(now);
}

std::pair<MutableByteView, MutableByteView> Stack::send_room(ConnId id, std::size_t want) {
  TcpConnection* c = find(id);
  return c ? c->send_room(want) : std::pair<MutableByteView, MutableByteView>{};
}

void Stack::commit(ConnId id, std::size_t n, TimePoint now) {
  TcpConnection* c = find(id);
  if (!c) return;
  c->commit(n, now);
  after(*c);
  note_pool(now);
}

IoResult<void> Stack::shutdown(ConnId id, TimePoint now) {
  TcpConnection* c = find(id);
  if (!c) return io_fail(IoErrorKind::NotConnected);
  auto r = c->shutdown(now);
  after(*c);
  return r;
}

void Stack::close(ConnId id, TimePoint now) {
  TcpConnection* c = find(id);
  if (!c) return;
  c->close(now);
  after(*c);
}

// A missing connection counts as readable and writable, so a waiting caller wakes and learns
// NotConnected from failure().
bool Stack::readable(ConnId id) const {
  TcpConnection* c = find(id);
  return !c || c->readable();
}

std::optional<IoError> Stack::failure(ConnId id) const {
  TcpConnection* c = find(id);
  if (!c) return IoError(IoErrorKind::NotConnected);
  return c->error();
}

bool Stack::writable(ConnId id) const {
  TcpConnection* c = find(id);
  return !c || c->writable();
}

}  // namespace quorb::netstack
