// Name lookups against a name server that never answers some names, in a
// private mount namespace whose resolv.conf names it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "base/named_runtime.h"
#include "base/timeout.h"
#include "net/protected_dial.h"
#include "net/protected_dial_testing.h"
#include "support/async_test.h"
#include "support/name_server.h"

namespace quorb::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The stand-in answers fast.test only.
struct SilentNameServer : quorb::test::PrivateNameServer {
  SilentNameServer() : PrivateNameServer(std::map<std::string, std::string>{{"fast.test", "127.0.0.7"}}) {}
};

// A lookup of a name that never answers, under its caller's limit; counts
// the ones that returned by the limit (with some slack).
asio::awaitable<void> silent_lookup(std::string name, std::chrono::milliseconds limit, std::atomic<int>* in_time) {
  const auto begin = std::chrono::steady_clock::now();
  auto r = co_await with_timeout(system_resolve(std::move(name), "80"), limit);
  if (!r && std::chrono::steady_clock::now() - begin < limit + 2s) ++*in_time;
}

asio::awaitable<std::optional<IoResult<TcpEndpoints>>> fast_lookup() {
  auto r = co_await with_timeout(system_resolve("fast.test", "80"), 3s);
  co_return r;
}

TEST(SystemResolve, NamesThatNeverAnswerHoldUpNoOtherLookupAndNoCaller) {
  SilentNameServer ns;
  auto& rt = quorb::test::test_runtime();
  constexpr int kSilent = 64;
  std::atomic<int> in_time{0};
  for (int i = 0; i < kSilent; ++i)
    asio::co_spawn(rt.executor(), silent_lookup("silent-" + std::to_string(i) + ".test", 3s, &in_time), asio::detached);
  // Every one of them reaches the name server at once.
  for (int i = 0; i < 500 && ns.server.silent_names_seen() < kSilent; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ns.server.silent_names_seen(), static_cast<std::size_t>(kSilent)) << "lookups waited for each other";

  const auto begin = std::chrono::steady_clock::now();
  auto fast = quorb::test::run_async(fast_lookup());
  ASSERT_TRUE(fast) << "the lookup waited behind the silent ones";
  ASSERT_TRUE(*fast) << fast->error().to_string();
  ASSERT_FALSE((*fast)->empty());
  EXPECT_EQ((*fast)->front().address().to_string(), "127.0.0.7");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);

  // More silent lookups than the pool has threads: the ones left waiting
  // for a thread return at their caller's limit too.
  constexpr int kMore = 100;
  for (int i = 0; i < kMore; ++i)
    asio::co_spawn(rt.executor(), silent_lookup("more-" + std::to_string(i) + ".test", 1s, &in_time), asio::detached);
  for (int i = 0; i < 1000 && in_time < kSilent + kMore; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(in_time, kSilent + kMore);
}

// Lookups that wait, in place of getaddrinfo, until the test lets them go.
class HeldLookups {
 public:
  HeldLookups() {
    testing::set_blocking_lookup(std::make_shared<const testing::BlockingLookup>(
        [gate = gate_](const std::string&, const std::string&) -> IoResult<TcpEndpoints> {
          std::unique_lock lock(gate->mutex);
          gate->entered = true;
          gate->changed.notify_all();
          gate->changed.wait_for(lock, 60s, [&] { return gate->released; });
          return TcpEndpoints{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 80)};
        }));
  }
  ~HeldLookups() { let_go(); }

  bool wait_entered() {
    std::unique_lock lock(gate_->mutex);
    return gate_->changed.wait_for(lock, 30s, [&] { return gate_->entered; });
  }

  // Lets every lookup go; true once each lookup thread has finished with
  // its lookup (and dropped the function it ran).
  bool let_go() {
    testing::set_blocking_lookup(nullptr);
    std::weak_ptr<Gate> seen = gate_;
    if (gate_) {
      std::lock_guard lock(gate_->mutex);
      gate_->released = true;
      gate_->changed.notify_all();
    }
    gate_.reset();
    for (int i = 0; i < 3000 && !seen.expired(); ++i) std::this_thread::sleep_for(10ms);
    return seen.expired();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Sets its flag when the coroutine frame that holds it goes.
struct FrameMark {
  std::atomic<bool>* gone;
  ~FrameMark() { *gone = true; }
};

asio::awaitable<void> lookup_in_frame(std::atomic<bool>* frame_gone) {
  FrameMark mark{frame_gone};
  // Something of the runtime's in the frame, which the sanitizer build sees
  // when the frame goes after its runtime.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto r = co_await system_resolve("held.test", "80");
  ADD_FAILURE() << "the lookup completed into a dropped runtime";
}

TEST(SystemResolve, ARuntimeDroppedDuringALookupTakesItsCallerAlong) {
  HeldLookups held;
  std::atomic<bool> frame_gone{false};
  {
    NamedRuntime rt("lookup-drop", 2);
    asio::co_spawn(rt.executor(), lookup_in_frame(&frame_gone), asio::detached);
    ASSERT_TRUE(held.wait_entered()) << "the lookup never started";
  }
  EXPECT_TRUE(frame_gone) << "the caller's frame outlived its runtime";
  // The lookup ends after its runtime: it must touch nothing of it.
  EXPECT_TRUE(held.let_go()) << "the lookup thread never finished";
}

}  // namespace
}  // namespace quorb::net
