#pragma once
// Server certificate verifiers: the chain-and-name verifier over a root
// store, and the verifier that accepts any certificate but still checks the
// handshake signature.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "tls/error.h"
#include "tls/server_name.h"

struct x509_store_st;

namespace quorb::tls {

// Checks a TLS 1.3 CertificateVerify-style signature made with the end-entity
// certificate's key. Schemes outside `allowed`, or not usable in TLS 1.3,
// are refused.
TlsResult<void> verify_tls13_signature_with(std::span<const std::uint16_t> allowed, ByteView message,
                                            ByteView end_entity_der, std::uint16_t scheme, ByteView signature);

// Checks a TLS 1.2 ServerKeyExchange signature (RFC 5246 7.4.3): the ECDSA
// schemes take any curve, RSA keys also sign with PKCS#1 v1.5. Schemes
// outside `allowed` are refused.
TlsResult<void> verify_tls12_signature_with(std::span<const std::uint16_t> allowed, ByteView message,
                                            ByteView end_entity_der, std::uint16_t scheme, ByteView signature);

class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;
  virtual TlsResult<void> verify_server_cert(ByteView end_entity_der, std::span<const ByteView> intermediates,
                                             const ServerName& name, ByteView ocsp_response,
                                             std::chrono::system_clock::time_point now) const = 0;
  virtual TlsResult<void> verify_tls13_signature(ByteView message, ByteView end_entity_der, std::uint16_t scheme,
                                                 ByteView signature) const = 0;
  // Always checked against the key, whatever the certificate check does.
  virtual TlsResult<void> verify_tls12_signature(ByteView message, ByteView end_entity_der, std::uint16_t scheme,
                                                 ByteView signature) const {
    return verify_tls12_signature_with(supported_verify_schemes(), message, end_entity_der, scheme, signature);
  }
  // The schemes offered in signature_algorithms, in order.
  virtual std::vector<std::uint16_t> supported_verify_schemes() const = 0;
  virtual std::string debug_text() const = 0;
};

using ServerCertVerifierPtr = std::shared_ptr<const ServerCertVerifier>;

// Trust anchors held in a libcrypto certificate store (shared, read only).
class RootStore {
 public:
  // The anchors built into the library (from the system bundle at build
  // time); one store for the whole process.
  static RootStore builtin();
  // Exactly the certificates of these DER blobs; a blob that is not a
  // certificate fails with its position.
  static Result<RootStore, std::string> from_der(std::span<const Bytes> certs);

  std::size_t size() const { return size_; }
  x509_store_st* get() const { return store_.get(); }

 private:
  RootStore(std::shared_ptr<x509_store_st> s, std::size_t n) : store_(std::move(s)), size_(n) {}
  std::shared_ptr<x509_store_st> store_;
  std::size_t size_ = 0;
};

class WebPkiServerVerifier final : public ServerCertVerifier {
 public:
  WebPkiServerVerifier(RootStore roots, std::vector<std::uint16_t> schemes)
      : roots_(std::move(roots)), schemes_(std::move(schemes)) {}
  TlsResult<void> verify_server_cert(ByteView end_entity_der, std::span<const ByteView> intermediates,
                                     const ServerName& name, ByteView ocsp_response,
                                     std::chrono::system_clock::time_point now) const override;
  TlsResult<void> verify_tls13_signature(ByteView message, ByteView end_entity_der, std::uint16_t scheme,
                                         ByteView signature) const override {
    return verify_tls13_signature_with(schemes_, message, end_entity_der, scheme, signature);
  }
  std::vector<std::uint16_t> supported_verify_schemes() const override { return schemes_; }
  std::string debug_text() const override;

 private:
  RootStore roots_;
  std::vector<std::uint16_t> schemes_;
};

class NoCertificateVerification final : public ServerCertVerifier {
 public:
  NoCertificateVerification(std::vector<std::uint16_t> schemes, std::string provider_debug)
      : schemes_(std::move(schemes)), provider_debug_(std::move(provider_debug)) {}
  TlsResult<void> verify_server_cert(ByteView, std::span<const ByteView>, const ServerName&, ByteView,
                                     std::chrono::system_clock::time_point) const override {
    return {};
  }
  TlsResult<void> verify_tls13_signature(ByteView message, ByteView end_entity_der, std::uint16_t scheme,
                                         ByteView signature) const override {
    return verify_tls13_signature_with(schemes_, message, end_entity_der, scheme, signature);
  }
  std::vector<std::uint16_t> supported_verify_schemes() const override { return schemes_; }
  // "NoCertificateVerification(<provider>)".
  std::string debug_text() const override { return "NoCertificateVerification(" + provider_debug_ + ")"; }

 private:
  std::vector<std::uint16_t> schemes_;
  std::string provider_debug_;
};

}  // namespace quorb::tls
