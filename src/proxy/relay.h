#pragma once
// The byte relay between a local client and its upstream.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/stop_signal.h"
#include "net/connector_error.h"
#include "net/proxy_stream.h"
#include "proxy/local_proxy_stats.h"

namespace quorb::proxy {

// The relay buffer of one direction: it lives only while its source has
// bytes ready; a quiet side waits for readiness without one, whatever the
// stream.
inline constexpr std::size_t kRelayChunk = 32 * 1024;

// A relay with one direction ended ends after this long without traffic;
// with both open it has no idle limit.
inline constexpr auto kRelayHalfClosedIdle = std::chrono::seconds(60);

struct RelayTotals {
  std::uint64_t up = 0;    // read from the client
  std::uint64_t down = 0;  // written to the client
};

using RelayResult = net::ConnectorResult<RelayTotals>;
using RelayDone = std::move_only_function<void(RelayResult)>;

// What else ends a relay besides both directions ending or an error. Each
// ends it with a Relay error carrying its own I/O error.
struct RelayLimits {
  // No byte written either way for this long.
  std::optional<std::chrono::steady_clock::duration> idle;
  IoError idle_error;
  // Once one direction has ended, no byte written for this long.
  std::optional<std::chrono::steady_clock::duration> half_closed_idle;
  IoError half_closed_error;
  // Stop requested (or already requested at the start).
  std::shared_ptr<StopSignal> stop;
  IoError stop_error;
  // Completes (with the error to report) when the relay must end; cancelled
  // when the relay ends first.
  std::function<boost::asio::awaitable<IoError>()> watch;
};

// A relay's end: the bytes it moved, whether or not it failed. (Not an
// aggregate: g++ 12 destroys aggregates passed between coroutines twice.)
struct RelayOutcome {
  RelayOutcome() = default;
  RelayOutcome(RelayTotals t, std::optional<net::ConnectorError> e) : totals(t), error(std::move(e)) {}

  RelayTotals totals;
  std::optional<net::ConnectorError> error;
};

// Copies both ways until both directions reached end of stream; the end of
// one side shuts down the other side's write half. An error in either
// direction ends both. client_prefix (bytes already read from the client)
// goes upstream first. stats (when given) grows as chunks pass.
// (limits is copied before the first suspension.)
boost::asio::awaitable<RelayOutcome> relay_streams(net::ProxyStream& client, net::ProxyStream& upstream,
                                                   const RelayLimits& limits, LocalProxyStats* stats = nullptr,
                                                   Bytes client_prefix = {});

// relay_streams without limits, as a result.
boost::asio::awaitable<RelayResult> relay_client_streams(net::ProxyStream& client, net::ProxyStream& upstream,
                                                         LocalProxyStats& stats, Bytes client_prefix = {});

// The same, started on ex without a waiting caller: the relay owns both
// streams and the counters' reference, and calls done on ex once at its end.
// Nothing of the relay is left after done returns.
// Its half-closed idle limit is kRelayHalfClosedIdle unless given.
void start_relay(const boost::asio::any_io_executor& ex, net::ProxyStreamPtr client, net::ProxyStreamPtr upstream,
                 std::shared_ptr<LocalProxyStats> stats, Bytes client_prefix, RelayDone done,
                 std::chrono::steady_clock::duration half_closed_idle = kRelayHalfClosedIdle);

}  // namespace quorb::proxy
