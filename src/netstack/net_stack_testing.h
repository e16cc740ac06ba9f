#pragma once
// A look into a running NetStack for tests. Each call runs on the stack's
// worker and may come from any thread; its return also tells that what was
// posted to the worker before it has run.
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "netstack/net_stack.h"

namespace quorb::netstack::testing {

// Connections the core still holds.
boost::asio::awaitable<std::size_t> connection_count(std::shared_ptr<NetStack> stack);
// Bytes of output buffers the core keeps for reuse.
boost::asio::awaitable<std::size_t> output_pool_bytes(std::shared_ptr<NetStack> stack);

}  // namespace quorb::netstack::testing
