/*
 * Gives Outbound its default behaviour and maps each node kind to its outbound. The defaults are
 * built on connect_stream: prepare adds nothing, connect_with_payload dials and then writes and
 * flushes the payload, and connect_probe_stream is a plain dial. make_outbound visits the kind
 * variant and calls the detail::outbound_for overload for the alternative it holds.
 */
#include "connector/outbound.h"

#include <variant>

#include "connector/detail/outbounds.h"
#include "connector/initial_payload.h"
#include "connector/proxy_connector.h"

namespace quorb::connector {

namespace asio = boost::asio;

void Outbound::prepare(const std::string&, detail::PreparedOutbound&) const {}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> Outbound::connect_with_payload(const ProxyConnector& c,
                                                                                     net::TargetAddress target,
                                                                                     std::uint16_t port,
                                                                                     Bytes payload) const {
  auto stream = co_await connect_stream(c, std::move(target), port);
  if (!stream) co_return stream;
  // If the payload write fails, the opened stream is dropped and only the write error is returned.
  if (auto w = co_await write_initial_payload(**stream, payload); !w) co_return std::unexpected(std::move(w.error()));
  co_return stream;
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> Outbound::connect_probe_stream(const ProxyConnector& c,
                                                                                     net::TargetAddress target,
                                                                                     std::uint16_t port) const {
  auto r = co_await connect_stream(c, std::move(target), port);
  co_return r;
}

std::shared_ptr<const Outbound> make_outbound(const OutboundKind& kind) {
  return std::visit([](const auto& k) { return detail::outbound_for(k); }, kind);
}

}  // namespace quorb::connector
