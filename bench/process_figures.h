// What a benchmark reads of its own process: CPU time and heap in use.
#pragma once
#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>

namespace quorb::bench {

// CPU seconds (user and system) this process used so far.
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Bytes of heap in use (arena chunks and mapped blocks).
inline std::int64_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

}  // namespace quorb::bench
