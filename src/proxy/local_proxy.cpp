/*
 * Runs the local proxy's listener. start resolves the listen address, binds the first address that
 * opens, binds and listens, then spawns two tasks on one serial executor: a watcher that closes
 * the acceptor on stop, and an accept loop that spawns one client_task per connection on an
 * executor picked from ClientHomes. The StopSignal in running_ is the shared stop flag, and
 * ListenerTasks counts the two listener tasks so that stop can block until both have finished.
 * stop does not end sessions already spawned.
 */
#include "proxy/local_proxy.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/client_homes.h"
#include "base/named_runtime.h"
#include "base/timeout.h"
#include "net/protected_dial.h"
#include "proxy/log.h"
#include "proxy/session.h"

namespace quorb::proxy {
namespace asio = boost::asio;
using asio::ip::tcp;

std::string LocalProxyError::to_string() const {
  // BindFailed is built only by bind_failed, which stores an IoError, so io_error() is non-null
  // here; Internal always carries a string.
  switch (kind_) {
    case Kind::BindFailed: return fmt::format("绑定端口失败: {}", io_error()->to_string());
    case Kind::AlreadyRunning: return "代理服务已在运行";
    case Kind::NotRunning: return "代理服务未运行";
    case Kind::Internal: return fmt::format("内部错误: {}", std::get<std::string>(payload_));
  }
  return {};
}

namespace {

constexpr int kListenBacklog = 1024;

asio::awaitable<IoResult<std::vector<tcp::endpoint>>> resolve_listen_addr(const std::string& text) {
  // A literal address skips the resolver. Otherwise the text is split at its last colon, brackets
  // are stripped from the host, and the part after the colon goes to the resolver as the service,
  // as in localhost:1080.
  if (auto literal = net::parse_socket_addr(text)) co_return std::vector<tcp::endpoint>{*literal};
  auto colon = text.rfind(':');
  if (colon == std::string::npos) co_return io_fail(IoErrorKind::InvalidInput, "invalid socket address");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  co_return co_await net::system_resolve(std::move(host), text.substr(colon + 1));
}

asio::awaitable<void> client_task(tcp::socket socket, tcp::endpoint peer, SessionShared shared,
                                  std::shared_ptr<std::atomic<int>> worker_load) {
  // Held for the whole session together with the ClientHomes load handle; both are destroyed when
  // the coroutine frame ends, however the session ends.
  ActiveConnection active(shared.stats, std::move(worker_load));
  Result<void, std::string> result;
  try {
    result = co_await handle_client_session(std::move(socket), peer, shared, active);
  } catch (const std::exception& e) {
    // An allocation failure inside a crypto call, say: reported, not lost.
    result = std::unexpected(fmt::format("session task failed: {}", e.what()));
    local_proxy_log().error("local proxy session {} ended by an exception: {}", endpoint_text(peer), e.what());
  }
  // Failures, whether thrown or returned, are sent to the sink under local_proxy.session and
  // logged as a warning, with the peer's address in the text.
  if (!result) {
    const std::string peer_text = endpoint_text(peer);
    emit_error_event(shared.sink, "local_proxy.session", fmt::format("peer={} {}", peer_text, result.error()));
    local_proxy_log().warn("local proxy session {} failed: {}", peer_text, result.error());
  }
}

}  // namespace

// The listener's tasks (the stop watcher and the accept loop) still alive;
// stop() waits for none, so that nothing of the listener runs after it.
struct ListenerTasks {
  std::mutex mutex;
  std::condition_variable cv;
  // Starts at 2 for close_on_stop and accept_loop; each TaskEnd lowers it once, and the waiter in
  // stop is woken when it reaches zero.
  int alive = 2;
  void ended() {
    std::lock_guard lock(mutex);
    if (--alive == 0) cv.notify_all();
  }
};

namespace {

// Counts one of the listener's tasks out when it goes.
class TaskEnd {
 public:
  explicit TaskEnd(std::shared_ptr<ListenerTasks> tasks) : tasks_(std::move(tasks)) {}
  // A moved-from TaskEnd holds null and does not count, so each task is counted out exactly once
  // even though it is moved into the coroutine frame.
  TaskEnd(TaskEnd&&) noexcept = default;
  ~TaskEnd() {
    if (tasks_) tasks_->ended();
  }

 private:
  std::shared_ptr<ListenerTasks> tasks_;
};

// Runs one of the listener's tasks; it is counted out once its frame, with
// all it held, is gone (also when the runtime drops it, started or not).
asio::awaitable<void> counted([[maybe_unused]] TaskEnd end, asio::awaitable<void> task) { co_await std::move(task); }

// Closes the listener once stop is requested, which ends a pending accept.
asio::awaitable<void> close_on_stop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<StopSignal> stop) {
  // When wait gives false, the acceptor is left open and the task simply ends.
  if (!co_await stop->wait()) co_return;
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, SessionShared shared,
                                  std::shared_ptr<StopSignal> stop, std::shared_ptr<ClientHomes> homes) {
  using namespace asio::experimental::awaitable_operators;
  auto token = asio::as_tuple(asio::use_awaitable);
  unsigned failures = 0;
  for (;;) {
    if (stop->stop_requested()) {
      local_proxy_log().info("local proxy accept loop exiting");
      co_return;
    }
    // Each accept picks a home afresh, and the socket is created on that home's executor, so the
    // session runs there.
    const auto home = homes->pick();
    tcp::endpoint peer;
    boost::system::error_code ec;
    auto next = net::socket_for_accept(home.executor, ec);
    if (next) std::tie(ec) = co_await acceptor->async_accept(*next, peer, token);
    if (ec) {
      // Errors caused by the close on stop loop back to the exit check at the top.
      if (stop->stop_requested()) continue;
      const std::string text = IoError::from_error_code(ec).to_string();
      emit_error_event(shared.sink, "local_proxy.accept", text);
      local_proxy_log().error("local proxy accept failed: {}", text);
      // A failing accept (out of descriptors, say) stays ready: wait instead of spinning.
      co_await (sleep_for(accept_backoff(++failures)) || stop->wait());
      continue;
    }
    failures = 0;
    tcp::socket socket = std::move(*next);
    socket.set_option(tcp::no_delay(true), ec);
    if (ec)
      local_proxy_log().debug("failed to set TCP_NODELAY for local proxy client {}: {}", endpoint_text(peer),
                              IoError::from_error_code(ec).to_string());
    // A client that vanished without a FIN is found by the kernel's probes.
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    // Counted before the task is spawned, so the totals include a connection whose task has not
    // yet run.
    bump(shared.stats->total_connections);
    bump(shared.stats->active_connections);
    auto client_ex = socket.get_executor();
    // The home's load handle from ClientHomes::hold travels into client_task as worker_load; each
    // session gets its own copy of shared.
    asio::co_spawn(client_ex, client_task(std::move(socket), peer, shared, ClientHomes::hold(homes, home)),
                   asio::detached);
    // The new client's first steps go before the next accept.
    co_await asio::post(asio::use_awaitable);
  }
}

}  // namespace

// The connector sits in a shared ConnectorCell so that replace_connector reaches sessions started
// later; policy and stats are likewise shared with every session.
LocalProxy::LocalProxy(std::string listen_addr, connector::ProxyConnector connector, policy::PolicyConfig policy)
    : listen_addr_(std::move(listen_addr)),
      connector_(std::make_shared<connector::ConnectorCell>(std::move(connector))),
      policy_(std::make_shared<policy::SharedPolicy>(std::move(policy))),
      stats_(std::make_shared<LocalProxyStats>()),
      negotiation_limit_(std::chrono::seconds(kNegotiationLimitSeconds)) {}

LocalProxy::~LocalProxy() {
  // Only asks the loop to stop and does not wait, unlike stop().
  if (running_) running_->request_stop();
}

LocalProxy& LocalProxy::with_negotiation_limit(std::chrono::steady_clock::duration limit) {
  negotiation_limit_ = limit;
  return *this;
}

LocalProxy& LocalProxy::with_event_sink(EventSinkPtr sink) {
  event_sink_ = std::move(sink);
  return *this;
}

asio::awaitable<Result<std::uint16_t, LocalProxyError>> LocalProxy::start() {
  // running_ is set only after a successful bind, so a failed start can be retried.
  if (running_) co_return std::unexpected(LocalProxyError::already_running());
  auto ex = co_await asio::this_coro::executor;
  auto addrs = co_await resolve_listen_addr(listen_addr_);
  if (!addrs) co_return std::unexpected(LocalProxyError::bind_failed(std::move(addrs.error())));
  // The accept loop and the stop watcher share the listener.
  auto listener_ex = serial_executor(ex);
  auto acceptor = std::make_shared<tcp::acceptor>(listener_ex);
  // Starts as an error so that an empty address list also ends in BindFailed.
  std::optional<IoError> last =
      IoError(IoErrorKind::InvalidInput, "could not resolve to any address");
  // Addresses are tried in resolver order; a partly set-up acceptor is closed before the next try,
  // and last keeps only the latest error.
  for (const auto& ep : *addrs) {
    boost::system::error_code ec;
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(kListenBacklog, ec);
    if (!ec) {
      last.reset();
      break;
    }
    last = IoError::from_error_code(ec);
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
  if (last) co_return std::unexpected(LocalProxyError::bind_failed(std::move(*last)));
  boost::system::error_code ec;
  // The bound endpoint gives the real port, such as the one the system chose for a listen address
  // ending in :0.
  auto local = acceptor->local_endpoint(ec);
  if (ec) co_return std::unexpected(LocalProxyError::internal(IoError::from_error_code(ec).to_string()));
  local_proxy_log().info("local proxy started on {}", endpoint_text(local));
  running_ = std::make_shared<StopSignal>();
  SessionShared shared{connector_, policy_, stats_, event_sink_, local, negotiation_limit_, {}};
  // Created before either task is spawned, since both count out of it.
  listener_tasks_ = std::make_shared<ListenerTasks>();
  asio::co_spawn(listener_ex, counted(TaskEnd(listener_tasks_), close_on_stop(acceptor, running_)), asio::detached);
  asio::co_spawn(listener_ex,
                 counted(TaskEnd(listener_tasks_), accept_loop(std::move(acceptor), std::move(shared), running_,
                                                               std::make_shared<ClientHomes>(ex))),
                 asio::detached);
  co_return local.port();
}

Result<void, LocalProxyError> LocalProxy::stop() {
  // Moving running_ out makes running() false at once and makes a second stop return NotRunning.
  auto signal = std::move(running_);
  if (!signal) return std::unexpected(LocalProxyError::not_running());
  signal->request_stop();
  // The port is free again and the accept loop has ended when stop returns.
  // A runtime thread is never blocked (it may be the one that has to run them).
  auto tasks = std::move(listener_tasks_);
  if (tasks && !NamedRuntime::on_runtime_thread()) {
    std::unique_lock lock(tasks->mutex);
    // A timeout only logs; stop still returns success.
    if (!tasks->cv.wait_for(lock, std::chrono::seconds(5), [&] { return tasks->alive == 0; }))
      local_proxy_log().warn("local proxy listener not closed within 5 s of stop");
  }
  local_proxy_log().info("local proxy stopped");
  return {};
}

}  // namespace quorb::proxy
