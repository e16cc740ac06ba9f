#pragma once
// VmessAuthStream: the VMess byte stream over a transport stream. Writes go
// out as sealed chunks of at most 8192 plaintext bytes; the first read checks
// the node's response header.
#include <memory>

#include "net/proxy_stream.h"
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
  // Seals min(len, 8192) bytes as one chunk and reports them only when the
  // whole chunk reached the inner stream. A failed or cancelled write keeps the
  // chunk; the next write finishes it (whatever its buffer) and reports the
  // length of the first. A write of 0 bytes sends an empty chunk.
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  // Ready with opened plaintext or a failure; otherwise the inner stream's
  // readiness (a unit is opened only once whole).
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  IoResult<std::size_t> try_read(MutableByteView buf) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  // Shuts the inner stream down; sends no closing chunk.
  boost::asio::awaitable<IoResult<void>> shutdown() override;

 private:
  VmessAuthStream(net::ProxyStreamPtr inner, VmessResponseReader reader, VmessChunkCipher write_cipher,
                  const VmessHandshake& hs);

  net::ProxyStreamPtr inner_;
  VmessResponseReader reader_;

  VmessChunkCipher write_cipher_;
  VmessNonceState write_nonce_;
  VmessLengthMask write_mask_;
  bool write_pending_ = false;
  std::size_t accepted_ = 0;
  std::size_t written_ = 0;
  Bytes write_buf_;  // the pending chunk
};

}  // namespace quorb::protocol::vmess
