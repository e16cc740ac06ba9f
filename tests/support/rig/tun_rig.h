#pragma once
// The TUN rig: the test process runs in a network and mount namespace of its
// own with the test host on lo (198.19.1.1, 2001:2::1; origin.test in its
// hosts file), and a client namespace whose only way out is a TUN device
// (198.19.0.2, 2001:2::2, default routes of both families) read and written
// by the rig. Programs run in the client namespace through `ip netns exec`.
// With offload the TUN carries a virtio_net_hdr per frame and the kernel's
// checksum and segmentation offloads are on (TCP super-packets both ways).
#include <sys/uio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/bytes.h"
#include "base/named_runtime.h"
#include "netstack/net_stack.h"
#include "netstack/offload.h"
#include "support/temp_dir.h"

namespace quorb::test {

inline constexpr const char* kTestHostV4 = "198.19.1.1";
inline constexpr const char* kTestHostV6 = "2001:2::1";

// Writes batches of packets to a TUN opened with vnet headers, runs of one
// flow's segments as one super-packet each.
class VnetWriter {
 public:
  // The frames the TUN refused.
  std::size_t write(int fd, std::span<const Bytes> packets);
  std::uint64_t super_packets() const { return super_; }

 private:
  std::vector<netstack::VnetFrame> frames_;
  std::vector<iovec> iov_;
  std::uint64_t super_ = 0;
};

// Call first in main(): re-runs this program under `unshare --net --mount`
// unless it already runs there. Returns only inside the private namespaces.
void reexec_in_private_namespaces(int argc, char** argv);

// Once per process, inside the private namespaces: lo with the test host, a
// private /etc (overlay) whose hosts file names origin.test, and a private
// /run/netns so nothing outlives the process. TunRig calls it.
void rig_host_setup();

// The TCP congestion control of this process's network namespace; the rig's
// client namespace takes the same. `use_congestion_control` sets it (after
// reexec_in_private_namespaces, so only the private namespace changes);
// false when the kernel refuses the name.
std::string congestion_control();
bool use_congestion_control(const std::string& name);
// For benches: QUORB_BENCH_CC (e.g. cubic, bbr) when set, else the
// namespace's own; the name in use (throws when the kernel refuses it).
std::string bench_congestion_control();

// How the rig opens its TUN: IFF_NO_PI; with vnet headers and the offloads
// on; without IFF_NO_PI (a packet-information header before each packet,
// for an engine that reads the descriptor itself); with vnet headers and the
// offloads left off (for an engine that turns them on).
enum class TunOpen { Raw, Offload, PacketInfo, VnetOffloadsOff };

class TunRig {
 public:
  explicit TunRig(std::size_t mtu = 1500, bool offload = false)
      : TunRig(mtu, offload ? TunOpen::Offload : TunOpen::Raw) {}
  TunRig(std::size_t mtu, TunOpen open);
  ~TunRig();
  TunRig(const TunRig&) = delete;
  TunRig& operator=(const TunRig&) = delete;

  const std::string& netns() const { return netns_; }
  int tun_fd() const { return tun_fd_; }
  bool offload() const { return offload_; }
  // argv prefixed to run in the client namespace.
  std::vector<std::string> in_client(std::vector<std::string> argv) const;

  // Moves packets between the TUN and the stack: a thread reads the TUN and
  // feeds the stack (blocking sink); a task on runtime writes the stack's
  // packets to the TUN, dropping the given share of them. With offload, a
  // stack whose config asks for vnet output writes its frames as they are;
  // plain packets are coalesced into frames here. intercept sees each
  // packet from the TUN first and keeps it by returning true.
  void attach(std::shared_ptr<netstack::NetStack> stack, NamedRuntime& runtime, double drop_output = 0,
              std::function<bool(ByteView)> intercept = {});
  // The same with the egress task on the given worker.
  void attach(std::shared_ptr<netstack::NetStack> stack, boost::asio::any_io_executor egress_worker,
              double drop_output = 0, std::function<bool(ByteView)> intercept = {});
  void detach();
  std::uint64_t dropped_output() const { return dropped_.load(); }
  // Of those, the ones that carried TCP payload (lost ACKs need no resend).
  std::uint64_t dropped_data_output() const { return dropped_data_.load(); }
  // Frames the TUN refused (write errors) or could not be read as packets.
  std::uint64_t bad_frames() const { return bad_frames_.load(); }
  // Super-packets written (offload only).
  std::uint64_t super_packets_out() const { return super_out_.load(); }
  std::uint64_t super_packets_in() const { return super_in_.load(); }
  // Writes a packet into the client namespace.
  void write_packet(ByteView packet) const;
  // Whether the TUN's TCP segmentation offload is on (ETHTOOL_GTSO).
  bool tso_enabled() const;
  // Runs f on a thread in the client namespace, where the TUN device is.
  void inside(const std::function<void()>& f) const;

 private:
  std::string netns_;
  TempDir dir_;
  int tun_fd_ = -1;
  bool offload_ = false;
  std::thread ingress_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> dropped_data_{0};
  std::atomic<std::uint64_t> bad_frames_{0};
  std::atomic<std::uint64_t> super_out_{0};
  std::atomic<std::uint64_t> super_in_{0};
  std::shared_ptr<netstack::NetStack> stack_;
  std::shared_ptr<std::atomic<bool>> egress_done_;
};

// Relays an accepted stream to target with half-close both ways, like a
// direct relay; ends when both directions have ended.
boost::asio::awaitable<void> relay_to(std::unique_ptr<netstack::TcpStream> stream,
                                      boost::asio::ip::tcp::endpoint target);
// Accepts every stream of the stack and relays it to the test host's port
// (same address family as the stream's destination). Run it on the stack's
// worker: each relay runs there too.
boost::asio::awaitable<void> relay_all(std::shared_ptr<netstack::NetStack> stack, std::uint16_t port);

}  // namespace quorb::test
