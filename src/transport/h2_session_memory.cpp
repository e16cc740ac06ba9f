/*
 * Allocator for the nghttp2 session: blocks of kMapFrom bytes or more get their own anonymous mmap
 * tracked in mapped_, smaller ones come from malloc. Mappings made while creating_ is set count as
 * frame buffers, whose pages drop_resident gives back while the connection idles; mapped_memory
 * reports mapped and resident bytes.
 */
#include "transport/detail/h2_session_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quorb::transport::detail {

// Contents are discarded and the mapping stays; its pages read back as zeros on next touch.
void SessionMemory::drop_resident() {
  for (const auto& m : mapped_)
    if (m.frame_buffer) ::madvise(m.at, m.size, MADV_DONTNEED);
}

H2MappedMemory SessionMemory::mapped_memory() const {
  H2MappedMemory out;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (const auto& m : mapped_) {
    std::vector<unsigned char> in_core((m.size + page - 1) / page);
    out.mapped += m.size;
    // A mapping mincore fails on counts as mapped but not resident; bit 0 of each byte marks a
    // resident page.
    if (::mincore(m.at, m.size, in_core.data()) != 0) continue;
    const auto pages = std::ranges::count_if(in_core, [](unsigned char c) { return (c & 1) != 0; });
    out.resident += page * static_cast<std::size_t>(pages);
  }
  return out;
}

void* SessionMemory::allocate(std::size_t n) {
  if (n < kMapFrom) return std::malloc(n);
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  mapped_.push_back({p, n, creating_});
  return p;
}

std::vector<SessionMemory::Mapping>::iterator SessionMemory::mapping(void* p) {
  return std::ranges::find_if(mapped_, [p](const Mapping& m) { return m.at == p; });
}

void SessionMemory::release(void* p) {
  if (auto it = mapping(p); it != mapped_.end()) {
    ::munmap(it->at, it->size);
    mapped_.erase(it);
  } else {
    std::free(p);
  }
}

void* SessionMemory::reallocate(void* p, std::size_t n) {
  auto it = mapping(p);
  if (it == mapped_.end() && n < kMapFrom) return std::realloc(p, n);
  // A malloc block's old size is its usable size, which can exceed what was asked; copying
  // min(old_size, n) stays inside both blocks.
  const std::size_t old_size = it != mapped_.end() ? it->size : p ? ::malloc_usable_size(p) : 0;
  void* q = allocate(n);
  if (!q) return nullptr;
  if (p) {
    std::memcpy(q, p, std::min(old_size, n));
    release(p);
  }
  return q;
}

void* SessionMemory::calloc_cb(std::size_t count, std::size_t size, void* user) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  if (count * size < kMapFrom) return std::calloc(count, size);
  // Overflow was ruled out above, so count * size is exact here.
  return self(user).allocate(count * size);  // fresh pages are zero
}

}  // namespace quorb::transport::detail
