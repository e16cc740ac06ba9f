#pragma once
// Errors of the TLS engine (TlsError: what the protocol engine reports, with
// the alert it sends) and of the TLS transport (TlsTransportError: what
// callers see, a fixed prefix per variant).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorb::tls {

enum class AlertDescription : std::uint8_t {
  CloseNotify = 0,
  UnexpectedMessage = 10,
  BadRecordMac = 20,
  RecordOverflow = 22,
  HandshakeFailure = 40,
  BadCertificate = 42,
  UnsupportedCertificate = 43,
  CertificateRevoked = 44,
  CertificateExpired = 45,
  CertificateUnknown = 46,
  IllegalParameter = 47,
  UnknownCa = 48,
  AccessDenied = 49,
  DecodeError = 50,
  DecryptError = 51,
  ProtocolVersion = 70,
  InsufficientSecurity = 71,
  InternalError = 80,
  InappropriateFallback = 86,
  UserCanceled = 90,
  MissingExtension = 109,
  UnsupportedExtension = 110,
  UnrecognizedName = 112,
  BadCertificateStatusResponse = 113,
  UnknownPskIdentity = 115,
  CertificateRequired = 116,
  NoApplicationProtocol = 120,
};

// "handshake_failure", ...; "unknown(N)" for other values.
std::string alert_name(std::uint8_t description);

// Why a certificate was refused.
enum class CertificateErrorKind : std::uint8_t {
  BadEncoding,
  Expired,
  NotValidYet,
  UnknownIssuer,
  BadSignature,
  NotValidForName,
  InvalidPurpose,
  Other,
};

// An error of the protocol engine. The text is its display text; the alert
// (when set) is sent to the peer before the connection is abandoned.
class TlsError {
 public:
  TlsError(std::string text, std::optional<AlertDescription> alert) : text_(std::move(text)), alert_(alert) {}

  // A failure that is not the peer's fault (configuration, hooks, crypto
  // back end). No alert is sent.
  static TlsError general(std::string text) { return {std::move(text), std::nullopt}; }
  // The peer broke the protocol; the alert says how.
  static TlsError peer_misbehaved(AlertDescription alert, std::string_view what);
  static TlsError decode(std::string_view what) { return peer_misbehaved(AlertDescription::DecodeError, what); }
  static TlsError illegal(std::string_view what) { return peer_misbehaved(AlertDescription::IllegalParameter, what); }
  static TlsError unexpected(std::string_view what) { return peer_misbehaved(AlertDescription::UnexpectedMessage, what); }
  static TlsError invalid_certificate(CertificateErrorKind kind, std::string_view detail = {});
  static TlsError alert_received(std::uint8_t description);

  const std::string& text() const { return text_; }
  std::optional<AlertDescription> alert() const { return alert_; }
  // The certificate kind when this is an invalid-certificate error.
  std::optional<CertificateErrorKind> certificate_error() const { return cert_kind_; }

 private:
  std::string text_;
  std::optional<AlertDescription> alert_;
  std::optional<CertificateErrorKind> cert_kind_;
};

template <class T>
using TlsResult = Result<T, TlsError>;

class TlsTransportError {
 public:
  enum class Kind : std::uint8_t {
    InvalidClientHello,
    InvalidRealityConfig,
    InvalidConfig,
    Io,
    Pem,
    Handshake,
    UnsupportedMode,
  };

  TlsTransportError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static TlsTransportError invalid_config(std::string m) { return {Kind::InvalidConfig, std::move(m)}; }
  static TlsTransportError invalid_reality_config(std::string m) { return {Kind::InvalidRealityConfig, std::move(m)}; }
  static TlsTransportError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static TlsTransportError pem(std::string m) { return {Kind::Pem, std::move(m)}; }
  static TlsTransportError handshake(std::string m) { return {Kind::Handshake, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "tls handshake error: ...", ...
  std::string to_string() const;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using TransportResult = Result<T, TlsTransportError>;

std::string tls_error_text(const TlsTransportError& e);

}  // namespace quorb::tls
