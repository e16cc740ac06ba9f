/*
 * Builds and encodes a ClientHello. Extensions are kept as typed fields plus raw (type, bytes)
 * pairs. order() sets the sequence: the canonical list first, then the contiguous block, with the
 * ECH types and pre_shared_key last. encode walks that sequence, writes a raw entry in place of a
 * typed field of the same type and skips absent types. apply_browser_template swaps in a fixed
 * block headed by a GREASE extension.
 */
#include "tls/client_hello.h"

#include <algorithm>

#include "tls/wire.h"

namespace quorb::tls {
namespace {

using E = ExtensionType;

// The engine's own order for types outside the template block.
constexpr ExtensionType kCanonicalOrder[] = {
    E::ServerName,           E::StatusRequest,         E::SupportedGroups,
    E::EcPointFormats,       E::SignatureAlgorithms,   E::Alpn,
    E::ApplicationSettings,  E::SignedCertificateTimestamp, E::Padding,
    E::ClientCertificateType, E::ServerCertificateType, E::ExtendedMasterSecret,
    E::CompressCertificate,  E::SessionTicket,         E::PreSharedKey,
    E::EarlyData,            E::SupportedVersions,     E::Cookie,
    E::PskKeyExchangeModes,  E::CertificateAuthorities, E::KeyShare,
    E::TransportParameters,  E::RenegotiationInfo,     E::TransportParametersDraft,
    E::EncryptedClientHello, E::EchOuterExtensions,
};

// Sent with an empty body as the template's first extension. typed_present never matches it, so it
// is written only through raw_extensions.
constexpr std::uint16_t kGreaseExtension = 0x0A0A;

// Every type here goes into the contiguous block whether or not it is present. Types with neither
// a typed field nor a raw entry, such as SessionTicket and RenegotiationInfo, then write nothing.
constexpr ExtensionType kTemplateOrder[] = {
    static_cast<ExtensionType>(kGreaseExtension),
    E::ServerName, E::ExtendedMasterSecret, E::RenegotiationInfo, E::SupportedGroups,
    E::EcPointFormats, E::SessionTicket, E::Alpn, E::StatusRequest, E::SignedCertificateTimestamp,
    E::SignatureAlgorithms, E::SupportedVersions, E::PskKeyExchangeModes, E::KeyShare,
    E::CompressCertificate, E::ApplicationSettings, E::Padding,
};

// Writes the 16-bit values behind a length of prefix_width bytes; supported_versions uses 1, the
// other lists 2.
void put_u16_list(Bytes& out, const std::vector<std::uint16_t>& v, int prefix_width) {
  LengthPrefix len(out, prefix_width);
  for (auto x : v) put_be16(out, x);
  len.close();
}

void put_protocol_list(Bytes& out, const std::vector<Bytes>& names) {
  LengthPrefix len(out, 2);
  for (const auto& n : names) put_vec8(out, n);
  len.close();
}

}  // namespace

// Only typed fields count here; any type without a typed field, GREASE included, gives false.
bool ClientHelloExtensions::typed_present(std::uint16_t type) const {
  switch (static_cast<ExtensionType>(type)) {
    case E::ServerName: return server_name.has_value();
    case E::StatusRequest: return status_request;
    case E::SupportedGroups: return supported_groups.has_value();
    case E::EcPointFormats: return ec_point_formats.has_value();
    case E::SignatureAlgorithms: return signature_algorithms.has_value();
    case E::Alpn: return alpn.has_value();
    case E::ApplicationSettings: return application_settings.has_value();
    case E::SignedCertificateTimestamp: return signed_certificate_timestamp_request;
    case E::Padding: return padding.has_value();
    case E::ExtendedMasterSecret: return extended_master_secret;
    case E::SupportedVersions: return supported_versions.has_value();
    case E::Cookie: return cookie.has_value();
    case E::PskKeyExchangeModes: return psk_key_exchange_modes.has_value();
    case E::KeyShare: return key_shares.has_value();
    default: return false;
  }
}

bool ClientHelloExtensions::has(std::uint16_t type) const {
  if (typed_present(type)) return true;
  // Raw entries count too, which is how raw-only types such as GREASE get ordered and written.
  return std::ranges::any_of(raw_extensions, [&](const auto& r) { return r.first == type; });
}

void ClientHelloExtensions::encode_typed(std::uint16_t type, Bytes& out) const {
  switch (static_cast<ExtensionType>(type)) {
    case E::ServerName: {
      // One host_name entry inside a 2-byte list length.
      LengthPrefix list(out, 2);
      put_u8(out, 0);  // host_name
      put_vec16(out, as_bytes(*server_name));
      list.close();
      break;
    }
    case E::StatusRequest:
      // Five bytes in all: the status type, then an empty responder list and an empty extension
      // list.
      put_u8(out, 1);  // ocsp
      put_be16(out, 0);
      put_be16(out, 0);
      break;
    case E::SupportedGroups: put_u16_list(out, *supported_groups, 2); break;
    case E::EcPointFormats: put_vec8(out, *ec_point_formats); break;
    case E::SignatureAlgorithms: put_u16_list(out, *signature_algorithms, 2); break;
    case E::Alpn: put_protocol_list(out, *alpn); break;
    case E::ApplicationSettings: put_protocol_list(out, *application_settings); break;
    // Written as given; the template's empty value yields an extension with a zero-length body.
    case E::Padding: put_bytes(out, *padding); break;
    case E::SupportedVersions: put_u16_list(out, *supported_versions, 1); break;
    case E::Cookie: put_vec16(out, *cookie); break;
    case E::PskKeyExchangeModes: put_vec8(out, *psk_key_exchange_modes); break;
    case E::KeyShare: {
      LengthPrefix list(out, 2);
      for (const auto& ks : *key_shares) {
        put_be16(out, ks.group);
        put_vec16(out, ks.key_exchange);
      }
      list.close();
      break;
    }
    default: break;  // empty bodies: SCT request, extended master secret
  }
}

std::vector<std::uint16_t> ClientHelloExtensions::order() const {
  // Types in the block are left out of the canonical pass. pre_shared_key and the ECH types are
  // skipped there so they can close the list, with pre_shared_key last.
  auto in_block = [&](std::uint16_t t) { return std::ranges::find(contiguous_extensions, t) != contiguous_extensions.end(); };
  std::vector<std::uint16_t> out;
  for (ExtensionType t : kCanonicalOrder) {
    std::uint16_t code = ext_code(t);
    if (t == E::PreSharedKey || t == E::EncryptedClientHello || t == E::EchOuterExtensions) continue;
    if (has(code) && !in_block(code)) out.push_back(code);
  }
  // The block is appended in full, absent types included; encode and written_types skip those.
  out.insert(out.end(), contiguous_extensions.begin(), contiguous_extensions.end());
  for (ExtensionType t : {E::EchOuterExtensions, E::EncryptedClientHello, E::PreSharedKey})
    if (has(ext_code(t))) out.push_back(ext_code(t));
  return out;
}

std::vector<std::uint16_t> ClientHelloExtensions::written_types() const {
  std::vector<std::uint16_t> out;
  for (auto t : order())
    if (has(t)) out.push_back(t);
  return out;
}

void ClientHelloExtensions::encode(Bytes& out) const {
  LengthPrefix block(out, 2);
  for (std::uint16_t t : order()) {
    // A raw entry takes precedence over a typed field of the same type, and only the first raw
    // entry of a type is written.
    auto raw = std::ranges::find_if(raw_extensions, [&](const auto& r) { return r.first == t; });
    if (raw != raw_extensions.end()) {
      put_be16(out, t);
      put_vec16(out, raw->second);
    } else if (typed_present(t)) {
      put_be16(out, t);
      // Each extension body gets its own 2-byte length, closed after encode_typed writes the body.
      LengthPrefix body(out, 2);
      encode_typed(t, out);
      body.close();
    }
  }
  block.close();
}

Bytes ClientHelloPayload::encode() const {
  Bytes out;
  out.reserve(512);
  put_u8(out, static_cast<std::uint8_t>(HandshakeType::ClientHello));
  // The 24-bit body length is closed after the extensions. The session id length byte sits at
  // offset 38, so the id starts at kClientHelloSessionIdOffset, 39.
  LengthPrefix body(out, 3);
  put_be16(out, kTls12);
  put_bytes(out, random);
  put_vec8(out, session_id);
  put_u16_list(out, cipher_suites, 2);
  put_u8(out, 1);  // compression methods: null only
  put_u8(out, 0);
  extensions.encode(out);
  body.close();
  return out;
}

void apply_browser_template(ClientHelloExtensions& ext) {
  // Application settings mirror ALPN only when ALPN is set, and any earlier raw extensions are
  // replaced by the single GREASE one.
  if (ext.alpn) ext.application_settings = *ext.alpn;
  ext.signed_certificate_timestamp_request = true;
  ext.padding = Bytes{};
  ext.raw_extensions = {{kGreaseExtension, Bytes{}}};
  // Cleared first, so applying the template again, as a HelloRetryRequest does, rebuilds the same
  // block.
  ext.contiguous_extensions.clear();
  for (ExtensionType t : kTemplateOrder) ext.contiguous_extensions.push_back(ext_code(t));
}

}  // namespace quorb::tls
