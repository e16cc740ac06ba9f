#pragma once
// Configuration of the TLS client engine: the crypto provider (suites,
// groups, signature schemes), the ClientHello profile byte and hooks, and
// the shared client configuration every connection reads.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "tls/error.h"
#include "tls/key_exchange.h"
#include "tls/verify.h"

namespace quorb::tls {

// The ClientHello profile carried by a configuration.
enum class TlsFingerprint : std::uint8_t { Default = 0, Chrome = 1, Firefox = 2, Safari = 3, Randomized = 4 };

// The word that names this engine's own profile (besides "none").
inline constexpr std::string_view kEngineProfileName = "quorbtls";

// Trims, lower-cases ASCII and maps the word; unknown words give Chrome.
TlsFingerprint parse_tls_fingerprint(std::string_view text);

struct CryptoProvider {
  std::vector<std::uint16_t> cipher_suites;  // TLS 1.3 and TLS 1.2 codes, in preference order
  std::vector<KeyExchangeGroupPtr> kx_groups;
  std::vector<std::uint16_t> signature_schemes;

  std::string debug_text() const;
};

// The process-wide provider, created once on first use.
std::shared_ptr<const CryptoProvider> default_crypto_provider();

// Rewrites the 32-byte legacy session id after seeing the encoded
// ClientHello (whose session id is 32 zero bytes).
class ClientHelloModifier {
 public:
  virtual ~ClientHelloModifier() = default;
  virtual TlsResult<std::array<std::uint8_t, 32>> modify(std::span<const std::uint8_t, 32> client_random,
                                                         ByteView client_hello,
                                                         const ActiveKeyExchange& first_key_share) const = 0;
};

// One immutable configuration, shared by every connection that uses it.
struct ClientConfig {
  std::shared_ptr<const CryptoProvider> provider;
  bool enable_tls12 = true;  // offered in the hello; not negotiated yet
  ServerCertVerifierPtr verifier;
  std::vector<Bytes> alpn;
  bool enable_sni = true;
  TlsFingerprint fingerprint = TlsFingerprint::Default;
  std::shared_ptr<const ClientHelloModifier> modifier;
  // Time source for certificate validity.
  const Clock* clock = &SystemClock::instance();
};

using ClientConfigPtr = std::shared_ptr<const ClientConfig>;

}  // namespace quorb::tls
