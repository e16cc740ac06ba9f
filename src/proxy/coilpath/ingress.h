#pragma once
// The local CoilPath ingress: a loopback TCP listener whose connections each
// become one CoilPath stream on a shared, cached carrier to the node. A
// connection may open with a "VAROZUDA1" target header naming its target;
// without one it goes to the configured target meta.
//
// Use: start_coilpath_ingress() on a runtime (the accept loop and the
// connection tasks run there), local_addr() for the port, events() for the
// event channel, stats() for the counters, abort_all() (or dropping the
// record) to stop everything it started.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/result.h"
#include "connector/coilpath/carrier.h"
#include "connector/coilpath/connect.h"

namespace quorb::proxy::coilpath {

namespace cc = connector::coilpath;
namespace pc = protocol::coilpath;

struct CoilPathIngressEvent {
  struct ConnectionAccepted {
    std::uint64_t connection_id = 0;
    std::uint64_t active_connections = 0;  // after the increment
  };
  struct ConnectionStage {
    std::string stage;
    std::string detail;
    std::uint64_t connection_id = 0;
  };
  struct ConnectionClosed {
    std::uint64_t connection_id = 0;
    std::uint64_t active_connections = 0;  // after the decrement
  };
  struct ConnectionError {
    std::string message;
    std::uint64_t connection_id = 0;
  };
  struct MaxConnectionsExceeded {
    std::uint64_t max_connections = 0;
    std::uint64_t active_connections = 0;
  };
  std::variant<ConnectionAccepted, ConnectionStage, ConnectionClosed, ConnectionError, MaxConnectionsExceeded> value;

  // "mobile.coilpath.connection_accepted", "...connection_stage", ...
  std::string_view event_type() const;
};

// Unbounded: senders never wait. Closed once every sender is gone.
using CoilPathIngressEvents = Channel<CoilPathIngressEvent>;

struct CoilPathIngressStats {
  std::atomic<std::uint64_t> connections_total{0};
  std::atomic<std::uint64_t> connections_closed_total{0};
  std::atomic<std::uint64_t> connection_errors_total{0};
  std::atomic<std::uint64_t> max_connections_exceeded_total{0};
  std::atomic<std::uint64_t> active_connections{0};
};

struct CoilPathIngressStatsSnapshot {
  std::uint64_t connections_total = 0;
  std::uint64_t connections_closed_total = 0;
  std::uint64_t connection_errors_total = 0;
  std::uint64_t max_connections_exceeded_total = 0;
  std::uint64_t active_connections = 0;
};

// Limits and the dial; tests shorten the limits.
struct CoilPathIngressOptions {
  cc::CoilPathCarrierDial dial = cc::connect_coilpath_node;
  std::chrono::steady_clock::duration connect_limit = cc::kCoilPathConnectLimit;
  std::chrono::steady_clock::duration head_limit = std::chrono::seconds(2);
  std::chrono::steady_clock::duration header_wait = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration drain_limit = std::chrono::seconds(10);
};

namespace detail {
struct IngressShared;
}

class CoilPathIngress {
 public:
  CoilPathIngress(std::shared_ptr<detail::IngressShared> shared, boost::asio::ip::tcp::endpoint local,
                  boost::asio::any_io_executor executor, std::shared_ptr<CoilPathIngressEvents> events);
  // Stops everything, as abort_all.
  ~CoilPathIngress();
  CoilPathIngress(const CoilPathIngress&) = delete;
  CoilPathIngress& operator=(const CoilPathIngress&) = delete;

  const boost::asio::ip::tcp::endpoint& local_addr() const { return local_; }
  std::size_t max_connections() const;
  CoilPathIngressStatsSnapshot stats() const;
  // The receiving end of the event channel.
  const std::shared_ptr<CoilPathIngressEvents>& events() const { return events_; }

  // Ends the accept loop (the port closes), every connection task with its
  // uplink and downlink, and the cached carrier. Never waits; any thread.
  void abort_all();

 private:
  std::shared_ptr<detail::IngressShared> shared_;
  boost::asio::ip::tcp::endpoint local_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<CoilPathIngressEvents> events_;
};

// Binds settings.listen_addr (loopback only) and starts the accept loop on the
// calling coroutine's executor. Errors: "CoilPath local-proxy target meta must
// be non-empty opaque bytes", "bind CoilPath local-proxy TCP ingress: {}",
// "read CoilPath local-proxy TCP ingress address: {}".
boost::asio::awaitable<Result<std::unique_ptr<CoilPathIngress>, std::string>> start_coilpath_ingress(
    cc::CoilPathLocalProxySettings settings, CoilPathIngressOptions options = {});

// The target meta of a "VAROZUDA1" header: prefix, 0x00, the host trimmed, 0x00, the port.
inline Bytes coilpath_target_meta_from_header(ByteView prefix, std::string_view host, std::uint16_t port) {
  return cc::coilpath_target_meta(prefix, host, port);
}

}  // namespace quorb::proxy::coilpath
