// The Trojan UDP reply parser: whatever it accepts encodes back to the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/trojan/request.h"

using namespace quorb;
using namespace quorb::protocol::trojan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView packet(data, size);
  auto parsed = trojan_decode_udp_packet(packet);
  if (!parsed) return 0;
  auto again = trojan_encode_udp_packet(parsed->source, parsed->port, parsed->payload);
  if (!again || !std::equal(again->begin(), again->end(), packet.begin(), packet.end())) std::abort();
  return 0;
}
