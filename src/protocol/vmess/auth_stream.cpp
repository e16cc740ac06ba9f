/*
 * VmessAuthStream runs the VMess body over a transport stream once the request header has been
 * written. Writes seal plaintext into length-masked chunks in write_buf_, and send_sealed pushes
 * them out, keeping them pending across a cancel. Reads move inner bytes into the ReadAhead rbuf_,
 * feed_buffered hands them to the VmessResponseReader until it yields plaintext, and try_read
 * copies that out. The async read is try_read plus the inner stream's readiness.
 */
#include "protocol/vmess/auth_stream.h"

#include <algorithm>
#include <cstring>

namespace quorb::protocol::vmess {

IoResult<std::unique_ptr<VmessAuthStream>> VmessAuthStream::create(net::ProxyStreamPtr inner,
                                                                   const VmessHandshake& hs,
                                                                   VmessSecurity security) {
  // If the reader or the cipher cannot be created, the error returns before any stream exists.
  auto reader = VmessResponseReader::create(hs, security);
  if (!reader) return std::unexpected(reader.error());
  auto cipher = VmessChunkCipher::create(security.effective(), hs.request_key);
  if (!cipher) return std::unexpected(cipher.error());
  return std::unique_ptr<VmessAuthStream>(
      new VmessAuthStream(std::move(inner), std::move(*reader), std::move(*cipher), hs));
}

VmessAuthStream::VmessAuthStream(net::ProxyStreamPtr inner, VmessResponseReader reader,
                                 VmessChunkCipher write_cipher, const VmessHandshake& hs)
    : inner_(std::move(inner)),
      reader_(std::move(reader)),
      write_cipher_(std::move(write_cipher)),
      write_nonce_(hs.request_iv, write_cipher_.security()),
      write_mask_(hs.request_iv) {}

boost::asio::awaitable<IoResult<std::size_t>> VmessAuthStream::read(MutableByteView buf) {
  for (;;) {
    auto n = try_read(buf);
    // Any result but WouldBlock is final, including the 0 of a clean end; on WouldBlock the loop
    // waits for inner bytes and retries.
    if (!net::would_block(n)) co_return n;
    if (auto ready = co_await inner_->wait_readable(); !ready) co_return std::unexpected(ready.error());
  }
}

boost::asio::awaitable<IoResult<void>> VmessAuthStream::wait_readable() {
  // A feed failure or a failed reader also counts as ready, so the following try_read reports it
  // instead of waiting on the inner stream.
  if (auto fed = feed_buffered(); !fed || reader_.failed() || !reader_.plaintext().empty()) co_return IoResult<void>{};
  co_return co_await inner_->wait_readable();
}

IoResult<void> VmessAuthStream::feed_buffered() {
  while (!rbuf_.empty() && reader_.plaintext().empty() && !reader_.failed()) {
    auto used = reader_.feed(rbuf_.data());
    if (!used) return std::unexpected(used.error());
    // A result of 0 bytes used means the buffered bytes do not yet hold a whole unit; the loop
    // stops so try_read can fetch more.
    if (*used == 0) break;
    rbuf_.consume(*used);
  }
  return {};
}

IoResult<std::size_t> VmessAuthStream::try_read(MutableByteView buf) {
  if (buf.empty()) return 0;
  // Fills buf from as many chunks as are already read; an error after some
  // bytes shows on the next call.
  std::size_t done = 0;
  for (;;) {
    if (auto fed = feed_buffered(); !fed) {
      if (done > 0) return done;
      return std::unexpected(fed.error());
    }
    if (reader_.failed()) {
      if (done > 0) return done;
      return std::unexpected(vmess_crypto_error());
    }
    ByteView plain = reader_.plaintext();
    if (!plain.empty()) {
      std::size_t n = std::min(plain.size(), buf.size() - done);
      std::memcpy(buf.data() + done, plain.data(), n);
      reader_.consume(n);
      done += n;
      if (done == buf.size()) return done;
      continue;
    }
    // Bytes already copied are returned without touching the inner stream, which might block or
    // fail.
    if (done > 0) return done;
    // A WouldBlock from the inner stream is passed up, and read turns it into a wait.
    auto got = rbuf_.try_fill(*inner_);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      // An inner end of stream is clean only right after the node's empty chunk.
      if (reader_.at_end_marker()) return 0;
      return io_fail(IoErrorKind::UnexpectedEof, "early eof");
    }
  }
}

boost::asio::awaitable<IoResult<std::size_t>> VmessAuthStream::write(ByteView data) {
  if (write_pending_) {
    if (!unit_.repeated_by(data)) co_return std::unexpected(net::pending_unit_mismatch());
    if (auto r = co_await send_sealed(); !r) co_return std::unexpected(r.error());
    // A pending end marker is finished; other bytes go on as a new write.
    if (accepted_ > 0 || data.empty()) co_return accepted_;
  }
  // Up to kWriteBurst chunks go out in one inner write.
  const std::size_t total = std::min(data.size(), kWriteBurst);
  // There is one chunk per 8192 plaintext bytes, rounded up: 20000 bytes make 3 chunks of 8192,
  // 8192 and 3616, and 0 bytes make one empty chunk.
  const std::size_t chunks = total == 0 ? 1 : (total + kVmessMaxChunkPlaintext - 1) / kVmessMaxChunkPlaintext;
  // Each chunk adds a 2-byte length and the tag; with a 16-byte tag, 20000 bytes need 20000 + 3 ×
  // 18 = 20054 bytes.
  write_buf_.resize(total + chunks * (2 + write_cipher_.tag_len()));
  std::size_t at = 0;
  for (std::size_t taken = 0, i = 0; i < chunks; ++i) {
    const std::size_t n = std::min(total - taken, kVmessMaxChunkPlaintext);
    const std::size_t sealed = n + write_cipher_.tag_len();
    // The length field carries the sealed size (plaintext plus tag), masked through write_mask_.
    auto len = vmess_mask_length(write_mask_, static_cast<std::uint16_t>(sealed));
    write_buf_[at] = len[0];
    write_buf_[at + 1] = len[1];
    // The plaintext is copied behind the length field and sealed in place, and its tag fills the
    // rest of the sealed span.
    if (n > 0) std::memcpy(write_buf_.data() + at + 2, data.data() + taken, n);
    if (auto r = write_cipher_.seal(write_nonce_, MutableByteView(write_buf_).subspan(at + 2, sealed), n); !r)
      co_return std::unexpected(r.error());
    at += 2 + sealed;
    taken += n;
  }
  // The pending state is set before the first send, so a cancel leaves the sealed chunks to be
  // resent byte for byte rather than sealed again.
  write_pending_ = true;
  accepted_ = total;
  written_ = 0;
  if (auto r = co_await send_sealed(); !r) {
    // The caller's bytes become the pending unit, so a repeated write can be checked against them.
    unit_.keep(data.first(total));
    co_return std::unexpected(r.error());
  }
  co_return total;
}

boost::asio::awaitable<IoResult<void>> VmessAuthStream::send_sealed() {
  while (written_ < write_buf_.size()) {
    ByteView rest = ByteView(write_buf_).subspan(written_);
    IoResult<std::size_t> r;
    // A vectored inner stream gets the unsent rest as a single slice.
    if (inner_->is_write_vectored())
      r = co_await inner_->write_vectored(std::span<const ByteView>(&rest, 1));
    else
      r = co_await inner_->write(rest);
    if (!r) co_return std::unexpected(r.error());
    // An inner write of 0 bytes ends the send as an early eof rather than looping.
    if (*r == 0) co_return io_fail(IoErrorKind::UnexpectedEof, "early eof");
    written_ += *r;
  }
  // Only a complete send clears the pending state and the unit.
  write_pending_ = false;
  unit_.clear();
  co_return IoResult<void>{};
}

boost::asio::awaitable<IoResult<void>> VmessAuthStream::flush() {
  if (write_pending_) {
    // Chunks left over from a cancelled or failed write go out before the inner flush.
    if (auto r = co_await send_sealed(); !r) co_return r;
  }
  co_return co_await inner_->flush();
}

boost::asio::awaitable<IoResult<void>> VmessAuthStream::shutdown() {
  if (write_pending_) {
    if (auto r = co_await send_sealed(); !r) co_return r;
  }
  co_return co_await inner_->shutdown();
}

}  // namespace quorb::protocol::vmess
