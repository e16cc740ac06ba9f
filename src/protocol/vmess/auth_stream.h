#pragma once
// VmessAuthStream: the VMess byte stream over a transport stream. Writes go
// out as sealed chunks of at most 8192 plaintext bytes, several per inner
// write; reads take the inner stream in large pieces; the first read checks
// the node's response header.
#include <memory>

#include "net/proxy_stream.h"
#include "net/read_ahead.h"
#include "protocol/vmess/body.h"

namespace quorb::protocol::vmess {

class VmessAuthStream final : public net::ProxyStream {
 public:
  // Called right after the request header of `handshake` was written to
  // `inner`. `security` is the node's; Auto runs as AES-128-GCM.
  static IoResult<std::unique_ptr<VmessAuthStream>> create(net::ProxyStreamPtr inner,
                                                           const VmessHandshake& handshake,
                                                           VmessSecurity security);

  // Plaintext of the next chunk. When the inner stream ends cleanly right after
  // the node's empty chunk this is the end of stream (0); any other end is
  // unexpected-eof "early eof".
  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override;
  // Plaintext taken by one write, sealed as chunks of at most 8192 bytes.
  static constexpr std::size_t kWriteBurst = 4 * kVmessMaxChunkPlaintext;

  // Seals min(len, kWriteBurst) bytes as chunks and reports them only when
  // every chunk reached the inner stream. A failed or cancelled write keeps
  // its chunks pending, as ProxyStream::write says. A write of 0 bytes sends
  // an empty chunk.
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  // Ready with opened plaintext or a failure; otherwise the inner stream's
  // readiness (a unit is opened only once whole).
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  IoResult<std::size_t> try_read(MutableByteView buf) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  // Pending chunks go out first; then the inner stream shuts down (no
  // closing chunk is sent).
  boost::asio::awaitable<IoResult<void>> shutdown() override;

 private:
  VmessAuthStream(net::ProxyStreamPtr inner, VmessResponseReader reader, VmessChunkCipher write_cipher,
                  const VmessHandshake& hs);

  // Feeds read-ahead bytes to the reader until it holds plaintext.
  IoResult<void> feed_buffered();
  // Writes the rest of the pending chunks; nothing is pending afterwards.
  boost::asio::awaitable<IoResult<void>> send_sealed();

  net::ProxyStreamPtr inner_;
  net::ReadAhead rbuf_;  // inner bytes not yet taken by the reader
  VmessResponseReader reader_;

  VmessChunkCipher write_cipher_;
  VmessNonceState write_nonce_;
  VmessLengthMask write_mask_;
  bool write_pending_ = false;
  std::size_t accepted_ = 0;
  std::size_t written_ = 0;
  Bytes write_buf_;  // the pending chunks
  net::PendingUnit unit_;
};

}  // namespace quorb::protocol::vmess
