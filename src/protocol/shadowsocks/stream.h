#pragma once
// The client stream of a Shadowsocks connection whose request was sent:
// writes go out as sealed chunks, reads give the node's decoded data.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/proxy_stream.h"
#include "protocol/shadowsocks/tcp.h"

namespace quorb::protocol::shadowsocks {

class ShadowsocksStream final : public net::ProxyStream {
 public:
  // Receive buffer: small while the node is quiet, large while data flows;
  // an inner read gets at least half the small or kMinRead bytes of room.
  static constexpr std::size_t kSmallReceive = 2048;
  static constexpr std::size_t kLargeReceive = 65536;
  static constexpr std::size_t kMinRead = 4096;
  // A send buffer larger than this is released once its unit is out.
  static constexpr std::size_t kKeepSend = 4096;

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
  void make_room();

  net::ProxyStreamPtr inner_;
  ShadowsocksTcpState state_;
  // Read side: undecoded bytes in rx_[rx_begin_, rx_end_); decoded bytes not
  // yet read, opened in place, in rx_[plain_begin_, plain_end_).
  std::unique_ptr<std::uint8_t[]> rx_;
  std::size_t rx_size_ = 0;
  std::size_t rx_begin_ = 0;
  std::size_t rx_end_ = 0;
  std::size_t plain_begin_ = 0;
  std::size_t plain_end_ = 0;
  // The last inner read left room unused: the node has gone quiet.
  bool rx_quiet_ = true;
  // Write side: the sealed unit of the last write and how much went out.
  ByteBuffer out_buf_;
  std::size_t out_pos_ = 0;
  bool write_pending_ = false;
  std::size_t accepted_ = 0;
};

}  // namespace quorb::protocol::shadowsocks
