#include "crypto/secure.h"

#include <cstdlib>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace quorb::crypto {
namespace {

// libcrypto is set up before any runtime thread exists, so that its exit-time
// cleanup runs after those threads have been joined and their per-thread
// random generators freed.
[[maybe_unused]] const bool g_libcrypto_ready =
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr) == 1;

}  // namespace

void random_bytes(MutableByteView out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = std::min<std::size_t>(out.size() - done, std::numeric_limits<int>::max());
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) std::abort();
    done += n;
  }
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void cleanse(MutableByteView data) { cleanse(data.data(), data.size()); }

void cleanse(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace quorb::crypto
