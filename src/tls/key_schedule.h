#pragma once
// The TLS 1.3 key schedule (RFC 8446 section 7) and the cipher suites it
// serves.
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "crypto/aead.h"
#include "crypto/hash.h"

namespace quorb::tls {

struct Tls13Suite {
  std::uint16_t code;
  crypto::HashAlg hash;
  crypto::AeadAlg aead;
  std::size_t key_len;
};

// The parameters of a TLS 1.3 suite; null for any other code.
const Tls13Suite* find_tls13_suite(std::uint16_t code);

// A TLS 1.2 ECDHE AEAD suite (RFC 5289, RFC 7905).
struct Tls12Suite {
  std::uint16_t code;
  crypto::HashAlg hash;  // of the PRF and the transcript
  crypto::AeadAlg aead;
  std::size_t key_len;
  std::size_t iv_len;    // 4 (GCM salt) or 12 (ChaCha20-Poly1305)
  bool explicit_nonce;   // GCM records carry 8 nonce bytes
  bool ecdsa;            // ECDHE-ECDSA, else ECDHE-RSA
};
const Tls12Suite* find_tls12_suite(std::uint16_t code);

// The TLS 1.2 PRF (RFC 5246 section 5) with the suite's hash, `out` bytes
// long.
void tls12_prf(crypto::HashAlg alg, ByteView secret, std::string_view label, ByteView seed, MutableByteView out);

// HKDF-Expand-Label with the "tls13 " prefix.
crypto::Digest hkdf_expand_label(crypto::HashAlg alg, ByteView secret, std::string_view label, ByteView context,
                                 std::size_t length);
crypto::Digest derive_secret(crypto::HashAlg alg, ByteView secret, std::string_view label, ByteView transcript_hash);

// The secrets of a full handshake without a pre-shared key.
class KeySchedule {
 public:
  KeySchedule(crypto::HashAlg alg, ByteView shared_secret);
  ~KeySchedule();
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;

  crypto::HashAlg alg() const { return alg_; }
  // Over the transcript hash of ClientHello..ServerHello.
  crypto::Digest client_handshake_secret(ByteView transcript_hash) const;
  crypto::Digest server_handshake_secret(ByteView transcript_hash) const;
  // Over the transcript hash of ClientHello..server Finished.
  crypto::Digest client_application_secret(ByteView transcript_hash) const;
  crypto::Digest server_application_secret(ByteView transcript_hash) const;

 private:
  crypto::HashAlg alg_;
  crypto::Digest handshake_secret_;
  crypto::Digest master_secret_;
};

// The Finished verify data under a handshake traffic secret.
crypto::Digest finished_verify_data(crypto::HashAlg alg, ByteView traffic_secret, ByteView transcript_hash);
// The secret after a KeyUpdate.
crypto::Digest next_traffic_secret(crypto::HashAlg alg, ByteView secret);

}  // namespace quorb::tls
