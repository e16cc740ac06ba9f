/*
 * Checks the internet checksum against worked cases and a plain big-endian word sum, including
 * sums split across several ChecksumSum::add calls and TCP packets assembled from two payload
 * pieces. Then runs preparse_packet over malformed packets, comparing each error text verbatim
 * along with the counter name preparse_reject_counter maps it to, and over accepted packets,
 * checking the parsed fields. Finally checks the ICMP and ICMPv6 replies built_quic_fast_reject
 * builds for UDP packets to QUIC ports, verifying lengths, checksums, types and the quoted
 * original bytes.
 */
#include "netstack/preparse.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "endpoints.h"
#include "netstack/packet.h"

namespace quorb::netstack {
namespace {

using testing_endpoints::v4;
using testing_endpoints::v6;

Bytes udp4(std::size_t payload, std::uint16_t dport = 53) {
  // This is an IPv4 UDP packet with a 20-byte IP header, an 8-byte UDP header and a payload of
  // 0xAB bytes, so the payload starts at byte 28.
  return build_udp_packet(v4(2, 40000), v4(1, dport), Bytes(payload, 0xAB));
}

TEST(InternetChecksum, Rfc1071Cases) {
  struct Row {
    Bytes data;
    std::uint16_t sum;
  };
  // The empty input sums to 0, whose complement is 0xFFFF. The eight-byte row sums to 0xDDF2 and
  // expects its complement.
  const Row rows[] = {
      {{}, 0xFFFF},
      {{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, static_cast<std::uint16_t>(~0xDDF2 & 0xFFFF)},
      {{0xFF}, 0x00FF},                                    // odd byte counts as value * 256
      {{0xFF, 0xFF}, 0x0000},                              // ones' complement of 0xFFFF
      {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0,
        0xa8, 0x00, 0xc7},
       0x0000},  // an IPv4 header with its right checksum
      {Bytes(70000, 0xFF), 0x0000},  // carries folded more than once
      {Bytes((2u << 20) + 1, 0xFF), 0x00FF},  // every lane at its largest, past one pass of blocks
  };
  for (const auto& row : rows) EXPECT_EQ(internet_checksum(row.data), row.sum) << row.data.size();
}

// Sums over any length and any split into parts (at even or odd offsets,
// two or three parts) agree with the plain big-endian word sum.
TEST(InternetChecksum, AgreesWithPlainSumOverLengthsAndParts) {
  std::mt19937 rng(1071);
  std::vector<std::size_t> lengths(80);
  for (std::size_t i = 0; i < lengths.size(); ++i) lengths[i] = i;
  lengths.insert(lengths.end(), {1500, 9001, 65535, 600001});
  for (const std::size_t len : lengths) {
    Bytes data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::uint64_t plain = 0;
    // The reference sum treats the data as big-endian 16-bit words, with a trailing odd byte as
    // the high byte, then folds carries until the value fits in 16 bits.
    for (std::size_t i = 0; i < len; i += 2) plain += (std::uint32_t{data[i]} << 8) | (i + 1 < len ? data[i + 1] : 0);
    while (plain > 0xFFFF) plain = (plain & 0xFFFF) + (plain >> 16);
    const auto want = static_cast<std::uint16_t>(~plain & 0xFFFF);
    EXPECT_EQ(internet_checksum(data), want) << len;
    // Clearing the low bit keeps the two-part cut at an even offset. The three-part cuts below may
    // fall on odd offsets, which ChecksumSum must also handle.
    const std::size_t cut = (rng() % (len + 1)) & ~std::size_t{1};
    ChecksumSum parts;
    parts.add(ByteView(data).first(cut));
    parts.add(ByteView(data).subspan(cut));
    EXPECT_EQ(parts.finish(), want) << len << " cut at " << cut;
    const std::size_t first = rng() % (len + 1);
    // second lies between first and len, so the middle part may be empty.
    const std::size_t second = first + rng() % (len - first + 1);
    ChecksumSum three;
    three.add(ByteView(data).first(first));
    three.add(ByteView(data).subspan(first, second - first));
    three.add(ByteView(data).subspan(second));
    EXPECT_EQ(three.finish(), want) << len << " cut at " << first << " and " << second;
  }
}

// A TCP packet whose payload comes in two pieces (the send ring's wrap)
// carries the checksum of its bytes, whatever the pieces' lengths.
TEST(InternetChecksum, TcpPacketFromTwoPieces) {
  Bytes data(1500);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::uint8_t opts[4] = {1, 1, 1, 1};
  for (const bool six : {false, true}) {
    // Heads of 0 to 3 bytes test odd and even joins, and 1459 plus the largest tail of 7 still
    // stays within the 1500 bytes of data.
    for (const std::size_t head : {0u, 1u, 2u, 3u, 1459u}) {
      for (const std::size_t tail : {0u, 1u, 2u, 7u}) {
        TcpSegmentSpec s{six ? v6(1, 40000) : v4(1, 40000), six ? v6(2, 80) : v4(2, 80), 1, 2, kAck, 100,
                         ByteView(opts), ByteView(data).first(head)};
        // The second argument is appended after the spec's payload, so the packet carries data[0,
        // head + tail) in one run.
        const Bytes p = build_tcp_packet(s, ByteView(data).subspan(head, tail));
        const std::size_t ip = six ? 40 : 20;
        // The 24 bytes are the 20-byte TCP header plus the four option bytes.
        ASSERT_EQ(p.size(), ip + 24 + head + tail);
        EXPECT_TRUE(std::equal(p.begin() + static_cast<std::ptrdiff_t>(ip + 24), p.end(), data.begin()));
        EXPECT_EQ(transport_checksum(s.source.addr, s.destination.addr, 6, ByteView(p).subspan(ip)), 0)
            << six << " " << head << "+" << tail;
      }
    }
  }
}

struct ErrorRow {
  const char* name;
  Bytes packet;
  const char* text;
  // When counter is null, preparse_reject_counter must return no counter for the error.
  const char* counter;  // nullptr: counts nothing
};

TEST(Preparse, Rejections) {
  Bytes ihl4 = udp4(10);
  // An IHL of 4 declares a 16-byte header, below the 20-byte minimum.
  ihl4[0] = 0x44;
  Bytes mf = udp4(10);
  // Bytes 6 and 7 hold the flags and fragment offset. 0x2000 sets only More Fragments.
  store_be16(&mf[6], 0x2000);
  Bytes frag_off = udp4(10);
  // The message reports this field value of 16 as fragment_offset.
  store_be16(&frag_off[6], 0x0010);
  Bytes bad_sum = udp4(10);
  // Byte 30 lies in the UDP payload (bytes 28 to 37), so flipping one of its bits breaks only the
  // UDP checksum.
  bad_sum[30] ^= 0x01;
  Bytes udp_len = udp4(72);  // T = 100, H = 20
  // The UDP length field is at offset 24.
  store_be16(&udp_len[24], 72);
  Bytes udp_short = udp4(4);
  store_be16(&udp_short[24], 4);
  Bytes total_small = udp4(10);
  // A total length of 16 is shorter than the 20-byte header it has to contain.
  store_be16(&total_small[2], 16);
  Bytes truncated = udp4(30);
  // The packet declares 58 bytes (20 + 8 + 30) but only 40 are left.
  truncated.resize(40);
  Bytes v6udp = build_udp_packet(v6(2, 1000), v6(1, 53), Bytes(10, 1));
  Bytes v6short = v6udp;
  v6short.resize(39);
  Bytes tcp_doff = build_tcp_packet({v4(2, 1), v4(1, 80), 1, 0, kSyn, 1000, {}, {}});
  // Byte 32 is TCP offset 12. A data offset nibble of 4 means 16 bytes, below the 20-byte TCP
  // header.
  tcp_doff[32] = 0x40;
  Bytes tcp_over = build_tcp_packet({v4(2, 1), v4(1, 80), 1, 0, kSyn, 1000, {}, {}});
  // A data offset of 15 words is 60 bytes, but the segment has only its 20.
  tcp_over[32] = 0xF0;
  Bytes tcp_cut = build_tcp_packet({v4(2, 1), v4(1, 80), 1, 0, kSyn, 1000, {}, {}});
  store_be16(&tcp_cut[2], 30);
  // The total length of 30 matches the cut buffer but leaves only 10 of the 20 TCP header bytes.
  tcp_cut.resize(30);

  const ErrorRow rows[] = {
      {"empty", {}, "包太短: 需要 1 字节, 仅 0 字节", nullptr},
      {"version 5", {0x5F, 0, 0, 0}, "不支持的 IP 版本: 5", nullptr},
      {"ipv4 under 20", Bytes{0x45, 0, 0, 19}, "包太短: 需要 20 字节, 仅 4 字节", nullptr},
      {"ihl 4", ihl4, "无效的头部长度: IPv4 IHL = 4", nullptr},
      {"total below header", total_small, "无效的头部长度: IPv4 total length = 16", nullptr},
      {"truncated", truncated, "包太短: 需要 58 字节, 仅 40 字节", nullptr},
      {"more fragments", mf, "unsupported udp fragment: more_fragments=true, fragment_offset=0",
       "udp.preparse_reject.fragment"},
      {"fragment offset", frag_off, "unsupported udp fragment: more_fragments=false, fragment_offset=16",
       "udp.preparse_reject.fragment"},
      {"udp length 72 of 80", udp_len, "invalid transport length: UDP length = 72, expected 80",
       "udp.preparse_reject.length"},
      {"udp length 4", udp_short, "invalid transport length: UDP length = 4, expected 8",
       "udp.preparse_reject.length"},
      {"udp checksum", bad_sum, "invalid UDP checksum", "udp.preparse_reject.checksum"},
      {"ipv6 udp", v6udp, "unsupported IPv6 UDP packet", "udp.preparse_reject.ipv6"},
      {"ipv6 short", v6short, "包太短: 需要 40 字节, 仅 39 字节", nullptr},
      {"tcp data offset 16", tcp_doff, "无效的头部长度: TCP data offset = 16", nullptr},
      {"tcp data offset past end", tcp_over, "invalid transport length: TCP data offset = 60, expected 20",
       nullptr},
      {"tcp header cut", tcp_cut, "包太短: 需要 40 字节, 仅 30 字节", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = preparse_packet(row.packet);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), row.text);
    // In these rows, only the UDP rejections map to a counter.
    auto counter = preparse_reject_counter(r.error());
    if (row.counter) {
      ASSERT_TRUE(counter);
      EXPECT_EQ(*counter, row.counter);
    } else {
      EXPECT_FALSE(counter);
    }
  }
}

TEST(Preparse, Accepted) {
  // Zero UDP checksum is not verified, whatever the payload.
  Bytes zero_sum = udp4(10);
  store_be16(&zero_sum[26], 0);
  // Corrupting the payload shows that a zero checksum field turns off verification.
  zero_sum[30] ^= 0xFF;
  auto z = preparse_packet(zero_sum);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->kind, TransportKind::Udp);
  EXPECT_EQ(z->source_port, 40000);
  EXPECT_EQ(z->destination_port, 53);
  EXPECT_EQ(z->payload_offset, 28u);
  // The payload starts at 28 = 20 + 8 and ends 10 bytes later.
  EXPECT_EQ(z->end, 38u);

  // A TCP fragment passes when its first 20 bytes parse as TCP; trailing bytes beyond T allowed.
  const std::uint8_t opts[4] = {2, 4, 0x05, 0xb4};
  Bytes frag = build_tcp_packet({v4(2, 5555), v4(1, 80), 7, 0, kSyn | kAck, 100, opts, {}});
  // 0x2001 sets More Fragments and a fragment offset of 1.
  store_be16(&frag[6], 0x2001);
  frag[10] = frag[11] = 0;  // header checksum is not checked either
  // This extra byte lies past the IPv4 total length.
  frag.push_back(0xEE);
  auto f = preparse_packet(frag);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, TransportKind::Tcp);
  EXPECT_EQ(f->payload_offset, 44u);
  // The payload offset is 20 + 24, and end equals it: the segment has no data and the byte past
  // the total length is not counted.
  EXPECT_EQ(f->end, 44u);
  ASSERT_TRUE(f->tcp_flags);
  EXPECT_TRUE(f->tcp_flags->syn);
  EXPECT_TRUE(f->tcp_flags->ack);
  EXPECT_FALSE(f->tcp_flags->fin);

  // IPv6 version 6, payload length 8, next header 58 (ICMPv6) and hop limit 64, with all-zero
  // addresses. The resize adds the 8 payload bytes to the 40-byte header.
  Bytes icmp6 = {0x60, 0, 0, 0, 0, 8, 58, 64};
  icmp6.resize(48, 0);
  auto i = preparse_packet(icmp6);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->kind, TransportKind::Icmpv6);
  EXPECT_EQ(i->payload_offset, 40u);
  EXPECT_EQ(i->source_port, 0);
  EXPECT_FALSE(i->tcp_flags);
}

TEST(QuicFastReject, Ipv4Reply) {
  Bytes quic = udp4(1350 - 28, 443);
  auto r = build_quic_fast_reject(quic);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->destination, "198.19.0.1:443");
  // 20 bytes of IPv4 header, 8 of ICMP header and the quoted 28 bytes of the original IP and UDP
  // headers.
  ASSERT_EQ(r->reply.size(), 56u);
  EXPECT_EQ(internet_checksum({r->reply.data(), 20}), 0);
  EXPECT_EQ(internet_checksum({r->reply.data() + 20, 36}), 0);
  // The reply's IP protocol is 1 (ICMP), and its ICMP type 3 code 3 is destination unreachable,
  // port unreachable.
  EXPECT_EQ(r->reply[9], 1);
  EXPECT_EQ(r->reply[20], 3);
  EXPECT_EQ(r->reply[21], 3);
  // The original source address at bytes 12 to 15 becomes the reply's destination address.
  EXPECT_TRUE(std::equal(quic.begin() + 12, quic.begin() + 16, r->reply.begin() + 16));
  EXPECT_TRUE(std::equal(quic.begin(), quic.begin() + 28, r->reply.begin() + 28));

  EXPECT_TRUE(build_quic_fast_reject(udp4(100, 8443)));
  // Port 8443 gets a reply too, but 444 does not, and an empty buffer is refused.
  EXPECT_FALSE(build_quic_fast_reject(udp4(100, 444)));
  EXPECT_FALSE(build_quic_fast_reject(Bytes{}));
}

TEST(QuicFastReject, Ipv6Reply) {
  for (std::size_t total : {1400u, 200u}) {
    Bytes quic = build_udp_packet(v6(2, 50000), v6(1, 443), Bytes(total - 48, 0x11));
    auto r = build_quic_fast_reject(quic);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->destination, "2001:2::1:443");
    // The reply quotes the whole original packet only up to 1232 bytes, so a 1400-byte packet
    // gives a reply of 1232 + 48 = 1280 bytes.
    const std::size_t f = total < 1232 ? total : 1232;
    ASSERT_EQ(r->reply.size(), f + 48);
    // Verifies the ICMPv6 checksum, which includes the pseudo-header with next header 58.
    EXPECT_EQ(transport_checksum(IpAddress::v6_from(&r->reply[8]), IpAddress::v6_from(&r->reply[24]), 58,
                                 {r->reply.data() + 40, r->reply.size() - 40}),
              0);
    EXPECT_EQ(r->reply[40], 1);
    // ICMPv6 type 1 code 4 is destination unreachable, port unreachable.
    EXPECT_EQ(r->reply[41], 4);
  }
  Bytes v6tcp = build_tcp_packet({v6(2, 1), v6(1, 443), 1, 0, kSyn, 100, {}, Bytes(20, 0)});
  // TCP to port 443 gets no reply.
  EXPECT_FALSE(build_quic_fast_reject(v6tcp));
}

}  // namespace
}  // namespace quorb::netstack
