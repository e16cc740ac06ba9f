#pragma once
// REALITY client: option checks and decoding, the state one handshake
// shares between its hooks and its caller, the key-exchange groups that
// expose the raw X25519 secret, the ClientHello modifier that writes the
// authenticated session id, and the configuration builder.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "crypto/secure.h"
#include "tls/config.h"
#include "tls/error.h"
#include "tls/options.h"

namespace quorb::tls {

using RealityAuthKey = crypto::SecretBytes<32>;
using RealityShortId = std::array<std::uint8_t, 8>;

// One per handshake: the modifier writes the key, the verifier reads it and
// sets `verified`, the caller reads `verified` afterwards.
class RealityTlsState {
 public:
  std::optional<RealityAuthKey> auth_key() const;
  void set_auth_key(const RealityAuthKey& key);
  bool verified() const { return verified_.load(std::memory_order_acquire); }
  void set_verified() { verified_.store(true, std::memory_order_release); }
  // "RealityTlsState { auth_key: <set>|<unset>, verified: false }" (the key
  // itself is never shown).
  std::string debug_text() const;

 private:
  mutable std::mutex mutex_;
  std::optional<RealityAuthKey> auth_key_;
  std::atomic<bool> verified_{false};
};

using RealityTlsStatePtr = std::shared_ptr<RealityTlsState>;

// Every simple problem, joined by "; ", then the two decoders; the options
// come back unchanged.
TransportResult<RealityClientOptions> validate_reality_options(RealityClientOptions options);
// The bytes of a REALITY key text (already trimmed): base64 URL-safe
// unpadded, URL-safe padded or standard padded, tried in that order.
std::optional<Bytes> reality_key_base64(std::string_view text);
// Base64 (URL-safe unpadded, URL-safe padded, standard padded) of 32 bytes,
// not all zero.
TransportResult<std::array<std::uint8_t, 32>> decode_reality_public_key(std::string_view text);
// Up to 16 hex digits, even count; zero-filled to 8 bytes.
TransportResult<RealityShortId> decode_reality_short_id(std::string_view text);

// The decoded server key and short id of a setting: decoded once per node.
struct RealityKeys {
  std::array<std::uint8_t, 32> public_key{};
  RealityShortId short_id{};
};
// The key's error first, worded as the two decoders word them.
TransportResult<RealityKeys> decode_reality_keys(const RealityClientOptions& options);

// X25519 alone, or X25519MLKEM768 with its X25519 component; both exchanges
// give reality_shared_secret from their X25519 key. TLS 1.3 only.
KeyExchangeGroupPtr reality_x25519_group();
KeyExchangeGroupPtr reality_x25519_mlkem768_group();

// Writes the session id: AES-256-GCM under the key derived from the X25519
// secret with the server's REALITY key, over version, time and short id,
// with the zero-session-id ClientHello as additional data.
class RealityClientHelloAuth final : public ClientHelloModifier {
 public:
  RealityClientHelloAuth(RealityTlsStatePtr state, std::array<std::uint8_t, 32> server_public_key,
                         RealityShortId short_id, const Clock& clock = SystemClock::instance())
      : state_(std::move(state)), server_public_key_(server_public_key), short_id_(short_id), clock_(&clock) {}

  TlsResult<std::array<std::uint8_t, 32>> modify(std::span<const std::uint8_t, 32> client_random, ByteView client_hello,
                                                 const ActiveKeyExchange& first_key_share) const override;
  std::string debug_text() const;

 private:
  RealityTlsStatePtr state_;
  std::array<std::uint8_t, 32> server_public_key_;
  RealityShortId short_id_;
  const Clock* clock_;
};

struct RealityClientConfig {
  ClientConfigPtr config;
  RealityTlsStatePtr state;
};

// TLS 1.3 only, the REALITY groups for the key share, the REALITY verifier
// and modifier, ALPN and the profile byte from the options. The clock gives
// the time sealed into the session id.
TransportResult<RealityClientConfig> build_reality_client_config(const RealityClientOptions& options,
                                                                 const Clock& clock = SystemClock::instance());
// The same with keys decoded beforehand from options.
TransportResult<RealityClientConfig> build_reality_client_config(const RealityClientOptions& options,
                                                                 const RealityKeys& keys,
                                                                 const Clock& clock = SystemClock::instance());

// The options for the single retry after a failed first handshake: the same
// options with key share X25519, for the automatic key share only.
std::optional<RealityClientOptions> reality_fallback_options(const RealityClientOptions& failed);

}  // namespace quorb::tls
