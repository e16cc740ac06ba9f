#pragma once
// AnyTlsSessionPool: at most one live AnyTLS session per set of settings,
// created on the pool's own one-worker runtime and shared by a connector and
// its copies. Callers on any runtime await sessions without blocking; a
// creation ends within the pool's time limit whether or not anyone waits.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/named_runtime.h"
#include "connector/outbound_kind.h"
#include "net/connector_error.h"
#include "protocol/anytls/session.h"

namespace quorb::connector {

struct AnyTlsPoolKey {
  std::string server;
  std::uint16_t server_port = 0;
  std::string password;
  std::optional<std::string> sni;
  bool allow_insecure = false;
  std::optional<std::string> padding_scheme;
  std::optional<std::string> ca_cert_path;
  bool operator==(const AnyTlsPoolKey&) const = default;
};

namespace detail {
struct AnyTlsPoolCore;
}

// A session creation (TCP connect, TLS handshake, AnyTLS preface) that has
// not ended by then fails, as the CoilPath carrier dial does.
inline constexpr std::chrono::seconds kAnyTlsCreateLimit{10};

class AnyTlsSessionPool {
 public:
  using SessionPtr = std::shared_ptr<protocol::anytls::AnyTlsClientSession>;

  inline static constexpr const char* kRuntimeName = "quorb-anytls-pool";
  inline static constexpr const char* kDropThreadName = "quorb-anytls-pool-drop";

  // A pool with its runtime started; a handshake error "failed to build
  // anytls session pool runtime" when the runtime's thread is refused.
  static net::ConnectorResult<std::shared_ptr<AnyTlsSessionPool>> make();
  // Drops the map (waiting callers fail), then hands the runtime to a
  // detached thread that shuts it down.
  ~AnyTlsSessionPool();
  AnyTlsSessionPool(const AnyTlsSessionPool&) = delete;
  AnyTlsSessionPool& operator=(const AnyTlsSessionPool&) = delete;

  // The open session for these settings, created when missing.
  boost::asio::awaitable<net::ConnectorResult<SessionPtr>> get_or_create(const AnyTlsKind& kind,
                                                                         const std::string& server,
                                                                         std::uint16_t port);

  // The time limit of creations started from now on (kAnyTlsCreateLimit
  // unless set).
  void set_create_limit(std::chrono::steady_clock::duration limit);

  NamedRuntime& runtime() { return *runtime_; }
  // Entries in the map, Pending ones included.
  std::size_t size() const;

 private:
  explicit AnyTlsSessionPool(std::unique_ptr<NamedRuntime> runtime);
  boost::asio::awaitable<net::ConnectorResult<SessionPtr>> get(AnyTlsPoolKey key);

  std::unique_ptr<NamedRuntime> runtime_;
  std::shared_ptr<detail::AnyTlsPoolCore> core_;
};

// A connector's pool, made on first use and shared by the connector's
// copies: a node that never dials AnyTLS starts no pool thread.
class AnyTlsPoolCell {
 public:
  // The pool, made by the first call; the error of AnyTlsSessionPool::make
  // when that fails (a later call tries again).
  net::ConnectorResult<std::shared_ptr<AnyTlsSessionPool>> get();
  // Whether the pool was made.
  bool made() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AnyTlsSessionPool> pool_;
};

}  // namespace quorb::connector
