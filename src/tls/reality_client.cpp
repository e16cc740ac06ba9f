/*
 * Turns REALITY client options into a TLS client configuration and provides the pieces that
 * authenticate the ClientHello. validate_reality_options checks the options, and
 * decode_reality_keys turns them into a 32-byte public key and a short id.
 * build_reality_client_config puts REALITY-only X25519 or hybrid X25519MLKEM768 groups into a
 * copied crypto provider. It also installs a RealityClientHelloAuth modifier and a
 * RealityServerCertVerifier that share one RealityTlsState. During the handshake the modifier
 * derives a key from the first key share's X25519 secret, seals a 32-byte session id with it and
 * stores the key in that state.
 */
#include "tls/reality_client.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.h"
#include "crypto/aead.h"
#include "crypto/kdf.h"
#include "crypto/key_exchange.h"
#include "crypto/mlkem768.h"
#include "tls/constants.h"
#include "tls/reality_verifier.h"

namespace quorb::tls {
namespace {

// These are hex digits, so the decoded short id is at most 8 bytes.
constexpr std::size_t kMaxShortIdDigits = 16;
constexpr std::uint8_t kRealityVersion[3] = {0x1A, 0x05, 0x09};

std::string printable(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", u);
}

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Why text is not standard base64 with canonical padding.
std::string base64_problem(std::string_view text) {
  // This is npos when there is no '=', so the offset test below can never fire in that case.
  std::size_t pad_at = text.find('=');
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') continue;
    // Any symbol after the first '=' is invalid; for "ab=c" the 'c' at offset 3 is reported.
    if (!is_base64_symbol(c) || i > pad_at) return fmt::format("invalid symbol {} at offset {}", printable(c), i);
  }
  // The checks run in order and the first that applies is returned. "invalid last symbol" is what
  // remains when symbols, length and padding all pass.
  if (text.size() % 4 != 0) return fmt::format("invalid length {}", text.size());
  // More than two characters from the first '=' to the end is bad padding; "a===" fails here.
  if (pad_at != std::string_view::npos && text.size() - pad_at > 2) return "invalid padding";
  return "invalid last symbol";
}

std::string short_id_hex_problem(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return fmt::format("invalid character {} at offset {}", printable(c), i);
  }
  // Reached only when every character is hex, so the length must be at fault.
  return "odd number of digits";
}

const char* kShortIdTooLong = "reality short_id must be at most 16 hex characters";
const char* kShortIdOdd = "reality short_id must contain an even number of hex characters";

// ---------------------------------------------------------------- groups

TlsResult<std::array<std::uint8_t, 32>> x25519_with(const crypto::X25519KeyPair& own, ByteView peer) {
  if (peer.size() != 32) return fail(TlsError::general(fmt::format("X25519 peer public key has {} bytes, expected 32", peer.size())));
  auto s = crypto::x25519(own, peer);
  // The crypto kit refuses the all-zero result (checked in constant time).
  if (!s) return fail(TlsError::general("REALITY X25519 shared secret is non-contributory"));
  std::array<std::uint8_t, 32> out;
  // The secret is copied into a plain array, and callers must wipe it after use.
  std::ranges::copy(s->span(), out.begin());
  return out;
}

class RealityX25519Exchange final : public ActiveKeyExchange {
 public:
  RealityX25519Exchange() : key_(crypto::x25519_generate()) {}
  std::uint16_t group() const override { return static_cast<std::uint16_t>(NamedGroup::X25519); }
  ByteView public_share() const override { return key_.public_key; }
  TlsResult<SharedSecret> complete(ByteView peer) override {
    auto s = x25519_with(key_, peer);
    if (!s) return fail(s.error());
    // The secret is wrapped as a SharedSecret for the handshake, then the array copy is wiped.
    SharedSecret out(Bytes(s->begin(), s->end()));
    crypto::cleanse(*s);
    return out;
  }
  // This uses the same ephemeral key as complete, so the REALITY secret and the handshake secret
  // come from one key share. Because it is const, it can run before the handshake completes.
  TlsResult<std::array<std::uint8_t, 32>> reality_shared_secret(ByteView peer) const override {
    return x25519_with(key_, peer);
  }

 private:
  crypto::X25519KeyPair key_;  // the private half wipes itself
};

class RealityHybridExchange final : public ActiveKeyExchange {
 public:
  RealityHybridExchange() : kem_(crypto::mlkem768_keygen()) {
    // The share is the ML-KEM encapsulation key followed by the 32-byte X25519 public key.
    std::ranges::copy(kem_.encaps_key, share_.begin());
    std::ranges::copy(x25519_.public_share(), share_.begin() + crypto::kMlKem768EncapsKeySize);
  }
  std::uint16_t group() const override { return static_cast<std::uint16_t>(NamedGroup::X25519MlKem768); }
  ByteView public_share() const override { return share_; }

  TlsResult<SharedSecret> complete(ByteView peer) override {
    constexpr std::size_t kPeerSize = crypto::kMlKem768CiphertextSize + 32;
    // The peer share must be the ML-KEM ciphertext followed by a 32-byte X25519 key.
    if (peer.size() != kPeerSize)
      return fail(TlsError::general(
          fmt::format("X25519MLKEM768 peer public key has {} bytes, expected {}", peer.size(), kPeerSize)));
    auto kem = crypto::mlkem768_decaps(kem_.decaps_key, peer.first(crypto::kMlKem768CiphertextSize));
    if (!kem) return fail(TlsError::general("REALITY MLKEM768 decapsulation failed"));
    auto ecdh = x25519_.complete(peer.subspan(crypto::kMlKem768CiphertextSize));
    if (!ecdh) return fail(ecdh.error());
    // The combined secret is the KEM secret followed by the X25519 secret, the same order as the
    // shares.
    Bytes out(kem->data(), kem->data() + kem->size());  // the temporary secret wipes itself
    put_bytes(out, ecdh->view());
    return SharedSecret(std::move(out));
  }
  TlsResult<std::array<std::uint8_t, 32>> reality_shared_secret(ByteView peer) const override {
    // REALITY authentication uses only the X25519 part, so it is the same for both groups.
    return x25519_.reality_shared_secret(peer);
  }
  std::optional<std::uint16_t> hybrid_component_group() const override { return x25519_.group(); }
  ByteView hybrid_component_share() const override { return x25519_.public_share(); }
  TlsResult<SharedSecret> complete_hybrid_component(ByteView peer) override { return x25519_.complete(peer); }

 private:
  RealityX25519Exchange x25519_;
  crypto::MlKem768KeyPair kem_;
  std::array<std::uint8_t, crypto::kMlKem768EncapsKeySize + 32> share_{};
};

template <class Exchange>
class RealityGroup final : public KeyExchangeGroup {
 public:
  RealityGroup(NamedGroup code, const char* name) : code_(code), name_(name) {}
  std::uint16_t name() const override { return static_cast<std::uint16_t>(code_); }
  // Each start creates a fresh exchange, so every handshake gets new keys.
  TlsResult<std::unique_ptr<ActiveKeyExchange>> start() const override { return std::make_unique<Exchange>(); }
  bool usable_for_tls12() const override { return false; }
  std::string debug_name() const override { return name_; }

 private:
  NamedGroup code_;
  const char* name_;
};

}  // namespace

// ---------------------------------------------------------------- state

std::optional<RealityAuthKey> RealityTlsState::auth_key() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock.
  return auth_key_;
}

void RealityTlsState::set_auth_key(const RealityAuthKey& key) {
  std::lock_guard lock(mutex_);
  auth_key_ = key;
}

std::string RealityTlsState::debug_text() const {
  bool has_key = auth_key().has_value();
  // Reports only whether a key is set, never the key bytes.
  return fmt::format("RealityTlsState {{ auth_key: {}, verified: {} }}", has_key ? "<set>" : "<unset>", verified());
}

// ---------------------------------------------------------------- options

std::optional<Bytes> reality_key_base64(std::string_view text) {
  // The first decoding that succeeds wins: URL-safe unpadded, then URL-safe padded, then standard
  // padded.
  if (auto b = base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::Unpadded)) return b;
  if (auto b = base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::Padded)) return b;
  return base64_decode(text, Base64Alphabet::Standard, Base64Padding::Padded);
}

TransportResult<std::array<std::uint8_t, 32>> decode_reality_public_key(std::string_view text) {
  std::string_view t = trim_white_space(text);
  auto bytes = reality_key_base64(t);
  if (!bytes)
    return fail(TlsTransportError::invalid_reality_config(
        fmt::format("invalid reality public_key base64: {}", base64_problem(t))));
  if (bytes->size() != 32)
    return fail(TlsTransportError::invalid_reality_config(
        fmt::format("reality public_key decoded to {} bytes, expected 32", bytes->size())));
  // A key of all zero bytes is refused even though its length is right.
  if (std::ranges::all_of(*bytes, [](std::uint8_t b) { return b == 0; }))
    return fail(TlsTransportError::invalid_reality_config("reality public_key must not be all zero"));
  std::array<std::uint8_t, 32> out;
  std::ranges::copy(*bytes, out.begin());
  return out;
}

TransportResult<RealityShortId> decode_reality_short_id(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.size() > kMaxShortIdDigits) return fail(TlsTransportError::invalid_reality_config(kShortIdTooLong));
  if (t.size() % 2 != 0) return fail(TlsTransportError::invalid_reality_config(kShortIdOdd));
  RealityShortId out{};
  // An empty short id is valid and leaves every byte zero.
  if (t.empty()) return out;
  auto bytes = hex_decode(t);
  if (!bytes)
    return fail(TlsTransportError::invalid_reality_config(
        fmt::format("invalid reality short_id hex: {}", short_id_hex_problem(t))));
  // A shorter id fills the front and the rest stays zero; "abcd" gives ab cd followed by zeros.
  std::ranges::copy(*bytes, out.begin());
  return out;
}

TransportResult<RealityKeys> decode_reality_keys(const RealityClientOptions& options) {
  auto key = decode_reality_public_key(options.public_key);
  if (!key) return fail(key.error());
  auto short_id = decode_reality_short_id(options.short_id);
  if (!short_id) return fail(short_id.error());
  return RealityKeys{*key, *short_id};
}

TransportResult<RealityClientOptions> validate_reality_options(RealityClientOptions options) {
  std::vector<std::string> problems;
  std::string_view short_id = trim_white_space(options.short_id);
  // Structural problems are collected, so a single error lists them all, joined with "; ".
  if (trim_white_space(options.server_name).empty()) problems.emplace_back("reality server_name is required");
  if (trim_white_space(options.public_key).empty()) problems.emplace_back("reality public_key is required");
  if (short_id.size() > kMaxShortIdDigits) problems.emplace_back(kShortIdTooLong);
  if (short_id.size() % 2 != 0) problems.emplace_back(kShortIdOdd);
  if (options.spider_x) {
    std::string_view spider = trim_white_space(*options.spider_x);
    // spider_x is optional, but when present and non-empty after trimming it must start with '/'.
    if (!spider.empty() && !spider.starts_with('/')) problems.emplace_back("reality spider_x must start with '/'");
  }
  if (!problems.empty())
    return fail(TlsTransportError::invalid_reality_config(fmt::format("{}", fmt::join(problems, "; "))));
  // Content errors such as bad base64 or bad hex are found by decoding, and only the first one is
  // returned. The options come back untrimmed.
  if (auto k = decode_reality_public_key(options.public_key); !k) return fail(k.error());
  if (auto s = decode_reality_short_id(options.short_id); !s) return fail(s.error());
  return options;
}

// ---------------------------------------------------------------- groups

KeyExchangeGroupPtr reality_x25519_group() {
  // Built once on the first call; every call returns the same group object.
  static const auto g = std::make_shared<RealityGroup<RealityX25519Exchange>>(NamedGroup::X25519, "RealityX25519Group");
  return g;
}

KeyExchangeGroupPtr reality_x25519_mlkem768_group() {
  static const auto g = std::make_shared<RealityGroup<RealityHybridExchange>>(NamedGroup::X25519MlKem768,
                                                                              "RealityX25519MlKem768Group");
  return g;
}

// ---------------------------------------------------------------- modifier

TlsResult<std::array<std::uint8_t, 32>> RealityClientHelloAuth::modify(std::span<const std::uint8_t, 32> random,
                                                                       ByteView client_hello,
                                                                       const ActiveKeyExchange& first_key_share) const {
  auto shared = first_key_share.reality_shared_secret(server_public_key_);
  if (!shared) return fail(shared.error());

  RealityAuthKey key;
  // HKDF-SHA256 fills the auth key, using the first 20 bytes of the client random as salt and
  // "REALITY" as info.
  auto derived = crypto::hkdf(crypto::HashAlg::Sha256, random.first(20), *shared, as_bytes(std::string_view("REALITY")),
                              key);
  // The raw secret is wiped whether or not derivation succeeded.
  crypto::cleanse(*shared);
  if (!derived) return fail(TlsError::general("REALITY auth key derivation failed"));

  auto since_epoch = clock_->wall_now().time_since_epoch();
  // A clock before the epoch is refused, because the time field below is unsigned.
  if (since_epoch.count() < 0)
    return fail(TlsError::general(fmt::format(
        "REALITY system time error: clock is {} s before the Unix epoch",
        std::chrono::duration_cast<std::chrono::duration<double>>(-since_epoch).count())));
  // Only the low 32 bits of the seconds are stored, big-endian, at offset 4.
  auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  // The 16-byte plaintext holds three version bytes and a zero byte, then the time, then the short
  // id from byte 8.
  std::array<std::uint8_t, 16> plain{};
  std::ranges::copy(kRealityVersion, plain.begin());
  plain[3] = 0;
  store_be32(plain.data() + 4, static_cast<std::uint32_t>(seconds));
  std::ranges::copy(short_id_, plain.begin() + 8);

  std::array<std::uint8_t, 32> session_id{};
  auto aead = crypto::Aead::create(crypto::AeadAlg::Aes256Gcm, key);
  if (!aead) return fail(TlsError::general("REALITY AES-GCM seal failed"));
  // The nonce is the last 12 bytes of the random. AES-GCM adds a 16-byte tag to the 16-byte
  // plaintext, so success must write exactly 32 bytes.
  auto sealed = aead->seal(random.subspan(20, 12), client_hello, plain, session_id);
  if (!sealed || *sealed != session_id.size()) return fail(TlsError::general("REALITY AES-GCM seal failed"));

  // The key is stored only after sealing succeeds, so a failed modification leaves the state
  // unchanged.
  state_->set_auth_key(key);
  return session_id;
}

std::string RealityClientHelloAuth::debug_text() const {
  return fmt::format("RealityClientHelloAuth {{ server_public_key: {}, short_id: <{} bytes>, state: {} }}",
                     hex_encode(server_public_key_), short_id_.size(), state_->debug_text());
}

// ---------------------------------------------------------------- configuration

TransportResult<RealityClientConfig> build_reality_client_config(const RealityClientOptions& options,
                                                                 const Clock& clock) {
  auto keys = decode_reality_keys(options);
  if (!keys) return fail(keys.error());
  return build_reality_client_config(options, *keys, clock);
}

TransportResult<RealityClientConfig> build_reality_client_config(const RealityClientOptions& options,
                                                                 const RealityKeys& keys, const Clock& clock) {
  // The default provider is copied, so the changes below affect only this configuration.
  auto provider = std::make_shared<CryptoProvider>(*default_crypto_provider());
  TlsFingerprint profile = parse_tls_fingerprint(options.fingerprint);
  // The Chrome profile limits the cipher suites to the three TLS 1.3 AEAD suites.
  if (profile == TlsFingerprint::Chrome) provider->cipher_suites = {0x1301, 0x1302, 0x1303};
  // An explicit X25519 choice offers only that group. Auto and X25519MlKem768 offer the hybrid
  // group first, with X25519 behind it.
  if (options.keyshare == RealityKeyShare::X25519)
    provider->kx_groups = {reality_x25519_group()};
  else
    provider->kx_groups = {reality_x25519_mlkem768_group(), reality_x25519_group()};

  auto state = std::make_shared<RealityTlsState>();
  auto config = std::make_shared<ClientConfig>();
  // The verifier and the modifier receive the same state object.
  config->verifier = std::make_shared<RealityServerCertVerifier>(state, provider);
  config->provider = std::move(provider);
  config->enable_tls12 = false;  // the engine keeps no sessions: nothing is resumed
  for (const auto& name : options.alpn) config->alpn.emplace_back(name.begin(), name.end());

  config->modifier = std::make_shared<RealityClientHelloAuth>(state, keys.public_key, keys.short_id, clock);
  config->fingerprint = profile;
  config->enable_sni = true;
  return RealityClientConfig{std::move(config), std::move(state)};
}

std::optional<RealityClientOptions> reality_fallback_options(const RealityClientOptions& failed) {
  // Only the automatic choice has a fallback; an explicit key share returns none.
  if (failed.keyshare != RealityKeyShare::Auto) return std::nullopt;
  RealityClientOptions retry = failed;
  // The retry offers X25519 alone, without the hybrid share.
  retry.keyshare = RealityKeyShare::X25519;
  return retry;
}

}  // namespace quorb::tls
