/*
 * Runs the daemon core (th_serve) on a thread behind a temporary unix socket and gives tests the
 * client side: connect, one send, and one recvmsg that also collects a passed descriptor. The
 * daemon reaches the host only through th_platform callbacks bound to this object. open_tun hands
 * out a memfd instead of a utun, and run_tool records each argument vector, then answers it from
 * scripted entries, fixed default texts or a small host-route table. The recorded calls, scripts
 * and table are shared with the serving thread under mutex_, and tests read them with take_calls
 * after a reply has arrived.
 */
#include "helper_fixture.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace quorb::test {

// Splits on runs of whitespace; empty or blank text gives an empty vector.
Argv words(std::string_view text) {
  Argv out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Throws with the errno text if the socket or the connect fails; the 10-second receive timeout
// makes a silent daemon fail the test instead of hanging it.
int connect_unix(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    if (s >= 0) ::close(s);
    throw std::runtime_error("connect " + path + ": " + std::strerror(e));
  }
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// A single recvmsg: the text is capped at 8191 bytes, and a close, error or timeout (n <= 0)
// leaves got_reply false and fd -1. The control buffer has room for one descriptor, and a later
// SCM_RIGHTS entry overwrites an earlier one.
HelperReply receive_reply(int sock) {
  HelperReply reply;
  char buf[8192];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec iov{buf, sizeof buf - 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  if (n <= 0) return reply;
  reply.got_reply = true;
  reply.text.assign(buf, static_cast<std::size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&reply.fd, CMSG_DATA(c), sizeof(int));
  }
  return reply;
}

HelperReply helper_exchange(const std::string& path, std::string_view request) {
  int s = connect_unix(path);
  // A refused peer's reply may come before the request is written: no
  // SIGPIPE, and the reply is still read.
  ssize_t ignored = ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  (void)ignored;
  HelperReply reply = receive_reply(s);
  ::close(s);
  return reply;
}

ino_t inode_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return 0;
  return st.st_ino;
}

// Counts this process's descriptors whose /proc link names the memfd; the daemon runs in the same
// process, so its own copy is counted too.
int open_fake_utuns() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().find("memfd:utun-fake") != std::string::npos) ++count;
  }
  return count;
}

// The socket is made 0666 inside a 0711 directory so a client of another uid can connect. A
// failure in any of the socket, bind, chmod or listen steps throws with the current errno. The
// thread starts last, once platform_ and config_ are filled in for th_serve.
HelperDaemon::HelperDaemon(int io_timeout_ms, bool allow_own_uid) {
  path_ = dir_.file("helper.sock").string();
  ::chmod(dir_.path().c_str(), 0711);  // reachable by a client of another uid
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path_.c_str(), 0666) != 0 || ::listen(listen_fd_, 8) != 0) {
    throw std::runtime_error(std::string("helper socket: ") + std::strerror(errno));
  }
  // Static trampolines get this object back through the context pointer.
  platform_ = th_platform{&HelperDaemon::open_tun, &HelperDaemon::run_tool, this};
  // Root is always allowed; a non-root test run allows its own uid unless
  // told not to.
  config_ = th_config{allow_own_uid ? 1 : 0, ::getuid(), io_timeout_ms};
  thread_ = std::thread([this] { th_serve(listen_fd_, &platform_, &config_); });
}

// The listening socket is shut down before the join and closed only after it, so its number stays
// valid while the serving thread may still use it.
HelperDaemon::~HelperDaemon() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

std::vector<Argv> HelperDaemon::take_calls() {
  std::lock_guard lock(mutex_);
  // Returns the calls recorded so far and leaves the list empty for the next check.
  return std::exchange(calls_, {});
}

void HelperDaemon::script(const std::string& joined, Result result) {
  std::lock_guard lock(mutex_);
  scripted_[joined] = std::move(result);
}

// With a fail_open message set, copies it (cut to TH_ERROR_SIZE) and fails. Otherwise creates a
// close-on-exec memfd, records its inode for last_inode, counts the open and always names it
// utun7.
int HelperDaemon::open_tun(void* ctx, char* ifname, char* err) {
  auto* self = static_cast<HelperDaemon*>(ctx);
  std::lock_guard lock(self->mutex_);
  if (!self->open_error_.empty()) {
    std::snprintf(err, TH_ERROR_SIZE, "%s", self->open_error_.c_str());
    return -1;
  }
  int fd = ::memfd_create("utun-fake", MFD_CLOEXEC);
  if (fd < 0) {
    std::snprintf(err, TH_ERROR_SIZE, "memfd_create: %s", std::strerror(errno));
    return -1;
  }
  self->inode_ = inode_of(fd);
  ++self->opens_;
  std::snprintf(ifname, TH_IFNAME_SIZE, "utun7");
  return fd;
}

// Copies argv up to its null entry and checks that argv[0] is the tool path. The hook runs before
// the lock is taken, and the answer's output is cut to TH_OUTPUT_SIZE.
int HelperDaemon::run_tool(void* ctx, const char* path, char* const argv[], char* out) {
  auto* self = static_cast<HelperDaemon*>(ctx);
  Argv call;
  for (char* const* a = argv; *a; ++a) call.emplace_back(*a);
  EXPECT_TRUE(!call.empty() && call[0] == path) << "argv[0] is not the tool's path";
  if (self->hook_) self->hook_(call);
  Result r = self->answer(call);
  std::snprintf(out, TH_OUTPUT_SIZE, "%s", r.out.c_str());
  return r.rc;
}

HelperDaemon::Result HelperDaemon::answer(const Argv& argv) {
  std::lock_guard lock(mutex_);
  calls_.push_back(argv);
  std::string joined;
  for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
  if (auto it = scripted_.find(joined); it != scripted_.end()) return it->second;
  if (joined == "/sbin/route -n get default")
    return {0, "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"};
  if (joined == "/usr/sbin/networksetup -listallhardwareports")
    return {0, "\nHardware Port: Thunderbolt Bridge\nDevice: bridge0\nEthernet Address: N/A\n\nHardware Port: Wi-Fi\nDevice: en0\nEthernet Address: a4:83:e7:00:00:01\n\nVLAN Configurations\n===================\n"};
  if (argv.size() == 3 && argv[1] == "-getdnsservers") return {0, saved_dns_};
  if (argv.size() >= 5 && argv[0] == "/sbin/route" && argv[3] == "-host") {
    if (argv[2] == "add") {
      if (host_routes_[argv[4]]) return {-1, "route: writing to routing socket: File exists\nadd host " + argv[4] + ": gateway " + argv[5] + ": File exists\n"};
      host_routes_[argv[4]] = true;
    } else if (argv[2] == "delete") {
      host_routes_.erase(argv[4]);
    }
  }
  return {0, ""};
}

}  // namespace quorb::test
