#pragma once
// Key derivation: HKDF (RFC 5869) and OpenSSL's EVP_BytesToKey with MD5.
#include "crypto/error.h"
#include "crypto/hash.h"

namespace quorb::crypto {

Digest hkdf_extract(HashAlg alg, ByteView salt, ByteView ikm);
// Fills `out`; more than 255 blocks of output is an InvalidArgument error.
CryptoResult<void> hkdf_expand(HashAlg alg, ByteView prk, ByteView info, MutableByteView out);
CryptoResult<void> hkdf(HashAlg alg, ByteView salt, ByteView ikm, ByteView info, MutableByteView out);

// EVP_BytesToKey with MD5, no salt, one iteration: D1 = MD5(password),
// Di = MD5(Di-1 || password); the key is D1 || D2 || ... cut to out.size().
void evp_bytes_to_key_md5(ByteView password, MutableByteView out);

}  // namespace quorb::crypto
