#pragma once
// The TLS client as a ProxyStream over an owned lower stream, and the
// handshake entry points.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async_mutex.h"
#include "net/protected_dial.h"
#include "net/proxy_stream.h"
#include "net/read_ahead.h"
#include "tls/client_config.h"
#include "tls/connection.h"

namespace quorb::tls {

// Read-ahead while data flows: several whole records per lower read.
inline constexpr std::size_t kTlsReadAhead = 64 * 1024;

// How long the alert after a failed read may take to write.
inline constexpr auto kAlertWriteLimit = std::chrono::seconds(2);

class TlsStream final : public net::ProxyStream {
 public:
  TlsStream(net::ProxyStreamPtr lower, std::unique_ptr<ClientConnection> conn);

  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override;
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  // Ready with decrypted bytes, the peer's close or a failure; otherwise the
  // lower stream's readiness. A record that fails inside try_read reports
  // would-block until wait_readable sent the alert; the next try_read fails.
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  IoResult<std::size_t> try_read(MutableByteView buf) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  // Sends close_notify, then ends the lower stream's writing side.
  boost::asio::awaitable<IoResult<void>> shutdown() override;

  // The negotiated application protocol: empty, or the one name (invalid
  // UTF-8 replaced).
  const std::vector<std::string>& alpn() const { return alpn_; }
  ClientConnection& connection() { return *conn_; }
  net::ProxyStream& lower() { return *lower_; }
  // Storage the reading side holds (read-ahead and record buffer): 0 once
  // every record read from the lower stream is taken.
  std::size_t read_buffer_size() const { return rbuf_.storage_size() + conn_->record_buffer_size(); }
  // Takes the lower stream, the connection and the bytes read ahead of the
  // connection out (the stream is then unusable).
  struct Released {
    net::ProxyStreamPtr lower;
    std::unique_ptr<ClientConnection> conn;
    Bytes read_ahead;
  };
  Released release();

  // Drives the handshake to its end; the error text on failure.
  boost::asio::awaitable<Result<void, std::string>> handshake();

 private:
  boost::asio::awaitable<IoResult<void>> send_pending();
  boost::asio::awaitable<IoResult<void>> send_output();
  boost::asio::awaitable<void> send_alert_after_failure();
  boost::asio::awaitable<IoResult<void>> alert_then_ready();
  // Feeds read-ahead bytes to the connection until it holds plaintext or
  // the buffer is empty (connection lock held).
  TlsResult<void> feed_buffered();
  // Whether the read-ahead buffer starts with a record not yet whole, left
  // there to be opened in place once the rest is read (connected only).
  bool record_incomplete() const;
  // Before an idle wait: a partial record moves into the connection's own
  // buffer (sized to it), so that the read-ahead storage goes.
  TlsResult<void> park_partial_record();
  // Plaintext of the records already read, as much as buf takes (connection
  // lock held; some plaintext is ready).
  std::size_t read_buffered(MutableByteView buf);

  net::ProxyStreamPtr lower_;
  std::unique_ptr<ClientConnection> conn_;
  net::ReadAhead rbuf_{kTlsReadAhead};  // reading side only
  std::size_t held_ = 0;  // bytes at rbuf_'s front whose plaintext the connection still reads
  std::mutex conn_mutex_;  // never held across a suspension
  AsyncMutex write_mutex_;
  Bytes pending_;  // ciphertext of the write in progress
  std::size_t pending_off_ = 0;
  std::size_t pending_count_ = 0;  // plaintext of the write whose records are pending; 0: none
  net::PendingUnit unit_;
  std::vector<std::string> alpn_;
  bool alert_due_ = false;  // a read met a failing record; its alert is still to go out
  bool lower_drained_ = false;  // the last try_read's lower read would block
  std::optional<IoResult<std::size_t>> lower_end_;  // a lower read's end or failure not yet reported
};

// Runs a handshake with an engine configuration over the lower stream;
// failures are Handshake errors with the engine's or the stream's text.
boost::asio::awaitable<TransportResult<std::unique_ptr<TlsStream>>> tls_handshake(net::ProxyStreamPtr lower,
                                                                                  ClientConfigPtr config,
                                                                                  ServerName name);

// The handshake with a built configuration. The server name is the one
// given, else the options' server_name.
boost::asio::awaitable<TransportResult<std::unique_ptr<TlsStream>>> tls_connect(
    net::ProxyStreamPtr lower, const TlsClient& client, std::optional<std::string> server_name = std::nullopt);

// A plain TCP connection to host:port (no socket protector), then
// tls_connect with the configuration's server name. The addresses race as
// in the protected dial: a further one starts net::kDialPacing after the
// previous attempt, and cancelling the caller ends every attempt.
boost::asio::awaitable<TransportResult<std::unique_ptr<TlsStream>>> tls_dial(
    std::string host, std::uint16_t port, const TlsClient& client,
    const net::HostResolver& resolver = net::system_resolve);

}  // namespace quorb::tls
