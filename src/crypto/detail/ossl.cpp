/*
 * Frees the libcrypto objects behind the owning handles and looks up digests and ciphers in the
 * default library context. Each algorithm is fetched once and then kept for the life of the
 * process, so later lookups do no fetch.
 */
#include "crypto/detail/ossl.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

namespace quorb::crypto::detail {

void CipherCtxFree::operator()(evp_cipher_ctx_st* p) const { EVP_CIPHER_CTX_free(p); }
void MdCtxFree::operator()(evp_md_ctx_st* p) const { EVP_MD_CTX_free(p); }
void PkeyFree::operator()(evp_pkey_st* p) const { EVP_PKEY_free(p); }

const char* md_name(HashAlg alg) {
  switch (alg) {
    case HashAlg::Md5: return "MD5";
    case HashAlg::Sha1: return "SHA1";
    case HashAlg::Sha224: return "SHA2-224";
    case HashAlg::Sha256: return "SHA2-256";
    case HashAlg::Sha384: return "SHA2-384";
    case HashAlg::Sha512: return "SHA2-512";
    case HashAlg::Sha3_256: return "SHA3-256";
    case HashAlg::Sha3_512: return "SHA3-512";
  }
  // Reached only for a value outside the listed enumerators.
  return "SHA2-256";
}

const EVP_MD* md(HashAlg alg) {
  // The function-local static fetches all eight digests on the first call, and C++ makes that
  // initialisation thread-safe. The indexing assumes the HashAlg values 0 to 7 are the cases of
  // md_name.
  static const auto table = [] {
    std::array<EVP_MD*, 8> t{};
    for (int i = 0; i < 8; ++i) {
      t[i] = EVP_MD_fetch(nullptr, md_name(static_cast<HashAlg>(i)), nullptr);
      // A missing digest means a broken libcrypto installation.
      if (t[i] == nullptr) std::abort();
    }
    return t;
  }();
  return table[static_cast<int>(alg)];
}

const EVP_CIPHER* cipher(const char* name) {
  // Every cipher the kit uses; each is fetched on first use and kept.
  static constexpr const char* kNames[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "ChaCha20-Poly1305",
                                           "AES-128-ECB", "AES-192-ECB", "AES-256-ECB", "AES-128-CTR",
                                           "AES-192-CTR", "AES-256-CTR"};
  constexpr std::size_t kCount = std::size(kNames);
  static EVP_CIPHER* fetched[kCount] = {};
  static std::once_flag once[kCount];
  for (std::size_t i = 0; i < kCount; ++i) {
    if (std::strcmp(kNames[i], name) != 0) continue;
    // call_once makes concurrent first lookups of the same name fetch only once. A failed fetch
    // leaves the entry null, so this call and every later call for that name abort.
    std::call_once(once[i], [i] { fetched[i] = EVP_CIPHER_fetch(nullptr, kNames[i], nullptr); });
    if (fetched[i] == nullptr) std::abort();
    return fetched[i];
  }
  std::abort();
}

}  // namespace quorb::crypto::detail
