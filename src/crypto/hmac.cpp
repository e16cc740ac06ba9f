#include "crypto/hmac.h"

#include <algorithm>
#include <array>
#include <new>

#include <openssl/evp.h>

#include "crypto/detail/ossl.h"
#include "crypto/secure.h"

namespace quorb::crypto {

namespace {

// The key (hashed first when longer than a block) padded to a block and
// XORed with the inner pad byte.
std::array<std::uint8_t, Hmac::kMaxBlockSize> inner_pad(HashAlg alg, ByteView key) {
  const std::size_t block = block_size(alg);
  std::array<std::uint8_t, Hmac::kMaxBlockSize> pad{};
  if (key.size() > block) {
    Digest k = hash(alg, key);
    std::copy_n(k.data(), k.size(), pad.data());
    cleanse(k.data(), k.size());
  } else {
    std::copy(key.begin(), key.end(), pad.data());
  }
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
  return pad;
}

// Turns the inner pad into the outer one.
void to_outer_pad(std::array<std::uint8_t, Hmac::kMaxBlockSize>& pad, std::size_t block) {
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
}

// One digest context per thread, set up again for every pass: a one-shot
// HMAC allocates nothing.
EVP_MD_CTX* scratch_context() {
  thread_local detail::MdCtxHandle ctx(detail::checked(EVP_MD_CTX_new()));
  return ctx.get();
}

void digest_pass(EVP_MD_CTX* ctx, HashAlg alg, ByteView pad, std::initializer_list<ByteView> parts, Digest& out) {
  unsigned int n = 0;
  if (EVP_DigestInit_ex2(ctx, detail::md(alg), nullptr) != 1) throw std::bad_alloc();
  EVP_DigestUpdate(ctx, pad.data(), pad.size());
  for (ByteView p : parts)
    if (!p.empty()) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  out = Digest(ByteView(out.data(), n));
}

}  // namespace

// The key's pads are hashed once here; libcrypto's own HMAC looks its digest
// up by name on every key, which costs more than the MAC of a short message.
Hmac::Hmac(HashAlg alg, ByteView key) : alg_(alg), inner_(alg), outer_(alg) {
  const std::size_t block = block_size(alg);
  auto pad = inner_pad(alg, key);
  inner_.update({pad.data(), block});
  to_outer_pad(pad, block);
  outer_.update({pad.data(), block});
  cleanse(pad.data(), pad.size());
}

void Hmac::update(ByteView data) { inner_.update(data); }

Digest Hmac::finish() {
  Digest inner = inner_.finish();
  outer_.update(inner.view());
  cleanse(inner.data(), inner.size());
  return outer_.finish();
}

Digest hmac(HashAlg alg, ByteView key, std::initializer_list<ByteView> parts) {
  const std::size_t block = block_size(alg);
  auto pad = inner_pad(alg, key);
  EVP_MD_CTX* ctx = scratch_context();
  Digest inner, out;
  digest_pass(ctx, alg, {pad.data(), block}, parts, inner);
  to_outer_pad(pad, block);
  digest_pass(ctx, alg, {pad.data(), block}, {inner.view()}, out);
  cleanse(pad.data(), pad.size());
  cleanse(inner.data(), inner.size());
  return out;
}

Digest hmac(HashAlg alg, ByteView key, ByteView data) { return hmac(alg, key, {data}); }

namespace {

// A hash function as HMAC sees it: block size, output size, and a way to make
// a fresh instance.
class HashFunction {
 public:
  virtual ~HashFunction() = default;
  virtual std::size_t block_size() const = 0;
  virtual std::size_t output_size() const = 0;
  virtual void update(ByteView data) = 0;
  // Writes output_size() bytes and starts over.
  virtual void finish(std::uint8_t* out) = 0;
  virtual std::unique_ptr<HashFunction> fresh() const = 0;
};

class PlainHash final : public HashFunction {
 public:
  explicit PlainHash(HashAlg alg) : hasher_(alg) {}
  std::size_t block_size() const override { return crypto::block_size(hasher_.alg()); }
  std::size_t output_size() const override { return digest_size(hasher_.alg()); }
  void update(ByteView data) override { hasher_.update(data); }
  void finish(std::uint8_t* out) override {
    Digest d = hasher_.finish();
    std::copy_n(d.data(), d.size(), out);
  }
  std::unique_ptr<HashFunction> fresh() const override { return std::make_unique<PlainHash>(hasher_.alg()); }

 private:
  Hasher hasher_;
};

class HmacOver final : public HashFunction {
 public:
  // `key_block` is the key already reduced and padded to the block size.
  HmacOver(const HashFunction& under, ByteView key_block)
      : inner_(under.fresh()), outer_(under.fresh()), key_block_(key_block.begin(), key_block.end()) {
    start_inner();
  }
  static std::unique_ptr<HmacOver> keyed(const HashFunction& under, ByteView key) {
    Bytes block(under.block_size(), 0);
    if (key.size() > block.size()) {
      auto h = under.fresh();
      h->update(key);
      h->finish(block.data());
    } else {
      std::copy(key.begin(), key.end(), block.begin());
    }
    auto made = std::make_unique<HmacOver>(under, block);
    cleanse(block);
    return made;
  }
  ~HmacOver() override { cleanse(key_block_); }

  std::size_t block_size() const override { return key_block_.size(); }
  std::size_t output_size() const override { return inner_->output_size(); }
  void update(ByteView data) override { inner_->update(data); }
  void finish(std::uint8_t* out) override {
    std::array<std::uint8_t, kMaxDigestSize> inner_digest;
    inner_->finish(inner_digest.data());
    Bytes pad = padded(0x5c);
    outer_->update(pad);
    outer_->update({inner_digest.data(), inner_->output_size()});
    outer_->finish(out);
    cleanse(pad);
    start_inner();
  }
  std::unique_ptr<HashFunction> fresh() const override { return std::make_unique<HmacOver>(*inner_, key_block_); }

 private:
  Bytes padded(std::uint8_t pad) const {
    Bytes out = key_block_;
    for (auto& b : out) b ^= pad;
    return out;
  }
  void start_inner() {
    Bytes pad = padded(0x36);
    inner_->update(pad);
    cleanse(pad);
  }

  std::unique_ptr<HashFunction> inner_;
  std::unique_ptr<HashFunction> outer_;
  Bytes key_block_;
};

}  // namespace

Digest nested_hmac(HashAlg base, std::span<const ByteView> keys, ByteView message) {
  std::unique_ptr<HashFunction> level = std::make_unique<PlainHash>(base);
  for (ByteView key : keys) level = HmacOver::keyed(*level, key);
  level->update(message);
  std::array<std::uint8_t, kMaxDigestSize> out;
  level->finish(out.data());
  return Digest(ByteView{out.data(), level->output_size()});
}

}  // namespace quorb::crypto
