/*
 * Plays the node's end of a VMess body in tests: from one handshake it decrypts the client's
 * chunks and encrypts a response header and response chunks for the client to read. It keeps two
 * separate cipher, nonce and length-mask sets, request-side ones for opening and response-side
 * ones for sealing, so the counters of each direction advance only with that direction's chunks.
 * Chunks must therefore be opened and sealed in the order they travel on the wire.
 */
#pragma once
// The node's side of a VMess body for tests: opens the client's chunks and
// seals a response header and chunks.
#include <gtest/gtest.h>

#include "crypto/aead.h"
#include "protocol/vmess/body.h"

namespace quorb::protocol::vmess::test {

class TestNode {
 public:
  TestNode(const VmessHandshake& hs, VmessSecurity security)
      : hs_(hs),
        open_cipher_(*VmessChunkCipher::create(security.effective(), hs.request_key)),
        open_nonce_(hs.request_iv, security.effective()),
        open_mask_(hs.request_iv),
        seal_cipher_(*VmessChunkCipher::create(security.effective(), hs.response_key)),
        seal_nonce_(hs.response_iv, security.effective()),
        seal_mask_(hs.response_iv) {}

  // The response header with the given first byte.
  Bytes response_header(std::uint8_t auth) const { return response_header_raw({auth, 0, 0, 0}); }
  // Output is the sealed two-byte big-endian length (2 + 16 tag = 18 bytes) followed by the sealed
  // header (plain + 16), so the default four-byte header gives 18 + 20 = 38 bytes; KDF outputs are
  // cut to a 16-byte key and a 12-byte nonce.
  Bytes response_header_raw(Bytes plain) const {
    auto seal = [](ByteView key, ByteView nonce, ByteView data) {
      auto aead = crypto::Aead::create(crypto::AeadAlg::Aes128Gcm, key.first(16));
      Bytes out(data.size() + 16);
      EXPECT_TRUE(aead->seal(nonce.first(12), {}, data, out));
      return out;
    };
    std::uint8_t len[2];
    store_be16(len, static_cast<std::uint16_t>(plain.size()));
    Bytes out = seal(vmess_kdf(hs_.response_key, {as_bytes("AEAD Resp Header Len Key")}),
                     vmess_kdf(hs_.response_iv, {as_bytes("AEAD Resp Header Len IV")}), len);
    put_bytes(out, seal(vmess_kdf(hs_.response_key, {as_bytes("AEAD Resp Header Key")}),
                        vmess_kdf(hs_.response_iv, {as_bytes("AEAD Resp Header IV")}), plain));
    return out;
  }
  // Uses the handshake's own response_auth, which is the header the client accepts.
  Bytes response_header() const { return response_header(hs_.response_auth); }

  // One response chunk carrying `plain`.
  Bytes seal_chunk(ByteView plain) {
    // The chunk is sealed in place, so the length written in front is the sealed size, tag
    // included.
    Bytes body(plain.begin(), plain.end());
    EXPECT_TRUE(vmess_seal_chunk(seal_cipher_, seal_nonce_, body));
    auto len = vmess_mask_length(seal_mask_, static_cast<std::uint16_t>(body.size()));
    Bytes out(len.begin(), len.end());
    put_bytes(out, body);
    return out;
  }

  // Opens the client's chunks from `wire`; returns the plaintext of each and
  // leaves an incomplete tail in `wire`.
  std::vector<Bytes> open_chunks(Bytes& wire) {
    std::vector<Bytes> out;
    std::size_t off = 0;
    // A length that has been unmasked is kept in pending_len_ across calls, because each mask
    // value is used once; unmasking the same two bytes again on the next call would use the next
    // mask value and give a wrong length.
    while (wire.size() - off >= 2) {
      if (!pending_len_) pending_len_ = static_cast<std::uint16_t>(load_be16(wire.data() + off) ^ open_mask_.next());
      // Breaking here leaves the two length bytes of the incomplete chunk in `wire`; the next call
      // skips them through pending_len_ and does not unmask them again.
      if (wire.size() - off - 2 < *pending_len_) break;
      Bytes chunk(wire.begin() + off + 2, wire.begin() + off + 2 + *pending_len_);
      EXPECT_TRUE(vmess_open_chunk(open_cipher_, open_nonce_, chunk));
      out.push_back(std::move(chunk));
      off += 2 + *pending_len_;
      pending_len_.reset();
    }
    wire.erase(wire.begin(), wire.begin() + off);
    return out;
  }

 private:
  VmessHandshake hs_;
  VmessChunkCipher open_cipher_;
  VmessNonceState open_nonce_;
  VmessLengthMask open_mask_;
  // Set only while a chunk's length is known but its body has not fully arrived.
  std::optional<std::uint16_t> pending_len_;
  VmessChunkCipher seal_cipher_;
  VmessNonceState seal_nonce_;
  VmessLengthMask seal_mask_;
};

}  // namespace quorb::protocol::vmess::test
