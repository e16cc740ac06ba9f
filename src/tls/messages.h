#pragma once
// Decoders of the handshake messages a TLS 1.3 client receives, and the
// joiner that cuts record payloads into handshake messages. Views point into
// the message bytes handed in.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "tls/constants.h"
#include "tls/error.h"

namespace quorb::tls {

struct Extension {
  std::uint16_t type = 0;
  ByteView body;
};

// An extensions block (16-bit length, then type/length/body entries); a
// repeated type is refused.
TlsResult<std::vector<Extension>> parse_extension_block(ByteView block);
const Extension* find_extension(const std::vector<Extension>& exts, ExtensionType type);

// Joins handshake fragments; hands out whole messages (header included).
class HandshakeJoiner {
 public:
  explicit HandshakeJoiner(std::size_t max_message_size) : max_(max_message_size) {}
  void push(ByteView fragment) { put_bytes(buf_, fragment); }
  bool empty() const { return buf_.empty(); }
  // The next whole message, moved out of the buffer; none when incomplete.
  TlsResult<std::optional<Bytes>> next();
  void release() { Bytes().swap(buf_); }

 private:
  Bytes buf_;
  std::size_t max_;
};

inline constexpr std::array<std::uint8_t, 32> kHelloRetryRequestRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

struct ServerHello {
  std::uint16_t legacy_version = 0;
  std::array<std::uint8_t, 32> random{};
  ByteView session_id;
  std::uint16_t cipher_suite = 0;
  std::uint8_t compression = 0;
  std::vector<Extension> extensions;  // empty for a hello without extensions
  bool retry_request = false;         // the HelloRetryRequest random

  std::optional<std::uint16_t> selected_version;
  // ServerHello: the server's share; HelloRetryRequest: only the group.
  std::optional<std::uint16_t> key_share_group;
  ByteView key_share;
  std::optional<ByteView> cookie;
};
// The body of a ServerHello (or HelloRetryRequest) message.
TlsResult<ServerHello> parse_server_hello(ByteView body);

// The body of a server's ALPN extension: exactly one protocol name.
TlsResult<ByteView> parse_alpn_selection(ByteView body);

struct EncryptedExtensions {
  std::vector<Extension> extensions;
  std::optional<ByteView> alpn;  // the one protocol the server chose
  std::optional<ByteView> application_settings;
};
TlsResult<EncryptedExtensions> parse_encrypted_extensions(ByteView body);

struct CertificateEntry {
  ByteView cert_der;
  std::vector<Extension> extensions;
};
struct CertificateMessage {
  ByteView context;
  std::vector<CertificateEntry> entries;
};
TlsResult<CertificateMessage> parse_certificate(ByteView body);

struct CertificateRequest {
  ByteView context;
  std::vector<Extension> extensions;
};
TlsResult<CertificateRequest> parse_certificate_request(ByteView body);

struct CertificateVerify {
  std::uint16_t scheme = 0;
  ByteView signature;
};
TlsResult<CertificateVerify> parse_certificate_verify(ByteView body);

// Checks the structure of a NewSessionTicket (the ticket itself is unused).
TlsResult<void> parse_new_session_ticket(ByteView body);

// KeyUpdate: whether the peer asks for an update in return.
TlsResult<bool> parse_key_update(ByteView body);

// TLS 1.2 (RFC 5246, RFC 8422).

// Certificate: the DER certificates, leaf first; at least one.
TlsResult<std::vector<ByteView>> parse_tls12_certificate(ByteView body);

struct ServerKeyExchange {
  std::uint16_t group = 0;
  ByteView public_key;  // the server's ECDHE point
  ByteView params;      // curve type, group and point: the signed part
  std::uint16_t scheme = 0;
  ByteView signature;
};
// ECDHE over a named curve, signed.
TlsResult<ServerKeyExchange> parse_server_key_exchange(ByteView body);

// CertificateRequest: structure only (this client answers with no
// certificate).
TlsResult<void> parse_tls12_certificate_request(ByteView body);

// CertificateStatus: an OCSP response (read and ignored).
TlsResult<void> parse_certificate_status(ByteView body);

}  // namespace quorb::tls
