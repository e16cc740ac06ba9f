#include "net/protected_dial.h"

#include <netdb.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/channel.h"
#include "base/wait_list.h"
#include "net/protected_dial_testing.h"
#include "net/socket_protector.h"

namespace quorb::net {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The lookup threads shared by every caller. getaddrinfo blocks and cannot be
// cancelled, so a name that never answers holds its thread until the
// system resolver gives up. Threads start on demand, one for every lookup
// waiting beyond the idle ones, so a silent name delays no other lookup;
// past kLookupThreads at most kLookupQueue lookups wait, each until its
// caller leaves. An idle thread ends after a while.
class LookupPool {
 public:
  static constexpr unsigned kLookupThreads = 128;
  static constexpr std::size_t kLookupQueue = 256;
  static constexpr std::size_t kLookupStack = 512 * 1024;
  static constexpr auto kIdleEnd = std::chrono::seconds(30);

  static LookupPool& shared() {
    static auto* pool = new LookupPool;  // threads may outlive static destruction
    return *pool;
  }

  bool submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kLookupQueue) return false;
    queue_.push_back(std::move(job));
    // Every idle thread takes one waiting lookup; the rest need new threads.
    if (queue_.size() > idle_ && threads_ < kLookupThreads && start_thread()) return true;
    if (threads_ == 0) {  // no thread could start: nothing would ever take it
      queue_.pop_back();
      return false;
    }
    wake_.notify_one();
    return true;
  }

 private:
  bool start_thread() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kLookupStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &LookupPool::thread_main, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    ++threads_;
    return true;
  }

  static void* thread_main(void* pool) {
    pthread_setname_np(pthread_self(), "quorb-lookup");
    static_cast<LookupPool*>(pool)->run();
    return nullptr;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        const bool got = wake_.wait_for(lock, kIdleEnd, [this] { return !queue_.empty(); });
        --idle_;
        if (!got) break;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    --threads_;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  unsigned threads_ = 0, idle_ = 0;
};

// getaddrinfo's failure as Asio's resolver reports it.
boost::system::error_code lookup_error(int rc) {
  switch (rc) {
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS: return asio::error::invalid_argument;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA: return asio::error::host_not_found;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
    default: return {errno, boost::system::system_category()};
  }
}

IoResult<TcpEndpoints> blocking_lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    const auto ec = lookup_error(rc);
    if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category())
      return io_fail(IoErrorKind::Other, fmt::format("failed to lookup address information: {}", ec.message()));
    return std::unexpected(IoError::from_error_code(ec));
  }
  TcpEndpoints out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    tcp::endpoint ep;
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(list);
  return out;
}

// A caller waiting for its lookup, and where it is completed.
struct LookupCaller {
  asio::any_completion_handler<void(IoResult<TcpEndpoints>)> handler;
  asio::any_io_executor executor;
};

// Whoever comes first completes: the lookup or the caller's cancellation.
struct PendingLookup {
  const asio::execution_context* context = nullptr;  // the caller's
  std::optional<LookupCaller> caller;                // none once taken
  asio::cancellation_slot slot;
};

// Every caller that waits for a lookup. A caller belongs to its execution
// context: the context's shutdown, which runs while it is still whole,
// destroys the callers still waiting there (their coroutines unwind on it),
// and a lookup that ends after that finds no caller and never touches the
// context.
class LookupCallers final : public ::quorb::detail::WaitListCore {
 public:
  static const std::shared_ptr<LookupCallers>& shared() {
    static auto* callers = new std::shared_ptr<LookupCallers>(std::make_shared<LookupCallers>());  // as the pool's
    return *callers;
  }

  void add(const std::shared_ptr<PendingLookup>& lookup, LookupCaller caller, asio::execution_context& context) {
    asio::use_service<::quorb::detail::WaitListService>(context).track(shared());
    std::lock_guard lock(mutex_);
    lookup->context = &context;
    lookup->caller.emplace(std::move(caller));
    pending_.insert(lookup.get());
  }

  bool waiting(const PendingLookup& lookup) {
    std::lock_guard lock(mutex_);
    return lookup.caller.has_value();
  }

  void complete(const std::shared_ptr<PendingLookup>& lookup, IoResult<TcpEndpoints> result) {
    std::lock_guard lock(mutex_);
    // Completed already, or gone with its context: the result is dropped.
    if (!lookup->caller) return;
    pending_.erase(lookup.get());
    auto caller = std::move(*lookup->caller);
    lookup->caller.reset();
    // Posted under the lock, so that the context cannot shut down meanwhile.
    asio::post(caller.executor, [lookup, handler = std::move(caller.handler), result = std::move(result)]() mutable {
      if (lookup->slot.is_connected()) lookup->slot.clear();
      std::move(handler)(std::move(result));
    });
  }

  void drop_waits_of(const asio::execution_context* context) override {
    std::vector<LookupCaller> dropped;
    {
      std::lock_guard lock(mutex_);
      for (auto it = pending_.begin(); it != pending_.end();) {
        if ((*it)->context != context) {
          ++it;
          continue;
        }
        dropped.push_back(std::move(*(*it)->caller));
        (*it)->caller.reset();
        it = pending_.erase(it);
      }
    }
    // The callers go here, outside the lock: a dropped coroutine posts its
    // unwinding to its context, which runs it (or destroys it) as it ends.
  }

 private:
  std::mutex mutex_;
  std::unordered_set<PendingLookup*> pending_;  // each has a caller
};

// What the lookup threads run; a test may replace it.
std::atomic<std::shared_ptr<const testing::BlockingLookup>> g_blocking_lookup;

}  // namespace

asio::awaitable<IoResult<TcpEndpoints>> system_resolve(std::string host, std::string port) {
  using Signature = void(IoResult<TcpEndpoints>);
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [](auto handler, std::string host, std::string port) {
        auto& callers = *LookupCallers::shared();
        auto lookup = std::make_shared<PendingLookup>();
        lookup->slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        auto& context = asio::query(ex, asio::execution::context);
        callers.add(lookup, LookupCaller{std::move(handler), std::move(ex)}, context);
        if (lookup->slot.is_connected())
          lookup->slot.assign([lookup](asio::cancellation_type) {
            LookupCallers::shared()->complete(
                lookup, std::unexpected(IoError::from_error_code(asio::error::operation_aborted)));
          });
        auto job = [&callers, lookup, run = g_blocking_lookup.load(), host = std::move(host), port = std::move(port)] {
          // A caller that left before its lookup's turn costs no lookup.
          if (!callers.waiting(*lookup)) return;
          callers.complete(lookup, run ? (*run)(host, port) : blocking_lookup(host, port));
        };
        if (!LookupPool::shared().submit(std::move(job)))
          callers.complete(lookup, io_fail(IoErrorKind::Other,
                                           "failed to lookup address information: too many lookups waiting"));
      },
      asio::use_awaitable, std::move(host), std::move(port));
  co_return result;
}

namespace testing {
void set_blocking_lookup(std::shared_ptr<const BlockingLookup> lookup) {
  g_blocking_lookup.store(std::move(lookup));
}
}  // namespace testing

std::optional<tcp::endpoint> parse_socket_addr(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (ip.is_v4() == (!text.empty() && text.front() == '[')) return std::nullopt;  // brackets only around IPv6
  return tcp::endpoint(ip, static_cast<std::uint16_t>(value));
}

IoError dual_stack_error(const IoError& first, const IoError& second) {
  return IoError(first.kind(), fmt::format("dual-stack connect failed: {}; {}", first.to_string(), second.to_string()));
}

IoError connect_task_error(std::string_view family_label, std::string_view failure) {
  return IoError(IoErrorKind::Other, fmt::format("{} connect task failed: {}", family_label, failure));
}

namespace {

// One connect to one address, shown to the protector first when asked; its
// socket closes with it when it is cancelled or fails.
asio::awaitable<IoResult<tcp::socket>> connect_one(tcp::endpoint ep, DialProtection protection) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(ep.protocol(), ec);
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  if (protection == DialProtection::Protected)
    if (auto p = protect_tcp_fd(socket.native_handle()); !p) co_return std::unexpected(p.error());
  auto [cec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::unexpected(IoError::from_error_code(cec));
  // Small writes (handshake flights, requests) go out at once instead of
  // waiting for the peer's delayed ACK.
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

// What the race hears: an attempt's end, or the pacing timer.
struct RaceEvent {
  int attempt = -1;  // -1: time to start the next attempt
  IoResult<tcp::socket> result = io_fail(IoErrorKind::Other, "no result");
};

// Addresses alternate between the families, starting with the first one's.
TcpEndpoints interleave(const TcpEndpoints& addrs) {
  TcpEndpoints first, second;
  for (const auto& ep : addrs)
    (ep.address().is_v4() == addrs.front().address().is_v4() ? first : second).push_back(ep);
  TcpEndpoints out;
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

// The race itself, on one strand: each further address starts kDialPacing
// after the previous attempt (or at once when every running attempt failed);
// the first connection wins and every other attempt is cancelled. Cancelling
// the caller cancels every attempt.
// (In an optional: what co_spawn hands back must be default-constructible.)
using RaceOutcome = std::optional<IoResult<tcp::socket>>;
asio::awaitable<RaceOutcome> race_addresses(TcpEndpoints addrs, DialProtection protection) {
  auto ex = co_await asio::this_coro::executor;
  const std::size_t n = addrs.size();
  auto events = std::make_shared<Channel<RaceEvent>>(2 * n + 1);
  // Attempt i has signal i; the pacing timer after attempt i has signal n + i.
  auto signals = std::make_shared<std::vector<asio::cancellation_signal>>(2 * n);
  std::vector<bool> running(n, false);
  std::size_t started = 0, live = 0;
  // Per family: the last error, what is left, and the order they ran out in.
  std::optional<IoError> family_error[2];
  std::size_t family_left[2] = {0, 0};
  std::vector<int> exhausted;
  for (const auto& ep : addrs) ++family_left[ep.address().is_v4() ? 0 : 1];
  const bool two_families = family_left[0] > 0 && family_left[1] > 0;

  auto cancel_all = [&] {
    for (std::size_t i = 0; i < n; ++i)
      if (running[i]) (*signals)[i].emit(asio::cancellation_type::terminal);
    for (std::size_t i = 0; i < started; ++i) (*signals)[n + i].emit(asio::cancellation_type::terminal);
  };
  auto start_next = [&] {
    const std::size_t i = started++;
    if (i > 0) (*signals)[n + i - 1].emit(asio::cancellation_type::terminal);  // the timer that may still wait
    running[i] = true;
    ++live;
    auto attempt = [](tcp::endpoint ep, DialProtection protection, int index,
                      std::shared_ptr<Channel<RaceEvent>> events) -> asio::awaitable<void> {
      RaceEvent e;
      e.attempt = index;
      try {
        auto r = co_await connect_one(ep, protection);
        e.result = std::move(r);
      } catch (const std::exception& x) {
        e.result = std::unexpected(connect_task_error(ep.address().is_v4() ? "ipv4" : "ipv6", x.what()));
      }
      events->try_send(e);  // the socket closes here when nobody takes it
    };
    asio::co_spawn(ex, attempt(addrs[i], protection, static_cast<int>(i), events),
                   asio::bind_cancellation_slot((*signals)[i].slot(), [signals](std::exception_ptr) {}));
    if (started == n) return;
    auto pace = [](std::shared_ptr<Channel<RaceEvent>> events) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, kDialPacing);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      RaceEvent tick;
      events->try_send(tick);
    };
    asio::co_spawn(ex, pace(events),
                   asio::bind_cancellation_slot((*signals)[n + i].slot(), [signals](std::exception_ptr) {}));
  };

  start_next();
  for (;;) {
    auto event = co_await events->receive();
    if (!event) {  // the caller was cancelled
      cancel_all();
      RaceOutcome out(std::unexpected(IoError::from_error_code(asio::error::operation_aborted)));
      co_return out;
    }
    if (event->attempt < 0) {
      if (started < n) start_next();
      continue;
    }
    const auto i = static_cast<std::size_t>(event->attempt);
    running[i] = false;
    --live;
    if (event->result) {
      cancel_all();
      RaceOutcome out(std::move(event->result));
      co_return out;
    }
    const int family = addrs[i].address().is_v4() ? 0 : 1;
    family_error[family] = event->result.error();
    if (--family_left[family] == 0) exhausted.push_back(family);
    if (started < n) {
      if (live == 0) start_next();  // nothing running: no reason to wait
      continue;
    }
    if (live > 0) continue;
    cancel_all();
    RaceOutcome out(std::unexpected(two_families ? dual_stack_error(*family_error[exhausted[0]], *family_error[exhausted[1]])
                                                 : std::move(*family_error[family])));
    co_return out;
  }
}

}  // namespace

asio::awaitable<IoResult<tcp::socket>> connect_addrs(TcpEndpoints addrs, DialProtection protection) {
  if (addrs.empty()) co_return io_fail(IoErrorKind::AddrNotAvailable, "no socket addresses available");
  // One strand for the race and its attempts, whatever the caller's executor.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The caller's cancellation reaches the race through a signal that the
  // emit, run on the strand, keeps alive. co_spawn's own forwarding posts an
  // emit that may run after the race has ended and freed its signal (Asio
  // issue 1332: a time limit expiring as the dial completes).
  auto stop = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  if (caller.slot().is_connected()) {
    caller.slot().assign([stop, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [stop, type] { stop->emit(type); });
    });
  }
  auto result = co_await asio::co_spawn(strand, race_addresses(interleave(addrs), protection),
                                        asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
  if (caller.slot().is_connected()) caller.slot().clear();
  if (!result) co_return io_fail(IoErrorKind::Other, "connect race ended without a result");
  co_return std::move(*result);
}

asio::awaitable<IoResult<tcp::socket>> connect_addrs_protected(TcpEndpoints addrs) {
  co_return co_await connect_addrs(std::move(addrs), DialProtection::Protected);
}

asio::awaitable<IoResult<tcp::socket>> connect_protected_tcp(std::string_view addr, const HostResolver& resolver) {
  TcpEndpoints endpoints;
  if (auto literal = parse_socket_addr(addr)) {
    endpoints.push_back(*literal);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) co_return io_fail(IoErrorKind::InvalidInput, "invalid socket address");
    std::string host(addr.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // An empty name would make the resolver answer with the loopback address.
    if (host.empty()) co_return io_fail(IoErrorKind::InvalidInput, "invalid socket address");
    const std::string port(addr.substr(colon + 1));
    // An IPv6 literal without brackets is never looked up either.
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    auto v6_literal = !ec && ip.is_v6() ? parse_socket_addr(fmt::format("[{}]:{}", host, port)) : std::nullopt;
    if (v6_literal) {
      endpoints.push_back(*v6_literal);
    } else {
      auto resolved = co_await resolver(std::move(host), port);
      if (!resolved) co_return std::unexpected(resolved.error());
      endpoints = std::move(*resolved);
    }
  }
  if (endpoints.empty())
    co_return io_fail(IoErrorKind::AddrNotAvailable, fmt::format("no socket addresses resolved for {}", addr));
  co_return co_await connect_addrs_protected(std::move(endpoints));
}

IoResult<asio::ip::udp::socket> bind_protected_udp(const asio::any_io_executor& ex, std::string_view addr) {
  auto parsed = parse_socket_addr(addr);
  if (!parsed) return io_fail(IoErrorKind::InvalidInput, "invalid socket address");
  asio::ip::udp::endpoint ep(parsed->address(), parsed->port());
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(ep.protocol(), ec);
  if (!ec) socket.bind(ep, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  if (auto p = protect_udp_fd(socket.native_handle()); !p) return std::unexpected(p.error());
  return socket;
}

}  // namespace quorb::net
