// The profile reader and compiler over outside text: a document that reads
// has a canonical form that reads back to the same canonical form and digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/coilpath/profile.h"

using namespace quorb;
using namespace quorb::protocol::coilpath;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = ProfileDocument::from_json(ByteView(data, size));
  if (!doc) return 0;
  const std::string canonical = doc->canonical_json();
  auto again = ProfileDocument::from_json(as_bytes(canonical));
  if (!again || again->canonical_json() != canonical) std::abort();
  auto compiled = doc->compile();
  auto compiled_again = again->compile();
  if (compiled.has_value() != compiled_again.has_value()) std::abort();
  if (compiled && compiled->profile_digest != compiled_again->profile_digest) std::abort();
  if (compiled && compiled->sni_authorities.empty()) std::abort();
  return 0;
}
