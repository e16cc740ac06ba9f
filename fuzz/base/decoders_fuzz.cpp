// Text decoders that see outside input: hex, base64, socket address literals.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/bytes.h"
#include "net/protected_dial.h"
#include "net/target_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorb;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto h = hex_decode(text); h && hex_encode(*h).size() != text.size()) std::abort();
  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    for (auto padding : {Base64Padding::Padded, Base64Padding::Unpadded, Base64Padding::Indifferent}) {
      auto b = base64_decode(text, alphabet, padding);
      // Whatever decodes strictly re-encodes to the same text.
      if (b && padding != Base64Padding::Indifferent &&
          base64_encode(*b, alphabet, padding == Base64Padding::Padded) != text)
        std::abort();
    }
  }
  (void)net::parse_socket_addr(text);
  (void)net::TargetAddress::from_host(text).to_string(443);
  return 0;
}
