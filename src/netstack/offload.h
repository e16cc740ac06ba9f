#pragma once
// Packets of a TUN opened with IFF_VNET_HDR and offloads on: each frame
// starts with a virtio_net_hdr (10 bytes, little-endian: the opener sets
// TUNSETVNETLE). The kernel hands over TCP super-packets (GSO) of up to
// 64 KiB whose transport checksum is only partial; the way back, consecutive
// in-order segments of one flow go as one super-packet the kernel takes whole.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "netstack/checksum.h"
#include "netstack/packet.h"

namespace quorb::netstack {

inline constexpr std::size_t kVnetHeaderSize = 10;

enum VnetFlagBits : std::uint8_t {
  kVnetNeedsChecksum = 1,  // complete the checksum from csum_start, store it at csum_start + csum_offset
  kVnetDataValid = 2,      // the checksum was verified
};

enum VnetGsoType : std::uint8_t {
  kVnetGsoNone = 0,
  kVnetGsoTcpV4 = 1,
  kVnetGsoUdp = 3,
  kVnetGsoTcpV6 = 4,
  kVnetGsoEcn = 0x80,  // bit beside the type: the segments carry ECN's CWR
};

struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = kVnetGsoNone;
  std::uint16_t hdr_len = 0;   // bytes of headers before the payload
  std::uint16_t gso_size = 0;  // payload bytes of each segment but the last
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
  friend bool operator==(const VnetHeader&, const VnetHeader&) = default;
};

std::optional<VnetHeader> parse_vnet_header(ByteView frame);
std::array<std::uint8_t, kVnetHeaderSize> encode_vnet_header(const VnetHeader& h);

// A frame read from the TUN: the IP packet after the header, its transport
// checksum completed in place when the header says it is partial. A TCP
// super-packet stays one packet (one long segment for the stack). Nothing
// when the header is unusable: too short, a checksum position outside the
// packet, or a GSO type other than TCP.
std::optional<MutableByteView> take_vnet_frame(MutableByteView frame);

// The same for a consumer that honours the checksum state (the stack's
// sink): a packet whose checksum the kernel verified or left partial comes
// as Trusted, and a TCP one keeps a partial checksum as it is (no pass over
// its bytes); other partial checksums are completed.
struct VnetPacket {
  MutableByteView packet;
  TransportChecksum checksum = TransportChecksum::Unverified;
};
std::optional<VnetPacket> take_vnet_packet(MutableByteView frame);

// One frame for the TUN: header, head and parts written in this order. A
// single packet goes as it is (head empty, parts = the packet); a
// super-packet has its own IP and TCP headers in head and the segments'
// payloads in parts (views into the batch: keep it alive while writing).
struct VnetFrame {
  std::array<std::uint8_t, kVnetHeaderSize> header{};
  Bytes head;
  std::vector<ByteView> parts;
  std::size_t segments = 1;
  std::size_t size() const;
  // The frame as one buffer.
  Bytes flatten() const;
};

// Payload bytes of a TCP super-segment: its IP total length stays within 16
// bits for either family, a multiple of mss (at least mss).
std::size_t max_super_segment(std::size_t mss);

// A TCP segment appended to out as one frame for an offloading TUN: header,
// IP and TCP headers, payload (s.payload then payload_tail), the checksum
// left partial for the kernel; a payload longer than mss goes as a GSO
// super-packet that the kernel cuts at mss.
void append_tcp_vnet_frame(Bytes& out, const TcpSegmentSpec& s, ByteView payload_tail, std::size_t mss);

// Frames for a batch of packets from the stack, in order per flow: runs of
// consecutive in-order TCP data segments of one flow (same headers, ACK and
// window, every segment but the last as long as the first, at most 64 KiB)
// become one GSO super-packet; PSH ends a run; SYN, FIN, RST, URG, pure
// ACKs, IP options and everything not TCP go alone. frames is reused.
void coalesce_for_vnet(std::span<const Bytes> packets, std::vector<VnetFrame>& frames);

}  // namespace quorb::netstack
