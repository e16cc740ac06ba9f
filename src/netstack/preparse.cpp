/*
 * Checks the IP and transport headers of a raw packet before the stack sees it, and builds ICMP
 * port-unreachable replies for UDP sent to ports 443 or 8443. preparse_packet validates the IPv4
 * or IPv6 header and rejects IPv4 UDP fragments, wrong UDP lengths or checksums, and any IPv6 UDP.
 * It then hands the transport offset and the IP end to transport_step, which fills in ports, TCP
 * flags and the payload offset. Each error carries a kind, a field name and two numbers, which
 * to_string and preparse_reject_counter read back. The two-argument build_quic_fast_reject needs a
 * packet already accepted by preparse_packet; the one-argument form parses IPv4 itself and reads
 * IPv6 headers directly.
 */
#include "netstack/preparse.h"

#include <fmt/format.h>

namespace quorb::netstack {

namespace {

using Kind = PreparseError::Kind;

// field is kept as a string_view, so it must outlive the error; every caller here passes a string
// literal or leaves it empty.
std::unexpected<PreparseError> fail(Kind kind, std::string_view field = {}, std::size_t a = 0, std::size_t b = 0) {
  return std::unexpected(PreparseError{kind, field, a, b});
}
std::unexpected<PreparseError> too_short(std::size_t needed, std::size_t available) {
  return fail(Kind::TooShort, {}, needed, available);
}

// Protocol numbers other than these four, IPv6 extension-header values included, become Other,
// which gets no ports and no TCP flags.
TransportKind kind_of(std::uint8_t protocol) {
  switch (protocol) {
    case 6: return TransportKind::Tcp;
    case 17: return TransportKind::Udp;
    case 1: return TransportKind::Icmp;
    case 58: return TransportKind::Icmpv6;
    default: return TransportKind::Other;
  }
}

// o is the transport offset and e the IP packet's end; len is the whole buffer, which may run past
// e when the packet is padded.
Result<void, PreparseError> transport_step(ByteView p, std::size_t o, std::size_t e, ParsedPacket& out) {
  const std::size_t len = p.size();
  switch (out.kind) {
    case TransportKind::Tcp: {
      if (len < o + 20) return too_short(o + 20, len);
      // The data offset counts 32-bit words in the high nibble, so a byte below 0x50 means fewer
      // than 5 words (20 bytes); for example 0x80 gives d = 32.
      const std::size_t d = static_cast<std::size_t>(p[o + 12] >> 4) * 4;
      if (p[o + 12] < 0x50) return fail(Kind::InvalidHeaderLength, "TCP data offset", d);
      // Header and options must end inside the IP packet; b reports how many bytes the IP packet
      // leaves after o.
      if (e < o + d) return fail(Kind::InvalidTransportLength, "TCP data offset", d, e < o ? 0 : e - o);
      out.source_port = load_be16(&p[o]);
      out.destination_port = load_be16(&p[o + 2]);
      const std::uint8_t f = p[o + 13];
      // Flag bits are read from the lowest up: fin, syn, rst, psh, ack, urg.
      out.tcp_flags = TcpFlags{(f & 0x01) != 0, (f & 0x02) != 0, (f & 0x04) != 0,
                               (f & 0x08) != 0, (f & 0x10) != 0, (f & 0x20) != 0};
      out.payload_offset = o + d;
      return {};
    }
    case TransportKind::Udp: {
      // Only IPv4 reaches this case, because IPv6 UDP is rejected earlier; these checks repeat
      // preparse_packet's using e.
      if (len < o + 8) return too_short(o + 8, len);
      const std::size_t u = load_be16(&p[o + 4]);
      if (u < 8) return fail(Kind::InvalidTransportLength, "UDP length", u, 8);
      if (len < o + u) return too_short(o + u, len);
      // The datagram must end exactly at the IP end: with o = 20 and u = 100, e must be 120.
      if (o + u != e) return fail(Kind::InvalidTransportLength, "UDP length", u, e < o ? 0 : e - o);
      out.source_port = load_be16(&p[o]);
      out.destination_port = load_be16(&p[o + 2]);
      out.payload_offset = o + 8;
      return {};
    }
    // ICMP and other protocols get no ports, and their payload starts at the transport header.
    default:
      out.payload_offset = o;
      return {};
  }
}

}  // namespace

// a and b are printed according to the kind; for fragments a is the more-fragments flag, shown as
// true or false.
std::string PreparseError::to_string() const {
  switch (kind) {
    case Kind::TooShort: return fmt::format("包太短: 需要 {} 字节, 仅 {} 字节", a, b);
    case Kind::UnsupportedVersion: return fmt::format("不支持的 IP 版本: {}", a);
    case Kind::InvalidHeaderLength: return fmt::format("无效的头部长度: {} = {}", field, a);
    case Kind::InvalidTransportLength:
      return fmt::format("invalid transport length: {} = {}, expected {}", field, a, b);
    case Kind::UnsupportedFragment:
      return fmt::format("unsupported {} fragment: more_fragments={}, fragment_offset={}", field,
                         a != 0 ? "true" : "false", b);
    case Kind::UnsupportedIpv6Udp: return "unsupported IPv6 UDP packet";
    case Kind::InvalidUdpChecksum: return "invalid UDP checksum";
  }
  return {};
}

Result<ParsedPacket, PreparseError> preparse_packet(ByteView p) {
  const std::size_t len = p.size();
  // An empty buffer is reported as needing one byte.
  if (len == 0) return too_short(1, 0);
  const std::uint8_t version = p[0] >> 4;
  ParsedPacket out;
  if (version == 4) {
    if (len < 20) return too_short(20, len);
    const std::size_t ihl = p[0] & 0x0F;
    if (ihl < 5) return fail(Kind::InvalidHeaderLength, "IPv4 IHL", ihl);
    // IHL counts 32-bit words: 5 gives 20 bytes, 15 gives 60.
    const std::size_t h = ihl * 4;
    out.transport_offset = h;
    if (len < h) return too_short(h, len);
    const std::size_t t = load_be16(&p[2]);
    // The total length must cover the header; any bytes past it in the buffer are ignored from
    // here on.
    if (h > t) return fail(Kind::InvalidHeaderLength, "IPv4 total length", t);
    if (len < t) return too_short(t, len);
    out.protocol = p[9];
    out.kind = kind_of(out.protocol);
    out.source = IpAddress::v4_from(&p[12]);
    out.destination = IpAddress::v4_from(&p[16]);
    if (out.kind == TransportKind::Udp) {
      const std::uint16_t frag = load_be16(&p[6]);
      // 0x3FFF masks the more-fragments flag and the fragment offset, so any fragment fails while
      // a don't-fragment bit alone (0x4000) passes.
      if ((frag & 0x3FFF) != 0) return fail(Kind::UnsupportedFragment, "udp", (frag >> 13) & 1, frag & 0x1FFF);
      if (len < h + 8) return too_short(h + 8, len);
      const std::size_t u = load_be16(&p[h + 4]);
      if (u < 8) return fail(Kind::InvalidTransportLength, "UDP length", u, 8);
      // The UDP length must equal the IP payload exactly: with h = 20 and t = 120, u must be 100.
      if (h + u != t) return fail(Kind::InvalidTransportLength, "UDP length", u, t - h);
      // A stored checksum of zero means none was sent over IPv4; such a datagram is still marked
      // verified.
      if (load_be16(&p[h + 6]) != 0) {
        ChecksumSum sum;
        // The sum covers the pseudo-header (both addresses at 12..19, protocol 17, UDP length) and
        // then the whole datagram including its stored checksum; the code accepts only when
        // finish() returns 0.
        sum.add(p.subspan(12, 8));
        sum.add_u16(17);
        sum.add_u16(static_cast<std::uint16_t>(u));
        sum.add(p.subspan(h, u));
        if (sum.finish() != 0) return fail(Kind::InvalidUdpChecksum);
      }
      out.udp_checksum_verified = true;
    }
    out.end = t;
    // transport_step repeats the UDP length checks and fills in ports and the payload offset.
    if (auto r = transport_step(p, h, t, out); !r) return std::unexpected(r.error());
    return out;
  }
  if (version == 6) {
    if (len < 40) return too_short(40, len);
    // The payload length excludes the 40-byte fixed header; extension headers are not walked.
    const std::size_t e = 40 + std::size_t{load_be16(&p[4])};
    if (len < e) return too_short(e, len);
    out.protocol = p[6];
    // Every IPv6 packet whose first next-header is UDP is rejected, checksum or not.
    if (out.protocol == 17) return fail(Kind::UnsupportedIpv6Udp);
    out.kind = kind_of(out.protocol);
    out.source = IpAddress::v6_from(&p[8]);
    out.destination = IpAddress::v6_from(&p[24]);
    out.transport_offset = 40;
    out.end = e;
    if (auto r = transport_step(p, 40, e, out); !r) return std::unexpected(r.error());
    return out;
  }
  // The version is reported in a.
  return fail(Kind::UnsupportedVersion, {}, version);
}

// Only UDP rejections have counters: TCP data-offset errors share InvalidTransportLength but their
// field starts with "TCP", so they map to nothing.
std::optional<std::string_view> preparse_reject_counter(const PreparseError& error) {
  switch (error.kind) {
    case Kind::InvalidTransportLength:
      if (error.field.starts_with("UDP")) return "udp.preparse_reject.length";
      return std::nullopt;
    case Kind::UnsupportedFragment:
      if (error.field == "udp") return "udp.preparse_reject.fragment";
      return std::nullopt;
    case Kind::UnsupportedIpv6Udp: return "udp.preparse_reject.ipv6";
    case Kind::InvalidUdpChecksum: return "udp.preparse_reject.checksum";
    default: return std::nullopt;
  }
}

// The reply is a 20-byte IPv4 header and an 8-byte ICMP header, followed by the offending IP
// header and at most 8 bytes after it: with h = 20 and t = 1200, q = 28 and l = 56.
std::optional<QuicReject> build_quic_fast_reject(ByteView p, const ParsedPacket& parsed) {
  // Only IPv4 UDP gets through the pre-parser.
  if (parsed.source.v6 || parsed.kind != TransportKind::Udp) return std::nullopt;
  if (parsed.destination_port != 443 && parsed.destination_port != 8443) return std::nullopt;
  const std::size_t h = parsed.transport_offset;
  const std::size_t t = parsed.end;
  const std::size_t q = std::min(t, h + 8);
  const std::size_t l = q + 28;
  Bytes r(l, 0);
  // 0x45 means version 4 with a 20-byte header; TTL is 64 and protocol is ICMP; the addresses are
  // swapped so the reply returns to the sender.
  r[0] = 0x45;
  store_be16(&r[2], static_cast<std::uint16_t>(l));
  r[8] = 64;
  r[9] = 1;
  std::copy_n(&p[16], 4, &r[12]);
  std::copy_n(&p[12], 4, &r[16]);
  // The header checksum is computed while its own field is still zero.
  store_be16(&r[10], internet_checksum({r.data(), 20}));
  // Type 3, code 3 is the ICMP port-unreachable message.
  r[20] = 3;
  r[21] = 3;
  std::copy_n(p.data(), q, &r[28]);
  // The ICMP checksum covers everything after the IP header, taken while its field is still zero.
  store_be16(&r[22], internet_checksum({r.data() + 20, l - 20}));
  return QuicReject{fmt::format("{}:{}", parsed.destination.to_string(), parsed.destination_port), std::move(r)};
}

std::optional<QuicReject> build_quic_fast_reject(ByteView p) {
  const std::size_t len = p.size();
  if (len == 0) return std::nullopt;
  if ((p[0] >> 4) == 4) {
    auto parsed = preparse_packet(p);
    if (!parsed) return std::nullopt;
    return build_quic_fast_reject(p, *parsed);
  }
  if ((p[0] >> 4) == 6) {
    // 48 = 40 fixed header + 8 UDP header; UDP must follow the fixed header directly.
    if (len < 48 || p[6] != 17) return std::nullopt;
    const std::size_t pl = load_be16(&p[4]);
    if (len < pl + 40 || pl <= 7) return std::nullopt;
    const std::size_t u = load_be16(&p[44]);
    if (u <= 7 || pl < u) return std::nullopt;
    const std::uint16_t port = load_be16(&p[42]);
    if (port != 443 && port != 8443) return std::nullopt;
    // The quote is capped at 1232 bytes so the reply stays within 1280 bytes; pl = 100 gives f =
    // 140 and a 188-byte reply.
    const std::size_t f = pl < 1192 ? pl + 40 : 1232;
    Bytes r(f + 48, 0);
    r[0] = 0x60;
    // The payload length is the 8-byte ICMPv6 header plus the quote.
    store_be16(&r[4], static_cast<std::uint16_t>(f + 8));
    r[6] = 58;
    r[7] = 64;
    std::copy_n(&p[24], 16, &r[8]);
    std::copy_n(&p[8], 16, &r[24]);
    // Type 1, code 4 is the ICMPv6 port-unreachable message.
    r[40] = 1;
    r[41] = 4;
    std::copy_n(p.data(), f, &r[48]);
    ChecksumSum sum;
    // The checksum covers the pseudo-header (the reply's two addresses, a 32-bit length and next
    // header 58) and then the ICMPv6 message with its checksum field still zero.
    sum.add({r.data() + 8, 32});
    sum.add_u32(static_cast<std::uint32_t>(f + 8));
    sum.add_u16(58);
    sum.add({r.data() + 40, r.size() - 40});
    store_be16(&r[42], sum.finish());
    return QuicReject{fmt::format("{}:{}", IpAddress::v6_from(&p[24]).to_string(), port), std::move(r)};
  }
  return std::nullopt;
}

}  // namespace quorb::netstack
