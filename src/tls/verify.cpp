/*
 * Checks a TLS server's handshake signatures against the end-entity certificate's public key, and
 * checks its certificate chain and name with libcrypto's X509 store. Each signature check first
 * requires the server's scheme to be one of `allowed`. It then looks the scheme up in a
 * per-version table to get the algorithm and the key type the certificate must have. Root stores
 * share one X509_STORE through a shared_ptr, and the built-in store is built once per process. The
 * chain check parses the leaf and the intermediates, runs X509_verify_cert at the caller's time,
 * and maps the libcrypto error code to a certificate error kind.
 */
#include "tls/verify.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "crypto/detail/x509_cache.h"
#include "crypto/signature.h"
#include "tls/constants.h"
#include "tls/detail/trust_anchors.h"

namespace quorb::tls {
namespace {

// One table row: the code point from the handshake, the algorithm given to PublicKey::verify, and
// the key type the certificate must carry; KT::Other, used only in the TLS 1.2 table, accepts any
// of the three EC curves.
struct SchemeInfo {
  std::uint16_t scheme;
  crypto::SignatureAlgorithm alg;
  crypto::PublicKeyType key;
};

// The schemes a TLS 1.3 handshake signature may use.
constexpr SchemeInfo kTls13Schemes[] = {
    {0x0403, crypto::SignatureAlgorithm::EcdsaSha256, crypto::PublicKeyType::EcP256},
    {0x0503, crypto::SignatureAlgorithm::EcdsaSha384, crypto::PublicKeyType::EcP384},
    {0x0603, crypto::SignatureAlgorithm::EcdsaSha512, crypto::PublicKeyType::EcP521},
    {0x0804, crypto::SignatureAlgorithm::RsaPssSha256, crypto::PublicKeyType::Rsa},
    {0x0805, crypto::SignatureAlgorithm::RsaPssSha384, crypto::PublicKeyType::Rsa},
    {0x0806, crypto::SignatureAlgorithm::RsaPssSha512, crypto::PublicKeyType::Rsa},
    {0x0807, crypto::SignatureAlgorithm::Ed25519, crypto::PublicKeyType::Ed25519},
};

using KT = crypto::PublicKeyType;
using SA = crypto::SignatureAlgorithm;

// TLS 1.2: the ECDSA code points name only the hash.
constexpr SchemeInfo kTls12Schemes[] = {
    {0x0401, SA::RsaPkcs1Sha256, KT::Rsa}, {0x0501, SA::RsaPkcs1Sha384, KT::Rsa},
    {0x0601, SA::RsaPkcs1Sha512, KT::Rsa}, {0x0403, SA::EcdsaSha256, KT::Other},
    {0x0503, SA::EcdsaSha384, KT::Other},  {0x0603, SA::EcdsaSha512, KT::Other},
    {0x0804, SA::RsaPssSha256, KT::Rsa},   {0x0805, SA::RsaPssSha384, KT::Rsa},
    {0x0806, SA::RsaPssSha512, KT::Rsa},   {0x0807, SA::Ed25519, KT::Ed25519},
};

bool is_ec(KT t) { return t == KT::EcP256 || t == KT::EcP384 || t == KT::EcP521; }

std::shared_ptr<x509_store_st> new_store() {
  return std::shared_ptr<x509_store_st>(X509_STORE_new(), X509_STORE_free);
}

// Missing issuers, self-signed certificates and chains that are too long all become UnknownIssuer;
// name mismatches carry the server name's text; any unlisted code becomes Other with libcrypto's
// text for that code.
TlsError chain_error(int err, const ServerName& name) {
  using K = CertificateErrorKind;
  switch (err) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return TlsError::invalid_certificate(K::NotValidForName, name.to_string());
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG: return TlsError::invalid_certificate(K::UnknownIssuer);
    case X509_V_ERR_CERT_HAS_EXPIRED: return TlsError::invalid_certificate(K::Expired);
    case X509_V_ERR_CERT_NOT_YET_VALID: return TlsError::invalid_certificate(K::NotValidYet);
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return TlsError::invalid_certificate(K::BadSignature);
    case X509_V_ERR_INVALID_PURPOSE: return TlsError::invalid_certificate(K::InvalidPurpose);
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return TlsError::invalid_certificate(K::BadEncoding);
    default: return TlsError::invalid_certificate(K::Other, X509_verify_cert_error_string(err));
  }
}

}  // namespace

TlsResult<void> verify_tls13_signature_with(std::span<const std::uint16_t> allowed, ByteView message,
                                            ByteView end_entity_der, std::uint16_t scheme, ByteView signature) {
  // The offered-list check comes first, so an offered code point that TLS 1.3 forbids still fails
  // at the table lookup. For example, 0x0401 passes here but fails below.
  if (std::ranges::find(allowed, scheme) == allowed.end())
    return fail(TlsError::illegal("server chose a signature scheme that was not offered"));
  auto info = std::ranges::find_if(kTls13Schemes, [&](const SchemeInfo& s) { return s.scheme == scheme; });
  if (info == std::end(kTls13Schemes)) return fail(TlsError::illegal("signature scheme not allowed in TLS 1.3"));
  auto key = crypto::PublicKey::from_x509_der(end_entity_der);
  if (!key) return fail(TlsError::invalid_certificate(CertificateErrorKind::BadEncoding));
  // TLS 1.3 ties each ECDSA scheme to one curve: 0x0403 with a P-384 key fails here.
  if (key->type() != info->key) return fail(TlsError::illegal("signature scheme does not fit the certificate key"));
  if (!key->verify(info->alg, message, signature))
    return fail(TlsError::peer_misbehaved(AlertDescription::DecryptError, "invalid CertificateVerify signature"));
  return {};
}

TlsResult<void> verify_tls12_signature_with(std::span<const std::uint16_t> allowed, ByteView message,
                                            ByteView end_entity_der, std::uint16_t scheme, ByteView signature) {
  if (std::ranges::find(allowed, scheme) == allowed.end())
    return fail(TlsError::illegal("server chose a signature scheme that was not offered"));
  auto info = std::ranges::find_if(kTls12Schemes, [&](const SchemeInfo& s) { return s.scheme == scheme; });
  if (info == std::end(kTls12Schemes)) return fail(TlsError::illegal("signature scheme not allowed in TLS 1.2"));
  auto key = crypto::PublicKey::from_x509_der(end_entity_der);
  if (!key) return fail(TlsError::invalid_certificate(CertificateErrorKind::BadEncoding));
  // Example: 0x0503 is an Other row, so a P-256 key fits because is_ec accepts it; 0x0401 with an
  // Ed25519 key does not fit.
  bool fits = info->key == KT::Other ? is_ec(key->type()) : key->type() == info->key;
  if (!fits) return fail(TlsError::illegal("signature scheme does not fit the certificate key"));
  if (!key->verify(info->alg, message, signature))
    return fail(TlsError::peer_misbehaved(AlertDescription::DecryptError, "invalid ServerKeyExchange signature"));
  return {};
}

RootStore RootStore::builtin() {
  // The function-local static is initialized once, even under concurrent first calls; later calls
  // copy a handle to the same store. Anchors that fail to parse or to be added are skipped and not
  // counted in size().
  static const RootStore store = [] {
    auto s = new_store();
    std::size_t n = 0;
    for (ByteView der : detail::builtin_trust_anchor_ders())
      // Uncached: parsed once, they would only push the certificates of
      // live connections out of the shared cache.
      if (auto x = crypto::detail::parse_x509(der); x && X509_STORE_add_cert(s.get(), x.get()) == 1) ++n;
    return RootStore(std::move(s), n);
  }();
  return store;
}

Result<RootStore, std::string> RootStore::from_der(std::span<const Bytes> certs) {
  auto s = new_store();
  std::size_t n = 0;
  for (const Bytes& der : certs) {
    auto x = crypto::detail::parse_x509_shared(der);
    // The position is 1-based: if the third blob fails, the message names certificate 3.
    if (!x) return fail(fmt::format("certificate {} is not a valid X.509 certificate", n + 1));
    X509_STORE_add_cert(s.get(), x.get());
    ++n;
  }
  return RootStore(std::move(s), n);
}

TlsResult<void> WebPkiServerVerifier::verify_server_cert(ByteView end_entity_der,
                                                         std::span<const ByteView> intermediates,
                                                         const ServerName& name, ByteView,
                                                         std::chrono::system_clock::time_point now) const {
  auto leaf = crypto::detail::parse_x509_shared(end_entity_der);
  if (!leaf) return fail(TlsError::invalid_certificate(CertificateErrorKind::BadEncoding));
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(sk_X509_new_null(),
                                                                    [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  for (ByteView der : intermediates) {
    auto x = crypto::detail::parse_x509_shared(der);
    if (!x) return fail(TlsError::invalid_certificate(CertificateErrorKind::BadEncoding));
    // sk_X509_pop_free in the stack's deleter frees each pushed element, while x's own holder also
    // releases its reference, so each push takes an extra reference. On push failure that
    // reference is dropped before throwing.
    X509_up_ref(x.get());
    if (sk_X509_push(chain.get(), x.get()) == 0) {
      X509_free(x.get());
      throw std::bad_alloc();
    }
  }
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  // Allocation or init failure gives a general error, not a certificate error.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots_.get(), leaf.get(), chain.get()) != 1)
    return fail(TlsError::general("certificate verification could not start"));
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
  // With PARTIAL_CHAIN, a chain may end at any certificate in the store, not only at a self-signed
  // root, so an intermediate added as an anchor is enough.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // The name is matched against subjectAltName only, never the subject's common name, and
  // partial-label wildcards such as "w*.example.com" are refused.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // IP names are compared as raw address bytes against iPAddress entries; every other name is
  // checked as a DNS name.
  if (name.is_ip()) {
    X509_VERIFY_PARAM_set1_ip(param, name.ip_bytes().data(), name.ip_bytes().size());
  } else {
    X509_VERIFY_PARAM_set1_host(param, name.dns_name().data(), name.dns_name().size());
  }
  if (X509_verify_cert(ctx.get()) == 1) return {};
  return fail(chain_error(X509_STORE_CTX_get_error(ctx.get()), name));
}

// Reports counts only: the number of anchors in the store and of offered schemes.
std::string WebPkiServerVerifier::debug_text() const {
  return fmt::format("WebPkiServerVerifier {{ roots: {}, schemes: {} }}", roots_.size(), schemes_.size());
}

}  // namespace quorb::tls
