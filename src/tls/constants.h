/*
 * Holds the wire numbers of record content types, handshake messages, protocol versions,
 * extensions, cipher suites, named groups and signature schemes. Each enum's underlying type
 * matches the size of its field, so casting to or from the raw integer keeps the value. Small
 * constexpr helpers turn an extension into its number, recognise GREASE values and pick out TLS
 * 1.3 suites.
 */
#pragma once
// TLS code points used by the client.
#include <cstdint>
#include <string>

namespace quorb::tls {

enum class ContentType : std::uint8_t {
  ChangeCipherSpec = 20,
  Alert = 21,
  Handshake = 22,
  ApplicationData = 23,
};

enum class HandshakeType : std::uint8_t {
  HelloRequest = 0,
  ClientHello = 1,
  ServerHello = 2,
  NewSessionTicket = 4,
  EndOfEarlyData = 5,
  EncryptedExtensions = 8,
  Certificate = 11,
  ServerKeyExchange = 12,
  CertificateRequest = 13,
  ServerHelloDone = 14,
  CertificateVerify = 15,
  ClientKeyExchange = 16,
  Finished = 20,
  CertificateStatus = 22,
  KeyUpdate = 24,
  MessageHash = 254,
};

inline constexpr std::uint16_t kTls12 = 0x0303;
inline constexpr std::uint16_t kTls13 = 0x0304;

// Extension types the codec knows by name; any other number is kept as is.
enum class ExtensionType : std::uint16_t {
  ServerName = 0x0000,
  StatusRequest = 0x0005,
  SupportedGroups = 0x000A,
  EcPointFormats = 0x000B,
  SignatureAlgorithms = 0x000D,
  Alpn = 0x0010,
  SignedCertificateTimestamp = 0x0012,
  ClientCertificateType = 0x0013,
  ServerCertificateType = 0x0014,
  Padding = 0x0015,
  ExtendedMasterSecret = 0x0017,
  CompressCertificate = 0x001B,
  SessionTicket = 0x0023,
  PreSharedKey = 0x0029,
  EarlyData = 0x002A,
  SupportedVersions = 0x002B,
  Cookie = 0x002C,
  PskKeyExchangeModes = 0x002D,
  CertificateAuthorities = 0x002F,
  KeyShare = 0x0033,
  TransportParameters = 0x0039,
  NextProtocolNegotiation = 0x3374,
  ApplicationSettings = 0x4469,
  ChannelId = 0x754F,
  RenegotiationInfo = 0xFF01,
  TransportParametersDraft = 0xFFA5,
  EncryptedClientHello = 0xFE0D,
  EchOuterExtensions = 0xFD00,
};

// Gives an extension's raw number, so it can be compared with or written as the std::uint16_t read
// off the wire.
inline constexpr std::uint16_t ext_code(ExtensionType t) { return static_cast<std::uint16_t>(t); }
// "server_name", "application_settings", ...; "unknown(0x0a0a)" otherwise.
std::string extension_name(std::uint16_t type);
// GREASE values (RFC 8701): 0x?A?A with equal bytes.
inline constexpr bool is_grease(std::uint16_t v) { return (v & 0x0F0F) == 0x0A0A && (v >> 8) == (v & 0xFF); }

enum class CipherSuite : std::uint16_t {
  Aes128GcmSha256 = 0x1301,
  Aes256GcmSha384 = 0x1302,
  Chacha20Poly1305Sha256 = 0x1303,
  EcdheEcdsaAes256GcmSha384 = 0xC02C,
  EcdheEcdsaAes128GcmSha256 = 0xC02B,
  EcdheEcdsaChacha20Poly1305 = 0xCCA9,
  EcdheRsaAes256GcmSha384 = 0xC030,
  EcdheRsaAes128GcmSha256 = 0xC02F,
  EcdheRsaChacha20Poly1305 = 0xCCA8,
  // This code is a signalling value for secure renegotiation, not a suite that can be negotiated.
  EmptyRenegotiationInfoScsv = 0x00FF,
};

// True only for 0x1301 through 0x1303, which are exactly the three TLS 1.3 entries of CipherSuite.
// 0x1304 or any TLS 1.2 suite gives false.
inline constexpr bool is_tls13_suite(std::uint16_t s) { return s >= 0x1301 && s <= 0x1303; }

enum class NamedGroup : std::uint16_t {
  Secp256r1 = 0x0017,
  Secp384r1 = 0x0018,
  X25519 = 0x001D,
  X25519MlKem768 = 0x11EC,
};

enum class SignatureScheme : std::uint16_t {
  RsaPkcs1Sha256 = 0x0401,
  RsaPkcs1Sha384 = 0x0501,
  RsaPkcs1Sha512 = 0x0601,
  EcdsaSecp256r1Sha256 = 0x0403,
  EcdsaSecp384r1Sha384 = 0x0503,
  EcdsaSecp521r1Sha512 = 0x0603,
  RsaPssRsaeSha256 = 0x0804,
  RsaPssRsaeSha384 = 0x0805,
  RsaPssRsaeSha512 = 0x0806,
  Ed25519 = 0x0807,
};

}  // namespace quorb::tls
