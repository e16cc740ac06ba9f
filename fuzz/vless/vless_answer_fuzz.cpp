// The server answer of the VLESS Encryption handshake: bytes that were not
// sealed under the handshake key are refused with the crypto error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/key_exchange.h"
#include "protocol/vless/vless_encryption.h"

using namespace quorb;
using namespace quorb::protocol::vless;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto server = crypto::x25519_generate();
  VlessEncryptionConfig config{{Bytes(server.public_key.begin(), server.public_key.end())}, std::nullopt, data[0] % 2u};
  auto client = VlessEncryptionClient::start(config);
  if (!client) std::abort();
  auto r = client->read_answer(ByteView(data, size));
  if (r || r.error().to_string() != "VLESS Encryption cryptographic error") std::abort();
  return 0;
}
