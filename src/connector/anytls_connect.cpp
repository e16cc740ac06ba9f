/*
 * Opens AnyTLS streams on a session taken from the connector's pool, and runs one UDP exchange
 * over such a stream. Both public calls go through open_anytls, which fetches the pool, gets or
 * creates the session for kind and the connector's server and port, and opens one stream flagged
 * for TCP or UDP. Pool and session errors pass through unchanged, while a failure to open the
 * stream becomes a Relay error. The UDP exchange sends one length-prefixed datagram, half-closes
 * the stream, and reads one length-prefixed reply.
 */
#include "connector/anytls_connect.h"

#include "connector/anytls_pool.h"
#include "protocol/anytls/stream.h"

namespace quorb::connector {

namespace asio = boost::asio;
namespace anytls = protocol::anytls;

namespace {

asio::awaitable<ConnectorResult<std::unique_ptr<anytls::AnyTlsStream>>> open_anytls(
    const ProxyConnector& connector, const AnyTlsKind& kind, anytls::AnyTlsDestination destination, bool udp) {
  using R = ConnectorResult<std::unique_ptr<anytls::AnyTlsStream>>;
  auto pool = connector.anytls_pool();
  if (!pool) co_return R(std::unexpected(std::move(pool.error())));
  // The session is keyed by kind's settings plus the connector's server and port, so connectors
  // sharing the same pool and settings reuse one session.
  auto session = co_await (*pool)->get_or_create(kind, connector.server(), connector.server_port());
  if (!session) co_return R(std::unexpected(std::move(session.error())));
  auto stream = co_await anytls::AnyTlsClientSession::open_stream(std::move(*session), std::move(destination), udp);
  if (!stream) co_return R(std::unexpected(ConnectorError::relay(std::move(stream.error()))));
  co_return R(std::move(*stream));
}

}  // namespace

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_anytls_stream(const ProxyConnector& connector,
                                                                            const AnyTlsKind& kind,
                                                                            net::TargetAddress target,
                                                                            std::uint16_t port) {
  auto destination = anytls::AnyTlsDestination::from_target(target, port);
  auto stream = co_await open_anytls(connector, kind, std::move(destination), false);
  // A stream-open failure is already wrapped as Relay inside open_anytls, so it is forwarded as
  // is.
  if (!stream) co_return ConnectorResult<net::ProxyStreamPtr>(std::unexpected(std::move(stream.error())));
  net::ProxyStreamPtr out = std::move(*stream);
  co_return ConnectorResult<net::ProxyStreamPtr>(std::move(out));
}

asio::awaitable<ConnectorResult<Bytes>> relay_anytls_udp(const ProxyConnector& connector, const AnyTlsKind& kind,
                                                         std::string host, std::uint16_t port, Bytes payload) {
  using R = ConnectorResult<Bytes>;
  auto destination = anytls::AnyTlsDestination::from_host(host, port);
  auto opened = co_await open_anytls(connector, kind, std::move(destination), true);
  if (!opened) co_return R(std::unexpected(std::move(opened.error())));
  auto stream = std::move(*opened);
  // 65535 is the largest length the 2-byte prefix can carry.
  if (payload.size() > 65535) {
    co_return R(std::unexpected(
        ConnectorError::relay(IoError(IoErrorKind::InvalidInput, "anytls udp payload exceeds u16::MAX"))));
  }
  // Frame is a big-endian length followed by the payload: a 300-byte payload gives a 302-byte
  // packet starting 0x01 0x2C.
  Bytes packet(2 + payload.size());
  store_be16(packet.data(), static_cast<std::uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), packet.begin() + 2);
  auto written = co_await net::write_all(*stream, packet);
  if (!written) co_return R(std::unexpected(ConnectorError::relay(std::move(written.error()))));
  // Half-closing after the write ends the request side, so the peer sees exactly one datagram
  // before the reply is read.
  auto shut = co_await stream->shutdown();
  if (!shut) co_return R(std::unexpected(ConnectorError::relay(std::move(shut.error()))));

  std::array<std::uint8_t, 2> head{};
  auto got = co_await net::read_exact(*stream, head);
  Bytes reply;
  if (got) {
    // The reply buffer is sized from the 2-byte header before its body is read.
    reply.resize(load_be16(head.data()));
    got = co_await net::read_exact(*stream, reply);
  }
  if (!got) {
    // End of stream during either the header read or the body read gets this fixed message; any
    // other I/O error keeps its own.
    if (got.error().kind() == IoErrorKind::UnexpectedEof) {
      co_return R(std::unexpected(
          ConnectorError::relay(IoError(IoErrorKind::UnexpectedEof, "anytls udp stream closed before reply"))));
    }
    co_return R(std::unexpected(ConnectorError::relay(std::move(got.error()))));
  }
  co_return R(std::move(reply));
}

}  // namespace quorb::connector
