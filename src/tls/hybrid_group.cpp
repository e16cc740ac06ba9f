/*
 * Implements the X25519MLKEM768 hybrid group. Each start() makes an exchange with fresh ML-KEM-768
 * and X25519 key pairs and joins their public keys into one share. complete() splits the server
 * share and joins the two secrets. The same X25519 key can also be offered and completed alone as
 * the hybrid component.
 */
#include "tls/hybrid_group.h"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/key_exchange.h"
#include "crypto/mlkem768.h"
#include "tls/constants.h"

namespace quorb::tls {
namespace {

// A wrong length and a failed X25519 computation both report illegal_parameter with the same text.
// On success the 32-byte result is copied into a SharedSecret.
TlsResult<SharedSecret> x25519_secret(const crypto::X25519KeyPair& kp, ByteView peer) {
  if (peer.size() != 32) return fail(TlsError::illegal("bad X25519 key share from server"));
  auto s = crypto::x25519(kp, peer);
  if (!s) return fail(TlsError::illegal("bad X25519 key share from server"));
  return SharedSecret(Bytes(s->data(), s->data() + 32));
}

class HybridExchange final : public ActiveKeyExchange {
 public:
  HybridExchange() : x25519_(crypto::x25519_generate()), kem_(crypto::mlkem768_keygen()) {
    // The X25519 public key is written at the offset where the encapsulation key ends.
    std::ranges::copy(kem_.encaps_key, share_.begin());
    std::ranges::copy(x25519_.public_key, share_.begin() + crypto::kMlKem768EncapsKeySize);
  }
  std::uint16_t group() const override { return static_cast<std::uint16_t>(NamedGroup::X25519MlKem768); }
  ByteView public_share() const override { return share_; }

  TlsResult<SharedSecret> complete(ByteView peer) override {
    // The length is checked before any split. A 1119-byte share fails with "has 1119 bytes,
    // expected 1120" and no decapsulation is attempted.
    if (peer.size() != kHybridServerShareSize)
      return fail(TlsError::illegal(fmt::format("X25519MLKEM768 server share has {} bytes, expected {}", peer.size(),
                                                kHybridServerShareSize)));
    auto kem = crypto::mlkem768_decaps(kem_.decaps_key, peer.first(crypto::kMlKem768CiphertextSize));
    if (!kem) return fail(TlsError::illegal("bad ML-KEM ciphertext from server"));
    auto ecdh = x25519_secret(x25519_, peer.subspan(crypto::kMlKem768CiphertextSize));
    if (!ecdh) return fail(ecdh.error());
    Bytes out(kem->data(), kem->data() + kem->size());
    put_bytes(out, ecdh->view());
    return SharedSecret(std::move(out));
  }

  std::optional<std::uint16_t> hybrid_component_group() const override {
    return static_cast<std::uint16_t>(NamedGroup::X25519);
  }
  ByteView hybrid_component_share() const override { return x25519_.public_key; }
  // This uses the same X25519 key pair as the hybrid share, so the X25519 half completes with that
  // key whichever share the server answers.
  TlsResult<SharedSecret> complete_hybrid_component(ByteView peer) override { return x25519_secret(x25519_, peer); }

 private:
  crypto::X25519KeyPair x25519_;
  crypto::MlKem768KeyPair kem_;
  std::array<std::uint8_t, kHybridClientShareSize> share_{};
};

class HybridGroup final : public KeyExchangeGroup {
 public:
  std::uint16_t name() const override { return static_cast<std::uint16_t>(NamedGroup::X25519MlKem768); }
  TlsResult<std::unique_ptr<ActiveKeyExchange>> start() const override { return std::make_unique<HybridExchange>(); }
  bool usable_for_tls12() const override { return false; }
  std::string debug_name() const override { return "X25519MLKEM768"; }
};

}  // namespace

KeyExchangeGroupPtr x25519_mlkem768_group() {
  // Built once on the first call; every later call returns the same immutable group.
  static const auto g = std::make_shared<HybridGroup>();
  return g;
}

}  // namespace quorb::tls
