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
  cv_.notify_all();
}

std::vector<LocalProxyEvent> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<LocalProxyEvent> RecordingSink::wait_for(const std::function<bool(const LocalProxyEvent&)>& pred) const {
  std::unique_lock lock(mutex_);
  std::optional<LocalProxyEvent> found;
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

std::shared_ptr<ScriptedUpstream> ScriptedUpstream::to_port(std::uint16_t port) {
  return std::shared_ptr<ScriptedUpstream>(new ScriptedUpstream(Mode::ToPort, port, std::nullopt));
}
std::shared_ptr<ScriptedUpstream> ScriptedUpstream::failing(net::ConnectorError error) {
  return std::shared_ptr<ScriptedUpstream>(new ScriptedUpstream(Mode::Fail, 0, std::move(error)));
}
std::shared_ptr<ScriptedUpstream> ScriptedUpstream::hanging() {
  return std::shared_ptr<ScriptedUpstream>(new ScriptedUpstream(Mode::Hang, 0, std::nullopt));
}

std::vector<std::string> ScriptedUpstream::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> ScriptedUpstream::connect_stream(std::string host,
                                                                                          std::uint16_t port) {
  {
    std::lock_guard lock(mutex_);
    targets_.push_back(host + ":" + std::to_string(port));
  }
  switch (mode_) {
    case Mode::Fail: co_return std::unexpected(*error_);
    case Mode::Hang:
      co_await sleep_for(std::chrono::hours(1));
      co_return std::unexpected(net::ConnectorError::handshake("woke up"));
    case Mode::ToPort: break;
  }
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port_},
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(net::ConnectorError::connect(IoError::from_error_code(ec)));
  co_return std::make_unique<net::TcpStream>(std::move(socket));
}

asio::awaitable<net::ConnectorResult<Bytes>> ScriptedUpstream::relay_udp(std::string host, std::uint16_t port,
                                                                       Bytes payload) {
  {
    std::lock_guard lock(mutex_);
    targets_.push_back("udp " + host + ":" + std::to_string(port));
  }
  if (mode_ == Mode::Fail) co_return std::unexpected(*error_);
  Bytes answer;
  put_bytes(answer, kUdpAnswerPrefix);
  put_bytes(answer, payload);
  co_return answer;
}

namespace {

net::ConnectorError handshake_error(std::string text) { return net::ConnectorError::handshake(std::move(text)); }

// The SOCKS5 address field of a target.
Bytes socks5_address(const std::string& host, std::uint16_t port) {
  auto target = net::TargetAddress::from_host(host);
  Bytes out;
  switch (target.kind()) {
    case net::TargetAddress::Kind::Ipv4:
      put_u8(out, 1);
      put_bytes(out, target.ipv4_bytes());
      break;
    case net::TargetAddress::Kind::Ipv6:
      put_u8(out, 4);
      put_bytes(out, target.ipv6_bytes());
      break;
    case net::TargetAddress::Kind::Domain:
      put_u8(out, 3);
      put_u8(out, static_cast<std::uint8_t>(host.size()));
      put_bytes(out, host);
      break;
  }
  put_be16(out, port);
  return out;
}

// Greeting and one request on a connection to the SOCKS5 server; the reply's
// bound address is read and dropped.
asio::awaitable<net::ConnectorResult<Bytes>> socks5_request(net::TcpStream& s, std::uint8_t command, Bytes address) {
  Bytes hello{5, 1, 0};
  if (auto w = co_await net::write_all(s, hello); !w) co_return std::unexpected(net::ConnectorError::connect(w.error()));
  std::array<std::uint8_t, 2> method;
  if (auto r = co_await net::read_exact(s, method); !r) co_return std::unexpected(net::ConnectorError::connect(r.error()));
  if (method[0] != 5 || method[1] != 0) co_return std::unexpected(handshake_error("SOCKS5 method refused"));
  Bytes request{5, command, 0};
  put_bytes(request, address);
  if (auto w = co_await net::write_all(s, request); !w) co_return std::unexpected(net::ConnectorError::connect(w.error()));
  std::array<std::uint8_t, 4> head;
  if (auto r = co_await net::read_exact(s, head); !r) co_return std::unexpected(net::ConnectorError::connect(r.error()));
  if (head[1] != 0) co_return std::unexpected(handshake_error("SOCKS5 reply " + std::to_string(head[1])));
  std::size_t rest = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
  if (head[3] == 3) {
    std::array<std::uint8_t, 1> n;
    if (auto r = co_await net::read_exact(s, n); !r) co_return std::unexpected(net::ConnectorError::connect(r.error()));
    rest = n[0];
  }
  Bytes bound(rest + 2);
  if (auto r = co_await net::read_exact(s, bound); !r) co_return std::unexpected(net::ConnectorError::connect(r.error()));
  co_return bound;
}

asio::awaitable<net::ConnectorResult<net::TcpStream>> dial_socks(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(net::ConnectorError::connect(IoError::from_error_code(ec)));
  co_return net::TcpStream(std::move(socket));
}

}  // namespace

asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> Socks5TestUpstream::connect_stream(std::string host,
                                                                                            std::uint16_t port) {
  auto s = co_await dial_socks(socks_port_);
  if (!s) co_return std::unexpected(s.error());
  auto stream = std::make_unique<net::TcpStream>(std::move(*s));
  if (auto r = co_await socks5_request(*stream, 1, socks5_address(host, port)); !r) co_return std::unexpected(r.error());
  co_return stream;
}

asio::awaitable<net::ConnectorResult<Bytes>> Socks5TestUpstream::relay_udp(std::string host, std::uint16_t port,
                                                                         Bytes payload) {
  auto control = co_await dial_socks(socks_port_);
  if (!control) co_return std::unexpected(control.error());
  Bytes any_address(7, 0);  // 0.0.0.0:0
  any_address[0] = 1;
  auto bound = co_await socks5_request(*control, 3, std::move(any_address));
  if (!bound) co_return std::unexpected(bound.error());
  // The relay's port; ss-local and v2ray answer with an IPv4 address.
  const std::uint16_t relay_port = load_be16(bound->data() + bound->size() - 2);
  udp::socket socket(co_await asio::this_coro::executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  Bytes datagram(3, 0);
  put_bytes(datagram, socks5_address(host, port));
  put_bytes(datagram, payload);
  auto token = asio::as_tuple(asio::use_awaitable);
  auto sent = co_await socket.async_send_to(asio::buffer(datagram),
                                            udp::endpoint(asio::ip::address_v4::loopback(), relay_port), token);
  if (auto ec = std::get<0>(sent)) co_return std::unexpected(net::ConnectorError::relay(IoError::from_error_code(ec)));
  Bytes answer(65535);
  udp::endpoint from;
  auto got = co_await with_timeout(socket.async_receive_from(asio::buffer(answer), from, token), std::chrono::seconds(5));
  if (!got) co_return std::unexpected(net::ConnectorError::relay(IoError(IoErrorKind::TimedOut)));
  if (auto ec = std::get<0>(*got)) co_return std::unexpected(net::ConnectorError::relay(IoError::from_error_code(ec)));
  const std::size_t n = std::get<1>(*got);
  // Strip 00 00 00 and the address.
  if (n < 10) co_return std::unexpected(handshake_error("short SOCKS5 UDP answer"));
  std::size_t at = answer[3] == 1 ? 8 : answer[3] == 4 ? 20 : 5 + answer[4];
  if (n < at + 2) co_return std::unexpected(handshake_error("short SOCKS5 UDP answer"));
  co_return Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at + 2), answer.begin() + static_cast<std::ptrdiff_t>(n));
}

RunningProxy::RunningProxy(ProxyUpstreamPtr upstream, policy::PolicyConfig config, bool with_sink)
    : proxy(std::make_unique<LocalProxy>("127.0.0.1:0", std::move(upstream), std::move(config))) {
  if (with_sink) {
    sink = std::make_shared<RecordingSink>();
    proxy->with_event_sink(sink);
  }
  auto started = quorb::test::run_async(proxy->start());
  if (!started) throw std::runtime_error("proxy start failed: " + started.error().to_string());
  port = *started;
  // Clients may run on any worker: have every worker's reactor descriptors
  // open, so that tests counting descriptors see only the connections'.
  quorb::test::open_runtime_descriptors();
}

RunningProxy::~RunningProxy() {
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
  s.send_all(std::string("\x05\x01\x00", 3));
  EXPECT_EQ(s.read_exactly(2), std::string("\x05\x00", 2));
  std::string request("\x05\x01\x00", 3);
  request.push_back(static_cast<char>(atyp));
  if (atyp == 1) {
    auto ip = asio::ip::make_address_v4(std::string(host)).to_bytes();
    request.append(reinterpret_cast<const char*>(ip.data()), 4);
  } else if (atyp == 3) {
    request.push_back(static_cast<char>(host.size()));
    request.append(host);
  } else {
    request.append(host);
  }
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xff));
  s.send_all(request);
  return s.read_exactly(10);
}

std::string socks5_udp_ipv4(std::string_view ip4_dotted, std::uint16_t port, std::string_view payload) {
  auto ip = asio::ip::make_address_v4(std::string(ip4_dotted)).to_bytes();
  std::string d("\x00\x00\x00\x01", 4);
  d.append(reinterpret_cast<const char*>(ip.data()), 4);
  d.push_back(static_cast<char>(port >> 8));
  d.push_back(static_cast<char>(port & 0xff));
  d.append(payload);
  return d;
}

std::string socks5_udp_domain(std::string_view domain, std::uint16_t port, std::string_view payload) {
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
    if (n == 0 || errno == ECONNRESET) return out;
    if (errno == EINTR) continue;
    throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
  }
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorb::proxy::test
