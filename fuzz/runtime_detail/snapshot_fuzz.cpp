// Runtime snapshots from outside text: the reader fails cleanly or gives
// the snapshot that the parsed value gives.
#include <cstddef>
#include <cstdint>

#include "properties.h"
#include "runtime_detail/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorb::runtime_detail;
  fuzz::read_both_ways<RuntimeSnapshot>({reinterpret_cast<const char*>(data), size});
  return 0;
}
