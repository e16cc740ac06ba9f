/*
 * Checks Shadowsocks UDP packets: the client packet each cipher family produces, and how node
 * replies are decoded. node_open opens a client packet the way a node would, and node_reply_2022
 * builds 2022 replies by hand from the same key helpers. A fixed clock makes the 2022 timestamp
 * exact. Size tables and truncation cases pin down where each layout's headers, tags and padding
 * sit.
 */
#include "protocol/shadowsocks/udp.h"

#include <gtest/gtest.h>

#include "crypto/aes.h"
#include "node_side.h"
#include "protocol/shadowsocks/detail/block_ciphers.h"

namespace quorb::protocol::shadowsocks {
namespace {

using test::seq;
using test::kKey16;
using test::kKey32;
using test::kIdA;
using test::kIdB;


// Encodes as 7 bytes: type (1), four address bytes and a 2-byte port.
const net::TargetAddress kIpv4 = net::TargetAddress::ipv4({127, 0, 0, 1});
const ManualClock kClock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));

// An empty password picks a default by family: a text password for plain and legacy AEAD, or a
// test key of the cipher's key length for 2022.
ShadowsocksClientConfig udp_config_of(ShadowsocksCipher cipher, std::string password = {}) {
  if (password.empty()) {
    password = cipher.family() != ShadowsocksFamily::Aead2022 ? "quorb-test-password"
               : cipher.key_len() == 16                         ? kKey16
                                                                : kKey32;
  }
  return ShadowsocksClientConfig{"test", ShadowsocksSettings{"node", password, cipher}, std::nullopt};
}

// Opens a sealed buffer with no associated data. The output is 16 bytes shorter to drop the tag,
// and a failed tag fails the test.
Bytes open_aead(crypto::AeadAlg alg, ByteView key, ByteView nonce, ByteView sealed) {
  auto aead = crypto::Aead::create(alg, key).value();
  Bytes plain(sealed.size() - 16);
  EXPECT_TRUE(aead.open(nonce, {}, sealed, plain));
  return plain;
}

Bytes seal_aead(crypto::AeadAlg alg, ByteView key, ByteView nonce, ByteView plain) {
  auto aead = crypto::Aead::create(alg, key).value();
  Bytes sealed(plain.size() + 16);
  EXPECT_TRUE(aead.seal(nonce, {}, plain, sealed));
  return sealed;
}

// What the node recovers. The two ids stay 0 for legacy AEAD, which has no session header.
struct NodeView {
  std::uint64_t session_id = 0;
  std::uint64_t packet_id = 0;
  Bytes body;  // the main header and payload, or address and payload
};

// Opens a client packet as the node does.
NodeView node_open(const ShadowsocksClientConfig& config, ByteView packet) {
  const ShadowsocksCipher cipher = config.settings.cipher;
  const Bytes master = test::master_of(config);
  const auto ids = shadowsocks2022_identity_keys(config.settings).value();
  NodeView v;
  // Legacy AEAD: the salt, then one sealed body under a subkey from the salt, with an all-zero
  // nonce.
  if (cipher.family() == ShadowsocksFamily::Aead) {
    const std::size_t s = cipher.key_len();
    const Bytes key = shadowsocks_derive_subkey(cipher, master, packet.first(s)).value();
    v.body = open_aead(cipher.aead_alg(), key, std::array<std::uint8_t, 12>{}, packet.subspan(s));
  } else if (cipher == ShadowsocksCipher::Blake3Chacha20Poly1305) {
    Bytes body(packet.size() - 24 - 16);
    EXPECT_TRUE(detail::xchacha20_poly1305_open(master, packet.first<24>(), packet.subspan(24), body));
    v.session_id = load_be64(body.data());
    v.packet_id = load_be64(body.data() + 8);
    v.body.assign(body.begin() + 16, body.end());
  } else {
    // 2022 AES: the first block is the separate header, AES-encrypted under the first identity
    // key, or under the user key when there are none.
    std::array<std::uint8_t, 16> sep;
    EXPECT_TRUE(detail::aes_decrypt_block(ids.empty() ? master : ids.front(), packet.first<16>(), sep));
    // Each identity header, decrypted and XORed with the separate header, must equal the hash of
    // the next key in the chain. The last header hashes the user key.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::array<std::uint8_t, 16> block;
      EXPECT_TRUE(detail::aes_decrypt_block(ids[i], packet.subspan(16 + 16 * i).first<16>(), block));
      for (int b = 0; b < 16; ++b) block[b] ^= sep[b];
      EXPECT_EQ(block, shadowsocks2022_key_hash(i + 1 < ids.size() ? ByteView(ids[i + 1]) : ByteView(master)));
    }
    v.session_id = load_be64(sep.data());
    v.packet_id = load_be64(sep.data() + 8);
    const Bytes key = shadowsocks2022_udp_session_subkey(cipher, master, v.session_id).value();
    // The body is sealed under the session subkey. The nonce is the last 12 bytes of the separate
    // header.
    v.body = open_aead(cipher.aead_alg(), key, ByteView(sep).subspan(4), packet.subspan(16 + 16 * ids.size()));
  }
  return v;
}

// A node's 2022 reply with the given padding, source and payload.
// The padding length field claims `claimed` bytes when given.
Bytes node_reply_2022(const ShadowsocksClientConfig& config, std::size_t padding, ByteView address, ByteView payload,
                      std::optional<std::uint16_t> claimed = std::nullopt) {
  const ShadowsocksCipher cipher = config.settings.cipher;
  const Bytes master = test::master_of(config);
  Bytes main;
  // A 19-byte server header: type 1, timestamp 5, a client session id, and the 2-byte padding
  // length.
  put_u8(main, 1);
  put_be64(main, 5);
  put_be64(main, 0x1122334455667788);
  put_be16(main, claimed.value_or(static_cast<std::uint16_t>(padding)));
  main.resize(main.size() + padding, 0xee);
  put_bytes(main, address);
  put_bytes(main, payload);
  // The separate header: an 8-byte server session id, then packet id 7.
  Bytes sep = seq(8, 0xa0);
  put_be64(sep, 7);
  if (cipher == ShadowsocksCipher::Blake3Chacha20Poly1305) {
    const Bytes nonce = seq(24, 0x10);
    Bytes body = sep;
    put_bytes(body, main);
    Bytes out = nonce;
    out.resize(24 + body.size() + 16);
    EXPECT_TRUE(detail::xchacha20_poly1305_seal(master, std::span<const std::uint8_t, 24>(nonce.data(), 24), body,
                                                MutableByteView(out).subspan(24)));
    return out;
  }
  // AES replies encrypt the separate header with the user key directly and add no identity
  // headers.
  const Bytes key = shadowsocks2022_udp_session_subkey(cipher, master, load_be64(sep.data())).value();
  Bytes out(16);
  EXPECT_TRUE(crypto::aes_encrypt_block(master, std::span<const std::uint8_t, 16>(sep.data(), 16),
                                        std::span<std::uint8_t, 16>(out.data(), 16)));
  put_bytes(out, seal_aead(cipher.aead_alg(), key, ByteView(sep).subspan(4), main));
  return out;
}

TEST(ShadowsocksUdpTest, ClientPacketsByFamily) {
  const Bytes payload = seq(10, 0x30);
  const Bytes address = encode_shadowsocks_address(kIpv4, 53).value();  // 7 bytes
  struct Row {
    ShadowsocksCipher::Value cipher;
    std::string password;
    std::size_t size;
  };
  // Sizes per layout. 2022 adds an 11-byte main header (type, timestamp, padding length), and AES
  // 2022 adds 16 bytes per identity key before it. ChaCha 2022 uses a 24-byte nonce plus a 16-byte
  // id header instead of the 16-byte AES block.
  const Row rows[] = {
      {ShadowsocksCipher::Plain, "", 7 + 10},
      {ShadowsocksCipher::Aes128Gcm, "", 16 + 7 + 10 + 16},
      {ShadowsocksCipher::Aes256Gcm, "", 32 + 7 + 10 + 16},
      {ShadowsocksCipher::Chacha20IetfPoly1305, "", 32 + 7 + 10 + 16},
      {ShadowsocksCipher::Blake3Aes128Gcm, "", 16 + 11 + 7 + 10 + 16},
      {ShadowsocksCipher::Blake3Aes256Gcm, "", 16 + 11 + 7 + 10 + 16},
      {ShadowsocksCipher::Blake3Aes128Gcm, std::string(kIdA) + ":" + kIdB + ":" + kKey16, 32 + 16 + 11 + 7 + 10 + 16},
      {ShadowsocksCipher::Blake3Aes256Gcm, std::string(kKey32) + ":" + kKey32, 16 + 16 + 11 + 7 + 10 + 16},
      {ShadowsocksCipher::Blake3Chacha20Poly1305, "", 24 + 16 + 11 + 7 + 10 + 16},
  };
  for (const Row& row : rows) {
    const ShadowsocksCipher cipher = row.cipher;
    const auto config = udp_config_of(cipher, row.password);
    const Bytes packet = shadowsocks_encrypt_udp_packet(config, kIpv4, 53, payload, kClock).value();
    EXPECT_EQ(packet.size(), row.size) << cipher.name();
    if (cipher.family() == ShadowsocksFamily::Plain) continue;
    NodeView v = node_open(config, packet);
    Bytes expected;
    if (cipher.family() == ShadowsocksFamily::Aead2022) {
      // A fresh session starts its packet ids at 1. The client main header holds type 0, the
      // timestamp and a padding length of 0.
      EXPECT_EQ(v.packet_id, 1u);
      put_u8(expected, 0);
      put_be64(expected, 1700000000);
      put_be16(expected, 0);
    }
    put_bytes(expected, address);
    put_bytes(expected, payload);
    EXPECT_EQ(v.body, expected) << cipher.name();

    // Every packet is a new session.
    if (cipher.family() == ShadowsocksFamily::Aead2022) {
      const Bytes again = shadowsocks_encrypt_udp_packet(config, kIpv4, 53, payload, kClock).value();
      EXPECT_NE(node_open(config, again).session_id, v.session_id);
    }
  }
}

TEST(ShadowsocksUdpTest, EncodeErrors) {
  // A 16-byte key for the 32-byte Blake3Aes256Gcm is refused. A 300-byte domain does not fit its
  // one-byte length field.
  EXPECT_EQ(shadowsocks_encrypt_udp_packet(udp_config_of(ShadowsocksCipher::Blake3Aes256Gcm, kKey16), kIpv4, 1, {}).error(),
            ShadowsocksError::crypto("invalid aead-2022 key length"));
  EXPECT_EQ(shadowsocks_encrypt_udp_packet(udp_config_of(ShadowsocksCipher::Aes128Gcm), net::TargetAddress::domain(std::string(300, 'x')), 1, {})
                .error(),
            ShadowsocksError::invalid_domain_encoding());
}

TEST(ShadowsocksUdpTest, DecodesReplies) {
  const Bytes source = encode_shadowsocks_address(net::TargetAddress::ipv4({9, 9, 9, 9}), 5353).value();
  // Legacy AEAD: salt, sealed address and payload.
  for (auto c : {ShadowsocksCipher::Aes128Gcm, ShadowsocksCipher::Chacha20IetfPoly1305}) {
    const auto config = udp_config_of(c);
    const ShadowsocksCipher cipher = c;
    const Bytes salt = seq(cipher.key_len(), 0x44);
    Bytes plain = source;
    put_bytes(plain, "answer");
    Bytes reply = salt;
    put_bytes(reply, seal_aead(cipher.aead_alg(), shadowsocks_derive_subkey(cipher, test::master_of(config), salt).value(),
                               std::array<std::uint8_t, 12>{}, plain));
    auto r = decode_shadowsocks_udp_reply(config, reply);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->address, net::TargetAddress::ipv4({9, 9, 9, 9}));
    EXPECT_EQ(r->port, 5353);
    EXPECT_EQ(as_chars(r->payload), "answer");
    // Flipping the first byte after the salt breaks the tag.
    reply[cipher.key_len()] ^= 1;
    EXPECT_EQ(decode_shadowsocks_udp_reply(config, reply).error(), ShadowsocksError::crypto("decrypt udp payload failed"));
  }

  // 2022: the address follows the 19-byte server header and the padding.
  for (auto c : {ShadowsocksCipher::Blake3Aes128Gcm, ShadowsocksCipher::Blake3Aes256Gcm,
                 ShadowsocksCipher::Blake3Chacha20Poly1305}) {
    for (std::size_t padding : {0, 5}) {
      const auto config = udp_config_of(c);
      Bytes reply = node_reply_2022(config, padding, source, as_bytes("pong"));
      auto r = decode_shadowsocks_udp_reply(config, reply);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->port, 5353);
      EXPECT_EQ(as_chars(r->payload), "pong");
      reply.back() ^= 1;
      EXPECT_EQ(decode_shadowsocks_udp_reply(config, reply).error(), ShadowsocksError::crypto("decrypt udp aead-2022 failed"));
    }
    const auto config = udp_config_of(c);
    // An empty address after the header is reported as a truncated address type.
    EXPECT_EQ(decode_shadowsocks_udp_reply(config, node_reply_2022(config, 0, {}, {})).error(),
              ShadowsocksError::truncated("address type"));
    // Padding that runs past the end is refused.
    EXPECT_EQ(decode_shadowsocks_udp_reply(config, node_reply_2022(config, 0, source, {}, 100)).error(),
              ShadowsocksError::truncated("aead-2022 udp padding"));
  }

  // The identity keys do not change how replies are read.
  const auto multi = udp_config_of(ShadowsocksCipher::Blake3Aes128Gcm, std::string(kIdA) + ":" + kKey16);
  EXPECT_TRUE(decode_shadowsocks_udp_reply(multi, node_reply_2022(udp_config_of(ShadowsocksCipher::Blake3Aes128Gcm), 0, source, {})));
}

TEST(ShadowsocksUdpTest, ShortAndBrokenReplies) {
  const auto aes256 = udp_config_of(ShadowsocksCipher::Aes256Gcm);
  // 47 bytes is one short of a 32-byte salt plus a 16-byte tag.
  EXPECT_EQ(decode_shadowsocks_udp_reply(aes256, seq(47, 0)).error(), ShadowsocksError::truncated("udp response"));
  // 48 bytes whose tag verifies: an empty plaintext, refused by the address reader.
  const Bytes salt = seq(32, 1);
  Bytes empty = salt;
  put_bytes(empty, seal_aead(crypto::AeadAlg::Aes256Gcm,
                             shadowsocks_derive_subkey(ShadowsocksCipher::Aes256Gcm, test::master_of(aes256), salt).value(),
                             std::array<std::uint8_t, 12>{}, {}));
  ASSERT_EQ(empty.size(), 48u);
  EXPECT_EQ(decode_shadowsocks_udp_reply(aes256, empty).error(), ShadowsocksError::truncated("address type"));

  // The AES 2022 minimum is a 16-byte header plus a 16-byte tag, so 31 bytes are too few. For
  // ChaCha the minimum is 24 + 16 + 16 = 56 bytes, so 55 fail.
  EXPECT_EQ(decode_shadowsocks_udp_reply(udp_config_of(ShadowsocksCipher::Blake3Aes128Gcm), seq(31, 0)).error(),
            ShadowsocksError::truncated("aead-2022 udp aes packet"));
  EXPECT_EQ(decode_shadowsocks_udp_reply(udp_config_of(ShadowsocksCipher::Blake3Chacha20Poly1305), seq(55, 0)).error(),
            ShadowsocksError::truncated("aead-2022 udp chacha packet"));
  // With the plain cipher, the single byte 5 is read as an address type and refused.
  EXPECT_EQ(decode_shadowsocks_udp_reply(udp_config_of(ShadowsocksCipher::Plain), as_bytes("\x05")).error(),
            ShadowsocksError::invalid_address_type(5));

  // A 2022 plaintext shorter than the server header.
  const auto config = udp_config_of(ShadowsocksCipher::Blake3Aes128Gcm);
  const Bytes master = test::master_of(config);
  Bytes sep = seq(8, 3);
  put_be64(sep, 1);
  Bytes reply(16);
  ASSERT_TRUE(crypto::aes_encrypt_block(master, std::span<const std::uint8_t, 16>(sep.data(), 16),
                                        std::span<std::uint8_t, 16>(reply.data(), 16)));
  put_bytes(reply, seal_aead(crypto::AeadAlg::Aes128Gcm,
                             shadowsocks2022_udp_session_subkey(ShadowsocksCipher::Blake3Aes128Gcm, master, load_be64(sep.data())).value(),
                             ByteView(sep).subspan(4), seq(18, 0)));
  EXPECT_EQ(decode_shadowsocks_udp_reply(config, reply).error(), ShadowsocksError::truncated("aead-2022 udp server header"));
}

}  // namespace
}  // namespace quorb::protocol::shadowsocks
