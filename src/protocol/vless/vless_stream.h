#pragma once
// VLESS stream layers: the response reader that strips the node's response
// header from the incoming bytes, and the lazy request that holds the request
// header back until the first write so both leave in one write.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/async_mutex.h"
#include "net/connector_error.h"
#include "net/proxy_stream.h"

namespace quorb::protocol::vless {

class VlessResponseStream final : public net::ProxyStream {
 public:
  explicit VlessResponseStream(net::ProxyStreamPtr inner) : inner_(std::move(inner)) {}

  // The response header (version 0, addons length, addons) is consumed
  // within the first read, which then returns payload bytes.
  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override;
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  // The inner stream's readiness; try_read strips the header from what is
  // ready.
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  IoResult<std::size_t> try_read(MutableByteView buf) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;

 private:
  // Takes n header bytes just read into header_space(); an error ends the read.
  MutableByteView header_space(std::span<std::uint8_t, 128> scratch);
  IoResult<void> header_read(std::size_t n);

  enum class State : std::uint8_t { ReadPrefix, SkipAddons, Pass };
  net::ProxyStreamPtr inner_;
  State state_ = State::ReadPrefix;
  std::array<std::uint8_t, 2> prefix_{};
  std::size_t count_ = 0;  // prefix bytes read, then addon bytes left
};

class VlessLazyRequestStream final : public net::ProxyStream {
 public:
  VlessLazyRequestStream(Bytes request, std::unique_ptr<VlessResponseStream> inner)
      : request_(std::move(request)), inner_(std::move(inner)) {}

  // The first write sends the request followed by data and reports the
  // caller's bytes; after a cancel those bytes stay pending, as
  // ProxyStream::write says (a read may send them meanwhile).
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  // Sends the request alone when nothing was written yet.
  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override;
  // wait_readable sends the request alone when nothing was written yet;
  // until then try_read has nothing.
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  IoResult<std::size_t> try_read(MutableByteView buf) override;
  // Sends nothing before the first write.
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;

 private:
  // Done: the caller's bytes that went out with the request (0 when none or
  // already sent).
  boost::asio::awaitable<IoResult<std::size_t>> push_request(bool force);
  void arm(ByteView data);

  Bytes request_;
  std::unique_ptr<VlessResponseStream> inner_;
  AsyncMutex push_mutex_;  // a read and a write may both push
  bool sent_ = false;
  bool armed_ = false;
  bool write_armed_ = false;  // the armed buffer holds a write's bytes
  std::size_t armed_len_ = 0;
  Bytes buffer_;
  std::size_t written_ = 0;
  net::PendingUnit unit_;
};

// The flow, trimmed and compared without regard to ASCII case, is
// "xtls-rprx-vision".
bool is_vision_flow(const std::optional<std::string>& flow);

}  // namespace quorb::protocol::vless
