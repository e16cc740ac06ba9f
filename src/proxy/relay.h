#pragma once
// The byte relay between a local client and its upstream.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "net/connector_error.h"
#include "net/proxy_stream.h"
#include "proxy/local_proxy_stats.h"

namespace quorb::proxy {

// Relay buffers: a TCP side gets one only while it has data to read; other
// streams read into a small buffer and switch to a full one while data flows.
inline constexpr std::size_t kRelayChunk = 32 * 1024;
inline constexpr std::size_t kRelaySmallChunk = 512;

struct RelayTotals {
  std::uint64_t up = 0;    // read from the client
  std::uint64_t down = 0;  // written to the client
};

// Copies both ways until both directions reached end of stream; the end of
// one side shuts down the other side's write half. An error in either
// direction ends both. client_prefix (bytes already read from the client)
// goes upstream first. stats.bytes_up and bytes_down grow as chunks pass.
boost::asio::awaitable<net::ConnectorResult<RelayTotals>> relay_client_streams(net::ProxyStream& client,
                                                                              net::ProxyStream& upstream,
                                                                              LocalProxyStats& stats,
                                                                              Bytes client_prefix = {});

}  // namespace quorb::proxy
