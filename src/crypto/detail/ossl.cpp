#include "crypto/detail/ossl.h"

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace quorb::crypto::detail {

void CipherCtxFree::operator()(evp_cipher_ctx_st* p) const { EVP_CIPHER_CTX_free(p); }
void MdCtxFree::operator()(evp_md_ctx_st* p) const { EVP_MD_CTX_free(p); }
void MacCtxFree::operator()(evp_mac_ctx_st* p) const { EVP_MAC_CTX_free(p); }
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
  return "SHA2-256";
}

const EVP_MD* md(HashAlg alg) {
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
  static std::mutex mu;
  static std::map<std::string, EVP_CIPHER*, std::less<>> fetched;
  std::lock_guard lock(mu);
  auto it = fetched.find(name);
  if (it != fetched.end()) return it->second;
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) std::abort();
  fetched.emplace(name, c);
  return c;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) std::abort();
    return m;
  }();
  return mac;
}

}  // namespace quorb::crypto::detail
