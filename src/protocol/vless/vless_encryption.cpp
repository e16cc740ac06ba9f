/*
 * Implements the client side of VLESS Encryption (mlkem768x25519plus): it parses the config text,
 * runs the handshake and provides the record stream. VlessEncryptionClient::start builds the first
 * flight. It holds 16 random bytes, then one layer per server key (an X25519 public key or an
 * ML-KEM ciphertext) with each layer chained to the next through masks. After the layers come
 * records sealed by a0_ carrying fresh client keys and random padding. read_answer opens the
 * server's answer and derives the write and read ciphers from both new shared secrets plus the
 * last chain secret; read_trailer then yields a count of bytes to discard. The calls must run in
 * that order: start, send first_flight, read_answer, read_trailer, then the stream.
 * VlessEncryptionStream seals each write into a 5-byte-header record authenticated with its
 * header, and reassembles records on reads.
 */
#include "protocol/vless/vless_encryption.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/result.h"
#include "base/text.h"
#include "crypto/aes.h"
#include "crypto/blake3.h"
#include "crypto/key_exchange.h"
#include "crypto/mlkem768.h"
#include "crypto/secure.h"

namespace quorb::protocol::vless {

namespace asio = boost::asio;
using net::ConnectorError;

namespace {

constexpr std::string_view kCryptoError = "VLESS Encryption cryptographic error";
// The client's ML-KEM encapsulation key followed by its 32-byte X25519 public key.
constexpr std::size_t kClientKeysSize = crypto::kMlKem768EncapsKeySize + 32;  // 1216
// The same keys with the 16-byte AEAD tag.
constexpr std::size_t kSealedKeysSize = kClientKeysSize + 16;                  // 1232
// The server's ML-KEM ciphertext followed by its 32-byte X25519 public key.
constexpr std::size_t kAnswerPlainSize = crypto::kMlKem768CiphertextSize + 32;  // 1120
// P = 35 gives P - 34 = 1 byte of random padding.
constexpr std::uint64_t kMinPadding = 35;
// At P = 65553 the padding is 65519 bytes and its sealed size P - 18 = 65535, the largest value of
// the 2-byte length.
constexpr std::uint64_t kMaxPadding = 65535 + 18;

std::unexpected<IoError> crypto_error() { return io_fail(IoErrorKind::InvalidData, std::string(kCryptoError)); }

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  // A string of only whitespace trims to empty.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  // Always yields at least one field, and adjacent separators give empty fields: "a..b" splits
  // into "a", "", "b".
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// URL-safe base64 without padding and with zero trailing bits; the error
// names the first fault.
Result<Bytes, std::string> decode_key(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (value(text[i]) < 0) {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i));
    }
  }
  // A length that leaves one symbol after whole groups of four cannot be base64; it is reported by
  // its own message before decoding.
  if (text.size() % 4 == 1) return std::unexpected(std::string("Invalid input length."));
  auto decoded = base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  if (!decoded) {
    // Every symbol is valid and the length is possible at this point, so any other decode failure
    // is reported against the last symbol.
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned char>(text.back()), text.size() - 1));
  }
  return std::move(*decoded);
}

std::array<std::uint8_t, 32> kdf(ByteView context, ByteView material) {
  std::array<std::uint8_t, 32> out;
  crypto::blake3_derive_key(context, material, out);
  return out;
}

// The AES-256-CTR keystream of MASK(material).
IoResult<crypto::AesCtr> mask(ByteView material, std::span<const std::uint8_t, 16> random) {
  // The key comes from the material under the context "VLESS" and is wiped before return. The 16
  // random bytes are the counter start, so every mask of one flight shares that start but differs
  // in key.
  auto key = kdf(as_bytes("VLESS"), material);
  auto ctr = crypto::AesCtr::create(key, random);
  crypto::cleanse(key);
  if (!ctr) return crypto_error();
  return std::move(*ctr);
}

void xor_keystream(crypto::AesCtr& ctr, MutableByteView bytes) {
  // The buffer bounds the input: callers pass at most one layer, of which the largest is an ML-KEM
  // ciphertext.
  std::array<std::uint8_t, 1088> stream;
  ctr.keystream(MutableByteView(stream).first(bytes.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= stream[i];
}

}  // namespace

std::uint64_t vless_encryption_padding(const std::optional<std::string>& padding) {
  // Reads the second hyphen field of the first dot field as a decimal: "100-500-900.x" gives 500.
  if (!padding) return kMinPadding;
  auto first = split(*padding, '.').front();
  auto fields = split(first, '-');
  if (fields.size() < 2) return kMinPadding;
  std::uint64_t p = 0;
  auto f = fields[1];
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), p);
  // A missing, empty, non-numeric or overflowing field falls back to 35, and smaller values are
  // raised to 35: "1-20-3" gives 35.
  if (ec != std::errc() || end != f.data() + f.size() || f.empty()) return kMinPadding;
  return std::max(p, kMinPadding);
}

net::ConnectorResult<std::optional<VlessEncryptionConfig>> parse_vless_encryption(
    const std::optional<std::string>& encryption) {
  if (!encryption) return std::nullopt;
  const std::string_view text = trim(*encryption);
  // "none" in any letter case, or an empty string, means no encryption.
  if (text.empty() || ascii_iequal(text, "none")) return std::nullopt;
  auto segments = split(text, '.');
  // At least the scheme, the xor mode, the RTT mode and one more segment are needed.
  if (segments.size() < 4 || segments[0] != "mlkem768x25519plus") {
    return std::unexpected(ConnectorError::config(fmt::format("unsupported VLESS encryption config '{}'", text)));
  }
  VlessEncryptionConfig config;
  if (segments[1] == "native") {
    config.xor_mode = 0;
  } else if (segments[1] == "xorpub") {
    config.xor_mode = 1;
  } else if (segments[1] == "random") {
    return std::unexpected(ConnectorError::config("VLESS Encryption random/xorMode=2 is not supported yet"));
  } else {
    return std::unexpected(
        ConnectorError::config(fmt::format("unsupported VLESS encryption xor mode '{}'", segments[1])));
  }
  // The RTT mode is only validated; it is not stored.
  if (segments[2] != "0rtt" && segments[2] != "1rtt") {
    return std::unexpected(
        ConnectorError::config(fmt::format("unsupported VLESS encryption RTT mode '{}'", segments[2])));
  }
  std::vector<std::string_view> padding;
  for (std::size_t i = 3; i < segments.size(); ++i) {
    // Short segments before the first key are padding fields. An encoded 32-byte key is 43
    // symbols, so it always takes the key path, and after a key every segment must decode as one.
    if (config.keys.empty() && segments[i].size() < 20) {
      padding.push_back(segments[i]);
      continue;
    }
    auto key = decode_key(segments[i]);
    if (!key) {
      return std::unexpected(ConnectorError::config(fmt::format("invalid VLESS encryption key segment: {}", key.error())));
    }
    // 32 bytes is an X25519 public key and 1184 bytes an ML-KEM-768 encapsulation key; start tells
    // them apart by this size.
    if (key->size() != 32 && key->size() != crypto::kMlKem768EncapsKeySize) {
      return std::unexpected(ConnectorError::config(
          fmt::format("invalid VLESS encryption key length {}, expected 32 or 1184 bytes", key->size())));
    }
    config.keys.push_back(std::move(*key));
  }
  if (config.keys.empty()) {
    return std::unexpected(ConnectorError::config("VLESS encryption config does not contain an authentication key"));
  }
  // The padding fields are rejoined with dots so vless_encryption_padding reads them in their
  // original form.
  if (!padding.empty()) config.padding = fmt::format("{}", fmt::join(padding, "."));
  // P - 18 travels in a 2-byte sealed length.
  if (auto p = vless_encryption_padding(config.padding); p > kMaxPadding) {
    return std::unexpected(ConnectorError::config(
        fmt::format("invalid VLESS encryption padding length {}, expected at most {}", p, kMaxPadding)));
  }
  return config;
}

// ---- record cipher --------------------------------------------------------

VlessRecordCipher VlessRecordCipher::create(ByteView context, ByteView material) {
  // AES-256-GCM keyed by the BLAKE3 derivation of material under context; the raw key is wiped
  // once the AEAD holds it.
  auto key = kdf(context, material);
  auto aead = crypto::Aead::create(crypto::AeadAlg::Aes256Gcm, key);
  crypto::cleanse(key);
  return VlessRecordCipher(std::move(*aead));
}

VlessRecordCipher::Nonce VlessRecordCipher::next_nonce() {
  // Big-endian increment from the last byte, carrying on wrap: ...00 ff becomes ...01 00. The
  // counter is advanced before it is returned.
  for (std::size_t i = counter_.size(); i-- > 0;) {
    if (++counter_[i] != 0) break;
  }
  return counter_;
}

IoResult<void> VlessRecordCipher::seal(ByteView aad, ByteView plain, Bytes& out, const Nonce* nonce) {
  // An explicit nonce leaves the counter untouched.
  const Nonce n = nonce ? *nonce : next_nonce();
  const std::size_t at = out.size();
  // Seals in place after whatever out already holds. On failure out shrinks back, so earlier
  // records survive.
  out.resize(at + plain.size() + crypto::kAeadTagSize);
  auto sealed = aead_.seal(n, aad, plain, MutableByteView(out).subspan(at));
  if (!sealed) {
    out.resize(at);
    return crypto_error();
  }
  return {};
}

IoResult<std::size_t> VlessRecordCipher::open(ByteView aad, MutableByteView sealed, const Nonce* nonce) {
  const Nonce n = nonce ? *nonce : next_nonce();
  // Opens in place and returns the plaintext length, which sits at the start of sealed.
  if (sealed.size() < crypto::kAeadTagSize) return crypto_error();
  auto opened = aead_.open(n, aad, sealed, sealed);
  if (!opened) return crypto_error();
  return *opened;
}

// ---- handshake ------------------------------------------------------------

VlessEncryptionClient::~VlessEncryptionClient() {
  // Wipes the chain secret and both ephemeral private keys.
  crypto::cleanse(chain_secret_);
  crypto::cleanse(x25519_private_);
  crypto::cleanse(mlkem_private_);
}

IoResult<VlessEncryptionClient> VlessEncryptionClient::start(const VlessEncryptionConfig& config) {
  VlessEncryptionClient c;
  // The random bytes go first on the wire, serve as every mask's counter start, and are the
  // derivation context of a0_.
  const auto random = crypto::random_array<16>();
  Bytes& out = c.flight_;
  // Reserves for the largest layers and the minimum padding; bigger padding just grows the buffer.
  out.reserve(16 + config.keys.size() * (crypto::kMlKem768CiphertextSize + 32) + 18 + kSealedKeysSize + 18 + 17);
  put_bytes(out, random);

  std::optional<crypto::AesCtr> previous;  // M(i-1), past its first 32 bytes
  for (std::size_t i = 0; i < config.keys.size(); ++i) {
    const Bytes& key = config.keys[i];
    const std::size_t layer_at = out.size();
    // For an X25519 key, a fresh pair is made and its public key sent. For an ML-KEM key, the
    // ciphertext is sent. Either way the new shared secret overwrites chain_secret_, so after the
    // loop it holds the last layer's secret.
    if (key.size() == 32) {
      auto pair = crypto::x25519_generate();
      auto secret = crypto::x25519(pair, key);
      if (!secret) return crypto_error();
      put_bytes(out, pair.public_key);
      std::copy_n(secret->data(), 32, c.chain_secret_.begin());
    } else {
      auto enc = crypto::mlkem768_encaps(key);
      if (!enc) return crypto_error();
      put_bytes(out, enc->ciphertext);
      std::copy_n(enc->shared_secret.data(), 32, c.chain_secret_.begin());
    }
    MutableByteView first = MutableByteView(out).subspan(layer_at);
    // In xorpub mode the whole layer is masked with a keystream keyed by that layer's own server
    // key.
    if (config.xor_mode == 1) {
      auto m = mask(key, random);
      if (!m) return std::unexpected(m.error());
      xor_keystream(*m, first);
    }
    // The previous chain mask continues here after the 32 bytes it spent on this key's hash,
    // covering this layer's first 32 bytes.
    if (previous) xor_keystream(*previous, first.first(32));
    // Every key but the last appends the masked BLAKE3 hash of the next key. Example, X25519 then
    // ML-KEM: 32 public + 32 hash + 1088 ciphertext gives layer_size_ 1152.
    if (i + 1 < config.keys.size()) {
      auto next = crypto::blake3(config.keys[i + 1]);
      auto m = mask(c.chain_secret_, random);
      if (!m) return std::unexpected(m.error());
      xor_keystream(*m, next);
      put_bytes(out, next);
      previous = std::move(*m);
    }
  }
  c.layer_size_ = out.size() - 16;
  // The outer cipher is keyed by the last chain secret under the random bytes as context.
  c.a0_ = VlessRecordCipher::create(random, c.chain_secret_);

  // Fresh ephemeral keys: the private halves stay for read_answer and the public halves become
  // client_keys_.
  auto kem = crypto::mlkem768_keygen();
  auto x = crypto::x25519_generate();
  c.mlkem_private_.assign(kem.decaps_key.data(), kem.decaps_key.data() + kem.decaps_key.size());
  std::copy_n(x.private_key.data(), 32, c.x25519_private_.begin());
  put_bytes(c.client_keys_, kem.encaps_key);
  put_bytes(c.client_keys_, x.public_key);

  const std::uint64_t p = vless_encryption_padding(config.padding);
  if (p > kMaxPadding) return crypto_error();  // refused by the parser already
  Bytes length(2);
  // Four records on consecutive nonces: a 2-byte length announcing 1232, the 1232-byte sealed
  // keys, a length announcing P - 18, and the padding. At P = 35 they total 18 + 1232 + 18 + 17 =
  // 1285 bytes.
  store_be16(length.data(), static_cast<std::uint16_t>(kSealedKeysSize));
  if (auto r = c.a0_->seal({}, length, out); !r) return std::unexpected(r.error());
  if (auto r = c.a0_->seal({}, c.client_keys_, out); !r) return std::unexpected(r.error());
  store_be16(length.data(), static_cast<std::uint16_t>(p - 34 + 16));
  if (auto r = c.a0_->seal({}, length, out); !r) return std::unexpected(r.error());
  Bytes padding(p - 34);
  crypto::random_bytes(padding);
  if (auto r = c.a0_->seal({}, padding, out); !r) return std::unexpected(r.error());
  return c;
}

IoResult<void> VlessEncryptionClient::read_answer(ByteView answer) {
  // The answer is copied because it is opened in place. The fixed all-0xff nonce leaves a0_'s
  // counter untouched.
  if (answer.size() != kAnswerSize) return crypto_error();
  Bytes plain(answer.begin(), answer.end());
  VlessRecordCipher::Nonce all_ff;
  all_ff.fill(0xff);
  auto n = a0_->open({}, plain, &all_ff);
  if (!n) return std::unexpected(n.error());
  plain.resize(*n);
  if (plain.size() != kAnswerPlainSize) return crypto_error();
  // The ML-KEM ciphertext comes first and the server's X25519 public key follows it.
  auto sm = crypto::mlkem768_decaps(mlkem_private_, ByteView(plain).first(crypto::kMlKem768CiphertextSize));
  if (!sm) return crypto_error();
  auto sx = crypto::x25519(x25519_private_, ByteView(plain).subspan(crypto::kMlKem768CiphertextSize));
  if (!sx) return crypto_error();
  // The material is the ML-KEM secret, the X25519 secret and the last chain secret, 96 bytes in
  // all.
  std::array<std::uint8_t, 96> material;
  std::copy_n(sm->data(), 32, material.begin());
  std::copy_n(sx->data(), 32, material.begin() + 32);
  std::copy_n(chain_secret_.begin(), 32, material.begin() + 64);
  // Both directions share the material, but different contexts (the client keys, the answer
  // plaintext) give them distinct keys.
  write_ = VlessRecordCipher::create(client_keys_, material);
  read_ = VlessRecordCipher::create(plain, material);
  crypto::cleanse(material);
  return {};
}

IoResult<std::uint16_t> VlessEncryptionClient::read_trailer(ByteView trailer) {
  // Two records opened in order on the read cipher's counter: the first 32 bytes must hold 16
  // plaintext bytes, and the rest must hold 2.
  if (trailer.size() != kTrailerSize) return crypto_error();
  Bytes buf(trailer.begin(), trailer.end());
  auto first = read_->open({}, MutableByteView(buf).first(32));
  if (!first) return std::unexpected(first.error());
  if (*first != 16) return crypto_error();
  auto second = read_->open({}, MutableByteView(buf).subspan(32));
  if (!second) return std::unexpected(second.error());
  if (*second != 2) return crypto_error();
  // The second record opens in place at offset 32, so its 2 plaintext bytes are the big-endian
  // discard count.
  return load_be16(buf.data() + 32);
}

namespace {

// Exact read; "early eof" when the stream ends first.
asio::awaitable<IoResult<void>> read_all(net::ProxyStream& s, MutableByteView buf) {
  std::size_t got = 0;
  // Loops until buf is full, since a read may return fewer bytes.
  while (got < buf.size()) {
    auto n = co_await s.read(buf.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return io_fail(IoErrorKind::UnexpectedEof, "early eof");
    got += *n;
  }
  co_return IoResult<void>{};
}

// The client state stays out of the coroutine frame: g++ 12 misreports the
// frame's delete when it lives there.
IoResult<std::unique_ptr<VlessEncryptionClient>> start_client(const VlessEncryptionConfig& config) {
  auto client = VlessEncryptionClient::start(config);
  if (!client) return std::unexpected(client.error());
  return std::make_unique<VlessEncryptionClient>(std::move(*client));
}

}  // namespace

asio::awaitable<IoResult<std::unique_ptr<VlessEncryptionStream>>> vless_encryption_handshake(
    net::ProxyStreamPtr inner, VlessEncryptionConfig config) {
  auto client = start_client(config);
  if (!client) co_return std::unexpected(client.error());
  VlessEncryptionClient& c = **client;
  // The whole first flight is flushed before the client waits for the answer.
  if (auto sent = co_await net::write_all(*inner, c.first_flight()); !sent) co_return std::unexpected(sent.error());
  if (auto flushed = co_await inner->flush(); !flushed) co_return std::unexpected(flushed.error());
  Bytes answer(VlessEncryptionClient::kAnswerSize);
  if (auto r = co_await read_all(*inner, answer); !r) co_return std::unexpected(r.error());
  if (auto r = c.read_answer(answer); !r) co_return std::unexpected(r.error());
  Bytes trailer(VlessEncryptionClient::kTrailerSize);
  if (auto r = co_await read_all(*inner, trailer); !r) co_return std::unexpected(r.error());
  auto discard = c.read_trailer(trailer);
  if (!discard) co_return std::unexpected(discard.error());
  // The discard count goes to the stream, which opens and drops that many bytes before its first
  // record.
  co_return std::make_unique<VlessEncryptionStream>(std::move(inner), c.take_write(), c.take_read(), *discard);
}

// ---- record stream ----------------------------------------------------------

VlessEncryptionStream::VlessEncryptionStream(net::ProxyStreamPtr inner, VlessRecordCipher write,
                                             VlessRecordCipher read, std::uint16_t discard)
    : inner_(std::move(inner)),
      seal_(std::move(write)),
      open_(std::move(read)),
      state_(discard > 0 ? ReadState::Discard : ReadState::Header) {
  // The first unit is either the discard block or a record header; the state matches it.
  unit_.resize(discard > 0 ? discard : header_.size());
}

// The unfilled tail of the current unit, so inner reads land in place.
MutableByteView VlessEncryptionStream::space() { return MutableByteView(unit_).subspan(fill_); }

IoResult<void> VlessEncryptionStream::received(std::size_t n) {
  if (n == 0) {
    // End of stream is clean only at a record boundary; anywhere else it is an error.
    if (state_ == ReadState::Header && fill_ == 0) {
      eof_ = true;
      return {};
    }
    return io_fail(IoErrorKind::UnexpectedEof, "VLESS Encryption stream ended during framed read");
  }
  fill_ += n;
  // A unit is processed only once it is complete.
  if (fill_ < unit_.size()) return {};
  fill_ = 0;
  switch (state_) {
    case ReadState::Discard: {
      // The discarded block is still opened, which authenticates it and advances the nonce; its
      // plaintext is dropped.
      auto opened = open_.open({}, unit_);
      if (!opened) return std::unexpected(opened.error());
      state_ = ReadState::Header;
      unit_.assign(header_.size(), 0);
      return {};
    }
    case ReadState::Header: {
      std::copy_n(unit_.begin(), header_.size(), header_.begin());
      const std::size_t len = load_be16(header_.data() + 3);
      // A header must start 0x17 0x03 0x03 and give a body length within the record bounds; that
      // length sizes the next unit.
      if (header_[0] != 0x17 || header_[1] != 0x03 || header_[2] != 0x03 || len < kVlessMinRecordBody ||
          len > kVlessMaxRecordBody) {
        return io_fail(IoErrorKind::InvalidData,
                       fmt::format("invalid VLESS Encryption record header: [{}]", fmt::join(header_, ", ")));
      }
      state_ = ReadState::Body;
      unit_.resize(len);
      return {};
    }
    case ReadState::Body: {
      // The header is the associated data, binding each body to its length.
      auto opened = open_.open(header_, unit_);
      if (!opened) return std::unexpected(opened.error());
      // Drained output is reset before appending, so plain_ does not grow across records.
      if (plain_off_ == plain_.size()) {
        plain_.clear();
        plain_off_ = 0;
      }
      plain_.insert(plain_.end(), unit_.begin(), unit_.begin() + static_cast<std::ptrdiff_t>(*opened));
      state_ = ReadState::Header;
      unit_.assign(header_.size(), 0);
      return {};
    }
  }
  return {};
}

std::size_t VlessEncryptionStream::take_plain(MutableByteView buf) {
  std::size_t n = std::min(buf.size(), plain_.size() - plain_off_);
  if (n == 0) return 0;
  std::memcpy(buf.data(), plain_.data() + plain_off_, n);
  plain_off_ += n;
  if (plain_off_ == plain_.size()) {
    // Frees the buffer once it is drained.
    Bytes().swap(plain_);
    plain_off_ = 0;
  }
  return n;
}

asio::awaitable<IoResult<std::size_t>> VlessEncryptionStream::read(MutableByteView buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    if (std::size_t n = take_plain(buf)) co_return n;
    // A failure is kept and returned on every later call.
    if (failed_) co_return std::unexpected(*failed_);
    if (eof_) co_return 0;
    auto n = co_await inner_->read(space());
    if (!n) co_return std::unexpected(n.error());
    if (auto r = received(*n); !r) {
      failed_ = r.error();
      co_return std::unexpected(r.error());
    }
  }
}

asio::awaitable<IoResult<void>> VlessEncryptionStream::wait_readable() {
  for (;;) {
    if (plain_off_ < plain_.size() || failed_ || eof_) co_return IoResult<void>{};
    auto ready = co_await inner_->wait_readable();
    if (!ready) co_return ready;
    auto n = inner_->try_read(space());
    // Data that completes no record, or a spurious wakeup, waits again.
    if (net::would_block(n)) continue;
    if (!n) {
      failed_ = n.error();
    } else if (auto r = received(*n); !r) {
      failed_ = r.error();
    }
  }
}

IoResult<std::size_t> VlessEncryptionStream::try_read(MutableByteView buf) {
  if (buf.empty()) return 0;
  for (;;) {
    if (std::size_t n = take_plain(buf)) return n;
    if (failed_) return std::unexpected(*failed_);
    if (eof_) return 0;
    auto n = inner_->try_read(space());
    // Would-block and errors from inner pass through; a zero read goes to received to judge
    // whether the end is clean.
    if (!n) return n;
    if (auto r = received(*n); !r) {
      failed_ = r.error();
      return std::unexpected(r.error());
    }
  }
}

asio::awaitable<IoResult<std::size_t>> VlessEncryptionStream::write(ByteView data) {
  if (!record_.empty()) {
    // A record left by a failed write is finished only for a retry with the same data, which then
    // gets that record's plaintext count.
    if (!pending_.repeated_by(data)) co_return std::unexpected(net::pending_unit_mismatch());
    if (auto r = co_await send_record(); !r) co_return std::unexpected(r.error());
    co_return record_plain_;
  }
  if (data.empty()) co_return 0;
  // One record per call; any rest of data is left for the next write.
  const std::size_t n = std::min(data.size(), kVlessMaxWritePlain);
  record_ = {0x17, 0x03, 0x03, 0, 0};
  // The length field counts the plaintext plus the 16-byte tag.
  store_be16(record_.data() + 3, static_cast<std::uint16_t>(n + crypto::kAeadTagSize));
  // The header is copied because sealing appends to record_ and may reallocate it while the header
  // is the associated data.
  const std::array<std::uint8_t, 5> header{record_[0], record_[1], record_[2], record_[3], record_[4]};
  if (auto r = seal_.seal(header, data.first(n), record_); !r) {
    record_.clear();
    co_return std::unexpected(r.error());
  }
  record_written_ = 0;
  record_plain_ = n;
  if (auto r = co_await send_record(); !r) {
    // Keeps the plaintext so a retry can be matched against it.
    pending_.keep(data.first(n));
    co_return std::unexpected(r.error());
  }
  co_return n;
}

asio::awaitable<IoResult<void>> VlessEncryptionStream::send_record() {
  while (record_written_ < record_.size()) {
    auto w = co_await inner_->write(ByteView(record_).subspan(record_written_));
    if (!w) co_return std::unexpected(w.error());
    if (*w == 0) co_return io_fail(IoErrorKind::WriteZero, "VLESS Encryption stream write returned zero");
    record_written_ += *w;
  }
  // Only a fully written record clears the retry state.
  record_.clear();
  pending_.clear();
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> VlessEncryptionStream::flush() {
  // A pending record is finished before flushing or shutting down inner.
  if (auto r = co_await send_record(); !r) co_return r;
  co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> VlessEncryptionStream::shutdown() {
  if (auto r = co_await send_record(); !r) co_return r;
  co_return co_await inner_->shutdown();
}

boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> vless_encrypt_stream(
    net::ProxyStreamPtr stream, const net::ConnectorResult<std::optional<VlessEncryptionConfig>>& config) {
  if (!config) co_return std::unexpected(config.error());
  // A config that parsed to no encryption returns the stream unchanged.
  if (!*config) co_return stream;
  auto secured = co_await vless_encryption_handshake(std::move(stream), **config);
  if (!secured) {
    co_return std::unexpected(net::ConnectorError::handshake(
        fmt::format("VLESS Encryption handshake failed: {}", secured.error().to_string())));
  }
  co_return net::ProxyStreamPtr(std::move(*secured));
}

}  // namespace quorb::protocol::vless
