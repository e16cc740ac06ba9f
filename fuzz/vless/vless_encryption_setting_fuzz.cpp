// The VLESS Encryption setting parser: an accepted setting has usable keys,
// a mode and a padding that fits; its canonical text parses to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "protocol/vless/vless_encryption.h"

using namespace quorb;
using namespace quorb::protocol::vless;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto r = parse_vless_encryption(text);
  if (!r || !*r) return 0;
  const auto& c = **r;
  if (c.keys.empty() || c.xor_mode > 1 || vless_encryption_padding(c.padding) > 65553) std::abort();
  std::string again = fmt::format("mlkem768x25519plus.{}.1rtt", c.xor_mode ? "xorpub" : "native");
  if (c.padding) again += "." + *c.padding;
  for (const auto& k : c.keys) {
    if (k.size() != 32 && k.size() != 1184) std::abort();
    again += "." + base64_encode(k, Base64Alphabet::UrlSafe, false);
  }
  auto second = parse_vless_encryption(again);
  if (!second || !*second || (*second)->keys != c.keys || (*second)->padding != c.padding) std::abort();
  return 0;
}
