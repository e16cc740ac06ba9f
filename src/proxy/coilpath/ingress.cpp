/*
 * Validates the settings, binds a loopback TCP listener and runs two coroutines on one listener
 * executor: one closes the acceptor once stop is requested, and the other accepts sockets and
 * spawns a connection task for each socket that gets a permit. Each socket is created on the
 * executor of a home picked from ClientHomes, so its connection task runs there. The IngressShared
 * record carries the stop signal, the settings, the counters and the table of live connections,
 * and abort_all walks that table to post an abort to each connection. The counters are atomics
 * updated by the accept loop and by the connection tasks alike, so a stats snapshot reads each one
 * separately.
 */
#include "proxy/coilpath/ingress.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "base/client_homes.h"
#include "base/log.h"
#include "base/timeout.h"
#include "net/accept_backoff.h"
#include "proxy/coilpath/detail/carrier_slot.h"
#include "proxy/coilpath/detail/ingress_connection.h"
#include "proxy/coilpath/detail/ingress_shared.h"

namespace quorb::proxy::coilpath {

namespace asio = boost::asio;
using asio::ip::tcp;
using Event = CoilPathIngressEvent;
using detail::connection_task;
using detail::ConnState;
using detail::Events;
using detail::EventSender;
using detail::Permit;
using detail::Shared;

namespace {

constexpr int kListenBacklog = 1024;

spdlog::logger& ingress_log() {
  // A function-local static, so the lookup runs once, on the first call, and later calls reuse the
  // reference.
  static const auto& logger = held_logger("quorb_local_proxy");
  return *logger;
}

// all_of is true on an empty range, so an empty target meta counts as blank and is rejected just
// as an all-whitespace one is.
bool bytes_blank(ByteView bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

// Only system-category codes can count as transient. With one of these the loop backs off and
// tries again; with any other code the accept loop logs an error and ends.
bool transient_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED;
}

// Closing the acceptor makes the pending async_accept fail, and the accept loop, seeing stop
// requested, returns without logging. When the wait yields false, the acceptor is left open.
asio::awaitable<void> close_on_stop(std::shared_ptr<tcp::acceptor> acceptor, Shared sh) {
  if (!co_await sh->stop.wait()) co_return;
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, Shared sh, Events ev,
                                  std::shared_ptr<ClientHomes> homes) {
  using namespace asio::experimental::awaitable_operators;
  // as_tuple returns errors as values, so a failed accept never throws out of the loop.
  auto token = asio::as_tuple(asio::use_awaitable);
  // Counts consecutive transient failures only: it is reset after each good accept, so the backoff
  // grows only across an unbroken run of failures.
  unsigned failures = 0;
  for (;;) {
    if (sh->stop.stop_requested()) co_return;
    const auto home = homes->pick();
    boost::system::error_code ec;
    // When no socket can be made, ec carries the reason and the same error path as a failed accept
    // handles it.
    auto socket = net::socket_for_accept(home.executor, ec);
    if (socket) std::tie(ec) = co_await acceptor->async_accept(*socket, token);
    if (ec) {
      // Once stop is requested, the error comes from the closed acceptor and is expected, so
      // nothing is logged.
      if (sh->stop.stop_requested()) co_return;
      const std::string text = fmt::format("accept CoilPath local-proxy TCP ingress: {}",
                                           IoError::from_error_code(ec).to_string());
      if (!transient_accept_error(ec)) {
        ingress_log().error("{}", text);
        co_return;
      }
      // Out of descriptors or memory: wait for some to come back instead of spinning.
      ingress_log().warn("{}", text);
      // Whichever ends first wins. If stop wins, the next round sees stop_requested and returns.
      co_await (sleep_for(net::accept_backoff(++failures)) || sh->stop.wait());
      continue;
    }
    failures = 0;
    // Fails while max_connections permits are taken. The rejected socket counts both as a
    // connection error and as an excess, and it gets neither a ConnectionAccepted nor a
    // ConnectionClosed event.
    if (!sh->try_take_permit()) {
      sh->stats.connection_errors_total.fetch_add(1);
      sh->stats.max_connections_exceeded_total.fetch_add(1);
      ev->send(Event{Event::MaxConnectionsExceeded{sh->settings.max_connections, sh->stats.active_connections.load()}});
      continue;  // the socket closes untouched
    }
    // Moved into the connection task, which releases it in report_end when the connection ends
    // normally.
    Permit permit(sh);
    const std::uint64_t id = sh->next_connection_id.fetch_add(1);
    sh->stats.connections_total.fetch_add(1);
    // fetch_add returns the old value, so +1 gives the count with this connection: with 2 already
    // active, the event reports 3.
    const std::uint64_t active = sh->stats.active_connections.fetch_add(1) + 1;
    ev->send(Event{Event::ConnectionAccepted{id, active}});
    boost::system::error_code ignored;
    // A failure here only loses the option, so the connection goes ahead.
    socket->set_option(tcp::no_delay(true), ignored);
    auto ex = socket->get_executor();
    // The task is spawned with ConnState's task_cancel slot bound to it, so the connection's
    // downlink can cancel this task's uplink.
    auto c = std::make_shared<ConnState>(ex);
    auto& cancel = c->task_cancel;
    asio::co_spawn(ex,
                   connection_task(c, std::move(*socket), sh, ev, std::move(permit), id, ClientHomes::hold(homes, home)),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // Yields after each accept, so that other work on the listener executor, such as
    // close_on_stop, gets a turn during a burst of connections.
    co_await asio::post(asio::use_awaitable);
  }
}

}  // namespace

// The index follows the order of the variant's alternatives, and the default case is index 4,
// MaxConnectionsExceeded. Reordering the variant changes which name each event reports.
std::string_view CoilPathIngressEvent::event_type() const {
  switch (value.index()) {
    case 0: return "mobile.coilpath.connection_accepted";
    case 1: return "mobile.coilpath.connection_stage";
    case 2: return "mobile.coilpath.connection_closed";
    case 3: return "mobile.coilpath.connection_error";
    default: return "mobile.coilpath.max_connections_exceeded";
  }
}

CoilPathIngress::CoilPathIngress(std::shared_ptr<detail::IngressShared> shared, tcp::endpoint local,
                                 asio::any_io_executor executor, std::shared_ptr<CoilPathIngressEvents> events)
    : shared_(std::move(shared)), local_(local), executor_(std::move(executor)), events_(std::move(events)) {}

CoilPathIngress::~CoilPathIngress() { abort_all(); }

std::size_t CoilPathIngress::max_connections() const { return shared_->settings.max_connections; }

// Each counter is loaded separately, so a connection that ends mid-snapshot can leave the fields
// disagreeing by one.
CoilPathIngressStatsSnapshot CoilPathIngress::stats() const {
  const auto& s = shared_->stats;
  return {s.connections_total.load(), s.connections_closed_total.load(), s.connection_errors_total.load(),
          s.max_connections_exceeded_total.load(), s.active_connections.load()};
}

void CoilPathIngress::abort_all() {
  // Requested first, so the accept loop, close_on_stop and any connection task not yet registered
  // all see stop before the table is walked.
  shared_->stop.request_stop();
  {
    std::lock_guard lock(shared_->conns_mutex);
    // Each abort is posted to the connection's own executor rather than run here. The copied
    // pointer keeps the ConnState alive until the abort runs, even if the task has removed its
    // entry by then.
    for (auto& [id, c] : shared_->conns) asio::post(c->executor, [c = c] { c->abort(); });
  }
  detail::drop_carrier(shared_, executor_);
}

asio::awaitable<Result<std::unique_ptr<CoilPathIngress>, std::string>> start_coilpath_ingress(
    cc::CoilPathLocalProxySettings settings, CoilPathIngressOptions options) {
  using Out = Result<std::unique_ptr<CoilPathIngress>, std::string>;
  if (bytes_blank(settings.target_meta)) {
    co_return Out(fail(std::string("CoilPath local-proxy target meta must be non-empty opaque bytes")));
  }
  if (!cc::coilpath_listen_addr_allowed(settings.listen_addr)) {
    co_return Out(fail(std::string(
        "invalid CoilPath local-proxy listen addr: CoilPath ingress must listen on a loopback address")));
  }
  auto ex = co_await asio::this_coro::executor;
  auto listener_ex = serial_executor(ex);
  auto acceptor = std::make_shared<tcp::acceptor>(listener_ex);
  boost::system::error_code ec;
  // Each step runs only if the one before succeeded. The first failing step's code is reported
  // under the "bind" message, even when open or listen is the step that failed.
  acceptor->open(settings.listen_addr.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(settings.listen_addr, ec);
  if (!ec) acceptor->listen(kListenBacklog, ec);
  if (ec) co_return Out(fail(fmt::format("bind CoilPath local-proxy TCP ingress: {}", IoError::from_error_code(ec).to_string())));
  // This reports the port actually bound: with port 0 in listen_addr the kernel picks one, and
  // local_addr() returns it.
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) {
    co_return Out(fail(fmt::format("read CoilPath local-proxy TCP ingress address: {}",
                                   IoError::from_error_code(ec).to_string())));
  }
  // A capacity of the largest size_t makes the channel in effect unbounded, so sending an event
  // never waits.
  auto channel = std::make_shared<CoilPathIngressEvents>(std::numeric_limits<std::size_t>::max());
  auto shared = std::make_shared<detail::IngressShared>(std::move(settings), std::move(options));
  auto sender = std::make_shared<EventSender>(channel);
  // close_on_stop keeps its own copy of the acceptor pointer, and the accept loop gets the other,
  // so the acceptor lives until both coroutines end.
  asio::co_spawn(listener_ex, close_on_stop(acceptor, shared), asio::detached);
  asio::co_spawn(listener_ex, accept_loop(std::move(acceptor), shared, std::move(sender), std::make_shared<ClientHomes>(ex)),
                 asio::detached);
  ingress_log().info("CoilPath ingress started on {}:{}", local.address().to_string(), local.port());
  // executor_ is the caller's executor, which abort_all later passes to drop_carrier.
  co_return Out(std::make_unique<CoilPathIngress>(std::move(shared), local, ex, std::move(channel)));
}

}  // namespace quorb::proxy::coilpath
