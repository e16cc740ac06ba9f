#pragma once
// Framings of the descriptor mode: what stands before each packet on the
// descriptor, and how a Linux TUN descriptor tells which one it uses.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "tun/config.h"

namespace quorb::tun {

enum class DirectFraming : std::uint8_t {
  Utun,        // a 4-byte address family (macOS utun)
  Raw,         // Linux TUN with IFF_NO_PI: the packet alone
  PacketInfo,  // Linux TUN without IFF_NO_PI: 2 bytes of flags, the EtherType
  Vnet,        // Linux TUN with IFF_VNET_HDR: a virtio_net_hdr, offloads on
};

// Bytes before each packet.
std::size_t framing_header_size(DirectFraming f);

// The largest packet a Linux TUN with vnet headers hands over or takes: a
// TCP super-packet of up to 64 KiB plus an IPv6 header.
inline constexpr std::size_t kVnetLargestPacket = 65535 + 40;

struct LinuxTunDevice {
  std::string name;
  bool vnet = false;  // IFF_VNET_HDR
};

// TUNGETIFF: a TUN device (its name, whether it has vnet headers); a
// socket, a file, a TAP device or a queue not attached to a device is
// refused. Nothing is read from fd.
Result<LinuxTunDevice, TunError> identify_linux_tun(int fd);

// What enable_vnet_offloads changed on a device, set back as it was when
// restored or dropped: the vnet header size and byte order, and the
// offloads. The offloads cannot be read from the descriptor; they are read
// through ethtool by the device's name when the device is in the calling
// thread's network namespace, and set back to the kernel's default (off)
// when they cannot be read. Holds a duplicate of the descriptor till then.
class VnetRestore {
 public:
  VnetRestore() = default;
  VnetRestore(VnetRestore&& other) noexcept { *this = std::move(other); }
  VnetRestore& operator=(VnetRestore&& other) noexcept;
  ~VnetRestore() { restore(); }

  void restore();

 private:
  friend Result<VnetRestore, TunError> enable_vnet_offloads(int fd, const std::string& name);
  int fd_ = -1;
  std::optional<int> header_size_;
  std::optional<int> little_endian_;
  std::optional<unsigned> offloads_;  // TUN_F_* flags; nothing: as the run left them
};

// For a device with vnet headers: 10-byte little-endian headers and the
// checksum and TCP segmentation offloads, so that the kernel hands over
// super-packets. Only a refused header layout fails; offloads the kernel
// refuses leave plain packets coming in (a warning). name: the device's.
Result<VnetRestore, TunError> enable_vnet_offloads(int fd, const std::string& name);

// What a frame read from a TUN without vnet headers shows: Raw when it
// starts with an IPv4 or IPv6 header, PacketInfo when it starts with a
// packet-information header (flags byte 0, an IP EtherType, an IP packet
// after it); nothing when it shows neither.
std::optional<DirectFraming> framing_shown_by(ByteView frame);

// The packet-information header for a packet: flags 0, the EtherType of its
// IP version (IPv6 for a first nibble of 6, else IPv4).
std::array<std::uint8_t, 4> packet_info_header(ByteView packet);

}  // namespace quorb::tun
