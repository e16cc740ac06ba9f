#pragma once
// A stream below a layer that counts its read calls and bytes, each read at
// most max_read bytes (1 feeds the layer byte by byte).
#include <algorithm>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "net/proxy_stream.h"

namespace quorb::test {

class CountingStream final : public net::ProxyStream {
 public:
  CountingStream(net::ProxyStreamPtr inner, std::size_t max_read) : inner_(std::move(inner)), max_(max_read) {}
  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override {
    ++calls;
    auto n = co_await inner_->read(buf.first(std::min(buf.size(), max_)));
    if (n) bytes += *n;
    co_return n;
  }
  IoResult<std::size_t> try_read(MutableByteView buf) override {
    ++calls;
    auto n = inner_->try_read(buf.first(std::min(buf.size(), max_)));
    if (n) bytes += *n;
    return n;
  }
  boost::asio::awaitable<IoResult<void>> wait_readable() override { return inner_->wait_readable(); }
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override { return inner_->write(data); }
  boost::asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  boost::asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }

  std::size_t calls = 0;
  std::size_t bytes = 0;

 private:
  net::ProxyStreamPtr inner_;
  std::size_t max_;
};

}  // namespace quorb::test
