// Mixed-listener traces from outside text: the reader fails cleanly or
// gives the trace that the parsed value gives.
#include <cstddef>
#include <cstdint>

#include "properties.h"
#include "runtime_detail/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorb::runtime_detail;
  fuzz::read_both_ways<MixedListenerTrace>({reinterpret_cast<const char*>(data), size});
  return 0;
}
