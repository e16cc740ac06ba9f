/*
 * Converts between TUN frames that begin with a virtio_net_hdr and bare IP packets. On input,
 * take_frame strips and checks the header. It then either completes a partial transport checksum
 * in place or leaves a TCP one partial and marks the packet Trusted. On output,
 * append_tcp_vnet_frame writes one segment with a partial checksum and GSO fields.
 * coalesce_for_vnet parses each packet with gso_candidate, keeps at most one open GsoRun per flow,
 * and adds segments that joins accepts. Only after the whole batch does it call finish_run to
 * build each super-packet's rewritten headers and vnet header, and the frames hold views into the
 * batch's packets.
 */
#include "netstack/offload.h"

#include <algorithm>
#include <cstring>

#include "netstack/checksum.h"
#include "netstack/packet.h"

namespace quorb::netstack {

namespace {

std::uint16_t load_le16_at(ByteView p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}

void store_le16_at(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// A partial checksum: the pseudo-header's sum over the whole length, not
// complemented; the kernel adds the rest when it needs the full value.
std::uint16_t partial_tcp_checksum(const IpAddress& src, const IpAddress& dst, std::size_t tcp_len) {
  ChecksumSum pseudo;
  add_pseudo_header(pseudo, src, dst, 6, tcp_len);
  // finish() yields the complemented value that append_tcp_packet stores as a full checksum, so
  // complementing it again leaves the folded sum; 6 is TCP's protocol number.
  return static_cast<std::uint16_t>(~pseudo.finish());
}

// A TCP segment the coalescer may join with others.
struct GsoCandidate {
  bool v6 = false;
  std::size_t ip_len = 0;   // IP header bytes
  std::size_t tcp_len = 0;  // TCP header bytes
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint16_t window = 0;
  std::uint8_t flags = 0;
  std::size_t payload = 0;
};

std::optional<GsoCandidate> gso_candidate(ByteView p) {
  // 20 bytes make the IPv4 fields read below (total length, fragment word, protocol) indexable;
  // IPv6 checks its own 40.
  if (p.size() < 20) return std::nullopt;
  GsoCandidate c;
  const std::uint8_t version = p[0] >> 4;
  // 0x45 is version 4 with a five-word header; the 0x3FFF mask keeps the MF flag and fragment
  // offset but lets DF through.
  if (version == 4) {
    // No options, no fragment, the whole buffer is the packet.
    if (p[0] != 0x45 || p[9] != 6 || load_be16(&p[2]) != p.size() || (load_be16(&p[6]) & 0x3FFF) != 0)
      return std::nullopt;
    c.ip_len = 20;
  } else if (version == 6) {
    // Next header 6 means TCP follows the fixed header directly, so extension headers are
    // rejected; payload length plus 40 must equal the buffer.
    if (p.size() < 40 || p[6] != 6 || 40u + load_be16(&p[4]) != p.size()) return std::nullopt;
    c.v6 = true;
    c.ip_len = 40;
  } else {
    return std::nullopt;
  }
  // The fixed TCP header must be present before its data-offset nibble is read.
  if (p.size() < c.ip_len + 20) return std::nullopt;
  const std::uint8_t* t = p.data() + c.ip_len;
  // The data offset counts 32-bit words: 5 gives 20 bytes, 8 gives 32 with 12 option bytes.
  c.tcp_len = static_cast<std::size_t>(t[12] >> 4) * 4;
  if (c.tcp_len < 20 || c.ip_len + c.tcp_len > p.size()) return std::nullopt;
  c.seq = load_be32(t + 4);
  c.ack = load_be32(t + 8);
  c.flags = t[13];
  c.window = load_be16(t + 14);
  c.payload = p.size() - c.ip_len - c.tcp_len;
  return c;
}

// A run of segments becoming one frame.
struct GsoRun {
  // The run's first packet whole: its headers become the super-packet's, and a run of one is sent
  // as this packet.
  ByteView first;
  // head.payload is the segment size the others are measured against and becomes gso_size.
  GsoCandidate head;
  // Index into frames of the run's frame.
  std::size_t frame = 0;
  // Sequence number the next joining segment must carry.
  std::uint32_t next_seq = 0;
  std::size_t last_payload = 0;
  std::size_t total_payload = 0;
  bool psh = false;
  // Cleared by PSH, by a failed join, or by a packet of the flow that must not be overtaken; a
  // closed run takes no more segments.
  bool open = true;
};

// Addresses and ports.
bool same_flow(const GsoRun& r, ByteView p, const GsoCandidate& c) {
  const GsoCandidate& h = r.head;
  if (c.v6 != h.v6) return false;
  const std::uint8_t* a = r.first.data();
  const std::uint8_t* b = p.data();
  // IPv4 addresses sit at bytes 12 to 19, IPv6 at 8 to 39; the first 4 TCP bytes are the two
  // ports.
  const bool addresses = h.v6 ? std::memcmp(a + 8, b + 8, 32) == 0 : std::memcmp(a + 12, b + 12, 8) == 0;
  return addresses && std::memcmp(a + h.ip_len, b + c.ip_len, 4) == 0;
}

// The same header bytes apart from lengths, IDs, sequence numbers and
// checksums.
bool same_headers(const GsoRun& r, ByteView p, const GsoCandidate& c) {
  const GsoCandidate& h = r.head;
  if (!same_flow(r, p, c) || c.tcp_len != h.tcp_len) return false;
  const std::uint8_t* a = r.first.data();
  const std::uint8_t* b = p.data();
  // IPv4: TOS, DF, TTL. IPv6: version, class, flow label; hop limit.
  const bool ip = h.v6 ? std::memcmp(a, b, 4) == 0 && a[7] == b[7]
                       : a[1] == b[1] && (a[6] & 0x40) == (b[6] & 0x40) && a[8] == b[8];
  const std::size_t t = h.ip_len;
  // TCP options after the fixed 20 bytes must match byte for byte; flags are not compared because
  // the caller admits only ACK with or without PSH.
  return ip && std::memcmp(a + t + 20, b + t + 20, h.tcp_len - 20) == 0;
}

bool joins(const GsoRun& r, ByteView p, const GsoCandidate& c) {
  if (!r.open || !same_headers(r, p, c)) return false;
  // The first segment's payload is the GSO size: each earlier segment must be exactly that long
  // and this one no longer, so only the last may be short.
  const std::size_t gso = r.head.payload;
  const std::size_t transport = r.head.tcp_len + r.total_payload + c.payload;
  // IPv4's 16-bit total length also counts its 20-byte header, IPv6's payload length does not.
  // Example: tcp_len 32 and 1448-byte segments reach 32 + 45 * 1448 = 65192, within 65515; a 46th
  // makes 66640 and starts a new run.
  const std::size_t limit = r.head.v6 ? 0xFFFF : 0xFFFF - 20;
  return c.seq == r.next_seq && c.ack == r.head.ack && c.window == r.head.window && r.last_payload == gso &&
         c.payload <= gso && transport <= limit;
}

void finish_run(const GsoRun& r, VnetFrame& f) {
  // A run of one gets its whole packet back in place of the payload view and keeps the zeroed vnet
  // header, so it goes out unchanged.
  if (f.segments == 1) {
    f.parts.assign(1, r.first);
    return;
  }
  const GsoCandidate& h = r.head;
  const std::size_t headers = h.ip_len + h.tcp_len;
  const std::size_t transport = h.tcp_len + r.total_payload;
  // The head is a copy, so rewriting lengths and checksums leaves the batch's packet untouched.
  f.head.assign(r.first.begin(), r.first.begin() + static_cast<std::ptrdiff_t>(headers));
  std::uint8_t* ip = f.head.data();
  std::uint8_t* tcp = ip + h.ip_len;
  IpAddress src, dst;
  if (!h.v6) {
    store_be16(ip + 2, static_cast<std::uint16_t>(20 + transport));
    // The IPv4 header checksum is computed with its own field zero.
    store_be16(ip + 10, 0);
    store_be16(ip + 10, internet_checksum({ip, 20}));
    src = IpAddress::v4_from(ip + 12);
    dst = IpAddress::v4_from(ip + 16);
  } else {
    store_be16(ip + 4, static_cast<std::uint16_t>(transport));
    src = IpAddress::v6_from(ip + 8);
    dst = IpAddress::v6_from(ip + 24);
  }
  // PSH closes a run, so only its last segment can carry it; the head, copied from the first
  // segment, gets it set here.
  if (r.psh) tcp[13] |= kPsh;
  store_be16(tcp + 16, partial_tcp_checksum(src, dst, transport));
  VnetHeader v;
  v.flags = kVnetNeedsChecksum;
  v.gso_type = h.v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4;
  v.hdr_len = static_cast<std::uint16_t>(headers);
  v.gso_size = static_cast<std::uint16_t>(h.payload);
  v.csum_start = static_cast<std::uint16_t>(h.ip_len);
  // csum_start points at the TCP header, and 16 is the checksum field's offset within it.
  v.csum_offset = 16;
  f.header = encode_vnet_header(v);
}

}  // namespace

std::optional<VnetHeader> parse_vnet_header(ByteView frame) {
  // Only the length is checked; the field values are judged by the callers.
  if (frame.size() < kVnetHeaderSize) return std::nullopt;
  VnetHeader h;
  h.flags = frame[0];
  h.gso_type = frame[1];
  h.hdr_len = load_le16_at(frame, 2);
  h.gso_size = load_le16_at(frame, 4);
  h.csum_start = load_le16_at(frame, 6);
  h.csum_offset = load_le16_at(frame, 8);
  return h;
}

std::array<std::uint8_t, kVnetHeaderSize> encode_vnet_header(const VnetHeader& h) {
  std::array<std::uint8_t, kVnetHeaderSize> out{};
  out[0] = h.flags;
  out[1] = h.gso_type;
  store_le16_at(&out[2], h.hdr_len);
  store_le16_at(&out[4], h.gso_size);
  store_le16_at(&out[6], h.csum_start);
  store_le16_at(&out[8], h.csum_offset);
  return out;
}

namespace {

std::optional<VnetPacket> take_frame(MutableByteView frame, bool keep_tcp_partial) {
  const auto h = parse_vnet_header(frame);
  if (!h) return std::nullopt;
  // The packet view begins right after the 10-byte header and aliases the frame, so a completed
  // checksum is written into the caller's buffer.
  VnetPacket out{frame.subspan(kVnetHeaderSize)};
  const MutableByteView packet = out.packet;
  // The ECN bit is masked off before the type check; UDP GSO and unknown types reject the frame.
  const std::uint8_t gso = h->gso_type & ~kVnetGsoEcn;
  if (gso != kVnetGsoNone && gso != kVnetGsoTcpV4 && gso != kVnetGsoTcpV6) return std::nullopt;
  if (h->flags & (kVnetNeedsChecksum | kVnetDataValid)) out.checksum = TransportChecksum::Trusted;
  if (h->flags & kVnetNeedsChecksum) {
    const std::size_t start = h->csum_start;
    const std::size_t at = start + h->csum_offset;
    // csum_start and csum_offset are 16 bits each, so their sum cannot overflow here; this bound
    // also guarantees that packet[0] below exists.
    if (at + 2 > packet.size()) return std::nullopt;
    const std::uint8_t version = packet[0] >> 4;
    const bool tcp = (version == 4 && packet.size() >= 20 && packet[9] == 6) ||
                     (version == 6 && packet.size() >= 40 && packet[6] == 6);
    // Returned with the checksum still partial, the packet already marked Trusted.
    if (keep_tcp_partial && tcp) return out;
    // The field holds the pseudo-header's sum; the sum from start over the
    // rest (field included) complemented is the checksum. 0 goes as 0xFFFF
    // (the same in ones' complement; UDP must not send 0).
    const std::uint16_t sum = internet_checksum(ByteView(packet).subspan(start));
    store_be16(&packet[at], sum == 0 ? 0xFFFF : sum);
  }
  return out;
}

}  // namespace

std::optional<MutableByteView> take_vnet_frame(MutableByteView frame) {
  // With keep_tcp_partial false a TCP partial checksum is completed too, since this caller
  // receives no checksum state.
  auto p = take_frame(frame, false);
  if (!p) return std::nullopt;
  return p->packet;
}

std::optional<VnetPacket> take_vnet_packet(MutableByteView frame) { return take_frame(frame, true); }

std::size_t max_super_segment(std::size_t mss) {
  constexpr std::size_t kLimit = 0xFFFF - 40 - 20;  // the larger IP header, TCP without options
  // kLimit is 65475. Example: mss 1460 gives 65475 / 1460 = 44 segments, 64240 bytes; an mss above
  // kLimit is returned as is.
  return std::max(mss, kLimit / mss * mss);
}

void append_tcp_vnet_frame(Bytes& out, const TcpSegmentSpec& s, ByteView payload_tail, std::size_t mss) {
  const bool v6 = s.source.addr.v6;
  const std::size_t ip_len = v6 ? 40 : 20;
  const std::size_t header_len = 20 + s.options.size();
  const std::size_t payload = s.payload.size() + payload_tail.size();
  const std::size_t tcp_len = header_len + payload;
  VnetHeader v;
  v.flags = kVnetNeedsChecksum;
  // A payload of at most mss leaves gso_type none: the kernel still completes the checksum but
  // does not cut the frame.
  if (payload > mss) {
    v.gso_type = v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4;
    v.gso_size = static_cast<std::uint16_t>(mss);
  }
  // hdr_len, gso_size and the IP length field are 16 bits, so they hold only payloads within
  // max_super_segment(mss).
  v.hdr_len = static_cast<std::uint16_t>(ip_len + header_len);
  v.csum_start = static_cast<std::uint16_t>(ip_len);
  v.csum_offset = 16;
  const auto header = encode_vnet_header(v);
  put_bytes(out, ByteView(header.data(), header.size()));
  // put_tcp_headers returns the TCP header's offset in out, past the vnet header and anything out
  // already held.
  const std::size_t at = put_tcp_headers(out, s, payload_tail.size());
  // The partial sum covers only the pseudo-header, so the payload can be appended after it is
  // stored.
  store_be16(&out[at + 16], partial_tcp_checksum(s.source.addr, s.destination.addr, tcp_len));
  put_bytes(out, s.payload);
  put_bytes(out, payload_tail);
}

std::size_t VnetFrame::size() const {
  std::size_t n = header.size() + head.size();
  for (ByteView p : parts) n += p.size();
  return n;
}

Bytes VnetFrame::flatten() const {
  Bytes out;
  out.reserve(size());
  put_bytes(out, header);
  put_bytes(out, head);
  for (ByteView p : parts) put_bytes(out, p);
  return out;
}

void coalesce_for_vnet(std::span<const Bytes> packets, std::vector<VnetFrame>& frames) {
  // Frames from a previous batch are dropped; runs live only for this call.
  frames.clear();
  std::vector<GsoRun> runs;
  // Closes the flow's open runs so its later data starts a new frame after this packet instead of
  // joining an earlier frame that is sent before it.
  auto close_flow = [&runs](ByteView p, const GsoCandidate& c) {
    for (GsoRun& r : runs)
      if (r.open && same_flow(r, p, c)) r.open = false;
  };
  auto alone = [&frames](ByteView p) {
    VnetFrame& f = frames.emplace_back();
    f.parts.assign(1, p);
  };
  for (const Bytes& packet : packets) {
    const ByteView p(packet);
    const auto c = gso_candidate(p);
    if (!c) {
      // TCP the coalescer does not parse (IP options): no run passes it.
      if (p.size() >= 40 && ((p[0] >> 4) == 4 ? p[9] : p[6]) == 6)
        for (GsoRun& r : runs) r.open = false;
      alone(p);
      continue;
    }
    // Data means a non-empty payload and flags exactly ACK or ACK|PSH; any other flag sends the
    // segment alone.
    const bool data = c->payload > 0 && (c->flags & ~std::uint8_t{kPsh}) == kAck;
    if (!data) {
      // Later segments of this flow must not pass this one.
      close_flow(p, *c);
      alone(p);
      continue;
    }
    GsoRun* run = nullptr;
    // Opening a run closes the flow's previous one, so at most one open run per flow exists and
    // this loop finds it.
    for (GsoRun& r : runs)
      if (r.open && same_flow(r, p, *c)) run = &r;
    if (run && joins(*run, p, *c)) {
      VnetFrame& f = frames[run->frame];
      f.parts.push_back(p.subspan(c->ip_len + c->tcp_len));
      ++f.segments;
    } else {
      if (run) run->open = false;
      // frame is frames.size() before the emplace below, so it indexes the new frame; run is
      // retaken from runs.back() because push_back may move earlier runs.
      runs.push_back(GsoRun{p, *c, frames.size(), c->seq, 0, 0, false, true});
      run = &runs.back();
      // Only the payload is kept at first; finish_run puts the whole packet back if no segment
      // joins.
      frames.emplace_back().parts.assign(1, p.subspan(c->ip_len + c->tcp_len));
    }
    // uint32 arithmetic wraps the same way TCP sequence numbers do.
    run->next_seq = c->seq + static_cast<std::uint32_t>(c->payload);
    run->last_payload = c->payload;
    run->total_payload += c->payload;
    if (c->flags & kPsh) {
      run->psh = true;
      // A PSH segment ends its run after being added to it.
      run->open = false;
    }
  }
  // Headers are written only now, when each run's total payload is known.
  for (const GsoRun& r : runs) finish_run(r, frames[r.frame]);
}

}  // namespace quorb::netstack
