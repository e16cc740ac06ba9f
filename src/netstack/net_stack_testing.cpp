/*
 * Test-only reads of a NetStack's private core counters. Each function spawns a small coroutine on
 * the stack's worker executor and awaits its result, so the core is read only on its own worker.
 */
#include "netstack/net_stack_testing.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorb::netstack::testing {

namespace asio = boost::asio;

struct NetStackProbe {
  static asio::any_io_executor worker(const NetStack& s) { return s.ex_; }
  static asio::awaitable<std::size_t> count(std::shared_ptr<NetStack> s) { co_return s->stack_.connection_count(); }
  static asio::awaitable<std::size_t> pool_bytes(std::shared_ptr<NetStack> s) {
    co_return s->stack_.output_pool_bytes();
  }
};

asio::awaitable<std::size_t> connection_count(std::shared_ptr<NetStack> stack) {
  // The executor is read before stack is moved into the coroutine. The moved shared_ptr keeps the
  // stack alive until the read finishes.
  const auto ex = NetStackProbe::worker(*stack);
  auto n = co_await asio::co_spawn(ex, NetStackProbe::count(std::move(stack)), asio::use_awaitable);
  co_return n;
}

asio::awaitable<std::size_t> output_pool_bytes(std::shared_ptr<NetStack> stack) {
  const auto ex = NetStackProbe::worker(*stack);
  auto n = co_await asio::co_spawn(ex, NetStackProbe::pool_bytes(std::move(stack)), asio::use_awaitable);
  co_return n;
}

}  // namespace quorb::netstack::testing
