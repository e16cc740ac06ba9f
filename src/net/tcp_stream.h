#pragma once
// ProxyStream over a connected TCP socket.
#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "net/proxy_stream.h"

namespace quorb::net {

// A bulk flow's reads are taken in batches: once the reads between two
// readiness waits brought kBulkBurst bytes or more, the next wait first lets
// the socket gather for kBulkPause. A peer that writes small records (one
// TCP segment each while its window is open) then sends them coalesced, and
// both ends wake once per batch instead of once per record or two.
inline constexpr std::size_t kBulkBurst = 16 * 1024;
inline constexpr auto kBulkPause = std::chrono::milliseconds(2);

class TcpStream final : public ProxyStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override;
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteView> bufs) override;
  bool is_write_vectored() const override { return true; }
  // The reactor's readiness of the socket (after a bulk pause, see
  // kBulkBurst), and a read that does not wait.
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  IoResult<std::size_t> try_read(MutableByteView buf) override;
  std::optional<IoResult<std::size_t>> try_write_gather(std::span<const ByteView> bufs) override;
  std::optional<IoResult<std::size_t>> try_read_scatter(std::span<const MutableByteView> bufs) override;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::awaitable<IoResult<std::size_t>> write_buffers(std::span<const boost::asio::const_buffer> bufs);
  // The socket in non-blocking mode for its synchronous operations.
  IoResult<void> non_blocking();

  // What a read gives once the socket's end or a read error was seen: epoll
  // is edge-triggered, so a readiness wait would not complete again.
  IoResult<std::size_t> read_outcome(boost::system::error_code ec, std::size_t n);
  std::optional<IoResult<std::size_t>> read_end_;
  std::size_t burst_ = 0;  // bytes try_read gave since the last readiness wait

  boost::asio::ip::tcp::socket socket_;
};

}  // namespace quorb::net
