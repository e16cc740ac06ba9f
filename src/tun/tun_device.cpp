#include "tun/tun_device.h"

#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/io_error.h"
#include "netstack/offload.h"
#include "tun/detail/internal.h"

namespace quorb::tun {

namespace {

constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;

bool ip_version_nibble(std::uint8_t first) { return (first >> 4) == 4 || (first >> 4) == 6; }

}  // namespace

std::size_t framing_header_size(DirectFraming f) {
  switch (f) {
    case DirectFraming::Raw: return 0;
    case DirectFraming::Vnet: return netstack::kVnetHeaderSize;
    case DirectFraming::Utun:
    case DirectFraming::PacketInfo: return 4;
  }
  return 0;
}

Result<LinuxTunDevice, TunError> identify_linux_tun(int fd) {
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0) {
    const int err = errno;
    return std::unexpected(TunError::invalid_config(
        fmt::format("descriptor is not a TUN device: {}", IoError::from_errno(err).to_string())));
  }
  LinuxTunDevice dev;
  dev.name.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  if ((ifr.ifr_flags & (IFF_TUN | IFF_TAP)) != IFF_TUN)
    return std::unexpected(
        TunError::invalid_config(fmt::format("descriptor is a TAP device, not a TUN device: {}", dev.name)));
  // IFF_NO_PI is not told here: TUNGETIFF sets the same bit (IFF_NOFILTER)
  // whenever no socket filter is attached. The packets tell it.
  dev.vnet = (ifr.ifr_flags & IFF_VNET_HDR) != 0;
  return dev;
}

Result<void, TunError> enable_vnet_offloads(int fd) {
  int size = static_cast<int>(netstack::kVnetHeaderSize);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0)
    return std::unexpected(TunError::platform(
        fmt::format("failed to set the TUN's vnet header size: {}", IoError::from_errno(errno).to_string())));
  int little = 1;
  if (::ioctl(fd, TUNSETVNETLE, &little) != 0 && std::endian::native != std::endian::little)
    return std::unexpected(TunError::platform(
        fmt::format("failed to set little-endian vnet headers: {}", IoError::from_errno(errno).to_string())));
  const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (::ioctl(fd, TUNSETOFFLOAD, offloads) != 0)
    detail::tun_log().warn("TUN offloads refused, packets come unsegmented: {}",
                           IoError::from_errno(errno).to_string());
  return {};
}

std::optional<DirectFraming> framing_shown_by(ByteView frame) {
  if (frame.empty()) return std::nullopt;
  if (ip_version_nibble(frame[0])) return DirectFraming::Raw;
  // Flags: 0, or TUN_PKT_STRIP (a truncated read) in host order.
  if (frame.size() <= 4 || frame[0] > 1 || frame[1] > 1) return std::nullopt;
  const std::uint16_t type = load_be16(frame.data() + 2);
  if ((type == kEtherTypeIpv4 || type == kEtherTypeIpv6) && ip_version_nibble(frame[4]))
    return DirectFraming::PacketInfo;
  return std::nullopt;
}

std::array<std::uint8_t, 4> packet_info_header(ByteView packet) {
  std::array<std::uint8_t, 4> h{};
  const bool v6 = !packet.empty() && (packet[0] >> 4) == 6;
  store_be16(h.data() + 2, v6 ? kEtherTypeIpv6 : kEtherTypeIpv4);
  return h;
}

}  // namespace quorb::tun
