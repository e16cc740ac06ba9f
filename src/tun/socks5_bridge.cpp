/*
 * Opens a TCP connection to the local proxy's SOCKS5 port and runs a no-auth CONNECT handshake
 * over it, returning a stream ready for relaying. open_bridge_socket either takes a literal socket
 * address or resolves host and port, then tries the endpoints in order. socks5_bridge_connect
 * sends the greeting, checks the chosen method, sends the CONNECT request, and reads the reply
 * piece by piece with Socks5ReplyReader. Failures are sorted as connect errors (no socket), relay
 * errors (I/O during the handshake), handshake errors (a refusing or malformed reply) and config
 * errors (a request that cannot be built).
 */
#include "tun/socks5_bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/protected_dial.h"
#include "net/tcp_stream.h"
#include "proxy/socks5_client.h"
#include "tun/detail/internal.h"

namespace quorb::tun {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::ConnectorError;

std::string hex_byte_list(ByteView b) {
  std::string out = "[";
  // Each byte after the first gets a ", " separator: bytes 05 and ff give "[05, ff]"; no bytes
  // give "[]".
  for (std::size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02x}", i ? ", " : "", b[i]);
  return out + "]";
}

asio::awaitable<IoResult<tcp::socket>> open_bridge_socket(std::string addr) {
  net::TcpEndpoints endpoints;
  if (auto literal = net::parse_socket_addr(addr)) {
    endpoints.push_back(*literal);
  } else {
    // The last colon splits host from port, so the port is whatever follows it; a string with no
    // colon is rejected before any lookup.
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) co_return io_fail(IoErrorKind::InvalidInput, "invalid socket address");
    auto resolved = co_await net::system_resolve(addr.substr(0, colon), addr.substr(colon + 1));
    if (!resolved) co_return std::unexpected(resolved.error());
    endpoints = std::move(*resolved);
  }
  // One named result: g++ 12 mishandles co_return of a converted temporary
  // after a co_await in a loop.
  IoResult<tcp::socket> result = std::unexpected(IoError(IoErrorKind::InvalidInput, "could not resolve to any address"));
  // Each endpoint gets a fresh socket. The first one that connects ends the loop; otherwise result
  // holds the last endpoint's error. With no endpoints, the initial InvalidInput error is
  // returned.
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
  // A refused TCP_NODELAY is only logged at debug level; the connection is still used.
  opened->set_option(tcp::no_delay(true), ec);
  if (ec)
    detail::tun_log().debug("failed to set TCP_NODELAY for SOCKS5 bridge {}: {}", bridge_addr,
                            IoError::from_error_code(ec).to_string());
  auto stream = std::make_unique<net::TcpStream>(std::move(*opened));
  // Any read or write failure after the connection exists is wrapped as a relay error.
  auto relay_error = [](IoError e) { return std::unexpected(ConnectorError::relay(std::move(e))); };

  if (auto w = co_await net::write_all(*stream, proxy::kSocks5NoAuthGreeting); !w)
    co_return relay_error(std::move(w.error()));
  std::uint8_t method[2];
  if (auto r = co_await net::read_exact(*stream, method); !r) co_return relay_error(std::move(r.error()));
  // The method reply is exactly two bytes. Anything other than an accepted no-auth choice is a
  // handshake error that shows both bytes in hex.
  if (!proxy::socks5_no_auth_accepted(method))
    co_return std::unexpected(
        ConnectorError::handshake(fmt::format("SOCKS5 bridge rejected auth method: {}", hex_byte_list(method))));

  auto request = proxy::socks5_connect_request(host, port);
  // No request can be built for a host that does not fit the request encoding; that is a config
  // error, reported before anything is sent.
  if (!request)
    co_return std::unexpected(ConnectorError::config(fmt::format("target host too long for SOCKS5 bridge: {}", host)));
  if (auto w = co_await net::write_all(*stream, *request); !w) co_return relay_error(std::move(w.error()));

  // Exactly the reply's bytes: what follows it is relayed data.
  proxy::Socks5ReplyReader reply;
  std::uint8_t field[257];
  // Each pass reads exactly wanted() bytes into the shared buffer. No byte beyond the reply's end
  // is ever taken from the stream.
  while (reply.step() != proxy::Socks5ReplyReader::Step::Done) {
    const MutableByteView into(field, reply.wanted());
    if (auto r = co_await net::read_exact(*stream, into); !r) co_return relay_error(std::move(r.error()));
    auto fed = reply.feed(into);
    if (!fed) {
      const auto& head = fed.error().head;
      // head[3] is the reply header's address-type byte. Any other reply error shows the whole
      // header in hex.
      if (fed.error().kind == proxy::Socks5ReplyError::Kind::UnknownAddressType)
        co_return std::unexpected(
            ConnectorError::handshake(fmt::format("SOCKS5 bridge returned unknown address type {}", head[3])));
      co_return std::unexpected(
          ConnectorError::handshake(fmt::format("SOCKS5 bridge connect failed reply={}", hex_byte_list(head))));
    }
  }
  // The connected stream is returned with the reply fully consumed.
  co_return net::ProxyStreamPtr(std::move(stream));
}

}  // namespace quorb::tun
