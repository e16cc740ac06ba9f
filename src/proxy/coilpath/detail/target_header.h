#pragma once
// The "VAROZUDA1" target header a CoilPath ingress connection may open with.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace quorb::proxy::coilpath::detail {

// The target meta of the header the connection opens with; `configured` when
// no header begins within `header_wait`. Reads the header's bytes only.
boost::asio::awaitable<Result<Bytes, std::string>> read_target_meta(boost::asio::ip::tcp::socket& socket,
                                                                   std::chrono::steady_clock::duration header_wait,
                                                                   const Bytes& configured);

}  // namespace quorb::proxy::coilpath::detail
