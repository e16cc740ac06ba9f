/*
 * Identifies a Linux TUN descriptor, turns on vnet headers with checksum and TCP segmentation
 * offloads, and tells the framing of frames read from it. identify_linux_tun reads the device's
 * flags with TUNGETIFF. enable_vnet_offloads first records the header size, byte order and
 * offloads in force, then returns a VnetRestore that holds a duplicate descriptor and puts those
 * settings back on restore or destruction. The offloads in force are read through an ethtool
 * socket by the device's name, and only when the device is in the calling thread's network
 * namespace. framing_shown_by and packet_info_header deal with the 4-byte packet-information
 * header of a TUN without vnet headers.
 */
#include "tun/tun_device.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/io_error.h"
#include "netstack/offload.h"
#include "tun/detail/internal.h"

namespace quorb::tun {

namespace {

constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;

// True when the high nibble of the first byte is 4 or 6, as at the start of an IPv4 or IPv6
// header. For example, 0x45 gives 4 and 0x60 gives 6.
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
  // ifr_name need not be NUL-terminated when it fills all IFNAMSIZ bytes, so strnlen bounds the
  // copy.
  dev.name.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  // Only IFF_TUN without IFF_TAP passes the masked comparison.
  if ((ifr.ifr_flags & (IFF_TUN | IFF_TAP)) != IFF_TUN)
    return std::unexpected(
        TunError::invalid_config(fmt::format("descriptor is a TAP device, not a TUN device: {}", dev.name)));
  // IFF_NO_PI is not told here: TUNGETIFF sets the same bit (IFF_NOFILTER)
  // whenever no socket filter is attached. The packets tell it.
  dev.vnet = (ifr.ifr_flags & IFF_VNET_HDR) != 0;
  return dev;
}

namespace {

// TUN_F_USO4/6 (Linux 6.2), missing from older headers.
constexpr unsigned kTunUso4 = 0x20;
constexpr unsigned kTunUso6 = 0x40;
// These are the offloads the engine asks for: checksum, plus TCP segmentation for IPv4 and IPv6.
// USO and TSO_ECN are only read back, never requested.
constexpr unsigned kEngineOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

// Whether the device is in the calling thread's network namespace, so that
// its name means the same device to a socket made here.
bool in_own_netns(int fd) {
  // TUNGETDEVNETNS returns a new descriptor for the device's namespace, which is closed below
  // after the comparison.
  const int ns = ::ioctl(fd, TUNGETDEVNETNS);
  if (ns < 0) return false;
  struct stat dev{}, own{};
  // Two namespace files are the same namespace when both their device and inode numbers match.
  const bool same = ::fstat(ns, &dev) == 0 && ::stat("/proc/thread-self/ns/net", &own) == 0 &&
                    dev.st_dev == own.st_dev && dev.st_ino == own.st_ino;
  ::close(ns);
  return same;
}

// The TUN_F_* offloads the device has on: its active features by their
// ethtool names. Nothing when they cannot be read.
std::optional<unsigned> offloads_on(int fd, const std::string& name) {
  // The name must leave room for its terminator in ifr_name, because the lambda copies it into a
  // zeroed ifreq.
  if (name.empty() || name.size() >= IFNAMSIZ || !in_own_netns(fd)) return std::nullopt;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  auto ask = [&](void* data) {
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    ifr.ifr_data = static_cast<char*>(data);
    return ::ioctl(s, SIOCETHTOOL, &ifr) == 0;
  };
  std::optional<unsigned> found;
  // The number of feature names, then the names and the features.
  std::uint32_t info[sizeof(ethtool_sset_info) / 4 + 1] = {};
  auto* sset = reinterpret_cast<ethtool_sset_info*>(info);
  sset->cmd = ETHTOOL_GSSET_INFO;
  sset->sset_mask = 1ULL << ETH_SS_FEATURES;
  const std::uint32_t& count = info[sizeof(ethtool_sset_info) / 4];
  // The kernel clears sset_mask bits for sets it does not report. The 4096 cap bounds the buffers
  // sized from count.
  if (ask(sset) && sset->sset_mask != 0 && count > 0 && count <= 4096) {
    // count names of ETH_GSTRING_LEN bytes each follow the header. The extra word covers what the
    // division by 4 rounds away.
    std::vector<std::uint32_t> names((sizeof(ethtool_gstrings) + std::size_t{count} * ETH_GSTRING_LEN) / 4 + 1);
    auto* strings = reinterpret_cast<ethtool_gstrings*>(names.data());
    strings->cmd = ETHTOOL_GSTRINGS;
    strings->string_set = ETH_SS_FEATURES;
    strings->len = count;
    // Each feature block carries 32 feature bits. For example, 70 features need (70 + 31) / 32 = 3
    // blocks.
    const std::uint32_t blocks = (count + 31) / 32;
    std::vector<std::uint32_t> bits((sizeof(ethtool_gfeatures) + blocks * sizeof(ethtool_get_features_block)) / 4);
    auto* features = reinterpret_cast<ethtool_gfeatures*>(bits.data());
    features->cmd = ETHTOOL_GFEATURES;
    features->size = blocks;
    // The lengths the kernel writes back must cover everything the loop below indexes.
    if (ask(strings) && ask(features) && strings->len == count && features->size >= blocks) {
      static constexpr struct {
        std::string_view name;
        unsigned offloads;
      } kFeatures[] = {
          {"tx-checksum-ip-generic", TUN_F_CSUM},     {"tx-tcp-segmentation", TUN_F_TSO4},
          {"tx-tcp6-segmentation", TUN_F_TSO6},       {"tx-tcp-ecn-segmentation", TUN_F_TSO_ECN},
          {"tx-udp-segmentation", kTunUso4 | kTunUso6},
      };
      unsigned on = 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        const char* text = reinterpret_cast<const char*>(strings->data) + std::size_t{i} * ETH_GSTRING_LEN;
        const std::string_view feature(text, strnlen(text, ETH_GSTRING_LEN));
        // Feature i is bit i % 32 of block i / 32's active word. For example, feature 37 is bit 5
        // of block 1.
        if (!((features->features[i / 32].active >> (i % 32)) & 1u)) continue;
        for (const auto& f : kFeatures)
          if (f.name == feature) on |= f.offloads;
      }
      // The kernel takes segmentation offloads only with the checksum one.
      found = (on & TUN_F_CSUM) ? on : 0u;
    }
  }
  ::close(s);
  return found;
}

}  // namespace

VnetRestore& VnetRestore::operator=(VnetRestore&& other) noexcept {
  // Without this check, a self-assignment would restore and close the very descriptor it is about
  // to keep.
  if (this == &other) return *this;
  restore();
  // The other object's descriptor becomes -1, so its destructor restores nothing.
  fd_ = std::exchange(other.fd_, -1);
  header_size_ = other.header_size_;
  little_endian_ = other.little_endian_;
  offloads_ = other.offloads_;
  return *this;
}

void VnetRestore::restore() {
  if (fd_ < 0) return;
  if (offloads_ && ::ioctl(fd_, TUNSETOFFLOAD, *offloads_) != 0)
    detail::tun_log().warn("failed to set the TUN's offloads back: {}", IoError::from_errno(errno).to_string());
  if (little_endian_) (void)::ioctl(fd_, TUNSETVNETLE, &*little_endian_);
  if (header_size_ && ::ioctl(fd_, TUNSETVNETHDRSZ, &*header_size_) != 0)
    detail::tun_log().warn("failed to set the TUN's vnet header size back: {}",
                           IoError::from_errno(errno).to_string());
  ::close(fd_);
  // With -1 stored, a second restore, including the destructor's, does nothing.
  fd_ = -1;
}

Result<VnetRestore, TunError> enable_vnet_offloads(int fd, const std::string& name) {
  VnetRestore restore;
  // The duplicate keeps the device reachable for the restore even after the caller closes fd.
  // F_DUPFD_CLOEXEC keeps it out of programs started by exec.
  restore.fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (restore.fd_ < 0)
    return std::unexpected(TunError::platform(
        fmt::format("failed to duplicate the TUN descriptor: {}", IoError::from_errno(errno).to_string())));
  int size_before = 0, little_before = 0;
  const bool size_known = ::ioctl(fd, TUNGETVNETHDRSZ, &size_before) == 0;
  const bool little_known = ::ioctl(fd, TUNGETVNETLE, &little_before) == 0;
  // This is read before TUNSETOFFLOAD changes the offloads. It is nullopt when ethtool cannot read
  // them.
  const auto offloads_before = offloads_on(fd, name);

  int size = static_cast<int>(netstack::kVnetHeaderSize);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0)
    return std::unexpected(TunError::platform(
        fmt::format("failed to set the TUN's vnet header size: {}", IoError::from_errno(errno).to_string())));
  // The old size is recorded only after the set succeeded and only when it differs, so restore
  // writes back real changes alone.
  if (size_known && size_before != size) restore.header_size_ = size_before;
  int little = 1;
  if (::ioctl(fd, TUNSETVNETLE, &little) != 0) {
    // Without TUNSETVNETLE the headers stay in native order, which on a little-endian host is
    // already the wanted one. So only a big-endian host fails here.
    if (std::endian::native != std::endian::little)
      return std::unexpected(TunError::platform(
          fmt::format("failed to set little-endian vnet headers: {}", IoError::from_errno(errno).to_string())));
  } else if (little_known && little_before != little) {
    restore.little_endian_ = little_before;
  }
  if (::ioctl(fd, TUNSETOFFLOAD, kEngineOffloads) != 0) {
    detail::tun_log().warn("TUN offloads refused, packets come unsegmented: {}",
                           IoError::from_errno(errno).to_string());
  } else if (offloads_before.value_or(0) != kEngineOffloads) {
    // Offloads the app had on itself stay on; unknown ones go back to off.
    restore.offloads_ = offloads_before.value_or(0);
  }
  return restore;
}

std::optional<DirectFraming> framing_shown_by(ByteView frame) {
  if (frame.empty()) return std::nullopt;
  // An IP version nibble means the frame has no header at all. A packet-information frame starts
  // with flag byte 0 or 1, whose high nibble is 0.
  if (ip_version_nibble(frame[0])) return DirectFraming::Raw;
  // Flags: 0, or TUN_PKT_STRIP (a truncated read) in host order.
  if (frame.size() <= 4 || frame[0] > 1 || frame[1] > 1) return std::nullopt;
  const std::uint16_t type = load_be16(frame.data() + 2);
  // For example, 00 00 08 00 45 … is PacketInfo: EtherType 0x0800 followed by an IPv4 first byte.
  if ((type == kEtherTypeIpv4 || type == kEtherTypeIpv6) && ip_version_nibble(frame[4]))
    return DirectFraming::PacketInfo;
  return std::nullopt;
}

std::array<std::uint8_t, 4> packet_info_header(ByteView packet) {
  std::array<std::uint8_t, 4> h{};
  const bool v6 = !packet.empty() && (packet[0] >> 4) == 6;
  // Both flag bytes stay 0. An empty packet gets the IPv4 EtherType.
  store_be16(h.data() + 2, v6 ? kEtherTypeIpv6 : kEtherTypeIpv4);
  return h;
}

}  // namespace quorb::tun
