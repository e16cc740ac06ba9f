#pragma once
// For tests and benchmarks only: what the HTTP/2 client holds in memory.
#include <boost/asio/awaitable.hpp>

#include "transport/detail/h2_session_memory.h"
#include "transport/h2_client.h"

namespace quorb::transport {

// The blocks the connection's HTTP/2 session holds in pages of their own:
// bytes mapped, and of those resident (idle memory).
boost::asio::awaitable<H2MappedMemory> h2_mapped_memory(const H2SendRequest& sender);

}  // namespace quorb::transport
