#include "test_nodes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/bytes.h"
#include "net/target_address.h"
#include "protocol/shadowsocks/udp.h"
#include "proxy_test_support.h"
#include "support/free_port.h"

namespace quorb::proxy::test {
namespace {

namespace ss = protocol::shadowsocks;

// The header begins with this text. read_raw_target rejects any connection whose first bytes
// differ.
constexpr std::string_view kRawTargetMagic = "VAROZUDA1";
// Shared by connector() and loop(), so the client's packets decrypt on the node.
constexpr std::string_view kSsPassword = "node-password";

// Reads exactly n bytes; false on EOF or an error first.
bool recv_exact(int fd, std::uint8_t* out, std::size_t n) {
  // recv may return fewer bytes than asked for, so it loops. Bytes already read are lost when a
  // later read fails.
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that would
// end the test process.
bool send_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Big-endian: bytes 01 bb give 443.
std::optional<std::uint16_t> read_be16(int fd) {
  std::array<std::uint8_t, 2> b{};
  if (!recv_exact(fd, b.data(), 2)) return std::nullopt;
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

// The target of a raw-target header ("host:port"), or none.
std::optional<std::string> read_raw_target(int fd) {
  // Header layout: magic, a 2-byte prefix length, the prefix bytes (read and discarded), a 2-byte
  // host length, the host, and a 2-byte port. A short read or wrong magic anywhere gives none.
  std::string magic(kRawTargetMagic.size(), '\0');
  if (!recv_exact(fd, reinterpret_cast<std::uint8_t*>(magic.data()), magic.size()) || magic != kRawTargetMagic)
    return std::nullopt;
  auto prefix_len = read_be16(fd);
  if (!prefix_len) return std::nullopt;
  Bytes prefix(*prefix_len);
  if (!recv_exact(fd, prefix.data(), prefix.size())) return std::nullopt;
  auto host_len = read_be16(fd);
  if (!host_len) return std::nullopt;
  std::string host(*host_len, '\0');
  if (!recv_exact(fd, reinterpret_cast<std::uint8_t*>(host.data()), host.size())) return std::nullopt;
  auto port = read_be16(fd);
  if (!port) return std::nullopt;
  return host + ":" + std::to_string(*port);
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}


// Copies both ways until both sides have ended; EOF passes on as a half
// close, a reset as a reset. The caller closes both.
void relay(int a, int b) {
  // open[i] tracks whether side i can still be read. Once it has hit EOF its poll entry gets fd
  // -1, which poll skips.
  std::array<pollfd, 2> fds{pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}};
  std::array<bool, 2> open{true, true};
  std::array<std::uint8_t, 16384> buf{};
  while (open[0] || open[1]) {
    for (std::size_t i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i == 0 ? a : b) : -1;
    // Waits with no timeout. A signal interruption retries, and any other poll error abandons the
    // relay.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (!open[i] || fds[i].revents == 0) continue;
      const int from = i == 0 ? a : b, to = i == 0 ? b : a;
      const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      // Data was forwarded in full, so keep going.
      if (n > 0 && send_all(to, buf.data(), static_cast<std::size_t>(n))) continue;
      // EOF from one side half-closes the other's write end. The reverse direction keeps flowing
      // until it ends too.
      if (n == 0) {
        ::shutdown(to, SHUT_WR);
        open[i] = false;
        continue;
      }
      // A reset (or a failed send): the other side is reset too.
      linger l{1, 0};
      ::setsockopt(to, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      // With linger on and a zero timeout, the caller's later close of `to` sends a reset instead
      // of a normal FIN.
      return;
    }
  }
}

connector::ProxyConnector raw_target_connector(std::uint16_t port) {
  return connector::ProxyConnector("node", {"127.0.0.1", connector::RawTcpTarget{Bytes{'t'}}, port});
}

}  // namespace

RawTargetNode::RawTargetNode(std::uint16_t to_port) : to_port_(to_port) {
  // port_ is filled in by listen_on_loopback before the thread starts, so connector() can use it
  // right away.
  listener_ = listen_on_loopback(&port_, 64);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Shutting down the listener wakes accept() so the loop sees stopping_ and
// exits. Joining it first means no new worker gets added while the list is walked. Shutting down
// every tracked socket wakes workers blocked in recv. Only then are the workers joined.
RawTargetNode::~RawTargetNode() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  ::close(listener_);
}

connector::ProxyConnector RawTargetNode::connector() const { return raw_target_connector(port_); }

std::vector<std::string> RawTargetNode::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

// After shutdown has begun, new sockets are refused, so the caller closes them instead of leaving
// them untracked.
bool RawTargetNode::keep(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  open_.push_back(fd);
  return true;
}

// Interrupted or aborted accepts are retried. Any other error ends the loop, as does a refusal
// from keep().
void RawTargetNode::accept_loop() {
  for (;;) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (!keep(client)) {
      ::close(client);
      return;
    }
    // Taken under the lock so the destructor's join sees a stable list.
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

// Removing each socket from open_ and closing it under one lock means the destructor never shuts
// down a number that was closed and possibly reused.
void RawTargetNode::serve(int client) {
  // Closed only once out of the list, which the destructor shuts down.
  auto close_all = [this](std::initializer_list<int> fds) {
    std::lock_guard lock(mutex_);
    for (int fd : fds) {
      if (fd < 0) continue;
      open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
      ::close(fd);
    }
  };
  // A connection without a valid header is closed without being recorded.
  auto target = read_raw_target(client);
  if (!target) return close_all({client});
  {
    std::lock_guard lock(mutex_);
    // The target is recorded before the origin connect, so tests see it even when the origin
    // refuses.
    targets_.push_back(*target);
  }
  const int origin = connect_loopback(to_port_);
  // When the origin can't be reached or shutdown has begun, the client is reset instead of closed
  // normally.
  if (origin < 0 || !keep(origin)) {
    if (origin >= 0) ::close(origin);
    linger l{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return close_all({client});
  }
  relay(client, origin);
  close_all({client, origin});
}

connector::ProxyConnector hanging_node() {
  // Backlog 0 holds one connection; with it queued and never accepted,
  // later SYNs are dropped.
  static const std::uint16_t port = [] {
    // The client socket from connect_loopback is also kept open, and it is that socket that fills
    // the single backlog slot.
    std::uint16_t p = 0;
    const int listener = listen_on_loopback(&p, 0);
    (void)listener;  // open for the process's life
    (void)connect_loopback(p);
    return p;
  }();
  return raw_target_connector(port);
}

// A Trojan node using the HttpUpgrade transport with TLS turned on, at port 9 on loopback.
connector::ProxyConnector unsupported_node() {
  connector::TrojanTransportConfig t;
  t.transport = transport::TransportKind::HttpUpgrade;
  t.tls_enabled = true;
  return connector::ProxyConnector("node", {"127.0.0.1", connector::TrojanKind{"pw", t}, 9});
}

// A raw-target node at the port free_tcp_port returns.
connector::ProxyConnector refusing_node() { return raw_target_connector(quorb::test::free_tcp_port()); }

// The key text contains a space and "!", which are outside the base64 alphabet.
connector::ProxyConnector bad_key_shadowsocks_node() {
  const ss::ShadowsocksSettings settings{"node", "not base64!", ss::ShadowsocksCipher::Blake3Aes128Gcm};
  return connector::ProxyConnector("node",
                                   {"127.0.0.1", connector::ShadowsocksKind{settings, std::nullopt}, 9});
}

ShadowsocksUdpNode::ShadowsocksUdpNode() {
  // Binding with port 0 lets the kernel choose the port, which getsockname reads back into port_.
  socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(socket_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started only once port_ and the socket are set up.
  thread_ = std::thread([this] { loop(); });
}

ShadowsocksUdpNode::~ShadowsocksUdpNode() {
  // loop() polls with a 100 ms timeout, so it notices stopping_ within that time even if shutdown
  // doesn't wake poll. The socket is closed only after the thread has joined.
  stopping_ = true;
  ::shutdown(socket_, SHUT_RDWR);
  thread_.join();
  ::close(socket_);
}

// Uses the same password and cipher as loop(), so packets from this connector decrypt on the node.
connector::ProxyConnector ShadowsocksUdpNode::connector() const {
  const ss::ShadowsocksSettings settings{"node", std::string(kSsPassword), ss::ShadowsocksCipher::Aes128Gcm};
  return connector::ProxyConnector("node", {"127.0.0.1", connector::ShadowsocksKind{settings, std::nullopt}, port_});
}

std::vector<std::string> ShadowsocksUdpNode::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ShadowsocksUdpNode::loop() {
  // The AEAD family's packets read the same both ways: salt, then the
  // sealed address and payload.
  const ss::ShadowsocksClientConfig config{
      "node", {"node", std::string(kSsPassword), ss::ShadowsocksCipher::Aes128Gcm}, std::nullopt};
  // 65536 bytes holds any UDP datagram, so a read is never truncated.
  std::array<std::uint8_t, 65536> buf{};
  for (;;) {
    pollfd p{socket_, POLLIN, 0};
    // Empty polls just loop round, which is how stopping_ gets rechecked every 100 ms.
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) return;
    if (stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(socket_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    auto request = ss::decode_shadowsocks_udp_reply(config, ByteView(buf.data(), static_cast<std::size_t>(n)));
    // Packets that don't decrypt or parse are dropped without a reply.
    if (!request) continue;
    {
      std::lock_guard lock(mutex_);
      // Recorded with a "udp " prefix so tests can tell these targets from TCP ones.
      targets_.push_back("udp " + request->address.to_string(request->port));
    }
    Bytes answer;
    put_bytes(answer, kUdpAnswerPrefix);
    put_bytes(answer, request->payload);
    // The answer goes back under the request's own address and port, to the address it came from.
    // An encryption failure drops it silently.
    auto packet = ss::shadowsocks_encrypt_udp_packet(config, request->address, request->port, answer);
    if (!packet) continue;
    ::sendto(socket_, packet->data(), packet->size(), 0, reinterpret_cast<const sockaddr*>(&from), from_len);
  }
}

}  // namespace quorb::proxy::test
