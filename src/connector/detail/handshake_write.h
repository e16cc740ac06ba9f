#pragma once
// Writing a protocol's first bytes on a transport stream and flushing them.
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/bytes.h"
#include "net/connector_error.h"
#include "net/proxy_stream.h"

namespace quorb::connector::detail {

// Handshake "failed to send {what} handshake: {}" or "failed to flush {what}
// handshake: {}" with the stream's error.
inline boost::asio::awaitable<net::ConnectorResult<void>> send_and_flush(net::ProxyStream& stream, ByteView bytes,
                                                                         std::string_view what) {
  auto sent = co_await net::write_all(stream, bytes);
  if (!sent) {
    co_return std::unexpected(
        net::ConnectorError::handshake(fmt::format("failed to send {} handshake: {}", what, sent.error().to_string())));
  }
  auto flushed = co_await stream.flush();
  if (!flushed) {
    co_return std::unexpected(net::ConnectorError::handshake(
        fmt::format("failed to flush {} handshake: {}", what, flushed.error().to_string())));
  }
  co_return net::ConnectorResult<void>{};
}

}  // namespace quorb::connector::detail
