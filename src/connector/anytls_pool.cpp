#include "connector/anytls_pool.h"

#include <pthread.h>

#include <mutex>
#include <random>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/timeout.h"
#include "net/target_address.h"

namespace quorb::connector {

namespace asio = boost::asio;
namespace anytls = protocol::anytls;
using net::ConnectorError;
using net::ConnectorResult;
using SessionPtr = AnyTlsSessionPool::SessionPtr;

namespace detail {

struct AnyTlsKeyHash {
  std::size_t seed = std::random_device{}();
  std::size_t operator()(const AnyTlsPoolKey& k) const {
    std::size_t h = seed;
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    auto opt = [&mix](const std::optional<std::string>& s) {
      mix(s ? std::hash<std::string>{}(*s) : 0x51ed);
      mix(s.has_value());
    };
    mix(std::hash<std::string>{}(k.server));
    mix(k.server_port);
    mix(std::hash<std::string>{}(k.password));
    opt(k.sni);
    mix(k.allow_insecure);
    opt(k.padding_scheme);
    opt(k.ca_cert_path);
    return h;
  }
};

using Outcome = ConnectorResult<SessionPtr>;
using Waiter = std::shared_ptr<Channel<Outcome>>;

// Ready when session is set; Pending otherwise.
struct PoolEntry {
  SessionPtr session;
  std::vector<Waiter> waiters;
};

struct AnyTlsPoolCore {
  mutable std::mutex mutex;  // held for lookups and updates only
  std::unordered_map<AnyTlsPoolKey, PoolEntry, AnyTlsKeyHash> map;
  std::chrono::steady_clock::duration create_limit = kAnyTlsCreateLimit;
};

}  // namespace detail

namespace {

using detail::AnyTlsPoolCore;
using detail::Outcome;
using detail::Waiter;

// Hands a creation's result to the map and every waiter; a creation that
// is dropped before it ends reports that the runtime stopped.
class Publisher {
 public:
  Publisher(std::shared_ptr<AnyTlsPoolCore> core, AnyTlsPoolKey key) : core_(std::move(core)), key_(std::move(key)) {}
  ~Publisher() {
    if (!done_) {
      publish(std::unexpected(
          ConnectorError::handshake("anytls session pool runtime stopped before session creation completed")));
    }
  }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  void publish(Outcome outcome) {
    done_ = true;
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(core_->mutex);
      auto it = core_->map.find(key_);
      if (it != core_->map.end() && !it->second.session) {
        waiters = std::move(it->second.waiters);
        if (outcome) {
          it->second = detail::PoolEntry{*outcome, {}};
        } else {
          core_->map.erase(it);
        }
      }
    }
    for (auto& w : waiters) {
      Outcome copy = outcome;
      w->try_send(copy);  // a waiter that has gone is skipped
    }
  }

 private:
  std::shared_ptr<AnyTlsPoolCore> core_;
  AnyTlsPoolKey key_;
  bool done_ = false;
};

asio::awaitable<void> create_into(anytls::AnyTlsSessionSettings settings, std::shared_ptr<std::optional<Outcome>> out) {
  auto created = co_await anytls::AnyTlsClientSession::create(std::move(settings));
  *out = std::move(created);
}

// Creation under the pool's time limit: on expiry it is cancelled (its
// connection closes) and fails like a dial that timed out, unless it made
// its session just in time.
asio::awaitable<void> create_session(std::shared_ptr<AnyTlsPoolCore> core, AnyTlsPoolKey key,
                                     std::chrono::steady_clock::duration limit) {
  Publisher publisher(core, key);
  anytls::AnyTlsSessionSettings settings{key.server,         key.server_port,  key.password,  key.sni,
                                         key.padding_scheme, key.ca_cert_path, key.allow_insecure};
  auto out = std::make_shared<std::optional<Outcome>>();
  const bool in_time = co_await with_timeout(create_into(std::move(settings), out), limit);
  if (!in_time && !(*out && **out)) {
    publisher.publish(std::unexpected(ConnectorError::handshake(
        fmt::format("anytls tls connect failed: timed out connecting to {}",
                    net::TargetAddress::from_host(key.server).to_string(key.server_port)))));
  } else if (*out) {
    publisher.publish(std::move(**out));
  }
}

void* drop_runtime_thread(void* arg) {
  pthread_setname_np(pthread_self(), std::string(AnyTlsSessionPool::kDropThreadName)
                                         .substr(0, NamedRuntime::kMaxThreadName)
                                         .c_str());
  delete static_cast<NamedRuntime*>(arg);
  return nullptr;
}

// Shuts the runtime down on a detached thread of its own with a 2 MiB stack,
// so that a release on any runtime thread (the pool's own worker included)
// never joins itself.
void drop_runtime(std::unique_ptr<NamedRuntime> runtime) {
  if (!runtime) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{2} << 20);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  NamedRuntime* raw = runtime.release();
  const int rc = pthread_create(&thread, &attr, drop_runtime_thread, raw);
  pthread_attr_destroy(&attr);
  if (rc == 0) return;
  // No thread: shut it down here unless this is a runtime thread, where
  // it is left running rather than risk a deadlock.
  if (!NamedRuntime::on_runtime_thread()) delete raw;
}

}  // namespace

AnyTlsSessionPool::AnyTlsSessionPool(std::unique_ptr<NamedRuntime> runtime)
    : runtime_(std::move(runtime)), core_(std::make_shared<AnyTlsPoolCore>()) {}

ConnectorResult<std::shared_ptr<AnyTlsSessionPool>> AnyTlsSessionPool::make() {
  std::unique_ptr<NamedRuntime> runtime;
  // std::thread reports a refused thread only by throwing.
  try {
    runtime = std::make_unique<NamedRuntime>(kRuntimeName, 1);
  } catch (const std::system_error&) {
    return std::unexpected(ConnectorError::handshake("failed to build anytls session pool runtime"));
  }
  return std::shared_ptr<AnyTlsSessionPool>(new AnyTlsSessionPool(std::move(runtime)));
}

ConnectorResult<std::shared_ptr<AnyTlsSessionPool>> AnyTlsPoolCell::get() {
  std::lock_guard lock(mutex_);
  if (!pool_) {
    auto made = AnyTlsSessionPool::make();
    if (!made) return made;
    pool_ = std::move(*made);
  }
  return pool_;
}

bool AnyTlsPoolCell::made() const {
  std::lock_guard lock(mutex_);
  return pool_ != nullptr;
}

AnyTlsSessionPool::~AnyTlsSessionPool() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(core_->mutex);
    for (auto& [_, entry] : core_->map)
      for (auto& w : entry.waiters) waiters.push_back(std::move(w));
    core_->map.clear();
  }
  for (auto& w : waiters) w->close();
  drop_runtime(std::move(runtime_));
}

void AnyTlsSessionPool::set_create_limit(std::chrono::steady_clock::duration limit) {
  std::lock_guard lock(core_->mutex);
  core_->create_limit = limit;
}

std::size_t AnyTlsSessionPool::size() const {
  std::lock_guard lock(core_->mutex);
  return core_->map.size();
}

asio::awaitable<ConnectorResult<SessionPtr>> AnyTlsSessionPool::get_or_create(const AnyTlsKind& kind,
                                                                              const std::string& server,
                                                                              std::uint16_t port) {
  AnyTlsPoolKey key{server, port, kind.password, kind.sni, kind.allow_insecure, kind.padding_scheme, kind.ca_cert_path};
  auto r = co_await get(std::move(key));
  co_return r;
}

asio::awaitable<ConnectorResult<SessionPtr>> AnyTlsSessionPool::get(AnyTlsPoolKey key) {
  auto waiter = std::make_shared<Channel<Outcome>>(1);
  bool create = false;
  SessionPtr ready;
  std::chrono::steady_clock::duration limit{};
  {
    std::lock_guard lock(core_->mutex);
    limit = core_->create_limit;
    auto it = core_->map.find(key);
    if (it != core_->map.end() && it->second.session) {
      if (!it->second.session->closed()) {
        ready = it->second.session;
      } else {
        core_->map.erase(it);  // closed: replaced below
        it = core_->map.end();
      }
    }
    if (!ready) {
      if (it == core_->map.end()) {
        it = core_->map.emplace(key, detail::PoolEntry{}).first;
        create = true;
      }
      it->second.waiters.push_back(waiter);
    }
  }
  if (ready) co_return ConnectorResult<SessionPtr>(std::move(ready));
  // The creation publishes its result itself, so a caller that stops
  // waiting leaves a session (or a cleared entry) for the next request.
  if (create) asio::co_spawn(runtime_->executor(), create_session(core_, std::move(key), limit), asio::detached);
  auto outcome = co_await waiter->receive();
  if (!outcome) {
    co_return ConnectorResult<SessionPtr>(std::unexpected(
        ConnectorError::handshake("anytls session pool waiter dropped before session creation completed")));
  }
  co_return std::move(*outcome);
}

}  // namespace quorb::connector
