// The reader of a VMess node's response: header, masked lengths, chunks.
// Byte 0: bits 0-1 the security (AES-128-GCM, ChaCha20-Poly1305, none, none),
// bit 2 puts a valid response header in front, bits 3-7 the feed step. The
// rest is the node's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/aead.h"
#include "protocol/vmess/body.h"

using namespace quorb;
using namespace quorb::protocol::vmess;

namespace {

// Fixed values make the static header below match the keys the reader gets: key bytes 0x10..0x1f,
// IV bytes 0x80..0x8f, auth 0x5a.
VmessHandshake fixed_handshake() {
  VmessHandshake hs;
  for (std::size_t i = 0; i < 16; ++i) {
    hs.response_key[i] = static_cast<std::uint8_t>(0x10 + i);
    hs.response_iv[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  hs.response_auth = 0x5a;
  return hs;
}

// Seals a 2-byte length of 4, then the 4-byte header led by response_auth. Each seal appends the
// plaintext plus a 16-byte tag, so the result is 18 + 20 = 38 bytes.
Bytes valid_header(const VmessHandshake& hs) {
  auto seal = [](ByteView key, ByteView nonce, ByteView plain, Bytes& out) {
    auto aead = crypto::Aead::create(crypto::AeadAlg::Aes128Gcm, key.first(16));
    // The offset where this seal's output starts, taken before the resize.
    std::size_t at = out.size();
    out.resize(at + plain.size() + 16);
    if (!aead || !aead->seal(nonce.first(12), {}, plain, MutableByteView(out).subspan(at))) std::abort();
  };
  const std::uint8_t plain[4] = {hs.response_auth, 0, 0, 0};
  const std::uint8_t len[2] = {0, 4};
  Bytes out;
  seal(vmess_kdf(hs.response_key, {as_bytes("AEAD Resp Header Len Key")}),
       vmess_kdf(hs.response_iv, {as_bytes("AEAD Resp Header Len IV")}), len, out);
  seal(vmess_kdf(hs.response_key, {as_bytes("AEAD Resp Header Key")}),
       vmess_kdf(hs.response_iv, {as_bytes("AEAD Resp Header IV")}), plain, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Built once per process and shared by every run.
  static const VmessHandshake hs = fixed_handshake();
  static const Bytes header = valid_header(hs);
  // None is listed twice so that every value of the 2-bit selector maps to a security.
  static constexpr VmessSecurity::Value kSecurities[4] = {VmessSecurity::Aes128Gcm, VmessSecurity::Chacha20Poly1305,
                                                          VmessSecurity::None, VmessSecurity::None};
  const std::uint8_t control = data[0];
  auto reader = VmessResponseReader::create(hs, kSecurities[control & 3]);
  if (!reader) std::abort();

  Bytes wire;
  // With bit 2 set, the 38-byte header goes in front of the input.
  if (control & 4) wire = header;
  wire.insert(wire.end(), data + 1, data + size);
  // control >> 3 runs from 0 to 31, so the step runs from 1 to 1148. For example, 0x28 gives 5, so
  // the step is 186.
  const std::size_t step = 1 + (control >> 3) * 37;

  std::size_t delivered = 0;
  ByteView rest(wire);
  while (!rest.empty()) {
    // feed sees at most one step and returns how many bytes it took.
    auto took = reader->feed(rest.first(std::min(step, rest.size())));
    if (!took) {
      if (!reader->failed() || reader->feed(rest).has_value()) std::abort();  // failures stick
      break;
    }
    rest = rest.subspan(*took);
    ByteView plain = reader->plaintext();
    delivered += plain.size();
    // Draining the plaintext here keeps the next pass from counting it again.
    reader->consume(plain.size());
    // Neither taking bytes nor yielding plaintext would make the loop spin forever.
    if (*took == 0 && plain.empty()) std::abort();  // no progress
  }
  // Plaintext cannot exceed the bytes fed.
  if (delivered > wire.size()) std::abort();
  return 0;
}
