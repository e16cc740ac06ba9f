#pragma once
// HMAC (over libcrypto digests) and HMAC chains whose inner function is itself an HMAC.
#include <initializer_list>
#include <memory>
#include <span>

#include "crypto/hash.h"


namespace quorb::crypto {

Digest hmac(HashAlg alg, ByteView key, ByteView data);
// The HMAC of the parts one after another.
Digest hmac(HashAlg alg, ByteView key, std::initializer_list<ByteView> parts);

// Incremental HMAC. Copying forks the keyed state, so one keyed instance can
// serve many messages.
class Hmac {
 public:
  static constexpr std::size_t kMaxBlockSize = 136;  // SHA3-256's

  Hmac(HashAlg alg, ByteView key);

  HashAlg alg() const { return alg_; }
  void update(ByteView data);
  // The MAC of everything given; the instance is spent afterwards.
  Digest finish();

 private:
  HashAlg alg_;
  Hasher inner_, outer_;  // keyed with the inner and the outer pad
};

// A chain of HMACs in which each level uses the level below it as its hash
// function: level 0 is `base`, level i+1 is HMAC keyed with keys[i] over level
// i. Returns the top level applied to `message`. Keys longer than the base
// block size are first hashed with the level's own underlying function; the
// block size and output size of every level are those of `base`.
Digest nested_hmac(HashAlg base, std::span<const ByteView> keys, ByteView message);

}  // namespace quorb::crypto
