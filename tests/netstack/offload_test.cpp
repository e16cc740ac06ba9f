// The virtio_net_hdr framing of an offloading TUN: header codec, partial
// checksums from the kernel completed, segments coalesced into super-packets.
#include <gtest/gtest.h>

#include "endpoints.h"
#include "netstack/checksum.h"
#include "netstack/offload.h"
#include "netstack/packet.h"

namespace quorb::netstack {
namespace {

using testing_endpoints::v4;
using testing_endpoints::v6;

// Fills n bytes with i * 31 + salt, truncated to 8 bits, so payloads built with different salts
// differ and any byte that is reordered or misplaced shows up in a comparison. For example, salt 7
// gives 7, 38, 69, 100, ...
Bytes pattern(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return b;
}

// Reads the IP version from the high nibble of the first byte. Version 6 gives the fixed 40-byte
// IPv6 header. Any other value is taken as a 20-byte IPv4 header, which holds only for option-less
// packets like the ones these helpers build.
std::size_t ip_len(ByteView p) { return (p[0] >> 4) == 6 ? 40 : 20; }

// What the kernel writes for a packet whose checksum it leaves to the
// device: the pseudo-header's sum, not complemented, in the field.
Bytes as_partial(Bytes p, std::uint8_t protocol, std::uint16_t field_at) {
  const std::size_t h = ip_len(p);
  const IpAddress src = h == 40 ? IpAddress::v6_from(&p[8]) : IpAddress::v4_from(&p[12]);
  const IpAddress dst = h == 40 ? IpAddress::v6_from(&p[24]) : IpAddress::v4_from(&p[16]);
  // Sums the pseudo-header: source, destination, the protocol as a 16-bit word and the transport
  // length (packet size minus IP header) as 32 bits. For IPv4 the zero high half of that length
  // adds nothing, so one sum serves both families.
  ChecksumSum pseudo;
  pseudo.add(src.bytes());
  pseudo.add(dst.bytes());
  pseudo.add_u16(protocol);
  pseudo.add_u32(static_cast<std::uint32_t>(p.size() - h));
  // finish() returns the complemented sum, so complementing it again leaves the folded,
  // uncomplemented pseudo-header sum. field_at is the field's offset inside the transport header:
  // 16 for TCP, 6 for UDP.
  store_be16(&p[h + field_at], static_cast<std::uint16_t>(~pseudo.finish()));
  return p;
}

// The encoded header is followed directly by the packet, with no padding between them.
Bytes framed(const VnetHeader& h, ByteView packet) {
  Bytes f;
  put_bytes(f, encode_vnet_header(h));
  put_bytes(f, packet);
  return f;
}

TEST(VnetHeader, CodecIsLittleEndianTenBytes) {
  const VnetHeader h{kVnetNeedsChecksum, kVnetGsoTcpV4, 54, 1448, 20, 16};
  // Each field is little-endian, in the order flags, gso_type, hdr_len, gso_size, csum_start,
  // csum_offset. So 54 = 0x36 gives 36 00, 1448 = 0x05a8 gives a8 05, 20 gives 14 00 and 16 gives
  // 10 00.
  const Bytes wire = {0x01, 0x01, 0x36, 0x00, 0xa8, 0x05, 0x14, 0x00, 0x10, 0x00};
  const auto enc = encode_vnet_header(h);
  EXPECT_EQ(Bytes(enc.begin(), enc.end()), wire);
  EXPECT_EQ(parse_vnet_header(wire), h);
  // Nine bytes are one short of the ten-byte header, so parsing must fail.
  EXPECT_FALSE(parse_vnet_header(ByteView(wire).first(9)));
}

TEST(VnetHeader, PartialChecksumsAreCompleted) {
  const Bytes payload = pattern(3001, 7);  // odd length: the last byte padded
  struct Row {
    const char* name;
    Bytes packet;  // checksums right
    std::uint8_t protocol;
    std::uint16_t field;
    std::uint8_t gso;
  };
  const Row rows[] = {
      {"tcp4 super-packet", build_tcp_packet({v4(2, 40000), v4(1, 80), 1, 2, kAck | kPsh, 500, {}, payload}), 6, 16,
       kVnetGsoTcpV4},
      {"tcp6 super-packet", build_tcp_packet({v6(2, 40000), v6(1, 80), 1, 2, kAck, 500, {}, payload}), 6, 16,
       kVnetGsoTcpV6 | kVnetGsoEcn},
      {"udp4", build_udp_packet(v4(2, 5000), v4(1, 53), payload), 17, 6, kVnetGsoNone},
      {"udp6", build_udp_packet(v6(2, 5000), v6(1, 53), payload), 17, 6, kVnetGsoNone},
  };
  for (const Row& r : rows) {
    const std::size_t h = ip_len(r.packet);
    // hdr_len is the IP header plus a 20-byte TCP header, and csum_start is the end of the IP
    // header. The UDP rows also carry hdr_len and a gso_size of 1448, which take_vnet_frame must
    // ignore when gso is kVnetGsoNone.
    const VnetHeader vh{kVnetNeedsChecksum, r.gso, static_cast<std::uint16_t>(h + 20), 1448,
                        static_cast<std::uint16_t>(h), r.field};
    Bytes frame = framed(vh, as_partial(r.packet, r.protocol, r.field));
    // take_vnet_frame must add the packet's own bytes to the partial sum in the field and store
    // the complement, so the output matches the packet exactly as built.
    const auto got = take_vnet_frame(frame);
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(Bytes(got->begin(), got->end()), r.packet) << r.name;

    // Without the flag the packet is left as it is.
    Bytes plain = framed({}, r.packet);
    // A default-constructed header has no flags, so the pseudo-header sum must not be written into
    // the field.
    const auto same = take_vnet_frame(plain);
    ASSERT_TRUE(same) << r.name;
    EXPECT_EQ(Bytes(same->begin(), same->end()), r.packet) << r.name;
  }
}

// For the stack's sink: what the kernel vouches for is marked Trusted, a
// partial TCP checksum is left for the stack not to check, any other is
// completed (the pre-parser checks UDP).
TEST(VnetHeader, PacketsForTheSinkCarryTheKernelsWord) {
  const Bytes payload = pattern(1001, 3);
  const Bytes tcp4 = build_tcp_packet({v4(2, 40000), v4(1, 80), 1, 2, kAck, 500, {}, payload});
  const Bytes tcp6 = build_tcp_packet({v6(2, 40000), v6(1, 80), 1, 2, kAck, 500, {}, payload});
  const Bytes udp4 = build_udp_packet(v4(2, 5000), v4(1, 53), payload);
  struct Row {
    const char* name;
    Bytes packet;  // as the kernel writes it
    std::uint8_t flags;
    std::uint16_t field;
    TransportChecksum checksum;
    Bytes expected;
  };
  const Row rows[] = {
      {"tcp4 partial", as_partial(tcp4, 6, 16), kVnetNeedsChecksum, 16, TransportChecksum::Trusted,
       as_partial(tcp4, 6, 16)},
      {"tcp6 partial", as_partial(tcp6, 6, 16), kVnetNeedsChecksum, 16, TransportChecksum::Trusted,
       as_partial(tcp6, 6, 16)},
      {"udp4 partial", as_partial(udp4, 17, 6), kVnetNeedsChecksum, 6, TransportChecksum::Trusted, udp4},
      {"tcp4 verified", tcp4, kVnetDataValid, 0, TransportChecksum::Trusted, tcp4},
      {"tcp4 without flags", tcp4, 0, 0, TransportChecksum::Unverified, tcp4},
  };
  for (const Row& r : rows) {
    const std::uint16_t h = static_cast<std::uint16_t>(ip_len(r.packet));
    // No GSO in any row. csum_start is the end of the IP header, and for rows that do not need a
    // checksum the offset is 0.
    Bytes frame = framed({r.flags, kVnetGsoNone, 0, 0, h, r.field}, r.packet);
    const auto got = take_vnet_packet(frame);
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(got->checksum, r.checksum) << r.name;
    // For TCP the expected bytes still hold the kernel's partial sum, while the UDP row expects
    // the finished checksum.
    EXPECT_EQ(Bytes(got->packet.begin(), got->packet.end()), r.expected) << r.name;
  }
  // A checksum position outside the packet is refused here too.
  Bytes short_frame = framed({kVnetNeedsChecksum, 0, 0, 0, 20, 16}, ByteView(tcp4).first(30));
  // Start 20 plus offset 16 puts the two-byte field at bytes 36 and 37, but the packet was cut to
  // 30 bytes.
  EXPECT_FALSE(take_vnet_packet(short_frame));
}

TEST(VnetHeader, UnusableFramesAreRefused) {
  const Bytes packet = build_tcp_packet({v4(2, 40000), v4(1, 80), 1, 2, kAck, 500, {}, pattern(100, 1)});
  struct Row {
    const char* name;
    VnetHeader header;
    std::size_t cut;  // bytes of the frame kept
  };
  // A cut of 9 leaves less than the ten-byte header. 10 + 20 + 17 keeps 17 TCP bytes, one short of
  // the 18 the field at offset 16 needs. SIZE_MAX keeps the whole frame, so those rows fail on
  // their header alone.
  const Row rows[] = {
      {"shorter than the header", {}, 9},
      {"checksum field past the end", {kVnetNeedsChecksum, 0, 0, 0, 20, 16}, 10 + 20 + 17},
      {"checksum start past the end", {kVnetNeedsChecksum, 0, 0, 0, 60000, 0}, SIZE_MAX},
      {"UDP GSO", {0, kVnetGsoUdp, 28, 1000, 0, 0}, SIZE_MAX},
      {"unknown GSO", {0, 5, 40, 1000, 0, 0}, SIZE_MAX},
  };
  for (const Row& r : rows) {
    Bytes frame = framed(r.header, packet);
    // std::min makes a SIZE_MAX cut leave the frame untouched.
    frame.resize(std::min(frame.size(), r.cut));
    EXPECT_FALSE(take_vnet_frame(frame)) << r.name;
  }
}

// ---- coalescing ----

struct Flow {
  // These are the endpoints the segment travels from and to. Each flow sends from the server port
  // (80 or 443) to a client port.
  IpEndpoint from, to;
};

const Flow kA{v4(1, 80), v4(2, 40000)};
// This flow differs from kA only in its destination port, so the two are distinct flows between
// the same hosts.
const Flow kB{v4(1, 80), v4(2, 40001)};
// kC is an IPv6 flow, so frames built from it must carry kVnetGsoTcpV6 and an IPv6 payload length.
const Flow kC{v6(1, 443), v6(2, 40002)};

// Describes one data segment. Rows override flags and ack only where a case needs them, so
// segments share ACK 77 and plain ACK flags by default.
struct Seg {
  const Flow* flow;
  std::uint32_t seq;
  std::size_t len;
  std::uint8_t flags = kAck;
  std::uint32_t ack = 77;
};

struct Expect {
  std::size_t segments;
  std::size_t payload;  // bytes in the frame's payload
  // When gso is nonzero it is the expected gso_size, which every row sets to the length of the
  // frame's first segment.
  std::uint16_t gso;    // 0: a single packet, no GSO
};

Bytes build(const Seg& s) {
  // Salting by the low byte of seq gives each segment of a run its own payload, so joining
  // segments in the wrong order fails the payload comparison.
  const Bytes payload = pattern(s.len, static_cast<std::uint8_t>(s.seq));
  return build_tcp_packet({s.flow->from, s.flow->to, s.seq, s.ack, s.flags, 1024, {}, payload});
}

// A frame checked as the kernel sees it: the checksum completed from the
// header's partial sum must verify over the whole super-segment, lengths
// and the IPv4 header checksum must be right, and the payload must be the
// segments' payloads in order.
void check_frame(const VnetFrame& f, const std::vector<Bytes>& sources, const Expect& e, const std::string& where) {
  Bytes flat = f.flatten();
  // flatten() must produce exactly size() bytes, the header plus every joined segment.
  ASSERT_EQ(flat.size(), f.size()) << where;
  const auto h = parse_vnet_header(flat);
  ASSERT_TRUE(h) << where;
  EXPECT_EQ(f.segments, e.segments) << where;
  // take_vnet_frame fills in the checksum from the header's partial sum, so the zero check below
  // also proves that partial sum covered the whole super-segment's length.
  auto packet = take_vnet_frame(flat);
  ASSERT_TRUE(packet) << where;
  const ByteView p = *packet;
  const std::size_t ih = ip_len(p);
  const bool is_v6 = ih == 40;
  if (e.gso == 0) {
    // A lone packet must go out with an all-zero header and its bytes unchanged.
    EXPECT_EQ(*h, VnetHeader{}) << where;
    ASSERT_EQ(sources.size(), 1u) << where;
    EXPECT_EQ(Bytes(p.begin(), p.end()), sources[0]) << where;
    return;
  }
  EXPECT_EQ(h->flags, kVnetNeedsChecksum) << where;
  EXPECT_EQ(h->gso_type, is_v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4) << where;
  EXPECT_EQ(h->gso_size, e.gso) << where;
  // The segments built here carry no TCP options, so the headers end 20 bytes after the IP header.
  EXPECT_EQ(h->hdr_len, ih + 20) << where;
  EXPECT_EQ(h->csum_start, ih) << where;
  EXPECT_EQ(h->csum_offset, 16) << where;
  if (is_v6) {
    // The IPv6 payload length at offset 4 excludes the fixed 40-byte header.
    EXPECT_EQ(40u + load_be16(&p[4]), p.size()) << where;
  } else {
    EXPECT_EQ(load_be16(&p[2]), p.size()) << where;
    // The IPv4 total length is at offset 2. A correct header checksum makes the sum over the 20
    // header bytes come to zero.
    EXPECT_EQ(internet_checksum(p.first(20)), 0) << where;
  }
  const IpAddress src = is_v6 ? IpAddress::v6_from(&p[8]) : IpAddress::v4_from(&p[12]);
  const IpAddress dst = is_v6 ? IpAddress::v6_from(&p[24]) : IpAddress::v4_from(&p[16]);
  EXPECT_EQ(transport_checksum(src, dst, 6, p.subspan(ih)), 0) << where;
  // Header fields of the first segment; PSH when the last had it.
  const ByteView first = sources.front();
  // Offset 4 of the TCP header holds the sequence number, which must be the first segment's.
  EXPECT_EQ(load_be32(&p[ih + 4]), load_be32(&first[ih + 4])) << where;
  const std::uint8_t last_flags = sources.back()[ih + 13];
  // Offset 13 holds the flags byte. The super-packet keeps the first segment's flags and gains PSH
  // only if the last segment had it.
  EXPECT_EQ(p[ih + 13], first[ih + 13] | (last_flags & kPsh)) << where;
  Bytes joined;
  // Each segment's payload starts after its IP header and the 20-byte TCP header.
  for (const Bytes& s : sources) joined.insert(joined.end(), s.begin() + static_cast<std::ptrdiff_t>(ih + 20), s.end());
  EXPECT_EQ(Bytes(p.begin() + static_cast<std::ptrdiff_t>(ih + 20), p.end()), joined) << where;
  EXPECT_EQ(joined.size(), e.payload) << where;
}

TEST(Coalesce, RunsPerFlowInOrder) {
  constexpr std::size_t M = 1448;
  struct Row {
    const char* name;
    std::vector<Seg> batch;
    // Per frame, in output order: indices into batch and the expectation.
    std::vector<std::pair<std::vector<std::size_t>, Expect>> frames;
  };
  const std::uint32_t s = 1000;
  // In the expectations, gso_size is the first segment's length. A shorter segment may close a
  // run. A longer one, any PSH, FIN, RST, pure ACK, sequence gap, backward sequence or different
  // ACK number ends the run before or at that segment. The interleaved row shows frames ordered by
  // each flow's first segment.
  const Row rows[] = {
      {"full run ended by a short PSH segment",
       {{&kA, s, M}, {&kA, s + M, M}, {&kA, s + 2 * M, M}, {&kA, s + 3 * M, 10, kAck | kPsh}},
       {{{0, 1, 2, 3}, {4, 3 * M + 10, M}}}},
      {"PSH ends the run", {{&kA, s, M, kAck | kPsh}, {&kA, s + M, M}, {&kA, s + 2 * M, M}},
       {{{0}, {1, M, 0}}, {{1, 2}, {2, 2 * M, M}}}},
      {"single segment goes as it is", {{&kA, s, M}}, {{{0}, {1, M, 0}}}},
      {"gap in sequence", {{&kA, s, M}, {&kA, s + 2 * M, M}, {&kA, s + 3 * M, M}},
       {{{0}, {1, M, 0}}, {{1, 2}, {2, 2 * M, M}}}},
      {"retransmission out of order", {{&kA, s + M, M}, {&kA, s, M}}, {{{0}, {1, M, 0}}, {{1}, {1, M, 0}}}},
      {"short segment ends the run", {{&kA, s, M}, {&kA, s + M, 100}, {&kA, s + M + 100, M}},
       {{{0, 1}, {2, M + 100, M}}, {{2}, {1, M, 0}}}},
      {"longer segment does not join", {{&kA, s, 100}, {&kA, s + 100, M}}, {{{0}, {1, 100, 0}}, {{1}, {1, M, 0}}}},
      {"pure ACK keeps the flow's order", {{&kA, s, M}, {&kA, s + M, 0}, {&kA, s + M, M}, {&kA, s + 2 * M, M}},
       {{{0}, {1, M, 0}}, {{1}, {1, 0, 0}}, {{2, 3}, {2, 2 * M, M}}}},
      {"FIN and RST go alone",
       {{&kA, s, M}, {&kA, s + M, M}, {&kA, s + 2 * M, 5, kAck | kFin}, {&kB, s, M}, {&kB, s + M, 0, kRst | kAck}},
       {{{0, 1}, {2, 2 * M, M}}, {{2}, {1, 5, 0}}, {{3}, {1, M, 0}}, {{4}, {1, 0, 0}}}},
      {"other ACK number starts a new run", {{&kA, s, M}, {&kA, s + M, M, kAck, 78}, {&kA, s + 2 * M, M, kAck, 78}},
       {{{0}, {1, M, 0}}, {{1, 2}, {2, 2 * M, M}}}},
      {"interleaved flows each coalesce",
       {{&kA, s, M}, {&kB, s, M}, {&kC, s, M}, {&kA, s + M, M}, {&kB, s + M, M}, {&kC, s + M, 7}},
       {{{0, 3}, {2, 2 * M, M}}, {{1, 4}, {2, 2 * M, M}}, {{2, 5}, {2, M + 7, M}}}},
  };
  // The vector is reused across rows, so the size assertion requires each call to replace the
  // earlier frames rather than append to them.
  std::vector<VnetFrame> frames;
  for (const Row& r : rows) {
    std::vector<Bytes> packets;
    for (const Seg& seg : r.batch) packets.push_back(build(seg));
    coalesce_for_vnet(packets, frames);
    ASSERT_EQ(frames.size(), r.frames.size()) << r.name;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      std::vector<Bytes> sources;
      // These are the frame's source packets in batch order, as check_frame expects them.
      for (std::size_t k : r.frames[i].first) sources.push_back(packets[k]);
      check_frame(frames[i], sources, r.frames[i].second, std::string(r.name) + " frame " + std::to_string(i));
    }
  }
}

TEST(Coalesce, SuperPacketsStayWithin64KiB) {
  // IPv4: 20 + 20 + n * 8948 <= 65535 holds for 7 segments of MTU 9000.
  // IPv6's limit is on the payload length: 20 + n * 1428 <= 65535 holds for 45.
  struct Row {
    const Flow* flow;
    std::size_t mss;
    std::size_t count;
    std::vector<std::size_t> runs;
  };
  // 7 * 8948 + 40 = 62676, but an eighth segment would pass 65535, leaving 2. For IPv6, 45 * 1428
  // + 20 = 64280 and 46 would not fit, leaving 5. In the IPv4 row, 45 * 1448 + 40 = 65200 fits in
  // one frame.
  const Row rows[] = {{&kA, 8948, 9, {7, 2}}, {&kC, 1428, 50, {45, 5}}, {&kA, 1448, 45, {45}}};
  std::vector<VnetFrame> frames;
  for (const Row& r : rows) {
    std::vector<Bytes> packets;
    for (std::size_t i = 0; i < r.count; ++i)
      packets.push_back(build({r.flow, static_cast<std::uint32_t>(i * r.mss), r.mss}));
    coalesce_for_vnet(packets, frames);
    ASSERT_EQ(frames.size(), r.runs.size()) << r.mss;
    std::size_t at = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      std::vector<Bytes> sources(packets.begin() + static_cast<std::ptrdiff_t>(at),
                                 packets.begin() + static_cast<std::ptrdiff_t>(at + r.runs[i]));
      check_frame(frames[i], sources, {r.runs[i], r.runs[i] * r.mss, static_cast<std::uint16_t>(r.mss)},
                  std::to_string(r.mss) + " frame " + std::to_string(i));
      // Without the header, the frame is one IP packet, which cannot be longer than 65535 bytes.
      EXPECT_LE(frames[i].size() - kVnetHeaderSize, 65535u);
      at += r.runs[i];
    }
  }
}

TEST(Coalesce, OtherPacketsGoAlone) {
  std::vector<Bytes> packets = {build_udp_packet(v4(1, 53), v4(2, 5000), pattern(100, 1)),
                                build({&kA, 0, 1448}), build_udp_packet(v6(1, 53), v6(2, 5000), pattern(9, 1)),
                                build({&kA, 1448, 1448})};
  // An IPv4 packet with options is not joined.
  Bytes with_options = build({&kA, 2896, 1448});
  // Inserts four option bytes right after the 20-byte IPv4 header.
  with_options.insert(with_options.begin() + 20, {1, 1, 1, 0});
  // IHL 6 declares a 24-byte header.
  with_options[0] = 0x46;
  store_be16(&with_options[2], static_cast<std::uint16_t>(with_options.size()));
  store_be16(&with_options[10], 0);
  // The header checksum must be zeroed before it is recomputed over all 24 header bytes.
  store_be16(&with_options[10], internet_checksum(ByteView(with_options).first(24)));
  packets.push_back(with_options);
  std::vector<VnetFrame> frames;
  coalesce_for_vnet(packets, frames);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].flatten(), framed({}, packets[0]));
  // The two kA segments join even though an IPv6 UDP packet lies between them in the batch.
  EXPECT_EQ(frames[1].segments, 2u);
  EXPECT_EQ(frames[2].flatten(), framed({}, packets[2]));
  // The fourth frame holds the IPv4 packet with options alone, although its sequence number
  // follows the joined run.
  EXPECT_EQ(frames[3].flatten(), framed({}, packets[4]));
}

}  // namespace
}  // namespace quorb::netstack
