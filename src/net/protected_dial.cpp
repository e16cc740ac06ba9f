#include "net/protected_dial.h"

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/channel.h"
#include "net/socket_protector.h"

namespace quorb::net {
namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<IoResult<TcpEndpoints>> system_resolve(std::string host, std::string port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category())
      co_return io_fail(IoErrorKind::Other, fmt::format("failed to lookup address information: {}", ec.message()));
    co_return std::unexpected(IoError::from_error_code(ec));
  }
  TcpEndpoints out;
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

std::optional<tcp::endpoint> parse_socket_addr(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (ip.is_v4() == (!text.empty() && text.front() == '[')) return std::nullopt;  // brackets only around IPv6
  return tcp::endpoint(ip, static_cast<std::uint16_t>(value));
}

IoError dual_stack_error(const IoError& first, const IoError& second) {
  return IoError(first.kind(), fmt::format("dual-stack connect failed: {}; {}", first.to_string(), second.to_string()));
}

IoError connect_task_error(std::string_view family_label, std::string_view failure) {
  return IoError(IoErrorKind::Other, fmt::format("{} connect task failed: {}", family_label, failure));
}

asio::awaitable<IoResult<tcp::socket>> connect_addrs_protected(TcpEndpoints addrs) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<IoError> last;
  for (const auto& ep : addrs) {
    tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(ep.protocol(), ec);
    if (ec) {
      last = IoError::from_error_code(ec);
      continue;
    }
    if (auto p = protect_tcp_fd(socket.native_handle()); !p) {
      last = p.error();
      continue;  // the socket closes as it goes out of scope
    }
    auto [cec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (cec) {
      last = IoError::from_error_code(cec);
      continue;
    }
    // Small writes (handshake flights, requests) go out at once instead of
    // waiting for the peer's delayed ACK.
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::move(socket);
  }
  if (last) co_return std::unexpected(std::move(*last));
  co_return io_fail(IoErrorKind::AddrNotAvailable, "no socket addresses available");
}

namespace {

struct FamilyOutcome {
  int family;  // 0 ipv4, 1 ipv6
  IoResult<tcp::socket> result;
};

// Both families at once; the first connection wins and the other attempt is
// aborted. When the caller stops waiting, the attempts run to their end and
// their sockets are closed with the channel.
asio::awaitable<IoResult<tcp::socket>> race_families(TcpEndpoints v4, TcpEndpoints v6) {
  auto ex = co_await asio::this_coro::executor;
  // Each attempt runs on its own strand, where its cancellation signal is used.
  std::array<asio::strand<asio::any_io_executor>, 2> strands{asio::make_strand(ex), asio::make_strand(ex)};
  auto results = std::make_shared<Channel<FamilyOutcome>>(2);
  auto signals = std::make_shared<std::array<asio::cancellation_signal, 2>>();
  static constexpr const char* kLabels[2] = {"ipv4", "ipv6"};

  TcpEndpoints lists[2] = {std::move(v4), std::move(v6)};
  for (int family = 0; family < 2; ++family) {
    auto attempt = [](TcpEndpoints addrs, int family,
                      std::shared_ptr<Channel<FamilyOutcome>> results) -> asio::awaitable<void> {
      IoResult<tcp::socket> r = io_fail(IoErrorKind::Other, "unreachable");
      try {
        r = co_await connect_addrs_protected(std::move(addrs));
      } catch (const std::exception& x) {
        r = std::unexpected(connect_task_error(kLabels[family], x.what()));
      }
      FamilyOutcome outcome{family, std::move(r)};
      results->try_send(outcome);
    };
    asio::co_spawn(strands[family], attempt(std::move(lists[family]), family, results),
                   asio::bind_cancellation_slot((*signals)[family].slot(), [signals](std::exception_ptr) {}));
  }

  auto first = co_await results->receive();
  if (!first) co_return io_fail(IoErrorKind::Other, "connect tasks ended without a result");
  if (first->result) {
    int other = 1 - first->family;
    asio::post(strands[other], [signals, other] { (*signals)[other].emit(asio::cancellation_type::terminal); });
    co_return std::move(first->result);
  }
  auto second = co_await results->receive();
  if (!second) co_return std::unexpected(first->result.error());
  if (second->result) co_return std::move(second->result);
  co_return std::unexpected(dual_stack_error(first->result.error(), second->result.error()));
}

}  // namespace

asio::awaitable<IoResult<tcp::socket>> connect_protected_tcp(std::string_view addr, const HostResolver& resolver) {
  TcpEndpoints endpoints;
  if (auto literal = parse_socket_addr(addr)) {
    endpoints.push_back(*literal);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) co_return io_fail(IoErrorKind::InvalidInput, "invalid socket address");
    std::string host(addr.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // An empty name would make the resolver answer with the loopback address.
    if (host.empty()) co_return io_fail(IoErrorKind::InvalidInput, "invalid socket address");
    auto resolved = co_await resolver(std::move(host), std::string(addr.substr(colon + 1)));
    if (!resolved) co_return std::unexpected(resolved.error());
    endpoints = std::move(*resolved);
  }
  if (endpoints.empty())
    co_return io_fail(IoErrorKind::AddrNotAvailable, fmt::format("no socket addresses resolved for {}", addr));

  TcpEndpoints v4, v6;
  for (const auto& ep : endpoints) (ep.address().is_v4() ? v4 : v6).push_back(ep);
  if (v6.empty()) co_return co_await connect_addrs_protected(std::move(v4));
  if (v4.empty()) co_return co_await connect_addrs_protected(std::move(v6));
  co_return co_await race_families(std::move(v4), std::move(v6));
}

IoResult<asio::ip::udp::socket> bind_protected_udp(const asio::any_io_executor& ex, std::string_view addr) {
  auto parsed = parse_socket_addr(addr);
  if (!parsed) return io_fail(IoErrorKind::InvalidInput, "invalid socket address");
  asio::ip::udp::endpoint ep(parsed->address(), parsed->port());
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(ep.protocol(), ec);
  if (!ec) socket.bind(ep, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  if (auto p = protect_udp_fd(socket.native_handle()); !p) return std::unexpected(p.error());
  return socket;
}

}  // namespace quorb::net
