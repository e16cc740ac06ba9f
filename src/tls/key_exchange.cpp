/*
 * Supplies the wiping of SharedSecret, the failing defaults of the optional ActiveKeyExchange
 * hooks, and the X25519, P-256 and P-384 groups. Each of these groups is one shared EcdheGroup
 * that makes a new key pair per start() and derives the secret from the server's share.
 */
#include "tls/key_exchange.h"

#include <fmt/format.h>

#include "crypto/key_exchange.h"
#include "crypto/secure.h"

namespace quorb::tls {

SharedSecret& SharedSecret::operator=(SharedSecret&& o) noexcept {
  // Without the self check, the object would wipe its own bytes and then move them onto itself.
  // The old secret is wiped before it is replaced.
  if (this != &o) {
    crypto::cleanse(bytes_);
    bytes_ = std::move(o.bytes_);
  }
  return *this;
}

SharedSecret::~SharedSecret() { crypto::cleanse(bytes_); }

TlsResult<std::array<std::uint8_t, 32>> ActiveKeyExchange::reality_shared_secret(ByteView) const {
  // This default always fails, with no alert, because the peer is not at fault.
  return fail(TlsError::general("active key exchange does not expose REALITY shared secret"));
}

TlsResult<SharedSecret> ActiveKeyExchange::complete_hybrid_component(ByteView) {
  return fail(TlsError::general("key exchange has no hybrid component"));
}

// Fallback text from the wire number as lowercase hex, so 0x11EC prints "0x11ec".
std::string KeyExchangeGroup::debug_name() const { return fmt::format("0x{:04x}", name()); }

namespace {

// X25519, P-256 and P-384 through the crypto kit.
class EcdheExchange final : public ActiveKeyExchange {
 public:
  EcdheExchange(std::uint16_t code, crypto::KeyExchangePrivateKey key) : code_(code), key_(std::move(key)) {}
  std::uint16_t group() const override { return code_; }
  ByteView public_share() const override { return key_.public_key(); }
  TlsResult<SharedSecret> complete(ByteView peer) override {
    // The buffer is sized for the kit's group. A share the kit cannot derive from is reported as
    // illegal_parameter.
    Bytes out(crypto::key_exchange_secret_size(key_.group()));
    auto n = key_.derive(peer, out);
    if (!n) return fail(TlsError::illegal("bad key share from server"));
    return SharedSecret(std::move(out));
  }

 private:
  std::uint16_t code_;
  crypto::KeyExchangePrivateKey key_;
};

class EcdheGroup final : public KeyExchangeGroup {
 public:
  EcdheGroup(std::uint16_t code, crypto::KeyExchangeGroup g, const char* name) : code_(code), group_(g), name_(name) {}
  std::uint16_t name() const override { return code_; }
  TlsResult<std::unique_ptr<ActiveKeyExchange>> start() const override {
    return std::make_unique<EcdheExchange>(code_, crypto::KeyExchangePrivateKey::generate(group_));
  }
  std::string debug_name() const override { return name_; }

 private:
  std::uint16_t code_;
  crypto::KeyExchangeGroup group_;
  const char* name_;
};

}  // namespace

KeyExchangeGroupPtr x25519_group() {
  // The wire codes match NamedGroup. The names are string literals, so name_ stays valid for the
  // program's lifetime.
  static const auto g = std::make_shared<EcdheGroup>(0x001D, crypto::KeyExchangeGroup::X25519, "X25519");
  return g;
}
KeyExchangeGroupPtr secp256r1_group() {
  static const auto g = std::make_shared<EcdheGroup>(0x0017, crypto::KeyExchangeGroup::P256, "secp256r1");
  return g;
}
KeyExchangeGroupPtr secp384r1_group() {
  static const auto g = std::make_shared<EcdheGroup>(0x0018, crypto::KeyExchangeGroup::P384, "secp384r1");
  return g;
}

}  // namespace quorb::tls
