#pragma once
// REALITY handshakes and the record-level REALITY stream that XTLS Vision
// runs on: it takes exactly one TLS record at a time from what it read of the
// socket, so either direction can be switched to raw copying at a record
// boundary (the bytes read past that record are then handed on raw).
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async_mutex.h"
#include "base/clock.h"
#include "net/proxy_stream.h"
#include "tls/connection.h"
#include "tls/options.h"
#include "tls/reality_client.h"
#include "tls/tls_stream.h"

namespace quorb::tls {

// Largest record body the REALITY stream takes: 16384 + 2048.
inline constexpr std::size_t kRealityMaxRecordBody = 0x4800;

// Frames one record at a time from a byte stream: the 5-byte header, then
// exactly the body it announces. Sans I/O.
class RealityRecordFramer {
 public:
  // Where the next bytes from the socket go: the rest of the header or of
  // the body, never past the current record. Empty once a record is whole.
  MutableByteView space();
  // Accounts for n bytes written into space(). A header announcing more than
  // kRealityMaxRecordBody fails with invalid data.
  IoResult<void> commit(std::size_t n);
  // The stream ended: fine between records, an unexpected end inside one
  // (header or body).
  IoResult<void> end_of_stream() const;

  bool complete() const { return header_fill_ == kRecordHeaderSize && body_fill_ == body_.size(); }
  bool idle() const { return header_fill_ == 0; }
  ByteView header() const { return header_; }
  ByteView body() const { return body_; }
  // Forgets the record and releases the body buffer.
  void clear();

 private:
  std::array<std::uint8_t, kRecordHeaderSize> header_{};
  std::size_t header_fill_ = 0;
  Bytes body_;
  std::size_t body_fill_ = 0;
};

// The REALITY connection after its handshake, over the TCP stream.
class RealityRecordStream final : public net::ProxyStream {
 public:
  // read_ahead: socket bytes already read past the handshake.
  RealityRecordStream(net::ProxyStreamPtr socket, std::unique_ptr<ClientConnection> conn, std::string server_name,
                      std::vector<std::string> alpn, Bytes read_ahead = {});

  // Plaintext the connection holds comes first, then (with read_direct) raw
  // socket bytes, otherwise the next record.
  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override;
  // Pending ciphertext goes out first, then (with write_direct) the raw
  // bytes, otherwise sealed records.
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  // wait_readable sends output left by earlier records first, as read does;
  // try_read feeds whole records only and leaves their output for the next
  // wait, read or write.
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  IoResult<std::size_t> try_read(MutableByteView buf) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  // close_notify (unless write_direct), then the socket's write side.
  boost::asio::awaitable<IoResult<void>> shutdown() override;

  // Set by XTLS Vision; never cleared.
  void set_read_direct() { read_direct_.store(true, std::memory_order_release); }
  void set_write_direct() { write_direct_.store(true, std::memory_order_release); }
  bool read_direct() const { return read_direct_.load(std::memory_order_acquire); }
  bool write_direct() const { return write_direct_.load(std::memory_order_acquire); }

  const std::string& server_name() const { return server_name_; }
  const std::vector<std::string>& alpn() const { return alpn_; }
  net::ProxyStream& socket() { return *socket_; }

 private:
  // Moves the connection's output behind the pending output (lock held).
  void take_output_locked();
  // Writes out pending output; the write mutex is held.
  boost::asio::awaitable<IoResult<void>> drain();

  net::ProxyStreamPtr socket_;
  std::unique_ptr<ClientConnection> conn_;
  std::string server_name_;
  std::vector<std::string> alpn_;

  std::mutex mutex_;  // connection and pending output; never held across a suspension
  std::deque<Bytes> pending_;  // chunks stay put while new ones are added
  std::size_t pending_off_ = 0;
  AsyncMutex write_mutex_;  // one writer of the socket at a time
  std::size_t sealed_count_ = 0;  // plaintext taken by a write whose records are still pending
  net::PendingUnit unit_;

  net::ReadAhead rbuf_;         // reading side only: socket bytes not yet framed
  RealityRecordFramer framer_;  // reading side only
  std::optional<IoError> read_failure_;

  std::atomic<bool> read_direct_{false};
  std::atomic<bool> write_direct_{false};
};

// A REALITY handshake over any stream; fails with Handshake "REALITY
// certificate verification did not complete" when the handshake ended
// without the REALITY certificate check passing.
boost::asio::awaitable<TransportResult<std::unique_ptr<TlsStream>>> reality_connect(
    net::ProxyStreamPtr lower, RealityClientOptions options, const Clock& clock = SystemClock::instance());
// The same with the keys decoded beforehand from options.
boost::asio::awaitable<TransportResult<std::unique_ptr<TlsStream>>> reality_connect(
    net::ProxyStreamPtr lower, RealityClientOptions options, RealityKeys keys,
    const Clock& clock = SystemClock::instance());

// The same handshake over a TCP stream, giving the record-level stream.
boost::asio::awaitable<TransportResult<std::unique_ptr<RealityRecordStream>>> reality_connect_xtls(
    net::ProxyStreamPtr socket, RealityClientOptions options, const Clock& clock = SystemClock::instance());
// The same with the keys decoded beforehand from options.
boost::asio::awaitable<TransportResult<std::unique_ptr<RealityRecordStream>>> reality_connect_xtls(
    net::ProxyStreamPtr socket, RealityClientOptions options, RealityKeys keys,
    const Clock& clock = SystemClock::instance());

}  // namespace quorb::tls
