/*
 * Implements the TLS 1.3 key schedule for full handshakes without a pre-shared key, the TLS 1.2
 * PRF, and the tables of supported suites. KeySchedule extracts the handshake and master secrets
 * once at construction. Traffic secrets are then derived from them on demand with a transcript
 * hash. The free functions derive Finished data and KeyUpdate secrets from a traffic secret, and
 * secrets that are only needed briefly are wiped after use.
 */
#include "tls/key_schedule.h"

#include "crypto/hmac.h"
#include "crypto/kdf.h"
#include "crypto/secure.h"
#include "tls/wire.h"

#include <algorithm>

namespace quorb::tls {

using crypto::Digest;
using crypto::HashAlg;

const Tls13Suite* find_tls13_suite(std::uint16_t code) {
  // Static table, so the returned pointer stays valid for the whole program. key_len is 16 for the
  // AES-128 suite and 32 for the others.
  static const Tls13Suite kSuites[] = {
      {0x1301, HashAlg::Sha256, crypto::AeadAlg::Aes128Gcm, 16},
      {0x1302, HashAlg::Sha384, crypto::AeadAlg::Aes256Gcm, 32},
      {0x1303, HashAlg::Sha256, crypto::AeadAlg::Chacha20Poly1305, 32},
  };
  for (const auto& s : kSuites)
    if (s.code == code) return &s;
  return nullptr;
}

const Tls12Suite* find_tls12_suite(std::uint16_t code) {
  using A = crypto::AeadAlg;
  // GCM rows use a 4-byte salt plus explicit nonce bytes, while ChaCha20-Poly1305 rows use a
  // 12-byte IV with none. The first three rows are ECDSA, the last three RSA.
  static const Tls12Suite kSuites[] = {
      {0xC02C, HashAlg::Sha384, A::Aes256Gcm, 32, 4, true, true},
      {0xC02B, HashAlg::Sha256, A::Aes128Gcm, 16, 4, true, true},
      {0xCCA9, HashAlg::Sha256, A::Chacha20Poly1305, 32, 12, false, true},
      {0xC030, HashAlg::Sha384, A::Aes256Gcm, 32, 4, true, false},
      {0xC02F, HashAlg::Sha256, A::Aes128Gcm, 16, 4, true, false},
      {0xCCA8, HashAlg::Sha256, A::Chacha20Poly1305, 32, 12, false, false},
  };
  for (const auto& s : kSuites)
    if (s.code == code) return &s;
  return nullptr;
}

void tls12_prf(HashAlg alg, ByteView secret, std::string_view label, ByteView seed, MutableByteView out) {
  // P_hash: A(0) = label + seed, A(i) = HMAC(A(i-1)); output HMAC(A(i) + label + seed).
  crypto::Hmac keyed(alg, secret);
  auto label_bytes = as_bytes(label);
  // Copying the keyed HMAC reuses the key setup for every block.
  crypto::Hmac first(keyed);
  first.update(label_bytes);
  first.update(seed);
  Digest a = first.finish();
  std::size_t done = 0;
  while (done < out.size()) {
    crypto::Hmac block(keyed);
    block.update(a.view());
    block.update(label_bytes);
    block.update(seed);
    Digest d = block.finish();
    // The last block is cut short. With SHA-256 and 48 bytes wanted, the first pass copies 32
    // bytes and the second copies 16, ending the loop.
    std::size_t n = std::min(d.size(), out.size() - done);
    std::copy_n(d.data(), n, out.data() + done);
    done += n;
    crypto::cleanse(d.data(), d.size());
    crypto::Hmac next(keyed);
    next.update(a.view());
    a = next.finish();
  }
  crypto::cleanse(a.data(), a.size());
}

Digest hkdf_expand_label(HashAlg alg, ByteView secret, std::string_view label, ByteView context, std::size_t length) {
  Bytes info;
  info.reserve(2 + 1 + 6 + label.size() + 1 + context.size());
  // The info is laid out as the 2-byte length, then a 1-byte label length that counts the "tls13 "
  // prefix, then the prefixed label, then the context with a 1-byte length. For "derived" that
  // length byte is 13.
  put_be16(info, static_cast<std::uint16_t>(length));
  put_u8(info, static_cast<std::uint8_t>(6 + label.size()));
  put_bytes(info, std::string_view("tls13 "));
  put_bytes(info, label);
  put_vec8(info, context);
  // length must not exceed kMaxDigestSize, because output goes into this stack buffer before being
  // copied out and wiped.
  std::uint8_t out[crypto::kMaxDigestSize];
  // Lengths here never exceed one hash block, so expansion cannot fail.
  (void)crypto::hkdf_expand(alg, secret, info, MutableByteView(out, length));
  Digest d(ByteView(out, length));
  crypto::cleanse(out, sizeof out);
  return d;
}

Digest derive_secret(HashAlg alg, ByteView secret, std::string_view label, ByteView transcript_hash) {
  return hkdf_expand_label(alg, secret, label, transcript_hash, crypto::digest_size(alg));
}

KeySchedule::KeySchedule(HashAlg alg, ByteView shared_secret) : alg_(alg) {
  std::size_t n = crypto::digest_size(alg);
  std::uint8_t zeros[crypto::kMaxDigestSize] = {};
  Digest empty_hash = crypto::hash(alg, {});
  // With no pre-shared key, the first extract uses digest-size zero bytes as both salt and input.
  // Each "derived" step uses the hash of empty input as its context.
  Digest early = crypto::hkdf_extract(alg, ByteView(zeros, n), ByteView(zeros, n));
  Digest derived = derive_secret(alg, early, "derived", empty_hash);
  handshake_secret_ = crypto::hkdf_extract(alg, derived, shared_secret);
  Digest derived2 = derive_secret(alg, handshake_secret_, "derived", empty_hash);
  // The master secret is extracted over zeros, salted from the handshake secret; only these two
  // secrets are kept.
  master_secret_ = crypto::hkdf_extract(alg, derived2, ByteView(zeros, n));
  crypto::cleanse(early.data(), early.size());
  crypto::cleanse(derived.data(), derived.size());
  crypto::cleanse(derived2.data(), derived2.size());
}

KeySchedule::~KeySchedule() {
  crypto::cleanse(handshake_secret_.data(), handshake_secret_.size());
  crypto::cleanse(master_secret_.data(), master_secret_.size());
}

Digest KeySchedule::client_handshake_secret(ByteView th) const {
  return derive_secret(alg_, handshake_secret_, "c hs traffic", th);
}
Digest KeySchedule::server_handshake_secret(ByteView th) const {
  return derive_secret(alg_, handshake_secret_, "s hs traffic", th);
}
Digest KeySchedule::client_application_secret(ByteView th) const {
  return derive_secret(alg_, master_secret_, "c ap traffic", th);
}
Digest KeySchedule::server_application_secret(ByteView th) const {
  return derive_secret(alg_, master_secret_, "s ap traffic", th);
}

Digest finished_verify_data(HashAlg alg, ByteView traffic_secret, ByteView transcript_hash) {
  // The finished key comes from the traffic secret with an empty context and is wiped after the
  // HMAC over the transcript hash.
  Digest key = hkdf_expand_label(alg, traffic_secret, "finished", {}, crypto::digest_size(alg));
  Digest mac = crypto::hmac(alg, key, transcript_hash);
  crypto::cleanse(key.data(), key.size());
  return mac;
}

Digest next_traffic_secret(HashAlg alg, ByteView secret) {
  return hkdf_expand_label(alg, secret, "traffic upd", {}, crypto::digest_size(alg));
}

}  // namespace quorb::tls
