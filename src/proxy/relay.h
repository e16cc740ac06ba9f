#pragma once
// The byte relay between a local client and its upstream.
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "net/connector_error.h"
#include "net/proxy_stream.h"
#include "proxy/local_proxy_stats.h"

namespace quorb::proxy {

// The relay buffer of one direction: it lives only while its source has
// bytes ready; a quiet side waits for readiness without one, whatever the
// stream.
inline constexpr std::size_t kRelayChunk = 32 * 1024;

struct RelayTotals {
  std::uint64_t up = 0;    // read from the client
  std::uint64_t down = 0;  // written to the client
};

using RelayResult = net::ConnectorResult<RelayTotals>;
using RelayDone = std::move_only_function<void(RelayResult)>;

// Copies both ways until both directions reached end of stream; the end of
// one side shuts down the other side's write half. An error in either
// direction ends both. client_prefix (bytes already read from the client)
// goes upstream first. stats.bytes_up and bytes_down grow as chunks pass.
boost::asio::awaitable<RelayResult> relay_client_streams(net::ProxyStream& client, net::ProxyStream& upstream,
                                                         LocalProxyStats& stats, Bytes client_prefix = {});

// The same, started on ex without a waiting caller: the relay owns both
// streams and the counters' reference, and calls done on ex once at its end.
// Nothing of the relay is left after done returns.
void start_relay(const boost::asio::any_io_executor& ex, net::ProxyStreamPtr client, net::ProxyStreamPtr upstream,
                 std::shared_ptr<LocalProxyStats> stats, Bytes client_prefix, RelayDone done);

}  // namespace quorb::proxy
