/*
 * Builds the IPv4 and IPv6 packets the stack sends: IP headers, TCP segments and UDP datagrams
 * with their checksums, the pseudo-header sum they share, and IPv4 UDP fragments. Each builder
 * grows the output buffer and writes headers in place. The append variants can therefore add a
 * packet after bytes already in out, such as a vnet header, and the build variants reserve the
 * exact size first and call them.
 */
#include "netstack/packet.h"

#include <algorithm>

#include "netstack/checksum.h"

namespace quorb::netstack {

namespace {

std::size_t ip_header_size(const IpAddress& source) { return source.v6 ? 40 : 20; }

// The IP header at h, ip_header_size(source) bytes.
void write_ip_header(std::uint8_t* h, const IpAddress& source, const IpAddress& destination, std::uint8_t protocol,
                     std::size_t payload_len, std::uint16_t id, std::uint16_t frag) {
  // The family comes from source alone; destination is copied with source's address length.
  if (!source.v6) {
    // 0x45 is version 4 with a five-word header and no options; TTL is 64.
    h[0] = 0x45;
    h[1] = 0;
    store_be16(h + 2, static_cast<std::uint16_t>(20 + payload_len));
    store_be16(h + 4, id);
    store_be16(h + 6, frag);
    h[8] = 64;
    h[9] = protocol;
    // The header checksum is summed with its field zero, then stored.
    h[10] = h[11] = 0;
    std::copy_n(source.octets.data(), 4, h + 12);
    std::copy_n(destination.octets.data(), 4, h + 16);
    store_be16(h + 10, internet_checksum({h, 20}));
  } else {
    h[0] = 0x60;
    // Traffic class and flow label are zero; the IPv6 payload length excludes the 40-byte header.
    h[1] = h[2] = h[3] = 0;
    store_be16(h + 4, static_cast<std::uint16_t>(payload_len));
    h[6] = protocol;
    h[7] = 64;
    std::copy_n(source.octets.data(), 16, h + 8);
    std::copy_n(destination.octets.data(), 16, h + 24);
  }
}

}  // namespace

void put_ip_header(Bytes& out, const IpAddress& source, const IpAddress& destination, std::uint8_t protocol,
                   std::size_t payload_len, std::uint16_t id, std::uint16_t frag) {
  const std::size_t at = out.size();
  // Resized first so the header is written straight into out.
  out.resize(at + ip_header_size(source));
  write_ip_header(&out[at], source, destination, protocol, payload_len, id, frag);
}

void add_pseudo_header(ChecksumSum& sum, const IpAddress& source, const IpAddress& destination,
                       std::uint8_t protocol, std::size_t length) {
  // The addresses as big-endian 32-bit words, as add_u32 takes them.
  for (std::size_t i = 0; i < source.bytes().size(); i += 4) sum.add_u32(load_be32(&source.octets[i]));
  for (std::size_t i = 0; i < destination.bytes().size(); i += 4) sum.add_u32(load_be32(&destination.octets[i]));
  // Protocol goes in as 16 bits and length as 32: zero bytes add nothing to a ones'-complement
  // sum, so one order fits both families' pseudo-header layouts.
  sum.add_u16(protocol);
  sum.add_u32(static_cast<std::uint32_t>(length));
}

std::uint16_t transport_checksum(const IpAddress& source, const IpAddress& destination, std::uint8_t protocol,
                                 ByteView segment) {
  ChecksumSum sum;
  add_pseudo_header(sum, source, destination, protocol, segment.size());
  sum.add(segment);
  // finish() returns the value stored in the checksum field.
  return sum.finish();
}

Bytes build_tcp_packet(const TcpSegmentSpec& s) { return build_tcp_packet(s, {}); }

std::size_t put_tcp_headers(Bytes& out, const TcpSegmentSpec& s, std::size_t tail_len) {
  const std::size_t tcp_len = 20 + s.options.size() + s.payload.size() + tail_len;
  const std::size_t ip_at = out.size();
  const std::size_t at = ip_at + ip_header_size(s.source.addr);
  // Covers the IP header and the fixed TCP header; options are appended after.
  out.resize(at + 20);  // both headers at once
  write_ip_header(&out[ip_at], s.source.addr, s.destination.addr, 6, tcp_len, 0, 0);
  std::uint8_t* t = &out[at];
  store_be16(t, s.source.port);
  store_be16(t + 2, s.destination.port);
  store_be32(t + 4, s.seq);
  store_be32(t + 8, s.ack);
  // Data offset in 32-bit words in the high nibble: 12 option bytes give 32 / 4 = 8, stored as
  // 0x80.
  t[12] = static_cast<std::uint8_t>(((20 + s.options.size()) / 4) << 4);
  t[13] = s.flags;
  store_be16(t + 14, s.window);
  // The checksum field starts at zero so the header can be summed as written.
  store_be32(t + 16, 0);
  put_bytes(out, s.options);
  // The offset is an index into out, so it stays usable after later appends reallocate.
  return at;
}

std::size_t tcp_packet_size(const TcpSegmentSpec& s, std::size_t tail_len) {
  return ip_header_size(s.source.addr) + 20 + s.options.size() + s.payload.size() + tail_len;
}

Bytes build_tcp_packet(const TcpSegmentSpec& s, ByteView payload_tail) {
  Bytes out;
  out.reserve(tcp_packet_size(s, payload_tail.size()));
  append_tcp_packet(out, s, payload_tail);
  return out;
}

void append_tcp_packet(Bytes& out, const TcpSegmentSpec& s, ByteView payload_tail) {
  const std::size_t tcp_len = 20 + s.options.size() + s.payload.size() + payload_tail.size();
  const std::size_t at = put_tcp_headers(out, s, payload_tail.size());
  ChecksumSum sum;
  add_pseudo_header(sum, s.source.addr, s.destination.addr, 6, tcp_len);
  // Header and option bytes are summed with the checksum field still zero.
  sum.add({out.data() + at, out.size() - at});
  // The payload is summed where it lies before it is copied: the copy then
  // reads bytes the sum has just brought in.
  sum.add(s.payload);
  sum.add(payload_tail);
  put_bytes(out, s.payload);
  put_bytes(out, payload_tail);
  // Stored by index because the appends above may have moved out's storage.
  store_be16(&out[at + 16], sum.finish());
}

namespace {
std::uint16_t udp_checksum(const IpAddress& src, const IpAddress& dst, ByteView segment) {
  const std::uint16_t c = transport_checksum(src, dst, 17, segment);
  return c == 0 ? 0xFFFF : c;
}
}  // namespace

Bytes build_udp_packet(const IpEndpoint& source, const IpEndpoint& destination, ByteView payload) {
  Bytes out;
  out.reserve(ip_header_size(source.addr) + 8 + payload.size());
  append_udp_packet(out, source, destination, payload);
  return out;
}

void append_udp_packet(Bytes& out, const IpEndpoint& source, const IpEndpoint& destination, ByteView payload) {
  const std::size_t udp_len = 8 + payload.size();
  put_ip_header(out, source.addr, destination.addr, 17, udp_len);
  const std::size_t at = out.size();
  put_be16(out, source.port);
  put_be16(out, destination.port);
  put_be16(out, static_cast<std::uint16_t>(udp_len));
  // The checksum field is zero while the segment is summed below.
  put_be16(out, 0);
  put_bytes(out, payload);
  // The sum spans udp_len bytes from at: the UDP header and the payload.
  store_be16(&out[at + 6], udp_checksum(source.addr, destination.addr, {out.data() + at, udp_len}));
}

std::vector<Bytes> build_udp_fragments(const IpEndpoint& source, const IpEndpoint& destination, ByteView payload,
                                       std::size_t mtu, std::uint16_t id) {
  // The whole datagram and its checksum are built first, since the checksum covers data that ends
  // up spread over several fragments.
  Bytes segment;
  segment.reserve(8 + payload.size());
  put_be16(segment, source.port);
  put_be16(segment, destination.port);
  put_be16(segment, static_cast<std::uint16_t>(8 + payload.size()));
  put_be16(segment, 0);
  put_bytes(segment, payload);
  store_be16(&segment[6], udp_checksum(source.addr, destination.addr, segment));
  // The largest multiple of 8 that fits after a 20-byte header, since fragment offsets count
  // 8-byte units. Example: mtu 1500 gives 1480, and a 3000-byte payload makes a 3008-byte segment
  // cut into 1480, 1480 and 48 bytes at offsets 0, 185 and 370.
  const std::size_t step = ((mtu - 20) / 8) * 8;
  std::vector<Bytes> out;
  for (std::size_t off = 0; off < segment.size(); off += step) {
    const std::size_t n = std::min(step, segment.size() - off);
    // Every fragment but the last sets MF (0x2000), and all share id.
    const bool more = off + n < segment.size();
    Bytes frag;
    frag.reserve(20 + n);
    put_ip_header(frag, source.addr, destination.addr, 17, n, id,
                  static_cast<std::uint16_t>((more ? 0x2000 : 0) | (off / 8)));
    frag.insert(frag.end(), segment.begin() + static_cast<std::ptrdiff_t>(off),
                segment.begin() + static_cast<std::ptrdiff_t>(off + n));
    out.push_back(std::move(frag));
  }
  return out;
}

}  // namespace quorb::netstack
