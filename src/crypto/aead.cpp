/*
 * Seals and opens AEAD records through one libcrypto cipher context per Aead, with a separate
 * small-record helper where one can be made. create sets the key with no IV in the encrypt
 * direction; for AES-GCM it also checks, once per process, whether the nonce can be set as a
 * parameter instead of by a full re-initialisation. seal and open first try the small helper for
 * short records, otherwise they go through run, which validates sizes, calls start (and so
 * start_record) and then cipher_record, and finish with finish_seal or EVP_CipherFinal_ex. The
 * context remembers the direction it was last set up for in encrypting_, and a change of direction
 * forces a re-initialisation.
 */
#include "crypto/aead.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "crypto/detail/ossl.h"
#include "crypto/detail/small_aead.h"
#include "crypto/secure.h"

namespace quorb::crypto {
namespace {

// Maps the enum to its libcrypto cipher name; a value outside the four cases gives an empty name.
const char* cipher_name(AeadAlg alg) {
  switch (alg) {
    case AeadAlg::Aes128Gcm: return "AES-128-GCM";
    case AeadAlg::Aes192Gcm: return "AES-192-GCM";
    case AeadAlg::Aes256Gcm: return "AES-256-GCM";
    case AeadAlg::Chacha20Poly1305: return "ChaCha20-Poly1305";
  }
  return "";
}

// Any value other than ChaCha20-Poly1305 counts as one of the three AES-GCM variants.
bool is_gcm(AeadAlg alg) { return alg != AeadAlg::Chacha20Poly1305; }

// Starts a record: the nonce and, when opening, the expected tag. A full
// re-initialisation costs about a third of a small record, so AES-GCM
// contexts already set up for the direction take the nonce as a parameter
// (the whole-IV form of the fixed-IV parameter) instead.
bool start_record(EVP_CIPHER_CTX* ctx, bool reinit, bool encrypt, ByteView nonce, ByteView tag) {
  // At most three entries: the fixed-IV parameter, the tag and the end marker.
  OSSL_PARAM params[3];
  std::size_t n = 0;
  if (!reinit) {
    // No nonce length is passed, so the nonce buffer must hold all 12 bytes.
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                                    const_cast<std::uint8_t*>(nonce.data()), static_cast<std::size_t>(-1));
  }
  if (!tag.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<std::uint8_t*>(tag.data()),
                                                    tag.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  // Key and cipher are passed as null, so they stay as already set and only the IV and direction
  // change. Any tag parameter rides along, and with no parameters null is passed.
  if (reinit) return EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0, n > 0 ? params : nullptr) == 1;
  // On this path the direction is unchanged and only the parameters are applied.
  return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

// Runs one record's associated data and text through a started context,
// the text in pieces of at most `piece` bytes (0: at once).
bool cipher_record(EVP_CIPHER_CTX* ctx, ByteView aad, ByteView in, std::uint8_t* out, std::size_t piece = 0) {
  int len = 0;
  // A null output pointer makes EVP_CipherUpdate take the bytes as associated data.
  if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  for (std::size_t done = 0; done < in.size();) {
    // For example, piece 4096 and 10000 input bytes give updates of 4096, 4096 and 1808 bytes.
    // Empty input skips the loop, so only the AAD is processed.
    const std::size_t take = piece != 0 ? std::min(piece, in.size() - done) : in.size();
    // The cast to int is safe here because run rejects inputs above INT_MAX - 16.
    if (EVP_CipherUpdate(ctx, out + done, &len, in.data() + done, static_cast<int>(take)) != 1) return false;
    done += take;
  }
  return true;
}

// libcrypto's ChaCha20-Poly1305 keeps its full speed only on lengths that
// are multiples of 128 bytes; fed in 4 KiB pieces, a record of any other
// length (a 0x3FFF-byte chunk) loses little: 16383 bytes 6.0 → 5.1 µs,
// 65535 bytes 21.7 → 17.1 µs.
constexpr std::size_t kChachaPiece = 4096;

bool finish_seal(EVP_CIPHER_CTX* ctx, std::uint8_t* tag_out) {
  int len = 0;
  // For these modes the final call writes no bytes; the tag is then read out into the 16 bytes at
  // tag_out.
  if (EVP_CipherFinal_ex(ctx, tag_out, &len) != 1) return false;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag_out, kAeadTagSize),
                         OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(ctx, params) == 1;
}

// Whether this libcrypto takes the nonce as a parameter the way start_record
// expects: records sealed and opened that way must match re-initialised ones.
bool nonce_param_matches_reinit() {
  // The static is set up on the first call only, and C++ makes that initialisation thread-safe.
  static bool works = [] {
    const std::uint8_t key[16] = {7};
    // Two nonces and plaintext lengths of 33 and 0 cover a record with a partial block and an
    // empty record.
    const std::uint8_t nonces[2][kAeadNonceSize] = {{1}, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}};
    const std::uint8_t aad[3] = {4, 5, 6};
    const std::uint8_t plain[33] = {8};
    // ref re-initialises for every record, fast sets the nonce as a parameter, and open decrypts
    // with the parameter path.
    detail::CipherCtxHandle ref(EVP_CIPHER_CTX_new()), fast(EVP_CIPHER_CTX_new()), open(EVP_CIPHER_CTX_new());
    if (!ref || !fast || !open) return false;
    const EVP_CIPHER* aes = detail::cipher("AES-128-GCM");
    if (EVP_CipherInit_ex2(ref.get(), aes, key, nullptr, 1, nullptr) != 1 ||
        EVP_CipherInit_ex2(fast.get(), aes, key, nullptr, 1, nullptr) != 1 ||
        EVP_CipherInit_ex2(open.get(), aes, key, nullptr, 0, nullptr) != 1) {
      return false;
    }
    for (const auto& nonce : nonces) {
      for (std::size_t size : {sizeof plain, std::size_t{0}}) {
        const ByteView in(plain, size);
        std::uint8_t a[sizeof plain + kAeadTagSize], b[sizeof plain + kAeadTagSize], back[sizeof plain];
        // Both sealing paths must give byte-identical ciphertext and tag.
        if (!start_record(ref.get(), true, true, nonce, {}) || !cipher_record(ref.get(), aad, in, a) ||
            !finish_seal(ref.get(), a + size) || !start_record(fast.get(), false, true, nonce, {}) ||
            !cipher_record(fast.get(), aad, in, b) || !finish_seal(fast.get(), b + size) ||
            !std::equal(a, a + size + kAeadTagSize, b)) {
          return false;
        }
        int len = 0;
        // ref's record must open through the parameter path, pass the tag check and give the
        // original plaintext back.
        if (!start_record(open.get(), false, false, nonce, ByteView(a + size, kAeadTagSize)) ||
            !cipher_record(open.get(), aad, ByteView(a, size), back) || EVP_CipherFinal_ex(open.get(), back, &len) != 1 ||
            !std::equal(back, back + size, plain)) {
          return false;
        }
      }
    }
    return true;
  }();
  return works;
}

}  // namespace

// Key length in bytes; a value outside the enum gives 0.
std::size_t aead_key_size(AeadAlg alg) {
  switch (alg) {
    case AeadAlg::Aes128Gcm: return 16;
    case AeadAlg::Aes192Gcm: return 24;
    case AeadAlg::Aes256Gcm:
    case AeadAlg::Chacha20Poly1305: return 32;
  }
  return 0;
}


Aead::Aead(AeadAlg alg, evp_cipher_ctx_st* ctx) : alg_(alg), ctx_(ctx) {}
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

CryptoResult<Aead> Aead::create(AeadAlg alg, ByteView key) {
  if (key.size() != aead_key_size(alg)) return crypto_fail(CryptoErrorKind::InvalidKey, "aead key has the wrong length");
  // The context starts in the encrypt direction, which matches the default encrypting_ = true.
  Aead aead(alg, detail::checked(EVP_CIPHER_CTX_new()));
  if (EVP_CipherInit_ex2(aead.ctx_.get(), detail::cipher(cipher_name(alg)), key.data(), nullptr, 1, nullptr) != 1) {
    return crypto_fail(CryptoErrorKind::Backend, "aead key setup failed");
  }
  if (is_gcm(alg)) {
    // ChaCha20-Poly1305 leaves nonce_param_ false, so each of its records re-initialises the
    // context.
    aead.nonce_param_ = nonce_param_matches_reinit();
    // small_ can be left null; small_record checks for that before using it.
    aead.small_ = detail::make_small_aes_gcm(key);
  } else {
    aead.small_ = detail::make_small_chacha20_poly1305(key);
  }
  return aead;
}

bool Aead::start(bool encrypt, ByteView nonce, ByteView tag) {
  // The first record after a change of direction re-initialises; after a
  // failed start every record does.
  const bool reinit = !nonce_param_ || encrypting_ != encrypt;
  if (!start_record(ctx_.get(), reinit, encrypt, nonce, tag)) {
    nonce_param_ = false;
    return false;
  }
  // Recorded only on success, so the next call compares against the direction the context really
  // has.
  encrypting_ = encrypt;
  return true;
}

CryptoResult<std::size_t> Aead::run(bool encrypt, ByteView nonce, ByteView tag, ByteView aad, ByteView in,
                                    MutableByteView out) {
  if (nonce.size() != kAeadNonceSize) return crypto_fail(CryptoErrorKind::InvalidArgument, "aead nonce must be 12 bytes");
  // The limits keep every length passed to libcrypto within int.
  if (in.size() > static_cast<std::size_t>(INT_MAX) - kAeadTagSize || aad.size() > static_cast<std::size_t>(INT_MAX)) {
    return crypto_fail(CryptoErrorKind::InvalidArgument, "aead input too long");
  }
  if (!start(encrypt, nonce, tag)) return crypto_fail(CryptoErrorKind::Backend, "aead nonce setup failed");
  // Only ChaCha20-Poly1305 is fed in pieces; AES-GCM takes the text in one update.
  const std::size_t piece = alg_ == AeadAlg::Chacha20Poly1305 ? kChachaPiece : 0;
  if (!cipher_record(ctx_.get(), aad, in, out.data(), piece))
    return crypto_fail(CryptoErrorKind::Backend, "aead update failed");
  // Returns only the text length; the caller deals with the tag.
  return in.size();
}

bool Aead::small_record(ByteView nonce, ByteView aad, ByteView in) const {
  // The small path needs a helper, a 12-byte nonce, and text and AAD both no longer than
  // kMaxRecord.
  return small_ && nonce.size() == kAeadNonceSize && in.size() <= detail::SmallAead::kMaxRecord &&
         aad.size() <= detail::SmallAead::kMaxRecord;
}

CryptoResult<std::size_t> Aead::seal(ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out) {
  if (out.size() < plaintext.size() + kAeadTagSize) {
    return crypto_fail(CryptoErrorKind::InvalidArgument, "aead output buffer too small");
  }
  if (small_record(nonce, aad, plaintext)) {
    // The tag is written directly after the ciphertext.
    small_->seal(nonce.data(), aad, plaintext, out.data(), out.data() + plaintext.size());
    return plaintext.size() + kAeadTagSize;
  }
  auto n = run(true, nonce, {}, aad, plaintext, out);
  if (!n) return n;
  // The tag goes at out + n, right after the ciphertext.
  if (!finish_seal(ctx_.get(), out.data() + *n)) return crypto_fail(CryptoErrorKind::Backend, "aead seal failed");
  return *n + kAeadTagSize;
}

CryptoResult<std::size_t> Aead::open(ByteView nonce, ByteView aad, ByteView sealed, MutableByteView out) {
  // Input too short to carry a tag is reported as an authentication failure, not as an argument
  // error.
  if (sealed.size() < kAeadTagSize) return crypto_fail(CryptoErrorKind::AuthenticationFailed, "aead input shorter than its tag");
  const std::size_t n = sealed.size() - kAeadTagSize;
  if (out.size() < n) return crypto_fail(CryptoErrorKind::InvalidArgument, "aead output buffer too small");
  // Take the tag first, so that no output can change it.
  std::uint8_t tag[kAeadTagSize];
  std::copy_n(sealed.data() + n, kAeadTagSize, tag);
  if (small_record(nonce, aad, sealed.first(n))) {
    if (small_->open(nonce.data(), aad, sealed.first(n), out.data(), tag)) return n;
    // On a tag mismatch the output is wiped, so no unauthenticated plaintext stays in it.
    cleanse(out.first(n));
    return crypto_fail(CryptoErrorKind::AuthenticationFailed, "aead authentication failed");
  }
  // The expected tag goes into start, so the final call below checks it.
  auto r = run(false, nonce, ByteView(tag, kAeadTagSize), aad, sealed.first(n), out);
  if (!r) return r;
  int len = 0;
  // Writes no bytes here; it returns a value other than 1 when the tag does not match.
  if (EVP_CipherFinal_ex(ctx_.get(), out.data() + n, &len) != 1) {
    cleanse(out.first(n));
    return crypto_fail(CryptoErrorKind::AuthenticationFailed, "aead authentication failed");
  }
  return n;
}

}  // namespace quorb::crypto
