#pragma once
// The client stream of a Shadowsocks connection whose request was sent:
// writes go out as sealed chunks, reads give the node's decoded data.
#include <cstddef>
#include <cstdint>

#include "net/proxy_stream.h"
#include "protocol/shadowsocks/tcp.h"

namespace quorb::protocol::shadowsocks {

class ShadowsocksStream final : public net::ProxyStream {
 public:
  // Bytes asked of the inner stream per read.
  static constexpr std::size_t kReadSize = 16384;

  ShadowsocksStream(net::ProxyStreamPtr inner, ShadowsocksTcpState state);

  // End of stream inside a unit is an unexpected-eof error; a decoding
  // failure is invalid-data with the error's display text.
  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override;
  // Takes up to kMaxWritePayload bytes as one sealed unit and reports them
  // once the whole unit reached the inner stream. After a failed or
  // cancelled write the unit stays pending: repeating the write finishes it
  // and reports the same count.
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;

  const ShadowsocksTcpState& state() const { return state_; }
  bool write_pending() const { return write_pending_; }

 private:
  boost::asio::awaitable<IoResult<void>> drain_out();
  std::size_t deliver(MutableByteView buf);

  net::ProxyStreamPtr inner_;
  ShadowsocksTcpState state_;
  // Read side: received bytes in cipher_buf_[cipher_begin_, cipher_end_),
  // decoded bytes in plain_queue_[plain_pos_, end).
  ByteBuffer cipher_buf_;
  std::size_t cipher_begin_ = 0;
  std::size_t cipher_end_ = 0;
  ByteBuffer plain_queue_;
  std::size_t plain_pos_ = 0;
  // Write side: the sealed unit of the last write and how much went out.
  ByteBuffer out_buf_;
  std::size_t out_pos_ = 0;
  bool write_pending_ = false;
  std::size_t accepted_ = 0;
};

}  // namespace quorb::protocol::shadowsocks
