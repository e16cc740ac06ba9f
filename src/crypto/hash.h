#pragma once
// Message digests (libcrypto): one-shot and incremental.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "crypto/detail/handles.h"


namespace quorb::crypto {

enum class HashAlg : std::uint8_t { Md5, Sha1, Sha224, Sha256, Sha384, Sha512, Sha3_256, Sha3_512 };

inline constexpr std::size_t kMaxDigestSize = 64;

std::size_t digest_size(HashAlg alg);
// The block size HMAC pads keys to.
std::size_t block_size(HashAlg alg);

// A digest value: up to 64 bytes held inline.
class Digest {
 public:
  Digest() = default;
  explicit Digest(ByteView bytes);

  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return size_; }
  ByteView view() const { return {bytes_.data(), size_}; }
  operator ByteView() const { return view(); }
  // The first n bytes (n at most size()).
  ByteView first(std::size_t n) const { return view().first(n); }
  bool operator==(const Digest& other) const { return std::ranges::equal(view(), other.view()); }

 private:
  friend class Hasher;
  friend class Hmac;
  std::array<std::uint8_t, kMaxDigestSize> bytes_{};
  std::size_t size_ = 0;
};

Digest hash(HashAlg alg, ByteView data);

// Incremental digest. Copying forks the running state (for transcript hashes).
class Hasher {
 public:
  explicit Hasher(HashAlg alg);
  Hasher(const Hasher& other);
  Hasher& operator=(const Hasher& other);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  HashAlg alg() const { return alg_; }
  void update(ByteView data);
  // The digest of everything given so far; the hasher starts over afterwards.
  Digest finish();
  // Starts over without giving a digest.
  void reset();

 private:
  HashAlg alg_;
  detail::MdCtxHandle ctx_;
};

}  // namespace quorb::crypto
