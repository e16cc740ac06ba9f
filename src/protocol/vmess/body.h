#pragma once
// VMess body chunks (sans-I/O): nonce states, SHAKE128 length masks, chunk
// sealing and opening, datagram frames, and the reader of the node's response
// (response header, then masked chunks).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/io_error.h"
#include "crypto/aead.h"
#include "crypto/keccak.h"
#include "protocol/vmess/request.h"

namespace quorb::protocol::vmess {

inline constexpr std::size_t kVmessMaxChunkPlaintext = 8192;

// The I/O error of every sealing, opening or response-header fault.
IoError vmess_crypto_error();

// Chunk nonces of one direction: chunk i uses (i as u16 BE) || iv[2..12).
struct VmessNonceState {
  VmessNonceState(const VmessKey& body_iv, VmessSecurity effective)
      : iv(body_iv), nonce_len(effective == VmessSecurity::None ? 0 : 12) {}

  // Advances the counter and returns the nonce of the next chunk.
  ByteView next() {
    ++counter;
    store_be16(iv.data(), counter);
    return ByteView(iv).first(nonce_len);
  }

  VmessKey iv;
  std::size_t nonce_len;
  std::uint16_t counter = 0xFFFF;  // the first chunk uses 0
};

// Length masks of one direction: SHAKE128 over the body IV, two output bytes
// per chunk.
class VmessLengthMask {
 public:
  explicit VmessLengthMask(const VmessKey& body_iv) { shake_.absorb(body_iv); }
  std::uint16_t next() {
    std::uint8_t b[2];
    shake_.squeeze(b);
    return load_be16(b);
  }

 private:
  crypto::Shake128 shake_;
};

// The cipher of one body direction: the effective security with its key
// schedule (AES-128-GCM with the body key, ChaCha20-Poly1305 with
// MD5(key) || MD5(MD5(key)), or nothing for None).
class VmessChunkCipher {
 public:
  // `effective` must not be Auto.
  static IoResult<VmessChunkCipher> create(VmessSecurity effective, const VmessKey& body_key);

  VmessSecurity security() const { return security_; }
  std::size_t tag_len() const { return security_ == VmessSecurity::None ? 0 : crypto::kAeadTagSize; }

  // Seals the first `plain_len` bytes of `buf` in place; buf holds plain_len +
  // tag_len() bytes.
  IoResult<void> seal(VmessNonceState& nonce, MutableByteView buf, std::size_t plain_len);
  // Opens `buf` (ciphertext and tag) in place; returns the plaintext length.
  IoResult<std::size_t> open(VmessNonceState& nonce, MutableByteView buf);

 private:
  VmessChunkCipher(VmessSecurity s, std::optional<crypto::Aead> aead) : security_(s), aead_(std::move(aead)) {}
  VmessSecurity security_;
  std::optional<crypto::Aead> aead_;
};

// Appends the tag to the plaintext in `buf` (nothing for None).
IoResult<void> vmess_seal_chunk(VmessChunkCipher& cipher, VmessNonceState& nonce, Bytes& buf);
// Replaces ciphertext-and-tag in `buf` by the plaintext.
IoResult<void> vmess_open_chunk(VmessChunkCipher& cipher, VmessNonceState& nonce, Bytes& buf);
// (length XOR next mask), big-endian.
std::array<std::uint8_t, 2> vmess_mask_length(VmessLengthMask& mask, std::uint16_t length);

// One datagram frame: masked sealed size, then the sealed payload. A payload
// whose sealed size exceeds 65535 is invalid-input.
IoResult<Bytes> vmess_encode_datagram(VmessChunkCipher& cipher, VmessLengthMask& mask, VmessNonceState& nonce,
                                      ByteView payload);

// The reader of the node's side: response header (AES-128-GCM whatever the
// body security), then masked chunks. The caller reads into unit_space() and
// commits what arrived; complete units are processed as they fill.
class VmessResponseReader {
 public:
  static IoResult<VmessResponseReader> create(const VmessHandshake& handshake, VmessSecurity security);

  // The free part of the unit being awaited; empty while plaintext is pending
  // or after a failure.
  MutableByteView unit_space();
  // Records n bytes written into unit_space(); processes the unit when full.
  IoResult<void> commit(std::size_t n);
  // Copies as much of `data` as the current unit takes and commits it;
  // returns the bytes taken (0 while plaintext is pending).
  IoResult<std::size_t> feed(ByteView data);

  // Plaintext of the last chunk not yet taken.
  ByteView plaintext() const { return ByteView(buf_).subspan(plain_off_, plain_left_); }
  void consume(std::size_t n);

  // True when the stream may end here: nothing of a unit has arrived and the
  // last chunk was empty (the node's end marker).
  bool at_end_marker() const { return state_ == State::Length && filled_ == 0 && last_chunk_empty_; }
  bool failed() const { return state_ == State::Failed; }
  bool header_done() const { return state_ != State::HeaderLength && state_ != State::Header; }

 private:
  enum class State : std::uint8_t { HeaderLength, Header, Length, Payload, Deliver, Failed };

  VmessResponseReader(crypto::Aead len_aead, crypto::Aead hdr_aead, const VmessHandshake& handshake,
                      VmessChunkCipher cipher);
  void expect(State s, std::size_t n);
  IoResult<void> process_unit();
  IoResult<void> fail_unit();

  crypto::Aead len_aead_;
  std::array<std::uint8_t, 12> len_nonce_;
  std::array<std::uint8_t, 12> hdr_nonce_;
  crypto::Aead hdr_aead_;
  std::uint8_t response_auth_;
  VmessChunkCipher cipher_;
  VmessNonceState nonce_;
  VmessLengthMask mask_;

  State state_ = State::HeaderLength;
  Bytes buf_;               // the current unit
  std::size_t filled_ = 0;  // bytes of the current unit that arrived
  std::size_t plain_off_ = 0;
  std::size_t plain_left_ = 0;
  bool last_chunk_empty_ = false;
};

}  // namespace quorb::protocol::vmess
