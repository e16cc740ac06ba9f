#pragma once
// The node's side of the Shadowsocks TCP framing for tests: one direction's
// AEAD with its nonce counter, opened or sealed piece by piece.
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "crypto/aead.h"
#include "protocol/shadowsocks/address.h"
#include "protocol/shadowsocks/cipher.h"
#include "protocol/shadowsocks/tcp.h"

namespace quorb::protocol::shadowsocks::test {

// base64 of the bytes 01..10, 01..20, 21..30 and 31..40.
inline constexpr const char* kKey16 = "AQIDBAUGBwgJCgsMDQ4PEA==";
inline constexpr const char* kKey32 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
inline constexpr const char* kIdA = "ISIjJCUmJygpKissLS4vMA==";
inline constexpr const char* kIdB = "MTIzNDU2Nzg5Ojs8PT4/QA==";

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

inline Bytes master_of(const ShadowsocksClientConfig& config) { return shadowsocks_master_key(config.settings).value(); }

// The node's AEAD response: salt and one chunk per payload.
inline Bytes aead_response(const ShadowsocksClientConfig& config, ByteView salt, std::initializer_list<ByteView> chunks) {
  NodeDirection node(config.settings.cipher, master_of(config), salt);
  Bytes out(salt.begin(), salt.end());
  for (ByteView c : chunks) put_bytes(out, node.chunk(c));
  return out;
}

struct Response2022 {
  std::uint8_t type = 1;
  std::uint64_t timestamp = 1;
  std::optional<Bytes> request_salt;  // the client's when absent
};

// The node's 2022 response: salt, fixed header, first payload, chunks.
inline Bytes response_2022(const ShadowsocksTcpState& client, const Response2022& how, ByteView first,
                           std::initializer_list<ByteView> chunks) {
  const ShadowsocksCipher cipher = client.cipher();
  const Bytes salt = seq(cipher.key_len(), 0x77);
  NodeDirection node(cipher, master_of(client.config()), salt);
  Bytes fixed;
  put_u8(fixed, how.type);
  put_be64(fixed, how.timestamp);
  put_bytes(fixed, how.request_salt ? ByteView(*how.request_salt) : client.salt());
  put_be16(fixed, static_cast<std::uint16_t>(first.size()));
  Bytes out = salt;
  put_bytes(out, node.seal(fixed));
  put_bytes(out, node.seal(first));
  for (ByteView c : chunks) put_bytes(out, node.chunk(c));
  return out;
}

// The response of the client's family carrying payload.
inline Bytes response_for(const ShadowsocksTcpState& client, ByteView payload) {
  switch (client.cipher().family()) {
    case ShadowsocksFamily::Plain: return Bytes(payload.begin(), payload.end());
    case ShadowsocksFamily::Aead: {
      const Bytes salt = seq(client.cipher().key_len(), 0x66);
      NodeDirection node(client.cipher(), master_of(client.config()), salt);
      Bytes out = salt;
      for (std::size_t at = 0; at < payload.size(); at += 0x3FFF)
        put_bytes(out, node.chunk(payload.subspan(at, std::min<std::size_t>(0x3FFF, payload.size() - at))));
      return out;
    }
    case ShadowsocksFamily::Aead2022: {
      const std::size_t first = std::min<std::size_t>(payload.size(), 1000);
      Bytes out = response_2022(client, {}, payload.first(first), {});
      // Continue the same direction for the rest.
      const std::size_t s = client.cipher().key_len();
      NodeDirection node(client.cipher(), master_of(client.config()), ByteView(out).first(s));
      (void)node.open(ByteView(out).subspan(s, 11 + s + 16));
      (void)node.open(ByteView(out).subspan(s + 11 + s + 16));
      for (std::size_t at = first; at < payload.size(); at += 0xFFFF)
        put_bytes(out, node.chunk(payload.subspan(at, std::min<std::size_t>(0xFFFF, payload.size() - at))));
      return out;
    }
  }
  return {};
}

// What the client sent after a request without initial payload, decoded as
// the node does; nothing when the bytes do not decode to the end.
inline std::optional<Bytes> node_read_client_stream(const ShadowsocksTcpState& client, ByteView wire) {
  const ShadowsocksCipher cipher = client.cipher();
  if (cipher.family() == ShadowsocksFamily::Plain) {
    auto addr = decode_shadowsocks_address(wire);
    if (!addr) return std::nullopt;
    return Bytes(wire.begin() + addr->used, wire.end());
  }
  const std::size_t s = cipher.key_len();
  if (wire.size() < s) return std::nullopt;
  NodeDirection node(cipher, master_of(client.config()), wire.first(s));
  std::size_t at = s;
  std::size_t used = 0;
  if (cipher.family() == ShadowsocksFamily::Aead) {
    if (!node.open_chunk(wire.subspan(at), &used)) return std::nullopt;  // the address
    at += used;
  } else {
    if (wire.size() < at + 27) return std::nullopt;
    auto fixed = node.open(wire.subspan(at, 27));
    if (!fixed) return std::nullopt;
    const std::size_t v = load_be16(fixed->data() + 9);
    if (wire.size() < at + 27 + v + 16 || !node.open(wire.subspan(at + 27, v + 16))) return std::nullopt;
    at += 27 + v + 16;
  }
  Bytes out;
  while (at < wire.size()) {
    auto part = node.open_chunk(wire.subspan(at), &used);
    if (!part) return std::nullopt;
    put_bytes(out, *part);
    at += used;
  }
  return out;
}

}  // namespace quorb::protocol::shadowsocks::test
