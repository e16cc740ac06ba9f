/*
 * Maps profile words to fingerprints, formats a provider for debugging, and builds the
 * process-wide default provider, whose lists are in preference order.
 */
#include "tls/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "base/utf8.h"
#include "tls/hybrid_group.h"

namespace quorb::tls {

// Matching happens after trimming and ASCII lower-casing: "  FireFox120 " gives Firefox, and an
// unknown word such as "edge" gives Chrome.
TlsFingerprint parse_tls_fingerprint(std::string_view text) {
  std::string w = ascii_lower(trim_white_space(text));
  if (w == "none" || w == kEngineProfileName) return TlsFingerprint::Default;
  if (w == "firefox" || w == "firefox120") return TlsFingerprint::Firefox;
  if (w == "safari" || w == "safari16" || w == "ios") return TlsFingerprint::Safari;
  if (w == "random" || w == "randomized") return TlsFingerprint::Randomized;
  return TlsFingerprint::Chrome;
}

std::string CryptoProvider::debug_text() const {
  std::vector<std::string> groups;
  for (const auto& g : kx_groups) groups.push_back(g->debug_name());
  std::vector<std::string> suites, schemes;
  for (auto s : cipher_suites) suites.push_back(fmt::format("0x{:04x}", s));
  for (auto s : signature_schemes) schemes.push_back(fmt::format("0x{:04x}", s));
  // Doubled braces print as literal braces; codes print as four hex digits.
  return fmt::format("CryptoProvider {{ cipher_suites: [{}], kx_groups: [{}], signature_schemes: [{}] }}",
                     fmt::join(suites, ", "), fmt::join(groups, ", "), fmt::join(schemes, ", "));
}

std::shared_ptr<const CryptoProvider> default_crypto_provider() {
  // Built once through thread-safe static initialization and shared as const, so every
  // configuration reads the same lists. ClientConnection sends a key share only for the first of
  // kx_groups.
  static const auto provider = [] {
    auto p = std::make_shared<CryptoProvider>();
    p->cipher_suites = {0x1302, 0x1301, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8};
    p->kx_groups = {x25519_mlkem768_group(), x25519_group(), secp256r1_group(), secp384r1_group()};
    p->signature_schemes = {0x0503, 0x0403, 0x0603, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401};
    return std::shared_ptr<const CryptoProvider>(std::move(p));
  }();
  return provider;
}

}  // namespace quorb::tls
