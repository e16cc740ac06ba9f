#pragma once
// HMAC (libcrypto) and HMAC chains whose inner function is itself an HMAC.
#include <memory>
#include <span>

#include "crypto/hash.h"


namespace quorb::crypto {

Digest hmac(HashAlg alg, ByteView key, ByteView data);

// Incremental HMAC. Copying forks the keyed state, so one keyed instance can
// serve many messages.
class Hmac {
 public:
  Hmac(HashAlg alg, ByteView key);
  Hmac(const Hmac& other);
  Hmac& operator=(const Hmac& other);
  Hmac(Hmac&&) noexcept;
  Hmac& operator=(Hmac&&) noexcept;
  ~Hmac();

  HashAlg alg() const { return alg_; }
  void update(ByteView data);
  // The MAC of everything given; the instance is spent afterwards.
  Digest finish();

 private:
  HashAlg alg_;
  detail::MacCtxHandle ctx_;
};

// A chain of HMACs in which each level uses the level below it as its hash
// function: level 0 is `base`, level i+1 is HMAC keyed with keys[i] over level
// i. Returns the top level applied to `message`. Keys longer than the base
// block size are first hashed with the level's own underlying function; the
// block size and output size of every level are those of `base`.
Digest nested_hmac(HashAlg base, std::span<const ByteView> keys, ByteView message);

}  // namespace quorb::crypto
