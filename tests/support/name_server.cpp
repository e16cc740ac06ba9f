/*
 * A minimal DNS responder on UDP port 53 of a chosen IPv4 loopback address. It answers names found
 * in a fixed map and records the names it leaves unanswered. One thread polls the socket and a
 * wake descriptor; the destructor wakes it, joins it and closes both. PrivateNameServer moves into
 * a new mount namespace and bind-mounts a generated resolv.conf, which points at its server, and a
 * minimal hosts file over the system files, so the resolver there queries that server.
 */
#include "support/name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "support/detail/loop_server.h"

namespace quorb::test {
namespace {

// The question's name ("a.b.test") and the offset just past the question;
// 0 for a malformed query.
std::size_t parse_question(const std::uint8_t* p, std::size_t n, std::string& name) {
  // Skips the 12-byte header. The labels that follow are length-prefixed runs ending at a zero
  // byte; they are lowercased and joined with dots.
  std::size_t at = 12;
  name.clear();
  while (at < n && p[at] != 0) {
    const std::size_t len = p[at];
    // A label over 63 bytes or one running past the datagram rejects the query; compression
    // pointers fail the length test too.
    if (len > 63 || at + 1 + len > n) return 0;
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(p[at + 1 + i]));
    at += 1 + len;
  }
  // The root byte plus four bytes of type and class must fit. For example "a.test" from offset 12
  // reaches the root at 19, so the result is 24.
  if (at + 5 > n) return 0;
  return at + 5;  // the root label, type and class
}

}  // namespace

std::string process_loopback_address() {
  const auto pid = static_cast<unsigned>(::getpid());
  return "127.83." + std::to_string((pid >> 8) % 250 + 1) + "." + std::to_string(pid % 250 + 1);
}

StandInNameServer::StandInNameServer(std::string address, std::map<std::string, std::string> answered)
    : address_(std::move(address)), answered_(std::move(answered)) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  // A failure to create the socket, parse the address or bind throws before the wake descriptor or
  // the thread exist.
  if (socket_ < 0 || ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr) != 1 ||
      ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("name server: cannot bind " + address_ + ":53: " + std::strerror(errno));
  wake_ = detail::make_wake_fd();
  thread_ = std::thread([this] { run(); });
}

StandInNameServer::~StandInNameServer() {
  detail::wake(wake_);
  thread_.join();
  ::close(socket_);
  ::close(wake_);
}

std::size_t StandInNameServer::silent_names_seen() const {
  std::lock_guard lock(mutex_);
  return silent_.size();
}

void StandInNameServer::run() {
  pollfd fds[2] = {{wake_, POLLIN, 0}, {socket_, POLLIN, 0}};
  std::uint8_t buf[1500];
  std::string name;
  for (;;) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (!fds[1].revents) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t got = ::recvfrom(socket_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // Failed receives and datagrams shorter than a header get no reply.
    if (got < 12) continue;
    const auto n = static_cast<std::size_t>(got);
    const std::size_t end = parse_question(buf, n, name);
    if (end == 0) continue;
    auto it = answered_.find(name);
    // Unknown names get no reply at all, so the client waits for its own timeout; the name is
    // recorded for silent_names_seen().
    if (it == answered_.end()) {
      std::lock_guard lock(mutex_);
      silent_.insert(name);
      continue;
    }
    // end-4 and end-3 hold the question's type; only type 1 gets a record, and any other type gets
    // a reply with zero answers.
    const bool type_a = buf[end - 4] == 0 && buf[end - 3] == 1;
    // Header: the query's id, a response with recursion available and no
    // error; the question as asked; one A record pointing at the question.
    std::vector<std::uint8_t> out(buf, buf + end);
    out[2] = 0x80 | (buf[2] & 0x79);  // QR, opcode, RD
    out[3] = 0x80;                    // RA, no error
    out[4] = 0, out[5] = 1;           // one question
    out[6] = 0, out[7] = type_a ? 1 : 0;
    // Authority and additional counts are zeroed, and copying only up to end drops anything the
    // query carried after its question.
    for (int i = 8; i < 12; ++i) out[i] = 0;
    if (type_a) {
      const std::uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      out.insert(out.end(), std::begin(record), std::end(record));
      in_addr ip{};
      ::inet_pton(AF_INET, it->second.c_str(), &ip);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&ip);
      // The four address bytes go in as inet_pton wrote them, already in network order.
      out.insert(out.end(), b, b + 4);
    }
    ::sendto(socket_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

PrivateNameServer::PrivateNameServer(std::map<std::string, std::string> answered)
    : server(process_loopback_address(), std::move(answered)) {
  // These failures are reported as test failures rather than exceptions, so construction goes on.
  EXPECT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  // Making / recursively private keeps the bind mounts below from spreading back to the parent
  // namespace.
  EXPECT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  // With timeout:30 and attempts:3, a query for a name the server leaves unanswered keeps the
  // resolver waiting instead of failing quickly.
  auto resolv = dir.write("resolv.conf", "nameserver " + server.address() + "\noptions timeout:30 attempts:3\n");
  auto hosts = dir.write("hosts", "127.0.0.1 localhost\n");
  EXPECT_EQ(::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
}

}  // namespace quorb::test
