#pragma once
// One connection of a CoilPath ingress: the target meta, a stream on the
// carrier, and the relay of the stream's two directions.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "protocol/coilpath/messages.h"
#include "proxy/coilpath/detail/ingress_shared.h"

namespace quorb::proxy::coilpath::detail {

// How the downlink side ended.
struct ResponseOutcome {
  protocol::coilpath::IngressResult<void> result;
  bool relayed = false;  // the downlink ran (else the set-up failed)
};

// One connection's task and its downlink task, on the connection's worker:
// the two stop each other through these, and abort_all stops both.
struct ConnState {
  explicit ConnState(const boost::asio::any_io_executor& ex)
      : executor(ex), wake(ex, std::chrono::steady_clock::time_point::max()) {}
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_signal task_cancel;  // the connection task
  boost::asio::cancellation_signal down_cancel;  // the downlink task
  boost::asio::steady_timer wake;                // the connection task waits here for the downlink's end
  std::optional<ResponseOutcome> response;       // set when the downlink ends
  bool down_running = false;
  bool in_uplink = false;  // the connection task is relaying the uplink
  bool uplink_stopped_by_down = false;
  bool aborted = false;

  // On the worker.
  void abort() {
    aborted = true;
    task_cancel.emit(boost::asio::cancellation_type::terminal);
    down_cancel.emit(boost::asio::cancellation_type::terminal);
    wake.cancel();
  }
};
using Conn = std::shared_ptr<ConnState>;

// One connection: its set-up, then its uplink while a downlink task runs
// beside it. The first to end decides, as the relay's rules say: the
// downlink's end stops the uplink; after the uplink's end the downlink has
// the drain limit to finish. Spawned on the socket's worker with c's
// task_cancel as its cancellation slot.
boost::asio::awaitable<void> connection_task(Conn c, boost::asio::ip::tcp::socket socket, Shared sh, Events ev,
                                             Permit permit, std::uint64_t id,
                                             std::shared_ptr<std::atomic<int>> worker_load);

}  // namespace quorb::proxy::coilpath::detail
