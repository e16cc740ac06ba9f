#include "crypto/kdf.h"

#include <algorithm>

#include "crypto/hmac.h"
#include "crypto/secure.h"

namespace quorb::crypto {

Digest hkdf_extract(HashAlg alg, ByteView salt, ByteView ikm) {
  // An absent salt is a string of zeros of the hash length; an empty HMAC key
  // pads to the same block, so the empty salt serves as is.
  return hmac(alg, salt, ikm);
}

CryptoResult<void> hkdf_expand(HashAlg alg, ByteView prk, ByteView info, MutableByteView out) {
  const std::size_t n = digest_size(alg);
  if (out.size() > 255 * n) return crypto_fail(CryptoErrorKind::InvalidArgument, "hkdf output too long");
  Digest t;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    t = hmac(alg, prk, {t.view(), info, ByteView{&counter, 1}});
    const std::size_t take = std::min(n, out.size() - done);
    std::copy_n(t.data(), take, out.data() + done);
    done += take;
  }
  cleanse(t.data(), t.size());
  return {};
}

CryptoResult<void> hkdf(HashAlg alg, ByteView salt, ByteView ikm, ByteView info, MutableByteView out) {
  Digest prk = hkdf_extract(alg, salt, ikm);
  auto r = hkdf_expand(alg, prk, info, out);
  cleanse(prk.data(), prk.size());
  return r;
}

void evp_bytes_to_key_md5(ByteView password, MutableByteView out) {
  Hasher md5(HashAlg::Md5);
  Digest d;
  std::size_t done = 0;
  while (done < out.size()) {
    md5.update(d.view());
    md5.update(password);
    d = md5.finish();
    const std::size_t take = std::min(d.size(), out.size() - done);
    std::copy_n(d.data(), take, out.data() + done);
    done += take;
  }
  cleanse(d.data(), d.size());
}

}  // namespace quorb::crypto
