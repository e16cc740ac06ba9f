/*
 * Gives connect_with_initial_payload its default: open the stream with connect_stream, then write
 * the payload through the connector's initial-payload writer.
 */
#include "proxy/upstream.h"

#include "connector/initial_payload.h"

namespace quorb::proxy {

boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> ProxyUpstream::connect_with_initial_payload(
    std::string host, std::uint16_t port, Bytes payload) {
  auto stream = co_await connect_stream(std::move(host), port);
  // A failed connect or an empty payload returns connect_stream's result untouched; after a failed
  // write the stream is dropped.
  if (!stream || payload.empty()) co_return stream;
  if (auto w = co_await connector::write_initial_payload(**stream, payload); !w)
    co_return std::unexpected(std::move(w.error()));
  co_return stream;
}

}  // namespace quorb::proxy
