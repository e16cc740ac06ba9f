#include "tun/socks5_bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/protected_dial.h"
#include "net/tcp_stream.h"
#include "tun/detail/internal.h"

namespace quorb::tun {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::ConnectorError;

std::string hex_byte_list(ByteView b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02x}", i ? ", " : "", b[i]);
  return out + "]";
}

asio::awaitable<IoResult<tcp::socket>> open_bridge_socket(std::string addr) {
  net::TcpEndpoints endpoints;
  if (auto literal = net::parse_socket_addr(addr)) {
    endpoints.push_back(*literal);
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) co_return io_fail(IoErrorKind::InvalidInput, "invalid socket address");
    auto resolved = co_await net::system_resolve(addr.substr(0, colon), addr.substr(colon + 1));
    if (!resolved) co_return std::unexpected(resolved.error());
    endpoints = std::move(*resolved);
  }
  // One named result: g++ 12 mishandles co_return of a converted temporary
  // after a co_await in a loop.
  IoResult<tcp::socket> result = std::unexpected(IoError(IoErrorKind::InvalidInput, "could not resolve to any address"));
  for (const auto& ep : endpoints) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      result = std::move(socket);
      break;
    }
    result = std::unexpected(IoError::from_error_code(ec));
  }
  co_return result;
}

asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> socks5_bridge_connect(std::string bridge_addr,
                                                                                 std::string host,
                                                                                 std::uint16_t port) {
  auto opened = co_await open_bridge_socket(bridge_addr);
  if (!opened) co_return std::unexpected(ConnectorError::connect(std::move(opened.error())));
  boost::system::error_code ec;
  opened->set_option(tcp::no_delay(true), ec);
  if (ec)
    detail::tun_log().debug("failed to set TCP_NODELAY for SOCKS5 bridge {}: {}", bridge_addr,
                            IoError::from_error_code(ec).to_string());
  auto stream = std::make_unique<net::TcpStream>(std::move(*opened));
  auto relay_error = [](IoError e) { return std::unexpected(ConnectorError::relay(std::move(e))); };

  static constexpr std::uint8_t kGreeting[] = {0x05, 0x01, 0x00};
  if (auto w = co_await net::write_all(*stream, kGreeting); !w) co_return relay_error(std::move(w.error()));
  std::uint8_t method[2];
  if (auto r = co_await net::read_exact(*stream, method); !r) co_return relay_error(std::move(r.error()));
  if (method[0] != 0x05 || method[1] != 0x00)
    co_return std::unexpected(
        ConnectorError::handshake(fmt::format("SOCKS5 bridge rejected auth method: {}", hex_byte_list(method))));

  if (host.size() >= 256)
    co_return std::unexpected(ConnectorError::config(fmt::format("target host too long for SOCKS5 bridge: {}", host)));
  Bytes request(5 + host.size() + 2);
  request[0] = 0x05;
  request[1] = 0x01;
  request[3] = 0x03;
  request[4] = static_cast<std::uint8_t>(host.size());
  std::copy(host.begin(), host.end(), request.begin() + 5);
  request[5 + host.size()] = static_cast<std::uint8_t>(port >> 8);
  request[6 + host.size()] = static_cast<std::uint8_t>(port);
  if (auto w = co_await net::write_all(*stream, request); !w) co_return relay_error(std::move(w.error()));

  std::uint8_t reply[4];
  if (auto r = co_await net::read_exact(*stream, reply); !r) co_return relay_error(std::move(r.error()));
  if (reply[0] != 0x05 || reply[1] != 0x00)
    co_return std::unexpected(
        ConnectorError::handshake(fmt::format("SOCKS5 bridge connect failed reply={}", hex_byte_list(reply))));
  std::size_t rest = 0;
  switch (reply[3]) {
    case 0x01: rest = 6; break;
    case 0x04: rest = 18; break;
    case 0x03: {
      std::uint8_t len = 0;
      if (auto r = co_await net::read_exact(*stream, MutableByteView(&len, 1)); !r)
        co_return relay_error(std::move(r.error()));
      rest = std::size_t{len} + 2;
      break;
    }
    default:
      co_return std::unexpected(
          ConnectorError::handshake(fmt::format("SOCKS5 bridge returned unknown address type {}", reply[3])));
  }
  std::uint8_t discard[257];
  if (auto r = co_await net::read_exact(*stream, MutableByteView(discard, rest)); !r)
    co_return relay_error(std::move(r.error()));
  co_return net::ProxyStreamPtr(std::move(stream));
}

}  // namespace quorb::tun
