#pragma once
// Key-exchange groups of the client: a group starts an exchange whose public
// share goes into the ClientHello; the exchange completes with the server's
// share. Other components (REALITY) may supply their own groups.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "tls/error.h"

namespace quorb::tls {

// A shared secret that is wiped when it goes away.
class SharedSecret {
 public:
  SharedSecret() = default;
  explicit SharedSecret(Bytes b) : bytes_(std::move(b)) {}
  SharedSecret(SharedSecret&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SharedSecret& operator=(SharedSecret&& o) noexcept;
  ~SharedSecret();
  ByteView view() const { return bytes_; }

 private:
  Bytes bytes_;
};

class ActiveKeyExchange {
 public:
  virtual ~ActiveKeyExchange() = default;
  virtual std::uint16_t group() const = 0;
  virtual ByteView public_share() const = 0;
  // Completes with the server's share; called at most once.
  virtual TlsResult<SharedSecret> complete(ByteView peer_share) = 0;
  // The raw 32-byte secret with a given peer key, leaving the exchange
  // usable. Only exchanges made for REALITY provide it.
  virtual TlsResult<std::array<std::uint8_t, 32>> reality_shared_secret(ByteView peer_key) const;
  // A hybrid exchange's classical component, offered as a second share.
  virtual std::optional<std::uint16_t> hybrid_component_group() const { return std::nullopt; }
  virtual ByteView hybrid_component_share() const { return {}; }
  virtual TlsResult<SharedSecret> complete_hybrid_component(ByteView peer_share);
};

class KeyExchangeGroup {
 public:
  virtual ~KeyExchangeGroup() = default;
  virtual std::uint16_t name() const = 0;
  virtual TlsResult<std::unique_ptr<ActiveKeyExchange>> start() const = 0;
  // Whether the group may be used with TLS 1.2.
  virtual bool usable_for_tls12() const { return true; }
  virtual std::string debug_name() const;
};

using KeyExchangeGroupPtr = std::shared_ptr<const KeyExchangeGroup>;

KeyExchangeGroupPtr x25519_group();
KeyExchangeGroupPtr secp256r1_group();
KeyExchangeGroupPtr secp384r1_group();

}  // namespace quorb::tls
