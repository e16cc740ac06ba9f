/*
 * Builds the sealed VMess AEAD request header and the key material that both body directions use.
 * vmess_encode_request draws a fresh request key, IV and auth byte and derives the response key
 * and IV from them. It lays out the plaintext header with a checksum, encrypts an auth id under a
 * key from the user's UUID, then seals the header length and the header with AES-128-GCM under
 * keys bound to that auth id and a random nonce. The resulting VmessHandshake carries the bytes to
 * send first and the keys that the body ciphers and VmessResponseReader need.
 */
#include "protocol/vmess/request.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "crypto/aead.h"
#include "crypto/aes.h"
#include "crypto/checksum.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "crypto/secure.h"

namespace quorb::protocol::vmess {
namespace {

// Salt appended to the UUID when the command key is hashed.
constexpr std::string_view kCommandKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";

// Seals `plain` with AES-128-GCM into `out` (plain.size() + 16 bytes).
VmessResult<void> seal_header_part(ByteView key, ByteView nonce, ByteView aad, ByteView plain,
                                   MutableByteView out, std::string_view key_error,
                                   std::string_view seal_error) {
  // A key of the wrong length fails at create and is reported with key_error.
  auto aead = crypto::Aead::create(crypto::AeadAlg::Aes128Gcm, key);
  if (!aead) return fail(VmessError::crypto(std::string(key_error)));
  if (!aead->seal(nonce, aad, plain, out)) return fail(VmessError::crypto(std::string(seal_error)));
  return {};
}

}  // namespace

VmessResult<VmessSecurity> VmessSecurity::parse(std::string_view text) {
  std::string name = normalize_name(text);
  if (name.empty() || name == "auto") return VmessSecurity(Auto);
  if (name == "aes-128-gcm" || name == "aes128-gcm") return VmessSecurity(Aes128Gcm);
  if (name == "chacha20-poly1305" || name == "chacha20-ietf-poly1305") return VmessSecurity(Chacha20Poly1305);
  if (name == "none") return VmessSecurity(None);
  // An unknown name is reported in its normalized form, not as it was typed.
  return fail(VmessError::unsupported_security(std::move(name)));
}

VmessResult<VmessUuid> parse_vmess_uuid(std::string_view text) {
  std::string digits;
  digits.reserve(32);
  for (char c : text)
    if (c != '-') digits.push_back(c);
  if (digits.size() != 32) return fail(VmessError(VmessError::Kind::InvalidUuidEncoding));
  auto bytes = hex_decode(digits);
  if (!bytes) return fail(VmessError(VmessError::Kind::InvalidUuidEncoding));
  VmessUuid id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

std::array<std::uint8_t, 32> vmess_kdf(ByteView key, std::initializer_list<ByteView> path) {
  // The fixed label comes first in the key list, ahead of the path elements, and only the first 32
  // bytes of the digest are kept.
  std::vector<ByteView> keys{as_bytes("VMess AEAD KDF")};
  keys.insert(keys.end(), path.begin(), path.end());
  crypto::Digest d = crypto::nested_hmac(crypto::HashAlg::Sha256, keys, key);
  std::array<std::uint8_t, 32> out;
  std::copy_n(d.data(), 32, out.begin());
  return out;
}

VmessKey vmess_command_key(const VmessUuid& uuid) {
  crypto::Hasher md5(crypto::HashAlg::Md5);
  md5.update(uuid);
  md5.update(as_bytes(kCommandKeySalt));
  crypto::Digest d = md5.finish();
  VmessKey key;
  std::copy_n(d.data(), 16, key.begin());
  return key;
}

VmessResult<VmessHandshake> vmess_encode_request(const VmessSettings& settings, std::uint8_t command,
                                                 const net::TargetAddress& target, std::uint16_t port,
                                                 ByteView payload) {
  // An initial payload is refused here because it must go through the body stream.
  if (!payload.empty()) return fail(VmessError(VmessError::Kind::InitialPayloadRequiresStream));

  VmessHandshake hs;
  crypto::random_bytes(hs.request_key);
  crypto::random_bytes(hs.request_iv);
  crypto::random_bytes({&hs.response_auth, 1});
  // The response key and IV are the first 16 bytes of SHA-256 of the request key and IV, so the
  // reader derives them from the handshake alone.
  std::copy_n(crypto::hash(crypto::HashAlg::Sha256, hs.request_key).data(), 16, hs.response_key.begin());
  std::copy_n(crypto::hash(crypto::HashAlg::Sha256, hs.request_iv).data(), 16, hs.response_iv.begin());

  // Keeps the low nibble, giving 0 to 15 random padding bytes.
  std::uint8_t padding_len = crypto::random_array<1>()[0] & 0x0f;

  // Header plaintext.
  Bytes header;
  header.reserve(41 + 1 + 255 + 15 + 4);
  put_u8(header, 1);
  put_bytes(header, hs.request_iv);
  put_bytes(header, hs.request_key);
  put_u8(header, hs.response_auth);
  put_u8(header, 0x05);  // chunk stream | chunk length masking
  // The high nibble is the padding length and the low nibble is the security code; for example, 7
  // bytes of padding with ChaCha20-Poly1305 gives 0x74.
  put_u8(header, static_cast<std::uint8_t>(padding_len << 4 | settings.security.header_code()));
  put_u8(header, 0);
  put_u8(header, command);
  put_be16(header, port);
  // An error value of 0 means an empty domain; any other value is the oversize length.
  if (auto r = put_vmess_address(header, target); !r)
    return fail(r.error() == 0 ? VmessError(VmessError::Kind::EmptyDomain) : VmessError::domain_too_long(r.error()));
  std::size_t pad_at = header.size();
  header.resize(pad_at + padding_len);
  crypto::random_bytes(MutableByteView(header).subspan(pad_at));
  // The FNV-1a checksum covers every byte before it, padding included.
  put_be32(header, crypto::fnv1a32(header));

  // Auth id: time, 4 random bytes, CRC-32 of those 12, encrypted as one AES block.
  VmessKey cmd_key = vmess_command_key(settings.uuid);
  std::array<std::uint8_t, 16> auth_id;
  store_be64(auth_id.data(), SystemClock::instance().unix_seconds());
  crypto::random_bytes(MutableByteView(auth_id).subspan(8, 4));
  store_be32(auth_id.data() + 12, crypto::crc32(ByteView(auth_id).first(12)));
  auto auth_key = vmess_kdf(cmd_key, {as_bytes("AES Auth ID Encryption")});
  if (!crypto::aes_encrypt_block(ByteView(auth_key).first(16), auth_id, auth_id))
    return fail(VmessError::crypto("auth id encryption failed"));

  auto nonce = crypto::random_array<8>();

  const std::size_t L = header.size();
  // Wire layout: the 16-byte auth id, the 18-byte sealed length, the 8-byte nonce at offset 34,
  // then the header and its tag from offset 42. For example, L = 60 gives 118 bytes.
  hs.bytes.resize(16 + 18 + 8 + L + 16);
  MutableByteView out(hs.bytes);
  std::copy(auth_id.begin(), auth_id.end(), out.begin());
  std::copy(nonce.begin(), nonce.end(), out.begin() + 34);

  // Each header key and nonce depends on this auth id and nonce, so no two requests share them.
  auto derive = [&](std::string_view label) { return vmess_kdf(cmd_key, {as_bytes(label), auth_id, nonce}); };
  std::uint8_t len_plain[2];
  store_be16(len_plain, static_cast<std::uint16_t>(L));
  // The auth id also serves as the AAD for both seals.
  if (auto r = seal_header_part(ByteView(derive("VMess Header AEAD Key_Length")).first(16),
                                ByteView(derive("VMess Header AEAD Nonce_Length")).first(12), auth_id,
                                len_plain, out.subspan(16, 18), "invalid header length key",
                                "header length encryption failed");
      !r)
    return fail(r.error());
  if (auto r = seal_header_part(ByteView(derive("VMess Header AEAD Key")).first(16),
                                ByteView(derive("VMess Header AEAD Nonce")).first(12), auth_id, header,
                                out.subspan(42), "invalid header payload key", "header payload encryption failed");
      !r)
    return fail(r.error());
  // Wipes the plaintext header, which contains the request key and IV.
  crypto::cleanse(header);
  return hs;
}

VmessResult<VmessHandshake> vmess_build_tcp_request(const VmessSettings& settings, const VmessRequest& request) {
  return vmess_encode_request(settings, kVmessCommandTcp, request.target, request.port, request.payload);
}

// Differs from the TCP builder only in the command byte.
VmessResult<VmessHandshake> vmess_build_udp_request(const VmessSettings& settings, const VmessRequest& request) {
  return vmess_encode_request(settings, kVmessCommandUdp, request.target, request.port, request.payload);
}

}  // namespace quorb::protocol::vmess
