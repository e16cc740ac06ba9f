/*
 * Checks a REALITY server certificate by a keyed hash instead of a chain: the DER certificate is
 * parsed, its key must be Ed25519 and 32 bytes long, and HMAC-SHA512 of that key under the auth
 * key stored in the shared state must equal the certificate's signature bytes.
 */
#include "tls/reality_verifier.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "crypto/hmac.h"
#include "crypto/secure.h"

namespace quorb::tls {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

TlsResult<void> RealityServerCertVerifier::verify_server_cert(ByteView der, std::span<const ByteView>,
                                                              const ServerName&, ByteView,
                                                              std::chrono::system_clock::time_point) const {
  using K = CertificateErrorKind;
  auto key = state_->auth_key();
  // The auth key is written by the ClientHello modifier; without it no hash can be checked.
  if (!key) return fail(TlsError::general("REALITY auth key not derived"));

  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // The parse must consume exactly the given bytes; trailing data counts as bad encoding.
  if (!cert || p != der.data() + der.size()) return fail(TlsError::invalid_certificate(K::BadEncoding));

  ASN1_OBJECT* alg = nullptr;
  const unsigned char* public_key = nullptr;
  int public_key_len = 0;
  if (X509_PUBKEY_get0_param(&alg, &public_key, &public_key_len, nullptr, X509_get_X509_PUBKEY(cert.get())) != 1)
    return fail(TlsError::invalid_certificate(K::BadEncoding));
  if (OBJ_obj2nid(alg) != NID_ED25519) return fail(TlsError::invalid_certificate(K::BadSignature));
  if (public_key_len != 32) return fail(TlsError::invalid_certificate(K::BadEncoding));

  crypto::Digest mac = crypto::hmac(crypto::HashAlg::Sha512, *key, ByteView(public_key, 32));
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert.get());
  // A certificate without a signature compares as empty bytes.
  ByteView signature_value = signature ? ByteView(ASN1_STRING_get0_data(signature), ASN1_STRING_length(signature))
                                       : ByteView();
  if (!crypto::constant_time_equal(mac.view(), signature_value))
    return fail(TlsError::invalid_certificate(K::BadSignature));
  // The only place shown that sets the flag run_reality_handshake checks after the handshake.
  state_->set_verified();
  return {};
}

}  // namespace quorb::tls
