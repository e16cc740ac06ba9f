/*
 * Turns a raw 16-bit extension number into readable text for messages and logs. Each ExtensionType
 * enumerator maps to a fixed lowercase name, and any other number gets a hex form.
 */
#include "tls/constants.h"

#include <fmt/format.h>

namespace quorb::tls {

std::string extension_name(std::uint16_t type) {
  // Casting any 16-bit value to ExtensionType is well defined because the enum's underlying type
  // is std::uint16_t. A value matching no enumerator skips every case and falls through past the
  // switch.
  switch (static_cast<ExtensionType>(type)) {
    case ExtensionType::ServerName: return "server_name";
    case ExtensionType::StatusRequest: return "status_request";
    case ExtensionType::SupportedGroups: return "supported_groups";
    case ExtensionType::EcPointFormats: return "ec_point_formats";
    case ExtensionType::SignatureAlgorithms: return "signature_algorithms";
    case ExtensionType::Alpn: return "application_layer_protocol_negotiation";
    case ExtensionType::SignedCertificateTimestamp: return "signed_certificate_timestamp";
    case ExtensionType::ClientCertificateType: return "client_certificate_type";
    case ExtensionType::ServerCertificateType: return "server_certificate_type";
    case ExtensionType::Padding: return "padding";
    case ExtensionType::ExtendedMasterSecret: return "extended_master_secret";
    case ExtensionType::CompressCertificate: return "compress_certificate";
    case ExtensionType::SessionTicket: return "session_ticket";
    case ExtensionType::PreSharedKey: return "pre_shared_key";
    case ExtensionType::EarlyData: return "early_data";
    case ExtensionType::SupportedVersions: return "supported_versions";
    case ExtensionType::Cookie: return "cookie";
    case ExtensionType::PskKeyExchangeModes: return "psk_key_exchange_modes";
    case ExtensionType::CertificateAuthorities: return "certificate_authorities";
    case ExtensionType::KeyShare: return "key_share";
    case ExtensionType::TransportParameters: return "quic_transport_parameters";
    case ExtensionType::NextProtocolNegotiation: return "next_protocol_negotiation";
    case ExtensionType::ApplicationSettings: return "application_settings";
    case ExtensionType::ChannelId: return "channel_id";
    case ExtensionType::RenegotiationInfo: return "renegotiation_info";
    case ExtensionType::TransportParametersDraft: return "quic_transport_parameters_draft";
    case ExtensionType::EncryptedClientHello: return "encrypted_client_hello";
    case ExtensionType::EchOuterExtensions: return "ech_outer_extensions";
  }
  // Unlisted numbers, GREASE values included, print as four zero-padded lowercase hex digits. So
  // 0x0a0a gives "unknown(0x0a0a)" and 0x1234 gives "unknown(0x1234)".
  return fmt::format("unknown(0x{:04x})", type);
}

}  // namespace quorb::tls
