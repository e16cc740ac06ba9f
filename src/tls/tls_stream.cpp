#include "tls/tls_stream.h"

#include <boost/asio/ip/tcp.hpp>

#include "base/timeout.h"
#include "base/utf8.h"
#include "net/protected_dial.h"
#include "net/tcp_stream.h"

namespace quorb::tls {
namespace asio = boost::asio;

namespace {

// Plaintext sealed per write call.
constexpr std::size_t kWriteChunk = 2 * kMaxPlaintext;

IoError tls_io_error(const TlsError& e) { return IoError(IoErrorKind::InvalidData, e.text()); }

asio::awaitable<IoResult<void>> tls_ready_now() { co_return IoResult<void>{}; }

}  // namespace

TlsStream::TlsStream(net::ProxyStreamPtr lower, std::unique_ptr<ClientConnection> conn)
    : lower_(std::move(lower)), conn_(std::move(conn)) {
  if (const auto& p = conn_->alpn_protocol()) alpn_.push_back(utf8_lossy(as_chars(*p)));
}

TlsStream::Released TlsStream::release() {
  if (held_ > 0) {
    conn_->keep_plaintext();
    rbuf_.consume(std::exchange(held_, 0));
  }
  return {std::move(lower_), std::move(conn_), rbuf_.take()};
}

asio::awaitable<Result<void, std::string>> TlsStream::handshake() {
  for (;;) {
    Bytes out = conn_->take_output();
    if (!out.empty()) {
      auto w = co_await net::write_all(*lower_, out);
      if (w) w = co_await lower_->flush();
      if (!w) co_return fail(conn_->error() ? conn_->error()->text() : w.error().to_string());
    }
    if (conn_->error()) co_return fail(conn_->error()->text());
    if (!conn_->is_handshaking()) break;
    if (rbuf_.empty()) {
      auto n = co_await rbuf_.fill(*lower_);
      if (!n) co_return fail(n.error().to_string());
      if (*n == 0) co_return fail(std::string("tls handshake eof"));
    }
    // One record per turn, so that its output goes out before the next; a
    // failure shows in error() after its alert goes out.
    auto used = conn_->feed(rbuf_.data());
    if (used && *used == 0 && !conn_->error()) co_return fail(std::string("tls handshake eof"));
    if (used) rbuf_.consume(*used);
  }
  if (const auto& p = conn_->alpn_protocol()) alpn_ = {utf8_lossy(as_chars(*p))};
  {
    // Records that came with the last flight (a ticket) are taken now, so
    // that an idle stream holds no read-ahead; a failing one shows at the
    // first read.
    std::lock_guard lock(conn_mutex_);
    if (!feed_buffered() || !park_partial_record()) alert_due_ = true;
  }
  co_return Result<void, std::string>{};
}

std::size_t TlsStream::read_buffered(MutableByteView buf) {
  std::size_t done = conn_->read(buf);
  for (;;) {
    // Once the plaintext is read, the records behind it (tickets, key
    // updates, more data) are taken too, so that a drained stream holds no
    // buffer. A failing record shows once the bytes before it are read; its
    // alert goes out first.
    if (!feed_buffered()) {
      alert_due_ = true;
      break;
    }
    if (done == buf.size() || conn_->plaintext_size() == 0) break;
    done += conn_->read(buf.subspan(done));
  }
  return done;
}

bool TlsStream::record_incomplete() const {
  if (!conn_->is_connected() || conn_->mid_record()) return false;
  ByteView d = rbuf_.data();
  if (d.size() < kRecordHeaderSize) return true;
  const std::size_t len = load_be16(d.data() + 3);
  return len <= kMaxCiphertext && d.size() < kRecordHeaderSize + len;
}

TlsResult<void> TlsStream::park_partial_record() {
  if (rbuf_.empty()) return {};
  auto used = conn_->feed(rbuf_.data());
  if (!used) return fail(used.error());
  rbuf_.consume(*used);
  return {};
}

TlsResult<void> TlsStream::feed_buffered() {
  while (conn_->plaintext_size() == 0) {
    rbuf_.consume(std::exchange(held_, 0));  // its plaintext is all read
    if (rbuf_.empty() || record_incomplete()) break;
    // Whole records are opened where they lie in the read-ahead buffer and
    // read out of it; their bytes stay until the plaintext is read.
    auto used = conn_->feed_in_place(rbuf_.mutable_data());
    if (!used) return fail(used.error());
    if (*used == 0) break;
    if (conn_->plaintext_size() > 0) {
      held_ = *used;
    } else {
      rbuf_.consume(*used);
    }
  }
  return {};
}

asio::awaitable<IoResult<std::size_t>> TlsStream::read(MutableByteView buf) {
  if (buf.empty()) co_return 0;
  if (alert_due_) {
    alert_due_ = false;
    co_await send_alert_after_failure();
  }
  for (;;) {
    TlsResult<void> fed;
    {
      std::lock_guard lock(conn_mutex_);
      fed = feed_buffered();
      if (fed) {
        if (conn_->plaintext_size() > 0) co_return read_buffered(buf);
        if (conn_->received_close_notify()) co_return 0;
        if (conn_->error()) co_return std::unexpected(tls_io_error(*conn_->error()));
      }
    }
    if (!fed) {
      co_await send_alert_after_failure();
      co_return std::unexpected(tls_io_error(fed.error()));
    }
    // The read-ahead buffer belongs to the reading side; the writer never touches it.
    // (No co_await inside a conditional expression: g++ 12 destroys its
    // temporary twice.)
    IoResult<std::size_t> n = lower_end_ ? *lower_end_ : IoResult<std::size_t>(0);
    if (!lower_end_) n = co_await rbuf_.fill(*lower_);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      std::lock_guard lock(conn_mutex_);
      if (conn_->mid_record() || !rbuf_.empty())
        co_return io_fail(IoErrorKind::UnexpectedEof, "tls: connection closed inside a record");
      co_return 0;  // closed without close_notify: treated as the end
    }
  }
}

asio::awaitable<void> TlsStream::send_alert_after_failure() {
  if (!write_mutex_.try_lock()) co_return;
  AsyncMutex::Guard g(&write_mutex_);
  if (!pending_.empty()) co_return;
  Bytes alert;
  {
    std::lock_guard lock(conn_mutex_);
    alert = conn_->take_output();
  }
  // A peer that reads nothing must not hold the failing read: the alert gets
  // a short time limit of its own.
  (void)co_await with_timeout(net::write_all(*lower_, alert), kAlertWriteLimit);
}

asio::awaitable<IoResult<void>> TlsStream::wait_readable() {
  lower_drained_ = false;  // after a wait the next try_read reads below
  if (!alert_due_) {
    std::lock_guard lock(conn_mutex_);
    if (!feed_buffered()) {
      alert_due_ = true;
    } else if (conn_->plaintext_size() > 0 || conn_->received_close_notify() || conn_->error() || lower_end_) {
      return tls_ready_now();
    } else if (!park_partial_record()) {
      alert_due_ = true;
    } else {
      // Nothing buffered: the lower stream's wait alone, so that an idle
      // stream holds no frame of this layer.
      return lower_->wait_readable();
    }
  }
  return alert_then_ready();
}

asio::awaitable<IoResult<void>> TlsStream::alert_then_ready() {
  alert_due_ = false;
  co_await send_alert_after_failure();
  co_return IoResult<void>{};
}

IoResult<std::size_t> TlsStream::try_read(MutableByteView buf) {
  if (buf.empty()) return 0;
  if (alert_due_) return io_fail(IoErrorKind::WouldBlock);
  std::lock_guard lock(conn_mutex_);
  // While data flows, the records of several lower reads go out in one
  // call, up to the caller's buffer: a lower stream that would block after
  // a read that brought plaintext is not asked again by the next call.
  std::size_t done = 0;
  const bool drained = std::exchange(lower_drained_, false);
  for (;;) {
    if (!feed_buffered()) {
      alert_due_ = true;
      return done > 0 ? IoResult<std::size_t>(done) : io_fail(IoErrorKind::WouldBlock);
    }
    if (conn_->plaintext_size() > 0) {
      done += read_buffered(buf.subspan(done));
      if (done == buf.size() || alert_due_) return done;
      continue;
    }
    if (done > 0 && (conn_->received_close_notify() || conn_->error())) return done;
    if (conn_->received_close_notify()) return 0;
    if (conn_->error()) return std::unexpected(tls_io_error(*conn_->error()));
    if (drained && done == 0) return io_fail(IoErrorKind::WouldBlock);
    auto n = lower_end_ ? *lower_end_ : rbuf_.try_fill(*lower_);
    if (done > 0 && (!n || *n == 0)) {
      // The end or failure shows at the next call.
      if (net::would_block(n)) {
        lower_drained_ = true;
      } else {
        lower_end_ = n;
      }
      return done;
    }
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (conn_->mid_record() || !rbuf_.empty())
        return io_fail(IoErrorKind::UnexpectedEof, "tls: connection closed inside a record");
      return 0;
    }
  }
}

asio::awaitable<IoResult<void>> TlsStream::send_pending() {
  while (pending_off_ < pending_.size()) {
    auto n = co_await lower_->write(ByteView(pending_).subspan(pending_off_));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
    pending_off_ += *n;
  }
  Bytes().swap(pending_);
  pending_off_ = 0;
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> TlsStream::send_output() {
  if (pending_.empty()) {
    std::lock_guard lock(conn_mutex_);
    pending_ = conn_->take_output();
    pending_count_ = 0;
  }
  co_return co_await send_pending();
}

asio::awaitable<IoResult<std::size_t>> TlsStream::write(ByteView data) {
  auto guard = co_await write_mutex_.lock();
  if (!guard) co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
  if (!pending_.empty()) {
    // A write cancelled below resumes here when repeated; output that no
    // write took (a cancelled flush's) goes out before new records.
    if (pending_count_ > 0 && !unit_.repeated_by(data)) co_return std::unexpected(net::pending_unit_mismatch());
    if (auto w = co_await send_pending(); !w) co_return std::unexpected(w.error());
    unit_.clear();
    if (const std::size_t n = std::exchange(pending_count_, 0); n > 0 || data.empty()) co_return n;
  }
  if (data.empty()) co_return 0;
  std::size_t n = std::min(data.size(), kWriteChunk);
  {
    std::lock_guard lock(conn_mutex_);
    auto r = conn_->write(data.first(n));
    if (!r) co_return std::unexpected(tls_io_error(r.error()));
    pending_ = conn_->take_output();
    pending_off_ = 0;
    pending_count_ = n;
  }
  if (auto w = co_await send_pending(); !w) {
    unit_.keep(data.first(n));
    co_return std::unexpected(w.error());
  }
  co_return std::exchange(pending_count_, 0);
}

asio::awaitable<IoResult<void>> TlsStream::flush() {
  auto guard = co_await write_mutex_.lock();
  if (!guard) co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
  if (auto r = co_await send_pending(); !r) co_return r;
  pending_count_ = 0;
  unit_.clear();
  if (auto r = co_await send_output(); !r) co_return r;
  co_return co_await lower_->flush();
}

asio::awaitable<IoResult<void>> TlsStream::shutdown() {
  auto guard = co_await write_mutex_.lock();
  if (!guard) co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
  if (auto r = co_await send_pending(); !r) co_return r;
  pending_count_ = 0;
  unit_.clear();
  {
    std::lock_guard lock(conn_mutex_);
    conn_->send_close_notify();
  }
  if (auto r = co_await send_output(); !r) co_return r;
  if (auto r = co_await lower_->flush(); !r) co_return r;
  co_return co_await lower_->shutdown();
}

asio::awaitable<TransportResult<std::unique_ptr<TlsStream>>> tls_handshake(net::ProxyStreamPtr lower,
                                                                           ClientConfigPtr config, ServerName name) {
  auto conn = ClientConnection::start(std::move(config), std::move(name));
  if (!conn) co_return fail(TlsTransportError::handshake(conn.error().text()));
  auto stream = std::make_unique<TlsStream>(std::move(lower), std::move(*conn));
  auto r = co_await stream->handshake();
  if (!r) co_return fail(TlsTransportError::handshake(r.error()));
  co_return stream;
}

asio::awaitable<TransportResult<std::unique_ptr<TlsStream>>> tls_connect(net::ProxyStreamPtr lower,
                                                                         const TlsClient& client,
                                                                         std::optional<std::string> server_name) {
  if (!server_name) server_name = client.options.server_name;
  if (!server_name)
    co_return fail(TlsTransportError::invalid_config("tls client requires server_name for SNI and verification"));
  auto name = parse_server_name(*server_name);
  if (!name) co_return fail(name.error());
  co_return co_await tls_handshake(std::move(lower), client.config, std::move(*name));
}

asio::awaitable<TransportResult<std::unique_ptr<TlsStream>>> tls_dial(std::string host, std::uint16_t port,
                                                                      const TlsClient& client,
                                                                      const net::HostResolver& resolver) {
  net::TcpEndpoints addrs;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    addrs.emplace_back(literal, port);
  } else {
    auto resolved = co_await resolver(host, std::to_string(port));
    if (!resolved) co_return fail(TlsTransportError::io(resolved.error().to_string()));
    addrs = std::move(*resolved);
  }
  if (addrs.empty()) co_return fail(TlsTransportError::io("could not resolve to any address"));
  // The protected dial's race (with TCP_NODELAY set), without the protector.
  auto connected = co_await net::connect_addrs(std::move(addrs), net::DialProtection::Unprotected);
  if (!connected) co_return fail(TlsTransportError::io(connected.error().to_string()));
  co_return co_await tls_connect(std::make_unique<net::TcpStream>(std::move(*connected)), client);
}

}  // namespace quorb::tls
