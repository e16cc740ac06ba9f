/*
 * Encrypts and decrypts TLS records with an AEAD cipher, in TLS 1.3 form or in one of two TLS 1.2
 * forms. RecordProtection holds the cipher, a 12-byte IV and a 64-bit sequence number; each
 * successful seal or open uses a nonce built from them and then increments the sequence, so one
 * instance serves one direction and its calls must follow record order. TLS 1.3 keys and IV come
 * from a traffic secret through HKDF labels; TLS 1.2 ones are passed in directly.
 */
#include "tls/record.h"

#include "crypto/secure.h"

namespace quorb::tls {

void put_record_header(Bytes& out, ContentType type, std::uint16_t version, std::size_t length) {
  put_u8(out, static_cast<std::uint8_t>(type));
  put_be16(out, version);
  // The length is cut to 16 bits; callers keep it below 65536.
  put_be16(out, static_cast<std::uint16_t>(length));
}

RecordProtection::RecordProtection(crypto::Aead aead, ByteView iv, Mode mode) : aead_(std::move(aead)), mode_(mode) {
  std::copy(iv.begin(), iv.end(), iv_.begin());
}

TlsResult<RecordProtection> RecordProtection::create(const Tls13Suite& suite, ByteView traffic_secret) {
  auto key = hkdf_expand_label(suite.hash, traffic_secret, "key", {}, suite.key_len);
  auto iv = hkdf_expand_label(suite.hash, traffic_secret, "iv", {}, 12);
  auto aead = crypto::Aead::create(suite.aead, key);
  // The key is wiped whether or not the cipher was created.
  crypto::cleanse(key.data(), key.size());
  if (!aead) return fail(TlsError::general("failed to set up record keys"));
  RecordProtection p(std::move(*aead), iv, Mode::Tls13);
  crypto::cleanse(iv.data(), iv.size());
  return p;
}

TlsResult<RecordProtection> RecordProtection::create_tls12(const Tls12Suite& suite, ByteView key, ByteView iv) {
  auto aead = crypto::Aead::create(suite.aead, key);
  if (!aead || iv.size() != suite.iv_len) return fail(TlsError::general("failed to set up record keys"));
  return RecordProtection(std::move(*aead), iv, suite.explicit_nonce ? Mode::Tls12Explicit : Mode::Tls12Xor);
}

std::array<std::uint8_t, 12> RecordProtection::nonce() {
  std::array<std::uint8_t, 12> n = iv_;
  // The sequence is XORed big-endian into the last 8 IV bytes: sequence 0x0102 XORs 0x01 into byte
  // 10 and 0x02 into byte 11.
  for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  return n;
}

TlsResult<void> RecordProtection::seal(ContentType type, ByteView data, Bytes& out) {
  // The largest sequence number is never used, so the nonce cannot wrap back to an earlier value.
  if (seq_ == UINT64_MAX) return fail(TlsError::general("record sequence number exhausted"));
  if (mode_ != Mode::Tls13) return seal12(type, data, out);
  std::size_t inner = data.size() + 1;
  std::size_t at = out.size();
  out.reserve(at + kRecordHeaderSize + inner + crypto::kAeadTagSize);
  // The outer header always says ApplicationData with version kTls12; the real type is appended to
  // the data inside the encryption, so 100 data bytes give a length of 101 plus the tag.
  put_record_header(out, ContentType::ApplicationData, kTls12, inner + crypto::kAeadTagSize);
  std::size_t body = out.size();
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(static_cast<std::uint8_t>(type));
  out.resize(out.size() + crypto::kAeadTagSize);
  auto n = nonce();
  // The header is the additional data, and the inner text is sealed in place behind it.
  auto sealed = aead_.seal(n, ByteView(out.data() + at, kRecordHeaderSize), ByteView(out.data() + body, inner),
                           MutableByteView(out.data() + body, inner + crypto::kAeadTagSize));
  if (!sealed) return fail(TlsError::general("record encryption failed"));
  ++seq_;
  return {};
}

TlsResult<RecordProtection::Opened> RecordProtection::open(ByteView header, MutableByteView body) {
  // A record must hold at least the content type byte plus the tag.
  if (body.size() < crypto::kAeadTagSize + 1)
    return fail(TlsError::peer_misbehaved(AlertDescription::DecodeError, "encrypted record too short"));
  if (mode_ != Mode::Tls13) return open12(header, body);
  if (seq_ == UINT64_MAX) return fail(TlsError::general("record sequence number exhausted"));
  auto n = nonce();
  auto opened = aead_.open(n, header, body, body.first(body.size() - crypto::kAeadTagSize));
  if (!opened)
    return fail(TlsError::peer_misbehaved(AlertDescription::BadRecordMac, "record decryption failed"));
  ++seq_;
  std::size_t len = *opened;
  while (len > 0 && body[len - 1] == 0) --len;
  if (len == 0) return fail(TlsError::unexpected("record without content type"));
  --len;
  if (len > kMaxPlaintext) return fail(TlsError::peer_misbehaved(AlertDescription::RecordOverflow, "record too large"));
  return Opened{static_cast<ContentType>(body[len]), len};
}

namespace {

// seq_num, type, version and length: the additional data of a TLS 1.2 record.
std::array<std::uint8_t, 13> tls12_aad(std::uint64_t seq, ContentType type, std::size_t length) {
  std::array<std::uint8_t, 13> a{};
  // The sequence number is written big-endian into the first 8 bytes.
  for (int i = 0; i < 8; ++i) a[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  a[8] = static_cast<std::uint8_t>(type);
  a[9] = kTls12 >> 8;
  a[10] = kTls12 & 0xFF;
  a[11] = static_cast<std::uint8_t>(length >> 8);
  a[12] = static_cast<std::uint8_t>(length);
  return a;
}

constexpr std::size_t kExplicitNonceSize = 8;

}  // namespace

TlsResult<void> RecordProtection::seal12(ContentType type, ByteView data, Bytes& out) {
  std::size_t explicit_len = mode_ == Mode::Tls12Explicit ? kExplicitNonceSize : 0;
  std::size_t at = out.size();
  out.reserve(at + kRecordHeaderSize + explicit_len + data.size() + crypto::kAeadTagSize);
  put_record_header(out, type, kTls12, explicit_len + data.size() + crypto::kAeadTagSize);
  std::array<std::uint8_t, 12> n;
  if (mode_ == Mode::Tls12Explicit) {
    // The sequence number doubles as the explicit nonce: never repeated.
    std::copy_n(iv_.begin(), 4, n.begin());
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
    out.insert(out.end(), n.begin() + 4, n.end());
  } else {
    n = nonce();
  }
  std::size_t body = out.size();
  out.insert(out.end(), data.begin(), data.end());
  out.resize(out.size() + crypto::kAeadTagSize);
  // The additional data carries the plaintext length, not the record length.
  auto aad = tls12_aad(seq_, type, data.size());
  auto sealed = aead_.seal(n, aad, ByteView(out.data() + body, data.size()),
                           MutableByteView(out.data() + body, data.size() + crypto::kAeadTagSize));
  if (!sealed) return fail(TlsError::general("record encryption failed"));
  ++seq_;
  return {};
}

TlsResult<RecordProtection::Opened> RecordProtection::open12(ByteView header, MutableByteView body) {
  std::size_t explicit_len = mode_ == Mode::Tls12Explicit ? kExplicitNonceSize : 0;
  if (body.size() < explicit_len + crypto::kAeadTagSize)
    return fail(TlsError::peer_misbehaved(AlertDescription::DecodeError, "encrypted record too short"));
  if (seq_ == UINT64_MAX) return fail(TlsError::general("record sequence number exhausted"));
  std::array<std::uint8_t, 12> n;
  if (explicit_len > 0) {
    std::copy_n(iv_.begin(), 4, n.begin());
    // The nonce's last 8 bytes are read from the record, while the additional data still uses this
    // side's own sequence.
    std::copy_n(body.begin(), kExplicitNonceSize, n.begin() + 4);
  } else {
    n = nonce();
  }
  // For an explicit-nonce body of 8 nonce bytes, 100 data bytes and the tag, len is 100.
  std::size_t len = body.size() - explicit_len - crypto::kAeadTagSize;
  if (len > kMaxPlaintext) return fail(TlsError::peer_misbehaved(AlertDescription::RecordOverflow, "record too large"));
  auto type = static_cast<ContentType>(header[0]);
  auto aad = tls12_aad(seq_, type, len);
  MutableByteView sealed = body.subspan(explicit_len);
  auto opened = aead_.open(n, aad, sealed, sealed.first(len));
  if (!opened)
    return fail(TlsError::peer_misbehaved(AlertDescription::BadRecordMac, "record decryption failed"));
  ++seq_;
  // explicit_len tells the caller the plaintext starts after the explicit nonce bytes.
  return Opened{type, len, explicit_len};
}

}  // namespace quorb::tls
