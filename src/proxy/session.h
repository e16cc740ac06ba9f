#pragma once
// One accepted client connection: SOCKS5 or HTTP by the first byte, then the
// route, the upstream and the relay.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "net/connector_error.h"
#include "net/proxy_stream.h"
#include "policy/engine.h"
#include "proxy/events.h"
#include "proxy/local_proxy_stats.h"
#include "connector/connector_cell.h"

namespace quorb::proxy {

// A client's SOCKS5 greeting and request, or its HTTP request head, must
// arrive within this limit.
inline constexpr int kNegotiationLimitSeconds = 10;

using DirectDial = std::function<boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>>(
    std::string host, std::uint16_t port, std::optional<boost::asio::ip::tcp::endpoint> listener)>;

// What every task of one proxy shares.
struct SessionShared {
  std::shared_ptr<connector::ConnectorCell> connector;
  std::shared_ptr<policy::SharedPolicy> policy;
  std::shared_ptr<LocalProxyStats> stats;
  EventSinkPtr sink;
  // The proxy's own listening address: a target that reaches it is refused.
  boost::asio::ip::tcp::endpoint listener;
  // A client must have sent its whole request within this limit.
  std::chrono::steady_clock::duration negotiation_limit = std::chrono::seconds(kNegotiationLimitSeconds);
  // Opens direct targets; connect_direct_target when empty (tests and fuzz
  // targets give their own).
  DirectDial direct_dial;
};

// Holds one count of active_connections, and of the client's worker load
// when given; gives them back when destroyed.
class ActiveConnection {
 public:
  explicit ActiveConnection(std::shared_ptr<LocalProxyStats> stats,
                            std::shared_ptr<std::atomic<int>> worker_load = nullptr)
      : stats_(std::move(stats)), worker_load_(std::move(worker_load)) {}
  ActiveConnection(ActiveConnection&&) noexcept = default;
  ActiveConnection& operator=(ActiveConnection&&) = delete;
  ~ActiveConnection() {
    if (stats_) stats_->active_connections.fetch_sub(1, std::memory_order_relaxed);
    if (worker_load_) worker_load_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<LocalProxyStats> stats_;
  std::shared_ptr<std::atomic<int>> worker_load_;
};

// Upstream connections through the node must open within this limit.
inline constexpr int kProxyConnectLimitSeconds = 12;

// Serves the client; the error text when it ends in failure. A session that
// reaches its relay hands the connection, and active, to the relay and
// returns at once: the relay reports its own end.
boost::asio::awaitable<Result<void, std::string>> handle_client_session(boost::asio::ip::tcp::socket client,
                                                                        boost::asio::ip::tcp::endpoint peer,
                                                                        const SessionShared& shared,
                                                                        ActiveConnection& active);

// The same over any client stream (an in-memory one, say); a UDP ASSOCIATE
// request fails there.
boost::asio::awaitable<Result<void, std::string>> handle_client_stream(net::ProxyStreamPtr client,
                                                                       boost::asio::ip::tcp::endpoint peer,
                                                                       const SessionShared& shared,
                                                                       ActiveConnection& active);

// "failed to send SOCKS5 reply: {}" when the write fails.
boost::asio::awaitable<Result<void, std::string>> send_socks5_reply(net::ProxyStream& client, std::uint8_t code);

// host:port with IPv6 in brackets, as peers appear in messages.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace quorb::proxy
