#include "crypto/hmac.h"

#include <openssl/core_names.h>

#include "crypto/detail/ossl.h"
#include "crypto/secure.h"

namespace quorb::crypto {


Hmac::Hmac(HashAlg alg, ByteView key) : alg_(alg), ctx_(detail::checked(EVP_MAC_CTX_new(detail::hmac_mac()))) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(detail::md_name(alg)), 0),
      OSSL_PARAM_construct_end()};
  // libcrypto refuses a null key pointer even for an empty key.
  static const std::uint8_t kEmpty = 0;
  if (EVP_MAC_init(ctx_.get(), key.empty() ? &kEmpty : key.data(), key.size(), params) != 1) throw std::bad_alloc();
}

Hmac::Hmac(const Hmac& other) : alg_(other.alg_), ctx_(detail::checked(EVP_MAC_CTX_dup(other.ctx_.get()))) {}

Hmac& Hmac::operator=(const Hmac& other) {
  if (this != &other) {
    alg_ = other.alg_;
    ctx_.reset(detail::checked(EVP_MAC_CTX_dup(other.ctx_.get())));
  }
  return *this;
}

Hmac::Hmac(Hmac&&) noexcept = default;
Hmac& Hmac::operator=(Hmac&&) noexcept = default;
Hmac::~Hmac() = default;

void Hmac::update(ByteView data) {
  if (!data.empty()) EVP_MAC_update(ctx_.get(), data.data(), data.size());
}

Digest Hmac::finish() {
  Digest d;
  std::size_t n = 0;
  EVP_MAC_final(ctx_.get(), d.bytes_.data(), &n, d.bytes_.size());
  d.size_ = n;
  return d;
}

Digest hmac(HashAlg alg, ByteView key, ByteView data) {
  Hmac h(alg, key);
  h.update(data);
  return h.finish();
}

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
