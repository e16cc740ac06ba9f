/*
 * Parses DER certificates with libcrypto and keeps up to 16 recently parsed ones, each of at most
 * 16 KiB of DER, in a mutex-guarded vector ordered most recently used first. parse_x509_shared
 * looks for an exact byte match in that vector. On a hit it moves the entry to the front; on a
 * miss it parses the bytes and inserts the result at the front, dropping the last entry when the
 * vector is full.
 */
#include "crypto/detail/x509_cache.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace quorb::crypto::detail {
namespace {

constexpr std::size_t kCachedCertificates = 16;
constexpr std::size_t kLargestCachedDer = 16 * 1024;

struct Entry {
  Bytes der;
  SharedX509 cert;
};

// Most recently used first.
class Cache {
 public:
  SharedX509 find(ByteView der) {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find_if(entries_, [&](const Entry& e) {
      return e.der.size() == der.size() && std::memcmp(e.der.data(), der.data(), der.size()) == 0;
    });
    if (it == entries_.end()) return nullptr;
    // Moves the hit to the front and shifts the entries before it back one place, so the vector
    // stays in recency order and the back is the eviction candidate.
    std::rotate(entries_.begin(), it, it + 1);
    return entries_.front().cert;
  }

  void add(ByteView der, SharedX509 cert) {
    std::lock_guard lock(mutex_);
    if (entries_.size() == kCachedCertificates) entries_.pop_back();
    entries_.insert(entries_.begin(), Entry{Bytes(der.begin(), der.end()), std::move(cert)});
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Never destroyed: certificates must not be freed after libcrypto's own
// clean-up at exit.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

X509Ptr parse_x509(ByteView der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 advances p past what it consumed, so a valid certificate followed by extra bytes is
  // refused.
  if (x && p != der.data() + der.size()) x.reset();
  return x;
}

SharedX509 parse_x509_shared(ByteView der) {
  if (der.empty()) return nullptr;
  if (der.size() > kLargestCachedDer) return parse_x509(der);
  if (SharedX509 hit = cache().find(der)) return hit;
  SharedX509 cert = parse_x509(der);
  if (cert) cache().add(der, cert);
  return cert;
}

}  // namespace quorb::crypto::detail
