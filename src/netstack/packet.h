#pragma once
// Builders for the IP packets the stack sends (and tests feed it).
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "netstack/checksum.h"
#include "netstack/ip.h"

namespace quorb::netstack {

enum TcpFlagBits : std::uint8_t {
  kFin = 0x01,
  kSyn = 0x02,
  kRst = 0x04,
  kPsh = 0x08,
  kAck = 0x10,
  kUrg = 0x20,
};

struct TcpSegmentSpec {
  IpEndpoint source;
  IpEndpoint destination;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  ByteView options;  // a multiple of 4 bytes
  ByteView payload;
};

// Both endpoints of one family; IPv4 without options, IPv6 without extension
// headers, checksums filled in.
Bytes build_tcp_packet(const TcpSegmentSpec& s);
// The same with payload_tail appended to s.payload (a ring buffer's wrapped part).
Bytes build_tcp_packet(const TcpSegmentSpec& s, ByteView payload_tail);
// The same appended to out (which may hold a frame header already).
void append_tcp_packet(Bytes& out, const TcpSegmentSpec& s, ByteView payload_tail);
// Bytes of the IP packet of s with tail_len more payload bytes.
std::size_t tcp_packet_size(const TcpSegmentSpec& s, std::size_t tail_len);
Bytes build_udp_packet(const IpEndpoint& source, const IpEndpoint& destination, ByteView payload);
void append_udp_packet(Bytes& out, const IpEndpoint& source, const IpEndpoint& destination, ByteView payload);
// An IPv4 UDP datagram cut into fragments of at most mtu bytes each.
std::vector<Bytes> build_udp_fragments(const IpEndpoint& source, const IpEndpoint& destination, ByteView payload,
                                       std::size_t mtu, std::uint16_t id);
// The IP and TCP headers (options included, checksum zero) of s with
// tail_len more payload bytes to follow; appended to out. Returns where the
// TCP header starts.
std::size_t put_tcp_headers(Bytes& out, const TcpSegmentSpec& s, std::size_t tail_len);
// An IP header for payload_len bytes of protocol; appended to out.
void put_ip_header(Bytes& out, const IpAddress& source, const IpAddress& destination, std::uint8_t protocol,
                   std::size_t payload_len, std::uint16_t id = 0, std::uint16_t frag = 0);
// Adds the pseudo-header of a transport segment of length bytes to sum.
void add_pseudo_header(ChecksumSum& sum, const IpAddress& source, const IpAddress& destination,
                       std::uint8_t protocol, std::size_t length);
// The checksum of a transport segment with its pseudo-header (segment's own
// checksum field must be zero or be the value checked).
std::uint16_t transport_checksum(const IpAddress& source, const IpAddress& destination, std::uint8_t protocol,
                                 ByteView segment);

}  // namespace quorb::netstack
