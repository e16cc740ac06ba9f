#pragma once
// The client stream of a Shadowsocks connection whose request was sent:
// writes go out as sealed chunks, reads give the node's decoded data.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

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
  // cancelled write the unit stays pending, as ProxyStream::write says.
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  // Ready with decoded bytes or undecoded whole units; otherwise the inner
  // stream's readiness.
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  IoResult<std::size_t> try_read(MutableByteView buf) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;

  const ShadowsocksTcpState& state() const { return state_; }
  bool write_pending() const { return write_pending_; }

 private:
  boost::asio::awaitable<IoResult<void>> drain_out();
  void make_room();
  // Decoded bytes for buf from what is buffered; 0 when a unit needs more
  // input (missing names its part).
  IoResult<std::size_t> decode_buffered(MutableByteView buf, std::string_view& missing);
  // Room for the next inner read, and the accounting of n bytes read into it
  // (0: end of stream, an error inside a unit).
  MutableByteView receive_room();
  IoResult<std::size_t> received(std::size_t n, std::size_t room, std::string_view missing);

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
  // The buffered bytes hold no whole unit: only the inner stream can help.
  bool rx_need_more_ = true;
  // The inner stream ended cleanly: later reads end at once, without asking
  // it again (a TCP read after its end may wait for an event that never comes).
  bool rx_ended_ = false;
  // Write side: the sealed unit of the last write and how much went out.
  ByteBuffer out_buf_;
  std::size_t out_pos_ = 0;
  bool write_pending_ = false;
  std::size_t accepted_ = 0;
  net::PendingUnit unit_;
};

}  // namespace quorb::protocol::shadowsocks
