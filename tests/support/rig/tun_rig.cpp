/*
 * Builds the network rig for end-to-end tests. rig_host_setup prepares the host side once per
 * process: an /etc overlay, a tmpfs /run/netns, and the test host's addresses on lo. Each TunRig
 * then adds a named network namespace whose only route leads through a TUN device. attach joins a
 * netstack to that TUN: an ingress thread reads packets from the TUN and hands them to the stack
 * in batches, and an egress coroutine writes the stack's output back, optionally dropping a share,
 * while counting drops, failed writes and super-segments. detach stops both before the destructor
 * closes the TUN. relay_all takes the stack's accepted TCP streams and relays each one to the test
 * host.
 */
#include "support/rig/tun_rig.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/sockios.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/proxy_stream.h"
#include "netstack/offload.h"
#include "netstack/preparse.h"
#include "support/process.h"

namespace quorb::test {

namespace asio = boost::asio;

namespace {

// Set before the re-exec, so the re-executed process sees it and does not re-exec again.
constexpr const char* kInnerEnv = "QUORB_E2E_PRIVATE_NS";

// Runs a rig command and turns any non-zero exit into an exception that carries the command line
// and its stderr, so a setup step cannot fail unnoticed.
void sh(const std::vector<std::string>& argv) {
  auto r = run_command(argv);
  if (r.exit_code != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    throw std::runtime_error(fmt::format("rig command failed ({}): {}{}", r.exit_code, cmd, r.err));
  }
}

}  // namespace

// Runs once per process, with the flag set only after every step succeeded. The overlay sends
// later writes to /etc, such as hosts and the /etc/netns files, into a temp upper dir. The fresh
// tmpfs on /run/netns starts empty for the namespace files that ip netns add creates.
void rig_host_setup() {
  static bool done = false;
  if (done) return;
  // static, so the upper and work dirs live for the whole process that the overlay stays mounted.
  static TempDir etc_dir("quorb-e2e-etc");
  std::filesystem::create_directories(etc_dir.file("upper"));
  std::filesystem::create_directories(etc_dir.file("work"));
  sh({"mount", "-t", "overlay", "overlay", "-o",
      fmt::format("lowerdir=/etc,upperdir={},workdir={}", etc_dir.file("upper").string(),
                  etc_dir.file("work").string()),
      "/etc"});
  {
    // origin.test resolves to the test host's IPv4 address, which is added to lo below.
    std::ofstream hosts("/etc/hosts", std::ios::trunc);
    hosts << "127.0.0.1 localhost\n::1 localhost\n" << kTestHostV4 << " origin.test\n";
  }
  std::filesystem::create_directories("/run/netns");
  sh({"mount", "-t", "tmpfs", "tmpfs", "/run/netns"});
  sh({"ip", "link", "set", "lo", "up"});
  sh({"ip", "addr", "add", std::string(kTestHostV4) + "/32", "dev", "lo"});
  // nodad makes the IPv6 address usable at once, without waiting for duplicate address detection.
  sh({"ip", "-6", "addr", "add", std::string(kTestHostV6) + "/128", "dev", "lo", "nodad"});
  done = true;
}

// coalesce_for_vnet fills frames_, and each frame goes out as one writev of its header, optional
// head and parts. The return value counts failed writes, and super_ counts frames carrying more
// than one segment. frames_ and iov_ are members, so repeated calls reuse their capacity.
std::size_t VnetWriter::write(int fd, std::span<const Bytes> packets) {
  netstack::coalesce_for_vnet(packets, frames_);
  std::size_t refused = 0;
  for (auto& f : frames_) {
    iov_.clear();
    iov_.push_back({f.header.data(), f.header.size()});
    if (!f.head.empty()) iov_.push_back({f.head.data(), f.head.size()});
    for (ByteView part : f.parts) iov_.push_back({const_cast<std::uint8_t*>(part.data()), part.size()});
    if (::writev(fd, iov_.data(), static_cast<int>(iov_.size())) < 0) ++refused;
    if (f.segments > 1) ++super_;
  }
  return refused;
}

// Replaces the process with unshare running this same executable and arguments in new network and
// mount namespaces with private propagation. It returns only in the re-executed process, where the
// variable is already set. If exec fails, the process exits with 127.
void reexec_in_private_namespaces(int argc, char** argv) {
  if (std::getenv(kInnerEnv)) return;
  setenv(kInnerEnv, "1", 1);
  std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--net"),
                             const_cast<char*>("--mount"), const_cast<char*>("--propagation"),
                             const_cast<char*>("private"), const_cast<char*>("--")};
  // /proc/self/exe names the running binary itself, whatever argv[0] says.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  args.push_back(self.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("unshare", args.data());
  std::perror("unshare");
  std::exit(127);
}

namespace {
constexpr const char* kCongestionControl = "/proc/sys/net/ipv4/tcp_congestion_control";
}  // namespace

// Reads the first line of the sysctl in the namespace of the calling thread. The result is empty
// if the file cannot be read.
std::string congestion_control() {
  std::ifstream f(kCongestionControl);
  std::string name;
  std::getline(f, name);
  return name;
}

// Writes the name and reads it back. A mismatch means the kernel did not take the name.
bool use_congestion_control(const std::string& name) {
  {
    std::ofstream f(kCongestionControl);
    f << name << '\n';
  }
  return congestion_control() == name;
}

// QUORB_BENCH_CC, when set and non-empty, selects the algorithm, and a refused name throws. In
// every case the function returns the algorithm now in force.
std::string bench_congestion_control() {
  const char* wanted = std::getenv("QUORB_BENCH_CC");
  if (wanted && *wanted && !use_congestion_control(wanted))
    throw std::runtime_error(fmt::format("TCP congestion control {} refused", wanted));
  return congestion_control();
}

TunRig::TunRig(std::size_t mtu, TunOpen how)
    : netns_(fmt::format("quorb-e2e-{}", getpid())),
      dir_("quorb-e2e-rig"),
      offload_(how == TunOpen::Offload || how == TunOpen::VnetOffloadsOff) {
  rig_host_setup();
  // serial numbers the rigs of one process, giving names such as quorb-e2e-PID-0, quorb-e2e-PID-1
  // and so on.
  static int serial = 0;
  netns_ += fmt::format("-{}", serial++);
  sh({"ip", "netns", "add", netns_});
  // ip netns exec bind-mounts the files in /etc/netns/NAME over /etc, so commands in the namespace
  // get their own hosts and resolv.conf.
  std::filesystem::create_directories("/etc/netns/" + netns_);
  {
    std::ofstream hosts("/etc/netns/" + netns_ + "/hosts");
    hosts << "127.0.0.1 localhost\n::1 localhost\n" << kTestHostV4 << " origin.test\n";
    std::ofstream resolv("/etc/netns/" + netns_ + "/resolv.conf");
    resolv << "nameserver 198.19.1.53\n";
  }
  // Open the TUN inside the client namespace from a thread that enters it;
  // its TCP uses the congestion control of the test host's side.
  int err = 0;
  // Read here, in the test host's namespace, and applied inside, so both sides of the TUN path use
  // one algorithm.
  const std::string congestion = congestion_control();
  // setns on this thread moves only that thread, so the calling thread stays outside. The TUN
  // device is created in the client namespace and stays there after the thread ends. err is
  // written by the thread and read only after join.
  std::thread opener([&] {
    int ns = ::open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      err = errno;
      if (ns >= 0) close(ns);
      return;
    }
    close(ns);
    if (!congestion.empty() && !use_congestion_control(congestion)) {
      err = EINVAL;
      return;
    }
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    // IFF_NO_PI is set unless PacketInfo is asked for. A vnet header comes with every packet when
    // offload_ is set, which is the case for both Offload and VnetOffloadsOff.
    ifr.ifr_flags = IFF_TUN | (how == TunOpen::PacketInfo ? 0 : IFF_NO_PI) | (offload_ ? IFF_VNET_HDR : 0);
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "qtun0");
    int le = 1;
    const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    // Only Offload turns on checksum and TSO offloads, with little-endian vnet headers.
    // VnetOffloadsOff keeps the header but enables no offloads.
    const bool offloads_on = how == TunOpen::Offload;
    if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0 ||
        (offloads_on && (ioctl(fd, TUNSETVNETLE, &le) != 0 || ioctl(fd, TUNSETOFFLOAD, offloads) != 0))) {
      err = errno;
      if (fd >= 0) close(fd);
      return;
    }
    tun_fd_ = fd;
  });
  opener.join();
  if (tun_fd_ < 0) throw std::runtime_error(fmt::format("cannot open the TUN: {}", std::strerror(err)));
  const std::string n = netns_;
  sh({"ip", "-n", n, "link", "set", "lo", "up"});
  // Addresses are /32 and /128 with default routes over qtun0, so every non-loopback packet of the
  // namespace leaves through the TUN.
  sh({"ip", "-n", n, "link", "set", "qtun0", "mtu", std::to_string(mtu), "up"});
  sh({"ip", "-n", n, "addr", "add", "198.19.0.2/32", "dev", "qtun0"});
  sh({"ip", "-n", n, "-6", "addr", "add", "2001:2::2/128", "dev", "qtun0", "nodad"});
  sh({"ip", "-n", n, "route", "add", "default", "dev", "qtun0"});
  sh({"ip", "-n", n, "-6", "route", "add", "default", "dev", "qtun0"});
}

// detach runs first, so the ingress thread and the egress coroutine stop using tun_fd_ before it
// is closed. Failures during cleanup are ignored.
TunRig::~TunRig() {
  detach();
  if (tun_fd_ >= 0) close(tun_fd_);
  run_command({"ip", "netns", "del", netns_});
  std::error_code ec;
  std::filesystem::remove_all("/etc/netns/" + netns_, ec);
}

// Prefixes argv so that it runs inside the client namespace, for use with run_command or
// PeerProcess::start.
std::vector<std::string> TunRig::in_client(std::vector<std::string> argv) const {
  std::vector<std::string> out = {"ip", "netns", "exec", netns_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// With offload_, the device expects a vnet header before every packet, so an empty one (no GSO, no
// checksum hints) goes first through writev. Write results are ignored.
void TunRig::write_packet(ByteView packet) const {
  const auto none = netstack::encode_vnet_header({});
  iovec iov[2] = {{const_cast<std::uint8_t*>(none.data()), none.size()},
                  {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  [[maybe_unused]] auto n = offload_ ? ::writev(tun_fd_, iov, 2) : ::write(tun_fd_, packet.data(), packet.size());
}

// Runs f on a fresh thread that has entered the namespace, then joins that thread. It throws only
// when the namespace could not be entered, and f has not run in that case.
void TunRig::inside(const std::function<void()>& f) const {
  int err = 0;
  std::thread([&] {
    int ns = ::open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      err = errno;
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    f();
  }).join();
  if (err != 0) throw std::runtime_error(fmt::format("cannot enter {}: {}", netns_, std::strerror(err)));
}

// Asks through ETHTOOL_GTSO, from inside the namespace where qtun0 lives, whether TSO is on. Any
// failure reads as false.
bool TunRig::tso_enabled() const {
  bool on = false;
  inside([&] {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ethtool_value value{ETHTOOL_GTSO, 0};
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "qtun0");
    ifr.ifr_data = reinterpret_cast<char*>(&value);
    on = s >= 0 && ioctl(s, SIOCETHTOOL, &ifr) == 0 && value.data != 0;
    if (s >= 0) ::close(s);
  });
  return on;
}

namespace {

// Whether an IP packet (after its vnet header when framed) carries TCP payload.
bool carries_tcp_payload(ByteView p, bool framed) {
  // Compares the IP total length with the IP and TCP header lengths. For example, IPv4 with IHL 5
  // (20 bytes), total 60 and a TCP data offset of 5 (20 bytes) carries 20 payload bytes, while a
  // bare ACK with total 40 carries none. IPv6 counts only when the next header after the fixed 40
  // bytes is TCP.
  if (framed) {
    if (p.size() < netstack::kVnetHeaderSize) return false;
    p = p.subspan(netstack::kVnetHeaderSize);
  }
  if (p.empty()) return false;
  std::size_t ip_len = 40, total = 0;
  std::uint8_t proto = 0;
  if ((p[0] >> 4) == 4 && p.size() >= 20) {
    ip_len = (p[0] & 15u) * 4u;
    proto = p[9];
    total = (std::size_t{p[2]} << 8) | p[3];
  } else if ((p[0] >> 4) == 6 && p.size() >= 40) {
    proto = p[6];
    total = 40 + ((std::size_t{p[4]} << 8) | p[5]);
  } else {
    return false;
  }
  if (proto != 6 || p.size() < ip_len + 20) return false;
  return total > ip_len + (p[ip_len + 12] >> 4) * 4u;
}

// Pointers into the rig's atomics, so the detached coroutine updates the rig's counters directly.
struct EgressCounters {
  std::atomic<std::uint64_t>* dropped;
  std::atomic<std::uint64_t>* dropped_data;
  std::atomic<std::uint64_t>* bad;
  std::atomic<std::uint64_t>* super;
};

// Takes up to 64 packets at a time until the stack yields an empty batch, which ends the loop and
// sets done. The fixed seed gives the same drop sequence on every run for the same packet order.
asio::awaitable<void> egress(std::shared_ptr<netstack::NetStack> stack, int fd, bool offload, double drop,
                             EgressCounters counters, std::shared_ptr<std::atomic<bool>> done) {
  std::mt19937 rng(20);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  VnetWriter writer;
  for (;;) {
    auto packets = co_await stack->next_packets(64);
    if (packets.empty()) break;
    // When framed, the stack already emits vnet-framed packets, written one per write. With
    // offload but no framing, VnetWriter frames them, and without offload they go out raw.
    const bool framed = offload && stack->config().vnet_output;
    if (drop > 0)
      std::erase_if(packets, [&](const Bytes& p) {
        // Each packet is dropped with probability drop, so drop = 0.01 removes about one packet in
        // a hundred.
        if (coin(rng) >= drop) return false;
        ++*counters.dropped;
        if (carries_tcp_payload(p, framed)) ++*counters.dropped_data;
        return true;
      });
    if (framed) {
      // The stack's own frames: one write each, super-segments as they are.
      for (auto& p : packets) {
        if (::write(fd, p.data(), p.size()) < 0) ++*counters.bad;
        // Byte 1 of a vnet header is the GSO type, and any value other than none marks a
        // super-segment.
        if (p.size() > 1 && p[1] != netstack::kVnetGsoNone) ++*counters.super;
      }
      continue;
    }
    if (offload) {
      *counters.bad += writer.write(fd, packets);
      // store rather than add, because super_packets() is already the writer's running total.
      counters.super->store(writer.super_packets());
      continue;
    }
    for (auto& p : packets)
      if (::write(fd, p.data(), p.size()) < 0) ++*counters.bad;
  }
  done->store(true);
}

}  // namespace

void TunRig::attach(std::shared_ptr<netstack::NetStack> stack, NamedRuntime& runtime, double drop_output,
                    std::function<bool(ByteView)> intercept) {
  attach(std::move(stack), runtime.executor(), drop_output, std::move(intercept));
}

// Starts one egress coroutine on egress_worker and one ingress thread. Call detach before
// attaching again, since ingress_ would otherwise still hold a joinable thread.
void TunRig::attach(std::shared_ptr<netstack::NetStack> stack, asio::any_io_executor egress_worker,
                    double drop_output, std::function<bool(ByteView)> intercept) {
  stack_ = stack;
  stop_ = false;
  // A fresh flag per attach. The coroutine holds its own shared_ptr to it, so the flag stays valid
  // even after detach stops waiting.
  egress_done_ = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(egress_worker,
                 egress(stack, tun_fd_, offload_, drop_output, EgressCounters{&dropped_, &dropped_data_, &bad_frames_, &super_out_},
                        egress_done_),
                 asio::detached);
  ingress_ = std::thread([this, stack, intercept = std::move(intercept)] {
    // Room for a vnet header and a 64 KiB super-packet.
    std::vector<std::uint8_t> buf(netstack::kVnetHeaderSize + 65536);
    std::vector<netstack::SinkPacket> batch;
    std::vector<Bytes> spare;  // the stack's spent buffers, filled again
    // Non-blocking reads until the queue is empty (up to a batch), which
    // goes to the stack at once; poll only then.
    fcntl(tun_fd_, F_SETFL, fcntl(tun_fd_, F_GETFL) | O_NONBLOCK);
    // detach sets stop_. It is checked once per read or poll, and the 50 ms poll timeout bounds
    // how long an idle thread takes to notice.
    while (!stop_) {
      const ssize_t n = ::read(tun_fd_, buf.data(), buf.size());
      if (n > 0) {
        ByteView packet(buf.data(), static_cast<std::size_t>(n));
        auto checksum = netstack::TransportChecksum::Unverified;
        if (offload_) {
          // The kernel's word on the checksum goes with the packet: the
          // stack does not sum what the kernel built or checked.
          const auto frame = netstack::take_vnet_packet(MutableByteView(buf.data(), static_cast<std::size_t>(n)));
          // A frame whose vnet header cannot be taken is counted in bad_frames_ and dropped.
          if (!frame) {
            ++bad_frames_;
            continue;
          }
          // buf[1] is the vnet header's GSO type, as in egress.
          if (buf[1] != netstack::kVnetGsoNone) ++super_in_;
          packet = frame->packet;
          checksum = frame->checksum;
        }
        // An intercept that returns true swallows the packet before the stack sees it.
        if (intercept && intercept(packet)) continue;
        // Screened as the engine's ingress does; what it parsed goes along.
        auto parsed = netstack::preparse_packet(packet);
        if (!parsed) continue;
        // Spare buffers are fetched from the stack only at the start of a batch. copy_into_spare
        // copies the packet out of buf, which the next read overwrites.
        if (batch.empty() && spare.empty()) stack->reuse_buffers(spare, 64);
        batch.push_back({netstack::copy_into_spare(spare, packet), checksum, parsed->mark()});
        // A full batch of 64 falls through and is sent without waiting for the queue to empty.
        if (batch.size() < 64) continue;
      }
      // Reached when a read returns nothing or the batch is full. Whatever is batched is flushed
      // before polling, and a failed send_packets_blocking ends the thread.
      if (!batch.empty()) {
        if (!stack->send_packets_blocking(batch)) break;
        batch.clear();
        continue;
      }
      pollfd p{tun_fd_, POLLIN, 0};
      poll(&p, 1, 50);
    }
  });
}

// Does nothing when no stack is attached, so the destructor can always call it. Otherwise it stops
// the stack, then stops and joins the ingress thread, then waits for egress_done_.
void TunRig::detach() {
  if (!stack_) return;
  stack_->stop();
  stop_ = true;
  if (ingress_.joinable()) ingress_.join();
  // Waits at most 400 × 5 ms = 2 s for the egress coroutine, then carries on either way.
  for (int i = 0; i < 400 && !egress_done_->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stack_.reset();
}

// ---- relays ----

namespace {

// Large reads and writes: fewer system calls, hops between threads and
// window updates per byte. A pump's buffer starts at kRelayChunk and doubles
// up to kRelayChunkMax while reads fill it, so only a fast stream holds the
// large one.
constexpr std::size_t kRelayChunk = 64 * 1024;
constexpr std::size_t kRelayChunkMax = 256 * 1024;

// A read that filled the buffer doubles it, from 64 to 128 to 256 KiB and no further.
void grow_if_filled(std::vector<std::uint8_t>& buf, std::size_t n) {
  if (n == buf.size() && buf.size() < kRelayChunkMax) buf.resize(buf.size() * 2);
}

// Stack to socket. EOF from the stack becomes a half-close of the socket's send side and ends this
// coroutine, while a read error throws.
asio::awaitable<void> pump_up(netstack::TcpStream& from, asio::ip::tcp::socket& to) {
  std::vector<std::uint8_t> buf(kRelayChunk);
  for (;;) {
    auto n = co_await from.read(buf);
    if (!n) throw std::runtime_error(n.error().to_string());
    if (*n == 0) {
      to.shutdown(asio::ip::tcp::socket::shutdown_send);
      co_return;
    }
    co_await asio::async_write(to, asio::buffer(buf.data(), *n), asio::use_awaitable);
    grow_if_filled(buf, *n);
  }
}

// Socket to stack. EOF half-closes the stream and other errors throw. write_all delivers the whole
// chunk before the next read.
asio::awaitable<void> pump_down(asio::ip::tcp::socket& from, netstack::TcpStream& to) {
  std::vector<std::uint8_t> buf(kRelayChunk);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      auto s = co_await to.shutdown();
      if (!s) throw std::runtime_error(s.error().to_string());
      co_return;
    }
    if (ec) throw std::runtime_error(ec.message());
    auto w = co_await net::write_all(to, ByteView(buf.data(), n));
    if (!w) throw std::runtime_error(w.error().to_string());
    grow_if_filled(buf, n);
  }
}

}  // namespace

// Connects to target and runs both pumps at once. The && operator waits for both, and if one
// throws it cancels the other and rethrows into the catch below.
asio::awaitable<void> relay_to(std::unique_ptr<netstack::TcpStream> stream, asio::ip::tcp::endpoint target) {
  using namespace asio::experimental::awaitable_operators;
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  try {
    co_await socket.async_connect(target, asio::use_awaitable);
    co_await (pump_up(*stream, socket) && pump_down(socket, *stream));
  } catch (const std::exception&) {
    // Dropping the stream before both directions ended resets it.
  }
}

// Accepts until accept returns an error. Each stream is relayed, in its own detached coroutine
// that owns it, to the test host address of the same family as the stream's destination, always on
// port.
asio::awaitable<void> relay_all(std::shared_ptr<netstack::NetStack> stack, std::uint16_t port) {
  for (;;) {
    auto a = co_await stack->accept();
    if (!a) co_return;
    const auto host = a->destination.address().is_v6() ? asio::ip::make_address(kTestHostV6)
                                                       : asio::ip::make_address(kTestHostV4);
    const asio::ip::tcp::endpoint target(host, port);
    asio::co_spawn(co_await asio::this_coro::executor, relay_to(std::move(a->stream), target), asio::detached);
  }
}

}  // namespace quorb::test
