/*
 * Runs a REALITY handshake and, for XTLS use, turns the finished TLS connection into a stream that
 * reads one record at a time. run_reality_handshake builds the client config, performs the TLS
 * handshake and rejects the result unless the verifier set the shared state's verified flag;
 * record_stream_of then moves the socket, connection and read-ahead bytes into a
 * RealityRecordStream. In that stream, reads pass socket bytes through rbuf_ and the framer into
 * conn_->feed, while connection output and sealed writes queue in pending_ and are written by
 * drain under write_mutex_. mutex_ guards conn_ and pending_ and is always released before a
 * co_await.
 */
#include "tls/reality_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "tls/reality_client.h"

namespace quorb::tls {
namespace asio = boost::asio;

namespace {

// Plaintext sealed per write call.
constexpr std::size_t kWriteChunk = 2 * kMaxPlaintext;

// Reported when the socket ends after part of a record's header or body was framed.
constexpr const char* kEofInRecord = "EOF inside REALITY TLS record";

// Record-layer failures reach stream users as InvalidData I/O errors carrying the TLS error's
// text.
IoError tls_io_error(const TlsError& e) { return IoError(IoErrorKind::InvalidData, e.text()); }

// The verified TLS stream plus the trimmed server name, kept so record_stream_of can pass the name
// on.
struct RealityHandshake {
  std::unique_ptr<TlsStream> stream;
  std::string server_name;
};

// keys: decoded from options beforehand, or decoded here.
asio::awaitable<TransportResult<RealityHandshake>> run_reality_handshake(net::ProxyStreamPtr lower,
                                                                         const RealityClientOptions& options,
                                                                         std::optional<RealityKeys> keys,
                                                                         const Clock& clock) {
  // The trimmed text, not the raw option, is what the record stream later reports as its server
  // name.
  std::string server_name(trim_white_space(options.server_name));
  auto name = parse_server_name(server_name);
  if (!name) co_return fail(name.error());
  // With keys given, the per-node decode is skipped; without them the builder decodes the options
  // itself, so key errors surface here.
  auto built = keys ? build_reality_client_config(options, *keys, clock) : build_reality_client_config(options, clock);
  if (!built) co_return fail(built.error());
  // During this call the modifier stores the auth key in built->state and the verifier reads it
  // from there.
  auto stream = co_await tls_handshake(std::move(lower), built->config, std::move(*name));
  if (!stream) co_return fail(stream.error());
  // Dropping the stream closes the connection.
  if (!built->state->verified())
    co_return fail(TlsTransportError::handshake("REALITY certificate verification did not complete"));
  co_return RealityHandshake{std::move(*stream), std::move(server_name)};
}

// The record-level stream of a finished handshake.
std::unique_ptr<RealityRecordStream> record_stream_of(RealityHandshake hs) {
  // ALPN is read before release(), which hands the socket, connection and read-ahead bytes out of
  // the TLS stream.
  std::vector<std::string> alpn = hs.stream->alpn();
  auto released = hs.stream->release();
  return std::make_unique<RealityRecordStream>(std::move(released.lower), std::move(released.conn),
                                               std::move(hs.server_name), std::move(alpn),
                                               std::move(released.read_ahead));
}

}  // namespace

// ---------------------------------------------------------------- framer

MutableByteView RealityRecordFramer::space() {
  // Header bytes come first; the body buffer was sized by commit from the header, so the view
  // never reaches past the current record and is empty once body_fill_ equals its size.
  if (header_fill_ < kRecordHeaderSize) return MutableByteView(header_).subspan(header_fill_);
  return MutableByteView(body_).subspan(body_fill_);
}

// n must not exceed space().size(); a header that arrives in pieces only takes effect once all of
// it is in.
IoResult<void> RealityRecordFramer::commit(std::size_t n) {
  if (header_fill_ < kRecordHeaderSize) {
    header_fill_ += n;
    if (header_fill_ < kRecordHeaderSize) return {};
    // Bytes 3 and 4 of the header are the big-endian body length: a header ending 40 11 gives
    // 0x4011 = 16401, below 0x4800, so accepted.
    std::size_t len = load_be16(header_.data() + 3);
    if (len > kRealityMaxRecordBody)
      return io_fail(IoErrorKind::InvalidData, fmt::format("REALITY TLS record too large: {} bytes", len));
    // A zero length makes the record complete straight after its header.
    body_.assign(len, 0);
    body_fill_ = 0;
    return {};
  }
  body_fill_ += n;
  return {};
}

// idle means no header byte is framed yet, so the socket may end cleanly there.
IoResult<void> RealityRecordFramer::end_of_stream() const {
  if (idle()) return {};
  return io_fail(IoErrorKind::UnexpectedEof, kEofInRecord);
}

void RealityRecordFramer::clear() {
  header_fill_ = 0;
  body_fill_ = 0;
  // Swapping with an empty buffer frees the body memory, so a large record's buffer is not kept
  // between records.
  Bytes().swap(body_);
}

// ---------------------------------------------------------------- stream

RealityRecordStream::RealityRecordStream(net::ProxyStreamPtr socket, std::unique_ptr<ClientConnection> conn,
                                         std::string server_name, std::vector<std::string> alpn, Bytes read_ahead)
    : socket_(std::move(socket)), conn_(std::move(conn)), server_name_(std::move(server_name)), alpn_(std::move(alpn)) {
  // Bytes read past the handshake are framed, or passed raw, before any new socket bytes.
  rbuf_.prepend(read_ahead);
}

// Appends at most one chunk per call; callers hold mutex_.
void RealityRecordStream::take_output_locked() {
  if (!conn_->has_output()) return;
  pending_.push_back(conn_->take_output());
}

// mutex_ is dropped around the socket write; partial writes advance pending_off_, so a 100-byte
// chunk written as 60 then 40 bytes is popped after the second write.
asio::awaitable<IoResult<void>> RealityRecordStream::drain() {
  for (;;) {
    ByteView front;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) break;
      front = ByteView(pending_.front()).subspan(pending_off_);
    }
    auto n = co_await socket_->write(front);
    if (!n) co_return std::unexpected(n.error());
    // A zero-byte write is an error, since repeating it would never empty pending_.
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "REALITY XTLS TCP write returned zero");
    std::lock_guard lock(mutex_);
    pending_off_ += *n;
    if (pending_off_ == pending_.front().size()) {
      pending_.pop_front();
      pending_off_ = 0;
    }
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> RealityRecordStream::wait_readable() {
  // try_lock so a reader never waits behind a writer; a writer holding the lock drains the same
  // queue itself.
  if (write_mutex_.try_lock()) {
    AsyncMutex::Guard guard(&write_mutex_);
    if (auto r = co_await drain(); !r) co_return std::unexpected(r.error());
  }
  {
    std::lock_guard lock(mutex_);
    // Buffered plaintext or a stored error makes try_read return at once, so report readable.
    if (conn_->plaintext_size() > 0 || read_failure_ || conn_->error()) co_return IoResult<void>{};
    // In record mode a received close_notify makes try_read return 0, which counts as readable.
    if (!read_direct() && conn_->received_close_notify()) co_return IoResult<void>{};
  }
  // Unframed bytes in rbuf_ let try_read make progress without the socket.
  if (!rbuf_.empty()) co_return IoResult<void>{};
  co_return co_await socket_->wait_readable();
}

IoResult<std::size_t> RealityRecordStream::try_read(MutableByteView buf) {
  // An empty buffer returns 0 before any state is touched.
  if (buf.empty()) return 0;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Decrypted plaintext comes before raw bytes, so switching to read_direct never skips data
      // the connection already holds.
      if (conn_->plaintext_size() > 0) return conn_->read(buf);
      // A framing failure is sticky: it is stored below and returned on every later call.
      if (read_failure_) return std::unexpected(*read_failure_);
      if (conn_->error()) return std::unexpected(tls_io_error(*conn_->error()));
    }
    if (read_direct()) {
      // Bytes read ahead past the last record come first, raw.
      if (rbuf_.empty()) return socket_->try_read(buf);
      const std::size_t n = std::min(buf.size(), rbuf_.size());
      std::memcpy(buf.data(), rbuf_.data().data(), n);
      rbuf_.consume(n);
      return n;
    }
    {
      std::lock_guard lock(mutex_);
      // close_notify in record mode ends the stream with 0.
      if (conn_->received_close_notify()) return 0;
    }
    // Records are taken from the read-ahead buffer one at a time, so that the
    // bytes after a record stay for a switch to raw reading.
    while (!framer_.complete()) {
      if (rbuf_.empty()) {
        auto n = rbuf_.try_fill(*socket_);
        if (!n) return std::unexpected(n.error());
        // Socket end: an error if a record is half framed, otherwise 0 as end of stream.
        if (*n == 0) {
          if (auto end = framer_.end_of_stream(); !end) return std::unexpected(end.error());
          return 0;
        }
      }
      MutableByteView space = framer_.space();
      // Copies no more than the framer's space, so bytes after the record stay in rbuf_; with 3
      // bytes buffered and a 5-byte header, 3 are copied and the loop refills.
      const std::size_t n = std::min(space.size(), rbuf_.size());
      std::memcpy(space.data(), rbuf_.data().data(), n);
      rbuf_.consume(n);
      if (auto r = framer_.commit(n); !r) {
        read_failure_ = r.error();
        return std::unexpected(r.error());
      }
    }
    std::optional<TlsError> failed;
    {
      std::lock_guard lock(mutex_);
      // The body is fed only if the header was accepted; output the record produced, such as a
      // response message, is queued either way and sent by a later drain.
      auto fed = conn_->feed(framer_.header());
      if (fed) fed = conn_->feed(framer_.body());
      if (!fed) failed = fed.error();
      take_output_locked();
    }
    // Cleared even on failure; a record that yields no plaintext loops back to frame the next one.
    framer_.clear();
    if (failed) return std::unexpected(tls_io_error(*failed));
  }
}

asio::awaitable<IoResult<std::size_t>> RealityRecordStream::read(MutableByteView buf) {
  if (buf.empty()) co_return 0;
  // Output left by an earlier record goes first; a writer holding the lock
  // drains it itself.
  if (write_mutex_.try_lock()) {
    // The guard takes over the lock won by try_lock and releases it on scope exit.
    AsyncMutex::Guard guard(&write_mutex_);
    if (auto r = co_await drain(); !r) co_return std::unexpected(r.error());
  }
  // Whatever is ready, else the socket's next bytes.
  for (;;) {
    // try_read signals would_block when neither plaintext nor socket bytes are available; wait on
    // the socket and retry.
    auto n = try_read(buf);
    if (!net::would_block(n)) co_return n;
    if (auto ready = co_await socket_->wait_readable(); !ready) co_return std::unexpected(ready.error());
  }
}

asio::awaitable<IoResult<std::size_t>> RealityRecordStream::write(ByteView data) {
  auto guard = co_await write_mutex_.lock();
  // A missing guard means the lock wait was cancelled.
  if (!guard) co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
  // A non-zero sealed_count_ means the last write sealed records but failed to send them; the
  // retry must pass the same data, and it only drains and reports the original count, since
  // sealing again would send the plaintext twice.
  if (sealed_count_ > 0) {
    // A write whose records did not all go out is being repeated.
    if (!unit_.repeated_by(data)) co_return std::unexpected(net::pending_unit_mismatch());
    if (auto r = co_await drain(); !r) co_return std::unexpected(r.error());
    unit_.clear();
    co_return std::exchange(sealed_count_, 0);
  }
  if (auto r = co_await drain(); !r) co_return std::unexpected(r.error());
  // Raw bytes go out only after every sealed record, keeping the order on the socket.
  if (write_direct()) co_return co_await socket_->write(data);
  // Empty data returns 0 without sealing an empty record.
  if (data.empty()) co_return 0;
  {
    std::lock_guard lock(mutex_);
    // At most kWriteChunk bytes are sealed per call; the returned count tells callers how much was
    // taken, so larger buffers need several calls.
    std::size_t n = std::min(data.size(), kWriteChunk);
    auto sealed = conn_->write(data.first(n));
    if (!sealed) co_return std::unexpected(tls_io_error(sealed.error()));
    take_output_locked();
    // Set before draining so a failed drain leaves the count for the retry.
    sealed_count_ = *sealed;
  }
  if (auto r = co_await drain(); !r) {
    // Keeps exactly the sealed plaintext, which repeated_by compares on the retry.
    unit_.keep(data.first(sealed_count_));
    co_return std::unexpected(r.error());
  }
  co_return std::exchange(sealed_count_, 0);
}

asio::awaitable<IoResult<void>> RealityRecordStream::flush() {
  auto guard = co_await write_mutex_.lock();
  if (!guard) co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
  if (!write_direct()) {
    std::lock_guard lock(mutex_);
    // Picks up connection output not yet queued, such as from records fed by try_read.
    take_output_locked();
  }
  if (auto r = co_await drain(); !r) co_return r;
  // Once everything pending is sent, a half-sent write counts as delivered and its retry
  // bookkeeping is dropped.
  sealed_count_ = 0;
  unit_.clear();
  co_return co_await socket_->flush();
}

asio::awaitable<IoResult<void>> RealityRecordStream::shutdown() {
  auto guard = co_await write_mutex_.lock();
  if (!guard) co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
  if (!write_direct()) {
    std::lock_guard lock(mutex_);
    // close_notify is sealed only while writes are still records.
    conn_->send_close_notify();
    take_output_locked();
  }
  if (auto r = co_await drain(); !r) co_return r;
  sealed_count_ = 0;
  unit_.clear();
  // Queued bytes are flushed before the write side is shut.
  if (auto r = co_await socket_->flush(); !r) co_return r;
  co_return co_await socket_->shutdown();
}

// ---------------------------------------------------------------- handshakes

asio::awaitable<TransportResult<std::unique_ptr<TlsStream>>> reality_connect(net::ProxyStreamPtr lower,
                                                                             RealityClientOptions options,
                                                                             const Clock& clock) {
  // No keys given, so the handshake decodes them from options.
  auto hs = co_await run_reality_handshake(std::move(lower), options, std::nullopt, clock);
  if (!hs) co_return fail(hs.error());
  co_return std::move(hs->stream);
}

asio::awaitable<TransportResult<std::unique_ptr<TlsStream>>> reality_connect(net::ProxyStreamPtr lower,
                                                                             RealityClientOptions options,
                                                                             RealityKeys keys, const Clock& clock) {
  auto hs = co_await run_reality_handshake(std::move(lower), options, keys, clock);
  if (!hs) co_return fail(hs.error());
  co_return std::move(hs->stream);
}

asio::awaitable<TransportResult<std::unique_ptr<RealityRecordStream>>> reality_connect_xtls(
    net::ProxyStreamPtr socket, RealityClientOptions options, const Clock& clock) {
  auto hs = co_await run_reality_handshake(std::move(socket), options, std::nullopt, clock);
  if (!hs) co_return fail(hs.error());
  co_return record_stream_of(std::move(*hs));
}

asio::awaitable<TransportResult<std::unique_ptr<RealityRecordStream>>> reality_connect_xtls(
    net::ProxyStreamPtr socket, RealityClientOptions options, RealityKeys keys, const Clock& clock) {
  auto hs = co_await run_reality_handshake(std::move(socket), options, keys, clock);
  if (!hs) co_return fail(hs.error());
  co_return record_stream_of(std::move(*hs));
}

}  // namespace quorb::tls
