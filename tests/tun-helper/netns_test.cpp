// The real daemon in a network namespace of its own, with the Linux layer:
// a veth uplink with a default route, the namespace's private
// /etc/resolv.conf as the DNS store, the kernel's TUN device as the utun.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "helper_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorb::test {
namespace {

// Contents of the namespace's resolv.conf before any daemon runs. expect_installed expects the
// nameserver line to be replaced while the search and options lines stay where they are.
const std::string kResolv = "# test store\nsearch example.test\nnameserver 192.0.2.53\noptions ndots:1\n";
const std::string kCreate =
    "action=create\nmtu=1400\naddress=10.77.0.1/24\nroutes=10.78.0.0/16,0.0.0.0/0\ndns=192.0.2.1,2001:db8::53\nhosts=198.51.100.7\nEND\n";

// A snapshot compared field by field with the defaulted ==. before_ holds the one taken once the
// uplink is set up, and every test checks that the daemon returns to it.
struct NetState {
  std::string routes;
  std::string links;
  std::string resolv;
  bool operator==(const NetState&) const = default;
};

// gtest calls this on a failed comparison, so a mismatch prints all three sections instead of raw
// bytes.
void PrintTo(const NetState& s, std::ostream* os) { *os << "routes:\n" << s.routes << "links:\n" << s.links << "resolv:\n" << s.resolv; }

class TunHelperNetns : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here leaves ns_ empty, so TearDown deletes no namespace and no /etc/netns
    // entry.
    ASSERT_EQ(::geteuid(), 0u) << "needs root (network namespaces, TUN)";
    // Naming by pid keeps concurrent test processes from sharing a namespace or its /etc/netns
    // directory.
    ns_ = "qth" + std::to_string(::getpid());
    // ip netns exec bind-mounts the files under /etc/netns/<name> over /etc. This copy is
    // therefore what the daemon sees as /etc/resolv.conf.
    etc_ = "/etc/netns/" + ns_;
    ip({"netns", "add", ns_});
    // A parallel test may remove an empty /etc/netns between the two steps.
    std::error_code ec;
    // copy_file fails while the directory is missing, and the loop then creates it and tries
    // again, up to five tries. ec swallows every error, and the assertion below catches a copy
    // that never landed. dir_.write's result is the copy's source.
    for (int i = 0; i < 5 && !std::filesystem::copy_file(dir_.write("resolv.conf", kResolv), etc_ + "/resolv.conf", ec); ++i)
      std::filesystem::create_directories(etc_, ec);
    ASSERT_EQ(read_file(etc_ + "/resolv.conf"), kResolv);
    ip({"-n", ns_, "link", "set", "lo", "up"});
    // Both veth ends stay inside the namespace. Once both are up, veth0 has carrier without
    // touching the host.
    ip({"-n", ns_, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
    ip({"-n", ns_, "addr", "add", "10.200.0.1/24", "dev", "veth0"});
    ip({"-n", ns_, "link", "set", "veth0", "up"});
    ip({"-n", ns_, "link", "set", "veth1", "up"});
    // No host answers 10.200.0.2. The route only needs the gateway to be on-link in veth0's /24,
    // and the create reply names veth0 as the DNS service.
    ip({"-n", ns_, "route", "add", "default", "via", "10.200.0.2", "dev", "veth0"});
    // The baseline is taken after the uplink exists, so restored state is compared with this, not
    // with an empty namespace.
    before_ = state();
    sock_ = dir_.file("helper.sock").string();
  }

  void TearDown() override {
    // The daemon is stopped before the namespace is deleted, so its own clean-up runs against a
    // live namespace.
    if (daemon_) daemon_->stop();
    if (!ns_.empty()) {
      // This calls run_command directly rather than ip(), so a failed delete adds no test failure.
      run_command({"/usr/sbin/ip", "netns", "del", ns_});
      std::error_code ec;
      std::filesystem::remove_all(etc_, ec);
      // remove only deletes an empty directory. When other namespaces still have entries there, ec
      // absorbs the error.
      std::filesystem::remove("/etc/netns", ec);  // only when no other namespace uses it
    }
  }

  // Runs /usr/sbin/ip with the given arguments and returns its stdout. A nonzero exit is a
  // non-fatal failure that reports the last argument and stderr.
  std::string ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = run_command(argv);
    EXPECT_EQ(r.exit_code, 0) << args.back() << ": " << r.err;
    return r.out;
  }

  // Each `-o link show` line looks like "3: veth0@veth1: <...>". The name is the text between the
  // first ": " and the next ':', so this line yields "veth0@veth1". Only IPv4 routes of the main
  // table are read.
  NetState state() {
    std::string links;
    for (const std::string& line : split(ip({"-n", ns_, "-o", "link", "show"}))) {
      auto colon = line.find(": ");
      // Lines without ": " add nothing.
      if (colon != std::string::npos) links += line.substr(colon + 2, line.find(':', colon + 2) - colon - 2) + "\n";
    }
    return {ip({"-n", ns_, "-4", "route", "show", "table", "main"}), links, read_file(etc_ + "/resolv.conf")};
  }

  // Only newline-terminated lines are returned. Text after the last newline is dropped, and empty
  // text gives an empty vector.
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text.substr(start, nl - start));
    return out;
  }

  void start_daemon(const std::vector<std::string>& env = {}) {
    daemon_ = std::make_unique<PeerProcess>("tun-helper");
    std::vector<std::string> all = {"QUORB_TUNHELPER_SOCKET=" + sock_};
    all.insert(all.end(), env.begin(), env.end());
    // Extra variables follow the socket path. The helper runs through ip netns exec so that it
    // sees both the namespace and the bind-mounted resolv.conf.
    daemon_->start({"/usr/sbin/ip", "netns", "exec", ns_, QUORB_TUN_HELPER_PROGRAM}, all);
    // Ready once the socket accepts; a close request changes nothing.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < until;) {
      try {
        // Exceptions while the socket does not yet exist are swallowed. Any reply other than the
        // exact closed reply just keeps the loop waiting.
        if (helper_exchange(sock_, "action=close\n").text == R"({"ok":true,"closed":true})") return;
      } catch (const std::exception&) {
      }
      // A fatal failure inside a helper only returns from the helper. The calling test goes on to
      // its next statement.
      ASSERT_TRUE(daemon_->running()) << daemon_->log_tail();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the daemon did not come up";
  }

  // SIGTERM, SIGINT or SIGHUP: the daemon undoes its set-up, removes its
  // socket and exits 0.
  void stop_daemon(int sig = SIGTERM) {
    ASSERT_EQ(::kill(daemon_->pid(), sig), 0);
    // The undo runs a tool per step.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         daemon_->running() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Waits up to 60 s for the exit, then expects a clean exit status.
    EXPECT_EQ(daemon_->status(), "exited with code 0") << daemon_->log_tail();
    daemon_->stop();
    // The daemon must remove its socket on the signal path too.
    EXPECT_FALSE(std::filesystem::exists(sock_));
  }

  // Polls up to 300 times 10 ms, about 3 s, and returns silently on timeout, leaving the caller's
  // next comparison to report it. The name matches as a substring of the links text.
  void wait_link_gone(const std::string& name) {
    for (int i = 0; i < 300 && state().links.find(name) != std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Routes and DNS are back while the client still holds the (now down)
  // utun; once it lets go the interface is gone as well.
  void expect_restored_while_held(int utun_fd) {
    // Links are left out here because utun0 still exists while the client holds its descriptor.
    NetState now = state();
    EXPECT_EQ(now.routes, before_.routes);
    EXPECT_EQ(now.resolv, before_.resolv);
    ::close(utun_fd);
    // The test expects utun0 to disappear once the last descriptor is closed.
    wait_link_gone("utun0");
    EXPECT_EQ(state(), before_);
  }

  // The reply is returned even when its text does not match, so callers check r.fd themselves. A
  // negative fd means no descriptor came with the reply.
  HelperReply create() {
    HelperReply r = helper_exchange(sock_, kCreate);
    EXPECT_EQ(r.text, R"({"ok":true,"name":"utun0","mtu":1400,"dnsApplied":true,"dnsService":"veth0"})");
    return r;
  }

  void expect_installed() {
    NetState now = state();
    // These are substrings of `ip route show` output. The original default route must survive next
    // to the two /1 halves.
    for (const char* route : {"10.78.0.0/16 dev utun0", "0.0.0.0/1 dev utun0", "128.0.0.0/1 dev utun0", "198.51.100.7 via 10.200.0.2 dev veth0",
                              "default via 10.200.0.2 dev veth0"})
      EXPECT_NE(now.routes.find(route), std::string::npos) << route << " in\n" << now.routes;
    std::string addr = ip({"-n", ns_, "addr", "show", "dev", "utun0"});
    EXPECT_NE(addr.find("inet 10.77.0.1 peer 10.77.0.2/24"), std::string::npos) << addr;
    EXPECT_NE(addr.find("mtu 1400"), std::string::npos) << addr;
    EXPECT_NE(addr.find(",UP"), std::string::npos) << addr;
    // Nameservers appear in request order, the IPv6 one included, in place of the store's single
    // nameserver line.
    EXPECT_EQ(now.resolv, "# test store\nsearch example.test\nnameserver 192.0.2.1\nnameserver 2001:db8::53\noptions ndots:1\n");
  }

  // ns_ stays empty until SetUp names the namespace, and TearDown relies on that.
  std::string ns_, etc_, sock_;
  TempDir dir_{"tun-helper-netns"};
  NetState before_;
  std::unique_ptr<PeerProcess> daemon_;
};

// Sends one UDP datagram from inside the namespace.
void send_datagram_in(const std::string& ns, const char* dst, const std::string& payload) {
  // A child process does the send because setns changes the namespace of the calling thread. The
  // child joins through /run/netns/<ns> and reports by exit code: 2 when it cannot join, 3 on a
  // short send. _exit keeps gtest's exit handlers from running in the child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(2);
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Nothing listens on the port. The reader checks only protocol, destination and body.
    to.sin_port = htons(5353);
    ::inet_pton(AF_INET, dst, &to.sin_addr);
    ssize_t n = ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::_exit(n == static_cast<ssize_t>(payload.size()) ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The raw wait status is printed on failure.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(TunHelperNetns, CreateRoutesCarriesADatagramAndCloseRestores) {
  start_daemon();
  HelperReply r = create();
  ASSERT_GE(r.fd, 0);
  expect_installed();

  const std::string payload = "hello through utun";
  send_datagram_in(ns_, "10.78.1.2", payload);
  bool seen = false;
  // Reads up to 50 packets, waiting up to 5 s for each, until the datagram shows up.
  for (int i = 0; i < 50 && !seen; ++i) {
    pollfd p{r.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no packet on the utun";
    unsigned char pkt[2048];
    ssize_t n = ::read(r.fd, pkt, sizeof pkt);
    ASSERT_GT(n, 0);
    // Without the packet-information header, byte 0 holds the IP version. Less than 28 bytes
    // cannot hold a 20-byte IPv4 header plus an 8-byte UDP header.
    if ((pkt[0] >> 4) != 4 || n < 28) continue;  // the kernel's own IPv6 chatter
    auto* iph = reinterpret_cast<const iphdr*>(pkt);
    char dst[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &iph->daddr, dst, sizeof dst);
    // The body starts after ihl*4 header bytes and 8 UDP bytes. With ihl 5 that is byte 28, and n
    // - 28 bytes remain.
    std::string body(reinterpret_cast<const char*>(pkt) + iph->ihl * 4 + 8, n - iph->ihl * 4 - 8);
    seen = iph->protocol == IPPROTO_UDP && std::string(dst) == "10.78.1.2" && body == payload;
  }
  EXPECT_TRUE(seen);

  // This time close has something to undo. Routes and DNS must return while the client still holds
  // the descriptor.
  EXPECT_EQ(helper_exchange(sock_, "action=close\n").text, R"({"ok":true,"closed":true})");
  expect_restored_while_held(r.fd);
  // The signal after close finds nothing left to undo, and the state still equals the baseline.
  stop_daemon();
  EXPECT_EQ(state(), before_);
}

// Each stop signal ends the loop with the clean-up.
class TunHelperStopSignal : public TunHelperNetns, public testing::WithParamInterface<int> {};

// No close request is sent: the signal alone must trigger the undo while the client keeps the
// descriptor open.
TEST_P(TunHelperStopSignal, WhileTheClientHoldsTheUtun) {
  start_daemon();
  HelperReply r = create();
  ASSERT_GE(r.fd, 0);
  expect_installed();
  stop_daemon(GetParam());
  expect_restored_while_held(r.fd);
}

// glibc's sigabbrev_np gives each instance the signal's abbreviation as its name.
INSTANTIATE_TEST_SUITE_P(Signals, TunHelperStopSignal, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

// The device is opened without the packet-information header, and with the
// virtio-net header only when the setting asks for it.
TEST_F(TunHelperNetns, VnetHeaderSetting) {
  // Three runs, with the variable unset, set to 0 and set to 1. Only 1 is expected to turn the
  // virtio-net header on.
  for (const auto& [env, vnet] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{}, false}, {{"QUORB_TUNHELPER_VNET_HDR=0"}, false}, {{"QUORB_TUNHELPER_VNET_HDR=1"}, true}}) {
    SCOPED_TRACE(env.empty() ? "unset" : env[0]);
    start_daemon(env);
    HelperReply r = create();
    ASSERT_GE(r.fd, 0);
    // TUNGETIFF fills ifr_flags with the flags of the device this descriptor is attached to.
    ifreq ifr{};
    ASSERT_EQ(::ioctl(r.fd, TUNGETIFF, &ifr), 0) << std::strerror(errno);
    EXPECT_EQ(ifr.ifr_flags & (IFF_TUN | IFF_TAP), IFF_TUN);
    EXPECT_EQ((ifr.ifr_flags & IFF_VNET_HDR) != 0, vnet);
    // Each run ends with no daemon and, after the wait, no utun0. The next run reuses the same
    // socket path and device name.
    stop_daemon();
    ::close(r.fd);
    wait_link_gone("utun0");
  }
}

// A forked client does the create and reports the reply text, plus "+fd" when a descriptor came
// with it, through a pipe. It then pauses, holding the utun until SIGKILL.
TEST_F(TunHelperNetns, SigtermAfterTheClientWasKilled) {
  start_daemon();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    ::close(fds[0]);
    // Exceptions must not unwind into gtest inside the child. Exit code 3 marks a failed exchange
    // and 2 a failed write.
    try {
      HelperReply r = helper_exchange(sock_, kCreate);
      std::string line = r.text + (r.fd >= 0 ? "+fd" : "");
      if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(2);
    } catch (...) {
      ::_exit(3);
    }
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char buf[1024];
  // A single read. If the child exits without writing, read returns 0 at EOF and the expected text
  // then fails to match the empty string.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), R"({"ok":true,"name":"utun0","mtu":1400,"dnsApplied":true,"dnsService":"veth0"}+fd)");
  expect_installed();
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  // Killing the client drops its descriptor and with it utun0. SIGTERM must still restore routes
  // and DNS afterwards.
  wait_link_gone("utun0");
  stop_daemon();
  EXPECT_EQ(state(), before_);
}

}  // namespace
}  // namespace quorb::test
