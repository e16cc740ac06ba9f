#pragma once
// The REALITY certificate verifier: the server's certificate carries an
// Ed25519 key whose HMAC-SHA512 under the handshake's auth key is the
// certificate's signature value. Nothing else about the certificate counts;
// the handshake signature is still checked with the certificate's key.
#include <memory>

#include "tls/config.h"
#include "tls/reality_client.h"
#include "tls/verify.h"

namespace quorb::tls {

class RealityServerCertVerifier final : public ServerCertVerifier {
 public:
  RealityServerCertVerifier(RealityTlsStatePtr state, std::shared_ptr<const CryptoProvider> provider)
      : state_(std::move(state)), provider_(std::move(provider)) {}

  // Sets the state's `verified` when the keyed hash matches.
  TlsResult<void> verify_server_cert(ByteView end_entity_der, std::span<const ByteView> intermediates,
                                     const ServerName& name, ByteView ocsp_response,
                                     std::chrono::system_clock::time_point now) const override;
  TlsResult<void> verify_tls13_signature(ByteView message, ByteView end_entity_der, std::uint16_t scheme,
                                         ByteView signature) const override {
    return verify_tls13_signature_with(provider_->signature_schemes, message, end_entity_der, scheme, signature);
  }
  std::vector<std::uint16_t> supported_verify_schemes() const override { return provider_->signature_schemes; }
  std::string debug_text() const override { return "RealityServerCertVerifier"; }

 private:
  RealityTlsStatePtr state_;
  std::shared_ptr<const CryptoProvider> provider_;
};

}  // namespace quorb::tls
