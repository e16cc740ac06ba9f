#pragma once
// Screening of IP packets from the TUN side before the stack, and the ICMP
// port-unreachable reply that turns QUIC away. Pure functions over a slice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/result.h"
#include "netstack/checksum.h"
#include "netstack/ip.h"

namespace quorb::netstack {

enum class TransportKind : std::uint8_t { Tcp, Udp, Icmp, Icmpv6, Other };

struct TcpFlags {
  bool fin = false, syn = false, rst = false, psh = false, ack = false, urg = false;
};

// What the pre-parser found and checked in a packet it accepted, small
// enough to travel with the packet: the stack goes on from it without
// parsing the IP header again.
struct PreparseMark {
  std::uint32_t transport_offset = 0;  // the IP header's length
  std::uint32_t end = 0;               // the IP packet's end
  std::uint8_t protocol = 0;
  bool udp_checksum_verified = false;  // checked, or an IPv4 datagram without one
};

struct ParsedPacket {
  IpAddress source;
  IpAddress destination;
  TransportKind kind = TransportKind::Other;
  std::uint8_t protocol = 0;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::optional<TcpFlags> tcp_flags;
  std::size_t transport_offset = 0;  // the IP header's length
  std::size_t payload_offset = 0;
  std::size_t end = 0;
  bool udp_checksum_verified = false;

  PreparseMark mark() const {
    return {static_cast<std::uint32_t>(transport_offset), static_cast<std::uint32_t>(end), protocol,
            udp_checksum_verified};
  }
};

struct PreparseError {
  enum class Kind : std::uint8_t {
    TooShort,
    UnsupportedVersion,
    InvalidHeaderLength,
    InvalidTransportLength,
    UnsupportedFragment,
    UnsupportedIpv6Udp,
    InvalidUdpChecksum,
  };
  Kind kind;
  std::string_view field;    // header and transport lengths; "udp" for fragments
  std::size_t a = 0;         // needed / version / value / more-fragments flag
  std::size_t b = 0;         // available / expected / fragment offset

  std::string to_string() const;
};

Result<ParsedPacket, PreparseError> preparse_packet(ByteView packet);
// The counter a rejection is counted under, when it has one.
std::optional<std::string_view> preparse_reject_counter(const PreparseError& error);

struct QuicReject {
  std::string destination;  // address:port, IPv6 without brackets
  Bytes reply;              // the ICMP port-unreachable packet
};
std::optional<QuicReject> build_quic_fast_reject(ByteView packet);
// The same for a packet preparse_packet has parsed as parsed.
std::optional<QuicReject> build_quic_fast_reject(ByteView packet, const ParsedPacket& parsed);

}  // namespace quorb::netstack
