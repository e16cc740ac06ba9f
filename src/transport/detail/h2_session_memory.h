#pragma once
// The allocator an HTTP/2 client session runs on.
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <vector>

namespace quorb::transport {

// The blocks a session holds in pages of their own: bytes mapped, and of
// those resident.
struct H2MappedMemory {
  std::size_t mapped = 0;
  std::size_t resident = 0;
};

namespace detail {

// nghttp2's allocations for one session. Blocks of kMapFrom bytes and more
// get pages of their own. The one such block made while the session is
// created is its outbound frame buffer, kept for the session's whole life:
// DATA payload never passes through it, so only the page the frame headers
// go to becomes resident, where a block of the heap would sit on pages other
// buffers already made resident; and once the session has nothing left to
// send, that page is given back. Large blocks made later (a big SETTINGS
// frame or header value being received) hold live bytes and are left alone.
class SessionMemory {
 public:
  // Brackets the session's creation.
  void creating(bool on) { creating_ = on; }
  // Only while nghttp2 has no frame in progress: the frame buffer then holds
  // no live bytes (it is written afresh for every frame).
  void drop_resident();
  nghttp2_mem mem() {
    return nghttp2_mem{this, &SessionMemory::malloc_cb, &SessionMemory::free_cb, &SessionMemory::calloc_cb,
                       &SessionMemory::realloc_cb};
  }
  H2MappedMemory mapped_memory() const;

 private:
  static constexpr std::size_t kMapFrom = 16 * 1024;
  struct Mapping {
    void* at;
    std::size_t size;
    bool frame_buffer;
  };

  void* allocate(std::size_t n);
  std::vector<Mapping>::iterator mapping(void* p);
  void release(void* p);
  void* reallocate(void* p, std::size_t n);

  static SessionMemory& self(void* user) { return *static_cast<SessionMemory*>(user); }
  static void* malloc_cb(std::size_t n, void* user) { return self(user).allocate(n); }
  static void free_cb(void* p, void* user) {
    if (p) self(user).release(p);
  }
  static void* calloc_cb(std::size_t count, std::size_t size, void* user);
  static void* realloc_cb(void* p, std::size_t n, void* user) { return self(user).reallocate(p, n); }

  std::vector<Mapping> mapped_;
  bool creating_ = false;
};

}  // namespace detail
}  // namespace quorb::transport
