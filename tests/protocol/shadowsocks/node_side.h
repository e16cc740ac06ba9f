#pragma once
// The node's side of the Shadowsocks TCP framing for tests: one direction's
// AEAD with its nonce counter, opened or sealed piece by piece.
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "crypto/aead.h"
#include "protocol/shadowsocks/cipher.h"

namespace quorb::protocol::shadowsocks::test {

inline Bytes seq(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

class NodeDirection {
 public:
  // The direction keyed by the subkey of master and salt.
  NodeDirection(ShadowsocksCipher cipher, ByteView master, ByteView salt)
      : aead_(crypto::Aead::create(cipher.aead_alg(), shadowsocks_derive_subkey(cipher, master, salt).value()).value()) {}

  Bytes seal(ByteView plain) {
    Bytes out(plain.size() + 16);
    (void)aead_.seal(next_nonce(), {}, plain, out).value();
    return out;
  }
  std::optional<Bytes> open(ByteView sealed) {
    if (sealed.size() < 16) return std::nullopt;
    Bytes out(sealed.size() - 16);
    if (!aead_.open(next_nonce(), {}, sealed, out)) return std::nullopt;
    return out;
  }
  // Length piece and payload piece.
  Bytes chunk(ByteView payload) {
    std::uint8_t len[2];
    store_be16(len, static_cast<std::uint16_t>(payload.size()));
    Bytes out = seal(len);
    put_bytes(out, seal(payload));
    return out;
  }
  // Opens one chunk from the start of buf; the bytes used go to *used.
  std::optional<Bytes> open_chunk(ByteView buf, std::size_t* used) {
    if (buf.size() < 18) return std::nullopt;
    auto len = open(buf.first(18));
    if (!len) return std::nullopt;
    const std::size_t n = load_be16(len->data());
    if (buf.size() < 18 + n + 16) return std::nullopt;
    *used = 18 + n + 16;
    return open(buf.subspan(18, n + 16));
  }
  std::uint64_t counter() const { return counter_; }

 private:
  std::array<std::uint8_t, 12> next_nonce() {
    std::array<std::uint8_t, 12> n{};
    for (int i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
    ++counter_;
    return n;
  }
  crypto::Aead aead_;
  std::uint64_t counter_ = 0;
};

}  // namespace quorb::protocol::shadowsocks::test
