#pragma once
// LocalProxy: SOCKS5 and HTTP proxy on a local address, serving each client
// in a task of its own on the runtime that started it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/io_error.h"
#include "base/result.h"
#include "base/stop_signal.h"
#include "net/accept_backoff.h"
#include "policy/engine.h"
#include "proxy/events.h"
#include "proxy/local_proxy_stats.h"
#include "connector/connector_cell.h"

namespace quorb::proxy {

class LocalProxyError {
 public:
  enum class Kind : std::uint8_t { BindFailed = 0, AlreadyRunning = 1, NotRunning = 2, Internal = 3 };

  static LocalProxyError bind_failed(IoError e) { return LocalProxyError(Kind::BindFailed, std::move(e)); }
  static LocalProxyError already_running() { return LocalProxyError(Kind::AlreadyRunning, std::string()); }
  static LocalProxyError not_running() { return LocalProxyError(Kind::NotRunning, std::string()); }
  static LocalProxyError internal(std::string text) { return LocalProxyError(Kind::Internal, std::move(text)); }

  Kind kind() const { return kind_; }
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  std::string to_string() const;

 private:
  LocalProxyError(Kind k, IoError e) : kind_(k), payload_(std::move(e)) {}
  LocalProxyError(Kind k, std::string t) : kind_(k), payload_(std::move(t)) {}
  Kind kind_;
  std::variant<IoError, std::string> payload_;
};

struct ListenerTasks;

class LocalProxy {
 public:
  // listen_addr: host and port joined by a colon ("127.0.0.1:1080"); a name
  // is resolved at start. Sessions dial through connector (and its copies'
  // shared pools).
  LocalProxy(std::string listen_addr, connector::ProxyConnector connector, policy::PolicyConfig policy);
  // Ends the accept loop of a running proxy; open sessions keep going.
  ~LocalProxy();
  LocalProxy(const LocalProxy&) = delete;
  LocalProxy& operator=(const LocalProxy&) = delete;

  // Installs the event sink (replacing a previous one); before start.
  LocalProxy& with_event_sink(EventSinkPtr sink);

  // How long a client may take to send its whole request (10 s unless
  // shortened, as tests do); before start.
  LocalProxy& with_negotiation_limit(std::chrono::steady_clock::duration limit);

  // Binds the listener and starts the accept loop on the calling coroutine's
  // executor; the bound port.
  boost::asio::awaitable<Result<std::uint16_t, LocalProxyError>> start();
  // Ends the accept loop; called off the library's runtime threads, returns
  // once the loop has ended and the listener is closed (at most 5 s): its
  // port is free again and no line of the loop follows.
  Result<void, LocalProxyError> stop();
  bool running() const { return running_ != nullptr; }

  StatsSnapshot stats_snapshot() const { return stats_->snapshot(); }
  // Clients closed for not sending their request within the limit.
  std::uint64_t negotiation_timeouts() const { return stats_->negotiation_timeouts.load(std::memory_order_relaxed); }

  // Updated in place by the owner (apply_rule_set, set_mode).
  policy::SharedPolicy& policy() { return *policy_; }
  // Later sessions use the new outbound.
  void replace_connector(connector::ProxyConnector connector) { connector_->store(std::move(connector)); }

 private:
  std::string listen_addr_;
  std::shared_ptr<connector::ConnectorCell> connector_;
  std::shared_ptr<policy::SharedPolicy> policy_;
  std::shared_ptr<LocalProxyStats> stats_;
  std::shared_ptr<StopSignal> running_;
  EventSinkPtr event_sink_;
  std::chrono::steady_clock::duration negotiation_limit_;
  std::shared_ptr<ListenerTasks> listener_tasks_;
};

using net::accept_backoff;

}  // namespace quorb::proxy
