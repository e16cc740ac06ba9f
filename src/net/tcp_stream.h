#pragma once
// ProxyStream over a connected TCP socket.
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "net/proxy_stream.h"

namespace quorb::net {

class TcpStream final : public ProxyStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override;
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteView> bufs) override;
  bool is_write_vectored() const override { return true; }
  // The reactor's readiness of the socket, and a read that does not wait.
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  IoResult<std::size_t> try_read(MutableByteView buf) override;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::awaitable<IoResult<std::size_t>> write_buffers(std::span<const boost::asio::const_buffer> bufs);

  // What a read gives once the socket's end or a read error was seen: epoll
  // is edge-triggered, so a readiness wait would not complete again.
  IoResult<std::size_t> read_outcome(boost::system::error_code ec, std::size_t n);
  std::optional<IoResult<std::size_t>> read_end_;

  boost::asio::ip::tcp::socket socket_;
};

}  // namespace quorb::net
