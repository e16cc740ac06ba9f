#pragma once
// Owning handles for libcrypto objects and the algorithms fetched once per
// process.
#include <memory>
#include <new>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/detail/handles.h"
#include "crypto/hash.h"

namespace quorb::crypto::detail {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

// libcrypto reports allocation failure as a null pointer; treat it as the
// standard library treats an exhausted heap.
template <class T>
T* checked(T* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Message digests, fetched on first use and kept for the life of the process.
const EVP_MD* md(HashAlg alg);
// Ciphers by name ("AES-128-GCM", ...), fetched once.
const EVP_CIPHER* cipher(const char* name);
// OpenSSL's digest name for a hash.
const char* md_name(HashAlg alg);

}  // namespace quorb::crypto::detail
