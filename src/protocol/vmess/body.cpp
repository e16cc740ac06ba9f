/*
 * Implements one direction's VMess body cipher and the reader for the node's response.
 * VmessChunkCipher picks an AEAD from the effective security and seals or opens chunks in place.
 * Each nonce comes from a VmessNonceState, so both ends must advance in the same chunk order.
 * Chunk lengths are XORed with the next VmessLengthMask output. VmessResponseReader is a state
 * machine the caller feeds: it fills a fixed-size unit in buf_, processes the unit when it is full
 * (header length, header, masked length, payload), then holds the plaintext in buf_ until
 * consume() drains it.
 */
#include "protocol/vmess/body.h"

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"

namespace quorb::protocol::vmess {

IoError vmess_crypto_error() { return IoError(IoErrorKind::Other, "vmess crypto error"); }

namespace {

// Shorthand so that every crypto fault becomes the same IoError.
std::unexpected<IoError> crypto_fail() { return std::unexpected(vmess_crypto_error()); }

}  // namespace

// Only None and Chacha20Poly1305 have their own branches; Auto and any other value fall to the
// default branch, which always records Aes128Gcm.
IoResult<VmessChunkCipher> VmessChunkCipher::create(VmessSecurity effective, const VmessKey& body_key) {
  switch (effective) {
    case VmessSecurity::None: return VmessChunkCipher(effective, std::nullopt);
    case VmessSecurity::Chacha20Poly1305: {
      // ChaCha20-Poly1305 needs a 32-byte key but the body key is 16 bytes, so the key is
      // MD5(body_key) followed by MD5 of that first digest.
      std::array<std::uint8_t, 32> key;
      crypto::Digest first = crypto::hash(crypto::HashAlg::Md5, body_key);
      crypto::Digest second = crypto::hash(crypto::HashAlg::Md5, first);
      std::copy_n(first.data(), 16, key.begin());
      std::copy_n(second.data(), 16, key.begin() + 16);
      auto aead = crypto::Aead::create(crypto::AeadAlg::Chacha20Poly1305, key);
      if (!aead) return crypto_fail();
      return VmessChunkCipher(effective, std::move(*aead));
    }
    default: {
      // AES-128-GCM takes the 16-byte body key as is.
      auto aead = crypto::Aead::create(crypto::AeadAlg::Aes128Gcm, body_key);
      if (!aead) return crypto_fail();
      return VmessChunkCipher(VmessSecurity::Aes128Gcm, std::move(*aead));
    }
  }
}

IoResult<void> VmessChunkCipher::seal(VmessNonceState& nonce, MutableByteView buf, std::size_t plain_len) {
  // For None the buffer is left untouched and no nonce is drawn, so the counter only moves under a
  // real cipher.
  if (!aead_) return {};
  ByteView n = nonce.next();
  // The input is the first plain_len bytes and the output spans all of buf, so the tag lands right
  // after the plaintext.
  if (!aead_->seal(n, {}, buf.first(plain_len), buf)) return crypto_fail();
  return {};
}

IoResult<std::size_t> VmessChunkCipher::open(VmessNonceState& nonce, MutableByteView buf) {
  if (!aead_) return buf.size();
  // A buffer shorter than the tag is rejected before next() runs, so the nonce counter is not
  // advanced for it.
  if (buf.size() < crypto::kAeadTagSize) return crypto_fail();
  ByteView n = nonce.next();
  // Decrypts in place over the first size minus tag bytes; for example, a 24-byte buffer with a
  // 16-byte tag yields 8 bytes of plaintext.
  auto r = aead_->open(n, {}, buf, buf.first(buf.size() - crypto::kAeadTagSize));
  if (!r) return crypto_fail();
  return *r;
}

IoResult<void> vmess_seal_chunk(VmessChunkCipher& cipher, VmessNonceState& nonce, Bytes& buf) {
  std::size_t plain_len = buf.size();
  // Makes room for the tag before sealing; for None, tag_len() is 0 and the data is unchanged.
  buf.resize(plain_len + cipher.tag_len());
  return cipher.seal(nonce, buf, plain_len);
}

IoResult<void> vmess_open_chunk(VmessChunkCipher& cipher, VmessNonceState& nonce, Bytes& buf) {
  auto n = cipher.open(nonce, buf);
  if (!n) return std::unexpected(n.error());
  // Drops the tag by shrinking to the reported plaintext length; on failure the size is left as it
  // was.
  buf.resize(*n);
  return {};
}

std::array<std::uint8_t, 2> vmess_mask_length(VmessLengthMask& mask, std::uint16_t length) {
  std::array<std::uint8_t, 2> out;
  // Each call takes two mask bytes, so there is exactly one call per chunk, in order. For example,
  // length 0x0010 with mask 0x1234 gives bytes 0x12 0x24.
  store_be16(out.data(), static_cast<std::uint16_t>(length ^ mask.next()));
  return out;
}

IoResult<Bytes> vmess_encode_datagram(VmessChunkCipher& cipher, VmessLengthMask& mask, VmessNonceState& nonce,
                                      ByteView payload) {
  std::size_t size = payload.size() + cipher.tag_len();
  // The 16-bit field counts the tag too, so with a 16-byte tag the payload can be at most 65519
  // bytes.
  if (size > 0xFFFF) return io_fail(IoErrorKind::InvalidInput, "vmess datagram frame exceeds 65535 bytes");
  // Layout: 2 masked length bytes, then the payload, then the tag. The payload is copied in first
  // and sealed in place from offset 2.
  Bytes frame(2 + size);
  auto len = vmess_mask_length(mask, static_cast<std::uint16_t>(size));
  std::copy(len.begin(), len.end(), frame.begin());
  std::copy(payload.begin(), payload.end(), frame.begin() + 2);
  if (auto r = cipher.seal(nonce, MutableByteView(frame).subspan(2), payload.size()); !r)
    return std::unexpected(r.error());
  return frame;
}

// Response reader.

namespace {

// AES-GCM nonces are 12 bytes, so only the first 12 bytes of the 32-byte KDF output are kept.
std::array<std::uint8_t, 12> first12(const std::array<std::uint8_t, 32>& d) {
  std::array<std::uint8_t, 12> out;
  std::copy_n(d.begin(), 12, out.begin());
  return out;
}

}  // namespace

// The header keys are the first 16 bytes of KDF outputs under response_key and are always
// AES-128-GCM; the body cipher uses response_key directly. All three are built before any check,
// and any failure gives the one crypto error.
IoResult<VmessResponseReader> VmessResponseReader::create(const VmessHandshake& hs, VmessSecurity security) {
  auto len_key = vmess_kdf(hs.response_key, {as_bytes("AEAD Resp Header Len Key")});
  auto hdr_key = vmess_kdf(hs.response_key, {as_bytes("AEAD Resp Header Key")});
  auto len_aead = crypto::Aead::create(crypto::AeadAlg::Aes128Gcm, ByteView(len_key).first(16));
  auto hdr_aead = crypto::Aead::create(crypto::AeadAlg::Aes128Gcm, ByteView(hdr_key).first(16));
  auto cipher = VmessChunkCipher::create(security.effective(), hs.response_key);
  if (!len_aead || !hdr_aead || !cipher) return crypto_fail();
  return VmessResponseReader(std::move(*len_aead), std::move(*hdr_aead), hs, std::move(*cipher));
}

// cipher_ is declared before nonce_, so cipher_.security() is already set when nonce_ is built;
// the declaration order of these fields matters.
VmessResponseReader::VmessResponseReader(crypto::Aead len_aead, crypto::Aead hdr_aead, const VmessHandshake& hs,
                                         VmessChunkCipher cipher)
    : len_aead_(std::move(len_aead)),
      len_nonce_(first12(vmess_kdf(hs.response_iv, {as_bytes("AEAD Resp Header Len IV")}))),
      hdr_nonce_(first12(vmess_kdf(hs.response_iv, {as_bytes("AEAD Resp Header IV")}))),
      hdr_aead_(std::move(hdr_aead)),
      response_auth_(hs.response_auth),
      cipher_(std::move(cipher)),
      nonce_(hs.response_iv, cipher_.security()),
      mask_(hs.response_iv) {
  // The first unit is the sealed 2-byte header length plus its tag.
  expect(State::HeaderLength, 2 + crypto::kAeadTagSize);
}

// Starting a unit discards buf_'s previous contents, so any view taken from plaintext() becomes
// invalid.
void VmessResponseReader::expect(State s, std::size_t n) {
  state_ = s;
  buf_.resize(n);
  filled_ = 0;
}

MutableByteView VmessResponseReader::unit_space() {
  if (state_ == State::Deliver || state_ == State::Failed) return {};
  return MutableByteView(buf_).subspan(filled_);
}

// The loop handles units that are already full when they start. A Length that decodes to 0 leads
// to an empty Payload unit: under None it opens at once as an empty chunk, and under an AEAD it
// fails. n must not exceed unit_space().size().
IoResult<void> VmessResponseReader::commit(std::size_t n) {
  filled_ += n;
  while (state_ != State::Deliver && state_ != State::Failed && filled_ == buf_.size())
    if (auto r = process_unit(); !r) return r;
  return {};
}

// Each call takes at most the rest of one unit. In Deliver the space is empty and 0 is returned,
// so the caller must consume plaintext and call again with the remaining data.
IoResult<std::size_t> VmessResponseReader::feed(ByteView data) {
  if (state_ == State::Failed) return crypto_fail();
  MutableByteView space = unit_space();
  std::size_t n = std::min(space.size(), data.size());
  if (n > 0) std::memcpy(space.data(), data.data(), n);
  if (auto r = commit(n); !r) return std::unexpected(r.error());
  return n;
}

void VmessResponseReader::consume(std::size_t n) {
  // A request to consume more than is pending is clamped. Once the plaintext is drained, the
  // reader waits for the next 2-byte length and reuses buf_.
  n = std::min(n, plain_left_);
  plain_off_ += n;
  plain_left_ -= n;
  if (state_ == State::Deliver && plain_left_ == 0) expect(State::Length, 2);
}

// Freeing the buffer also empties plaintext(); Failed is final, and every later feed returns the
// crypto error.
IoResult<void> VmessResponseReader::fail_unit() {
  state_ = State::Failed;
  buf_.clear();
  buf_.shrink_to_fit();
  return crypto_fail();
}

IoResult<void> VmessResponseReader::process_unit() {
  switch (state_) {
    case State::HeaderLength: {
      std::uint8_t plain[2];
      // The 2 opened bytes give the sealed header's plaintext length; the next unit is that length
      // plus the tag.
      if (!len_aead_.open(len_nonce_, {}, buf_, plain)) return fail_unit();
      expect(State::Header, std::size_t{load_be16(plain)} + crypto::kAeadTagSize);
      return {};
    }
    case State::Header: {
      // Opened in place. The header must be non-empty and its first byte must equal the
      // response_auth sent in the request.
      auto n = hdr_aead_.open(hdr_nonce_, {}, buf_, buf_);
      if (!n || *n == 0 || buf_[0] != response_auth_) return fail_unit();
      expect(State::Length, 2);
      return {};
    }
    case State::Length:
      // The unmasked length counts ciphertext plus tag; for example, a 100-byte plaintext chunk
      // under AES-GCM arrives as 116.
      expect(State::Payload, load_be16(buf_.data()) ^ mask_.next());
      return {};
    case State::Payload: {
      if (buf_.size() < cipher_.tag_len()) return fail_unit();
      auto n = cipher_.open(nonce_, buf_);
      if (!n) return fail_unit();
      // An empty chunk is the node's end marker, which at_end_marker() reports; the reader still
      // waits for another length.
      last_chunk_empty_ = *n == 0;
      if (*n == 0) {
        expect(State::Length, 2);
        return {};
      }
      // The plaintext stays in buf_ from offset 0 until consume() drains it.
      state_ = State::Deliver;
      plain_off_ = 0;
      plain_left_ = *n;
      return {};
    }
    case State::Deliver:
    case State::Failed: break;
  }
  return {};
}

}  // namespace quorb::protocol::vmess
