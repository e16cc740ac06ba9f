/*
 * Support code for the local proxy tests. RecordingSink stores each proxy event under a mutex and
 * wakes waiters. RunningProxy starts a LocalProxy to completion on the test runtime, optionally
 * with a sink, and stops it when destroyed. Free functions build SOCKS5 CONNECT and UDP request
 * bytes, open a loopback listener, read a socket to its close and poll a condition.
 */
#include "proxy_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/timeout.h"
#include "net/target_address.h"
#include "net/tcp_stream.h"
#include "support/async_test.h"

namespace quorb::proxy::test {
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

void RecordingSink::on_event(const LocalProxyEvent& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
  // Notifying after each append makes a waiting wait_for rescan the whole list.
  cv_.notify_all();
}

std::vector<LocalProxyEvent> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<LocalProxyEvent> RecordingSink::wait_for(const std::function<bool(const LocalProxyEvent&)>& pred) const {
  std::unique_lock lock(mutex_);
  std::optional<LocalProxyEvent> found;
  // Each wake rescans every recorded event, so an event recorded before the call still matches.
  // The first match in recording order wins. On timeout, found stays empty.
  cv_.wait_for(lock, std::chrono::seconds(10), [&] {
    for (const auto& e : events_)
      if (pred(e)) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

RunningProxy::RunningProxy(connector::ProxyConnector node, policy::PolicyConfig config, bool with_sink,
                           std::string listen)
    : proxy(std::make_unique<LocalProxy>(std::move(listen), std::move(node), std::move(config))) {
  if (with_sink) {
    sink = std::make_shared<RecordingSink>();
    // The sink is attached before start(), so events from the start on reach it.
    proxy->with_event_sink(sink);
  }
  auto started = quorb::test::run_async(proxy->start());
  // A failed start throws, so the object is never built without a port.
  if (!started) throw std::runtime_error("proxy start failed: " + started.error().to_string());
  port = *started;
  // Clients may run on any worker: have every worker's reactor descriptors
  // open, so that tests counting descriptors see only the connections'.
  quorb::test::open_runtime_descriptors();
}

RunningProxy::~RunningProxy() {
  // stop() runs only if the proxy is still running, and its result is ignored.
  if (proxy->running()) (void)proxy->stop();
}

void RunningProxy::wait_idle() const {
  EXPECT_TRUE(eventually([&] { return proxy->stats_snapshot().gauges.at("active_connections") == 0; }))
      << "sessions still open";
}

policy::PolicyConfig global_mode() {
  policy::PolicyConfig c;
  c.mode = policy::ProxyMode::Global;
  return c;
}

policy::PolicyConfig rule_mode_default(policy::RuleAction action) {
  policy::PolicyConfig c;
  c.mode = policy::ProxyMode::Rule;
  c.default_action = std::move(action);
  return c;
}

std::string socks5_connect(TestSocket& s, std::uint8_t atyp, std::string_view host, std::uint16_t port) {
  // The greeting is version 5, one method, method 0, and the reply must select method 0.
  s.send_all(std::string("\x05\x01\x00", 3));
  EXPECT_EQ(s.read_exactly(2), std::string("\x05\x00", 2));
  std::string request("\x05\x01\x00", 3);
  request.push_back(static_cast<char>(atyp));
  // Type 1 packs the dotted address into 4 bytes, and type 3 prefixes a length byte. Any other
  // type appends host as given, which is 16 raw bytes for type 4.
  if (atyp == 1) {
    auto ip = asio::ip::make_address_v4(std::string(host)).to_bytes();
    request.append(reinterpret_cast<const char*>(ip.data()), 4);
  } else if (atyp == 3) {
    request.push_back(static_cast<char>(host.size()));
    request.append(host);
  } else {
    request.append(host);
  }
  // The port is big-endian: 8080 is 0x1F90, sent as 0x1F then 0x90.
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xff));
  s.send_all(request);
  // Ten bytes is the size of a reply carrying an IPv4 bound address.
  return s.read_exactly(10);
}

std::string socks5_udp_ipv4(std::string_view ip4_dotted, std::uint16_t port, std::string_view payload) {
  auto ip = asio::ip::make_address_v4(std::string(ip4_dotted)).to_bytes();
  // Two reserved zero bytes, fragment 0, then address type 1.
  std::string d("\x00\x00\x00\x01", 4);
  d.append(reinterpret_cast<const char*>(ip.data()), 4);
  d.push_back(static_cast<char>(port >> 8));
  d.push_back(static_cast<char>(port & 0xff));
  d.append(payload);
  return d;
}

std::string socks5_udp_domain(std::string_view domain, std::uint16_t port, std::string_view payload) {
  // The same header with address type 3, then the length-prefixed domain.
  std::string d("\x00\x00\x00\x03", 4);
  d.push_back(static_cast<char>(domain.size()));
  d.append(domain);
  d.push_back(static_cast<char>(port >> 8));
  d.push_back(static_cast<char>(port & 0xff));
  d.append(payload);
  return d;
}

int listen_on_loopback(std::uint16_t* port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No port is set, so bind gets one from the system and getsockname reads it back.
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("listen on 127.0.0.1 failed");
  *port = ntohs(a.sin_port);
  return fd;
}

std::string read_until_close(TestSocket& s) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A reset counts as a close, so the bytes received before it are returned.
    if (n == 0 || errno == ECONNRESET) return out;
    if (errno == EINTR) continue;
    throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
  }
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // Checking once more after the deadline counts a condition that turns true at the last moment.
    if (std::chrono::steady_clock::now() > deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorb::proxy::test
