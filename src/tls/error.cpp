/*
 * Builds the display texts of TLS errors. alert_name maps an alert byte to its name. The TlsError
 * factories pair a formatted message with the alert to send, and invalid_certificate also picks
 * that alert from the refusal kind and records the kind. TlsTransportError::to_string prefixes the
 * message with a fixed phrase chosen by its kind.
 */
#include "tls/error.h"

#include <fmt/format.h>

namespace quorb::tls {

std::string alert_name(std::uint8_t description) {
  // The cast is defined for every byte because AlertDescription's underlying type is std::uint8_t.
  // A byte matching no enumerator reaches the fallback after the switch.
  switch (static_cast<AlertDescription>(description)) {
    case AlertDescription::CloseNotify: return "close_notify";
    case AlertDescription::UnexpectedMessage: return "unexpected_message";
    case AlertDescription::BadRecordMac: return "bad_record_mac";
    case AlertDescription::RecordOverflow: return "record_overflow";
    case AlertDescription::HandshakeFailure: return "handshake_failure";
    case AlertDescription::BadCertificate: return "bad_certificate";
    case AlertDescription::UnsupportedCertificate: return "unsupported_certificate";
    case AlertDescription::CertificateRevoked: return "certificate_revoked";
    case AlertDescription::CertificateExpired: return "certificate_expired";
    case AlertDescription::CertificateUnknown: return "certificate_unknown";
    case AlertDescription::IllegalParameter: return "illegal_parameter";
    case AlertDescription::UnknownCa: return "unknown_ca";
    case AlertDescription::AccessDenied: return "access_denied";
    case AlertDescription::DecodeError: return "decode_error";
    case AlertDescription::DecryptError: return "decrypt_error";
    case AlertDescription::ProtocolVersion: return "protocol_version";
    case AlertDescription::InsufficientSecurity: return "insufficient_security";
    case AlertDescription::InternalError: return "internal_error";
    case AlertDescription::InappropriateFallback: return "inappropriate_fallback";
    case AlertDescription::UserCanceled: return "user_canceled";
    case AlertDescription::MissingExtension: return "missing_extension";
    case AlertDescription::UnsupportedExtension: return "unsupported_extension";
    case AlertDescription::UnrecognizedName: return "unrecognized_name";
    case AlertDescription::BadCertificateStatusResponse: return "bad_certificate_status_response";
    case AlertDescription::UnknownPskIdentity: return "unknown_psk_identity";
    case AlertDescription::CertificateRequired: return "certificate_required";
    case AlertDescription::NoApplicationProtocol: return "no_application_protocol";
  }
  // Unlisted descriptions show their number, so a byte of 200 gives "unknown(200)".
  return fmt::format("unknown({})", description);
}

TlsError TlsError::peer_misbehaved(AlertDescription alert, std::string_view what) {
  // The alert is always set here, so the engine sends it. For example, decode("short record")
  // gives the text "peer misbehaved: short record" with decode_error.
  return {fmt::format("peer misbehaved: {}", what), alert};
}

TlsError TlsError::invalid_certificate(CertificateErrorKind kind, std::string_view detail) {
  std::string_view phrase;
  // BadCertificate is the starting alert; among the listed kinds only NotValidForName keeps it,
  // since its case sets just the phrase.
  AlertDescription alert = AlertDescription::BadCertificate;
  switch (kind) {
    case CertificateErrorKind::BadEncoding: phrase = "bad encoding"; alert = AlertDescription::DecodeError; break;
    case CertificateErrorKind::Expired: phrase = "certificate expired"; alert = AlertDescription::CertificateExpired; break;
    // A certificate that is not valid yet gets the same certificate_expired alert as an expired
    // one.
    case CertificateErrorKind::NotValidYet: phrase = "certificate not valid yet"; alert = AlertDescription::CertificateExpired; break;
    case CertificateErrorKind::UnknownIssuer: phrase = "unknown issuer"; alert = AlertDescription::UnknownCa; break;
    case CertificateErrorKind::BadSignature: phrase = "bad signature"; alert = AlertDescription::BadCertificate; break;
    case CertificateErrorKind::NotValidForName: phrase = "certificate not valid for name"; break;
    case CertificateErrorKind::InvalidPurpose: phrase = "certificate not valid for server authentication"; alert = AlertDescription::UnsupportedCertificate; break;
    case CertificateErrorKind::Other: phrase = "certificate rejected"; alert = AlertDescription::CertificateUnknown; break;
  }
  // An empty detail drops the trailing part. Expired with no detail gives "invalid peer
  // certificate: certificate expired"; with detail "leaf" it gives "invalid peer certificate:
  // certificate expired: leaf".
  TlsError e(detail.empty() ? fmt::format("invalid peer certificate: {}", phrase)
                            : fmt::format("invalid peer certificate: {}: {}", phrase, detail),
             alert);
  // The constructor takes no kind, so it is stored afterwards. Only errors made by this factory
  // report a certificate_error().
  e.cert_kind_ = kind;
  return e;
}

TlsError TlsError::alert_received(std::uint8_t description) {
  // No alert is attached because the alert came from the peer; its byte only shapes the text. For
  // example, 40 gives "received fatal alert: handshake_failure".
  return {fmt::format("received fatal alert: {}", alert_name(description)), std::nullopt};
}

std::string TlsTransportError::to_string() const {
  // Each kind adds its own prefix, so handshake("timeout") prints "tls handshake error: timeout".
  // The return after the switch covers a kind outside the enum and gives the bare message.
  switch (kind_) {
    case Kind::InvalidClientHello: return fmt::format("invalid tls client hello: {}", message_);
    case Kind::InvalidRealityConfig: return fmt::format("invalid reality config: {}", message_);
    case Kind::InvalidConfig: return fmt::format("invalid tls config: {}", message_);
    case Kind::Io: return fmt::format("tls io error: {}", message_);
    case Kind::Pem: return fmt::format("tls pem error: {}", message_);
    case Kind::Handshake: return fmt::format("tls handshake error: {}", message_);
    case Kind::UnsupportedMode: return fmt::format("unsupported tls mode: {}", message_);
  }
  return message_;
}

std::string tls_error_text(const TlsTransportError& e) { return e.to_string(); }

}  // namespace quorb::tls
