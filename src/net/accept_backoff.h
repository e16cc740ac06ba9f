#pragma once
// How long a listener waits before its next accept after failures in a row,
// and the socket that the next accept fills.
#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

namespace quorb::net {

// 10 ms doubling up to 1 s; none before the first failure.
inline std::chrono::milliseconds accept_backoff(unsigned failures_in_a_row) {
  if (failures_in_a_row == 0) return std::chrono::milliseconds(0);
  const unsigned shift = std::min(failures_in_a_row - 1, 7u);
  return std::min(std::chrono::milliseconds(10 << shift), std::chrono::milliseconds(1000));
}

// The socket for the next accept, on ex; none, with ec set, when it cannot
// be made: a worker's first socket opens its reactor's descriptors, which
// fails while none are left, and a listener treats that as a failed accept.
inline std::optional<boost::asio::ip::tcp::socket> socket_for_accept(const boost::asio::any_io_executor& ex,
                                                                     boost::system::error_code& ec) {
  try {
    return std::optional<boost::asio::ip::tcp::socket>(std::in_place, ex);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
    return std::nullopt;
  }
}

}  // namespace quorb::net
