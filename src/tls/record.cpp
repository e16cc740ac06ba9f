#include "tls/record.h"

#include "crypto/secure.h"

namespace quorb::tls {

void put_record_header(Bytes& out, ContentType type, std::uint16_t version, std::size_t length) {
  put_u8(out, static_cast<std::uint8_t>(type));
  put_be16(out, version);
  put_be16(out, static_cast<std::uint16_t>(length));
}

RecordProtection::RecordProtection(crypto::Aead aead, ByteView iv) : aead_(std::move(aead)) {
  std::copy(iv.begin(), iv.end(), iv_.begin());
}

TlsResult<RecordProtection> RecordProtection::create(const Tls13Suite& suite, ByteView traffic_secret) {
  auto key = hkdf_expand_label(suite.hash, traffic_secret, "key", {}, suite.key_len);
  auto iv = hkdf_expand_label(suite.hash, traffic_secret, "iv", {}, 12);
  auto aead = crypto::Aead::create(suite.aead, key);
  crypto::cleanse(key.data(), key.size());
  if (!aead) return fail(TlsError::general("failed to set up record keys"));
  RecordProtection p(std::move(*aead), iv);
  crypto::cleanse(iv.data(), iv.size());
  return p;
}

std::array<std::uint8_t, 12> RecordProtection::nonce() {
  std::array<std::uint8_t, 12> n = iv_;
  for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  return n;
}

TlsResult<void> RecordProtection::seal(ContentType type, ByteView data, Bytes& out) {
  if (seq_ == UINT64_MAX) return fail(TlsError::general("record sequence number exhausted"));
  std::size_t inner = data.size() + 1;
  std::size_t at = out.size();
  out.reserve(at + kRecordHeaderSize + inner + crypto::kAeadTagSize);
  put_record_header(out, ContentType::ApplicationData, kTls12, inner + crypto::kAeadTagSize);
  std::size_t body = out.size();
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(static_cast<std::uint8_t>(type));
  out.resize(out.size() + crypto::kAeadTagSize);
  auto n = nonce();
  auto sealed = aead_.seal(n, ByteView(out.data() + at, kRecordHeaderSize), ByteView(out.data() + body, inner),
                           MutableByteView(out.data() + body, inner + crypto::kAeadTagSize));
  if (!sealed) return fail(TlsError::general("record encryption failed"));
  ++seq_;
  return {};
}

TlsResult<RecordProtection::Opened> RecordProtection::open(ByteView header, MutableByteView body) {
  if (body.size() < crypto::kAeadTagSize + 1)
    return fail(TlsError::peer_misbehaved(AlertDescription::DecodeError, "encrypted record too short"));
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

}  // namespace quorb::tls
