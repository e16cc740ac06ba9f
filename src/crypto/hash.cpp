/*
 * Wraps libcrypto message digests with per-algorithm size tables, a one-shot hash into an inline
 * Digest, and Hasher. Hasher owns one EVP_MD_CTX, which reset() reinitialises at construction and
 * after every finish(), so a live Hasher is always ready for update().
 */
#include "crypto/hash.h"

#include <algorithm>
#include <cstdlib>

#include "crypto/detail/ossl.h"

namespace quorb::crypto {

std::size_t digest_size(HashAlg alg) {
  switch (alg) {
    case HashAlg::Md5: return 16;
    case HashAlg::Sha1: return 20;
    case HashAlg::Sha224: return 28;
    case HashAlg::Sha256: return 32;
    case HashAlg::Sha384: return 48;
    case HashAlg::Sha512: return 64;
    case HashAlg::Sha3_256: return 32;
    case HashAlg::Sha3_512: return 64;
  }
  // Reached only if alg holds a value not named in the enum.
  return 0;
}

std::size_t block_size(HashAlg alg) {
  switch (alg) {
    case HashAlg::Md5:
    case HashAlg::Sha1:
    case HashAlg::Sha224:
    case HashAlg::Sha256: return 64;
    case HashAlg::Sha384:
    case HashAlg::Sha512: return 128;
    // SHA3 block sizes are their sponge rates: (1600 - 2*256)/8 = 136 bytes for SHA3-256 and (1600
    // - 2*512)/8 = 72 for SHA3-512.
    case HashAlg::Sha3_256: return 136;
    case HashAlg::Sha3_512: return 72;
  }
  return 0;
}

// Input longer than 64 bytes is cut to kMaxDigestSize.
Digest::Digest(ByteView bytes) : size_(std::min(bytes.size(), kMaxDigestSize)) {
  std::copy_n(bytes.begin(), size_, bytes_.begin());
}

Digest hash(HashAlg alg, ByteView data) {
  Digest d;
  unsigned int n = 0;
  // Allocation failure is the only way this fails.
  if (EVP_Digest(data.data(), data.size(), d.data(), &n, detail::md(alg), nullptr) != 1) throw std::bad_alloc();
  // n is the length libcrypto reports, for example 32 for SHA-256, so the Digest's size follows
  // the algorithm.
  return Digest(ByteView{d.data(), n});
}


Hasher::Hasher(HashAlg alg) : alg_(alg), ctx_(detail::checked(EVP_MD_CTX_new())) { reset(); }

Hasher::Hasher(const Hasher& other) : alg_(other.alg_), ctx_(detail::checked(EVP_MD_CTX_new())) {
  // Copies the running state, so both hashers continue from the same point independently.
  if (EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) throw std::bad_alloc();
}

Hasher& Hasher::operator=(const Hasher& other) {
  if (this != &other) {
    alg_ = other.alg_;
    if (EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) throw std::bad_alloc();
  }
  return *this;
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(ByteView data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

Digest Hasher::finish() {
  Digest d;
  unsigned int n = 0;
  // Writes straight into the Digest's buffer and then records the reported length.
  EVP_DigestFinal_ex(ctx_.get(), d.bytes_.data(), &n);
  d.size_ = n;
  // Starts the next message, so a later update() is not mixed into the finished one.
  reset();
  return d;
}

void Hasher::reset() {
  if (EVP_DigestInit_ex2(ctx_.get(), detail::md(alg_), nullptr) != 1) throw std::bad_alloc();
}

}  // namespace quorb::crypto
