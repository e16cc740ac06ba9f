/*
 * Tests the Shadowsocks cipher layer. It covers parsing cipher names into ShadowsocksCipher,
 * canonical names, key lengths and families, and error display. It also covers
 * password-to-master-key derivation, aead-2022 pre-shared key parsing, session and UDP subkeys,
 * and the AES identity-header and XChaCha building blocks. Several expected values come from the
 * tools and standards named in the comments, and the key fixtures are shared from node_side.h.
 */
#include "protocol/shadowsocks/cipher.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "node_side.h"
#include "protocol/shadowsocks/detail/block_ciphers.h"

namespace quorb::protocol::shadowsocks {
namespace {

using test::kIdA;
using test::kIdB;
using test::kKey16;
using test::kKey32;
using test::seq;

std::string hex(ByteView b) { return hex_encode(b); }

// Builds settings with a fixed name, so each case varies only the cipher and password.
ShadowsocksSettings settings(ShadowsocksCipher cipher, std::string password) {
  return ShadowsocksSettings{"node", std::move(password), cipher};
}

TEST(ShadowsocksCipherTest, ParsesNamesAndAliases) {
  struct Row {
    const char* text;
    ShadowsocksCipher::Value cipher;
  };
  // Names match case-insensitively after surrounding whitespace is trimmed, and several aliases
  // map to the same cipher.
  const Row rows[] = {
      {"none", ShadowsocksCipher::Plain},
      {"plain", ShadowsocksCipher::Plain},
      {"aes-128-gcm", ShadowsocksCipher::Aes128Gcm},
      {"aead_aes_128_gcm", ShadowsocksCipher::Aes128Gcm},
      {"aes-192-gcm", ShadowsocksCipher::Aes192Gcm},
      {"aead_aes_192_gcm", ShadowsocksCipher::Aes192Gcm},
      {"aes-256-gcm", ShadowsocksCipher::Aes256Gcm},
      {"aead_aes_256_gcm", ShadowsocksCipher::Aes256Gcm},
      {"chacha20-ietf-poly1305", ShadowsocksCipher::Chacha20IetfPoly1305},
      {"chacha20-poly1305", ShadowsocksCipher::Chacha20IetfPoly1305},
      {"aead_chacha20_poly1305", ShadowsocksCipher::Chacha20IetfPoly1305},
      {"2022-blake3-aes-128-gcm", ShadowsocksCipher::Blake3Aes128Gcm},
      {"2022-blake3-aes-256-gcm", ShadowsocksCipher::Blake3Aes256Gcm},
      {"2022-blake3-chacha20-poly1305", ShadowsocksCipher::Blake3Chacha20Poly1305},
      {"  AES-256-GCM\t", ShadowsocksCipher::Aes256Gcm},
      {"\n2022-BLAKE3-Aes-128-GCM ", ShadowsocksCipher::Blake3Aes128Gcm},
  };
  for (const Row& row : rows) {
    auto c = ShadowsocksCipher::parse(row.text);
    ASSERT_TRUE(c) << row.text;
    EXPECT_EQ(*c, row.cipher) << row.text;
  }
  // A CFB name, a 2022 AES-192 name, an underscore name without the aead_ prefix and rc4-md5 are
  // refused. The error repeats the input untrimmed, spaces included.
  for (const char* bad : {"", "aes-128-cfb", "2022-blake3-aes-192-gcm", "aes_128_gcm", " rc4-md5 "}) {
    auto c = ShadowsocksCipher::parse(bad);
    ASSERT_FALSE(c) << bad;
    // parse reports a plain string formatted with a colon, unlike
    // ShadowsocksError::unsupported_cipher's quoted form checked below.
    EXPECT_EQ(c.error(), std::string("unsupported shadowsocks cipher: ") + bad);
  }
}

TEST(ShadowsocksCipherTest, NamesAndKeyLengths) {
  struct Row {
    ShadowsocksCipher::Value cipher;
    const char* name;
    std::size_t key_len;
    ShadowsocksFamily family;
  };
  // Key lengths follow the cipher at 16, 24 or 32 bytes; Plain has 0 because it derives no key.
  const Row rows[] = {
      {ShadowsocksCipher::Plain, "none", 0, ShadowsocksFamily::Plain},
      {ShadowsocksCipher::Aes128Gcm, "aes-128-gcm", 16, ShadowsocksFamily::Aead},
      {ShadowsocksCipher::Aes192Gcm, "aes-192-gcm", 24, ShadowsocksFamily::Aead},
      {ShadowsocksCipher::Aes256Gcm, "aes-256-gcm", 32, ShadowsocksFamily::Aead},
      {ShadowsocksCipher::Chacha20IetfPoly1305, "chacha20-ietf-poly1305", 32, ShadowsocksFamily::Aead},
      {ShadowsocksCipher::Blake3Aes128Gcm, "2022-blake3-aes-128-gcm", 16, ShadowsocksFamily::Aead2022},
      {ShadowsocksCipher::Blake3Aes256Gcm, "2022-blake3-aes-256-gcm", 32, ShadowsocksFamily::Aead2022},
      {ShadowsocksCipher::Blake3Chacha20Poly1305, "2022-blake3-chacha20-poly1305", 32, ShadowsocksFamily::Aead2022},
  };
  for (const Row& row : rows) {
    const ShadowsocksCipher c = row.cipher;
    EXPECT_EQ(c.name(), row.name);
    EXPECT_EQ(c.key_len(), row.key_len) << row.name;
    EXPECT_EQ(c.family(), row.family) << row.name;
    // name() must give a spelling that parse maps back to the same cipher.
    EXPECT_EQ(ShadowsocksCipher::parse(c.name()).value(), c);
  }
}

TEST(ShadowsocksErrorTest, DisplayTexts) {
  EXPECT_EQ(ShadowsocksError::unsupported_cipher("none").to_string(), "unsupported shadowsocks cipher 'none'");
  // Address types print as 0x and two lowercase hex digits: 5 becomes 0x05, and 0xab stays 0xab.
  EXPECT_EQ(ShadowsocksError::invalid_address_type(5).to_string(), "invalid shadowsocks address type '0x05'");
  EXPECT_EQ(ShadowsocksError::invalid_address_type(0xab).to_string(), "invalid shadowsocks address type '0xab'");
  EXPECT_EQ(ShadowsocksError::invalid_domain_encoding().to_string(), "invalid shadowsocks domain encoding");
  EXPECT_EQ(ShadowsocksError::invalid_timestamp(10, 99).to_string(), "invalid shadowsocks timestamp 10 (now 99)");
  EXPECT_EQ(ShadowsocksError::replay_detected("salt").to_string(), "shadowsocks replay detected for salt");
  EXPECT_EQ(ShadowsocksError::truncated("ipv4 target").to_string(),
            "truncated shadowsocks payload while parsing ipv4 target");
  EXPECT_EQ(ShadowsocksError::crypto("bad key length").to_string(), "shadowsocks crypto error: bad key length");
  EXPECT_EQ(ShadowsocksError::io("reset").to_string(), "shadowsocks io error: reset");
  EXPECT_EQ(ShadowsocksError::no_remote_response("udp").to_string(), "no remote response received for shadowsocks udp");
  // Converting to an IoError maps a crypto error to InvalidData and keeps its display text.
  const IoError io = ShadowsocksError::crypto("x").to_io_error();
  EXPECT_EQ(io.kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(io.to_string(), "shadowsocks crypto error: x");
}

TEST(ShadowsocksKeyTest, AeadMasterKeysStretchThePasswordWithMd5) {
  // openssl enc -aes-256-cbc -k quorb-test-password -nosalt -md md5 -P
  const std::string full = "95c7e9a75b1c6f463c8910e09d0ad0e31b0c6fb134ee118be53baa9dc4b40597";
  // Each key is the leading key_len bytes of one MD5 chain: 16 bytes give 32 hex characters, 24
  // give 48, and 32 the whole 64.
  EXPECT_EQ(hex(shadowsocks_master_key(settings(ShadowsocksCipher::Aes128Gcm, "quorb-test-password")).value()),
            full.substr(0, 32));
  EXPECT_EQ(hex(shadowsocks_master_key(settings(ShadowsocksCipher::Aes192Gcm, "quorb-test-password")).value()),
            full.substr(0, 48));
  EXPECT_EQ(hex(shadowsocks_master_key(settings(ShadowsocksCipher::Chacha20IetfPoly1305, "quorb-test-password")).value()),
            full);
  // Plain yields an empty key for any password.
  EXPECT_TRUE(shadowsocks_master_key(settings(ShadowsocksCipher::Plain, "x")).value().empty());

  // 24 bytes: MD5(p) followed by the start of MD5(MD5(p) || p).
  const std::string p = "another password";
  const auto md5 = crypto::hash(crypto::HashAlg::Md5, as_bytes(p));
  const Bytes d1(md5.view().begin(), md5.view().end());
  Bytes chain = d1;
  put_bytes(chain, p);
  Bytes expected = d1;
  const auto d2 = crypto::hash(crypto::HashAlg::Md5, chain);
  // Only 8 bytes of the second digest are needed, since 16 + 8 = 24 for AES-192.
  expected.insert(expected.end(), d2.data(), d2.data() + 8);
  EXPECT_EQ(shadowsocks_master_key(settings(ShadowsocksCipher::Aes192Gcm, p)).value(), expected);
}

TEST(ShadowsocksKeyTest, Parses2022Passwords) {
  const ShadowsocksCipher aes128 = ShadowsocksCipher::Blake3Aes128Gcm;
  // An aead-2022 password is colon-separated base64 keys: the last is the user key and the earlier
  // ones are identity keys, in written order.
  auto psks = shadowsocks2022_parse_psks(aes128, std::string(kIdA) + ":" + kIdB + ":" + kKey16);
  ASSERT_TRUE(psks);
  EXPECT_EQ(psks->user_key, seq(16, 1));
  ASSERT_EQ(psks->identity_keys.size(), 2u);
  EXPECT_EQ(psks->identity_keys[0], seq(16, 0x21));
  EXPECT_EQ(psks->identity_keys[1], seq(16, 0x31));

  // For 2022 ciphers the master key is the decoded user key itself, the same bytes as
  // psks->user_key, with no MD5 stretching.
  EXPECT_EQ(shadowsocks_master_key(settings(aes128, kKey16)).value(), seq(16, 1));
  EXPECT_EQ(shadowsocks_master_key(settings(ShadowsocksCipher::Blake3Aes256Gcm, kKey32)).value(), seq(32, 1));
  // No colon gives no identity keys, and one extra segment gives one.
  EXPECT_TRUE(shadowsocks2022_identity_keys(settings(aes128, kKey16)).value().empty());
  EXPECT_EQ(shadowsocks2022_identity_keys(settings(aes128, std::string(kIdA) + ":" + kKey16)).value().size(), 1u);
  // Outside the 2022 family a ':' is just part of the password.
  EXPECT_TRUE(shadowsocks2022_identity_keys(settings(ShadowsocksCipher::Aes128Gcm, "a:b:c")).value().empty());

  struct Bad {
    ShadowsocksCipher::Value cipher;
    std::string password;
    const char* error;
  };
  // Each key must decode to the cipher's key length: a trailing colon leaves an empty user key,
  // and a 32-byte key is refused for AES-128. Standard base64 with its padding is needed; missing
  // padding, whitespace and URL-safe characters are refused.
  const Bad bad[] = {
      {aes128, std::string(kIdA) + ":" + kIdB + ":" + kKey16 + ":", "invalid aead-2022 key length"},
      {aes128, kKey32, "invalid aead-2022 key length"},
      {aes128, "", "invalid aead-2022 key length"},
      {aes128, "AQIDBAUGBwgJCgsMDQ4PEA", "invalid aead-2022 key encoding"},
      {aes128, " AQIDBAUGBwgJCgsMDQ4PEA==", "invalid aead-2022 key encoding"},
      {aes128, "AQIDBAUGBwgJCgsMDQ4PEA=\n=", "invalid aead-2022 key encoding"},
      {aes128, "AQIDBAUGBwgJCgsMDQ4PEA-_", "invalid aead-2022 key encoding"},
      {aes128, std::string("ISIjJCUmJygpKissLS4vMA:") + kKey16, "invalid aead-2022 identity key encoding"},
      {aes128, std::string(kKey32) + ":" + kKey16, "invalid aead-2022 identity key length"},
      // The identity key nearest the user key is reported first.
      {aes128, std::string("!!:") + kKey32 + ":" + kKey16, "invalid aead-2022 identity key length"},
      {aes128, std::string(kKey32) + ":!!:" + kKey16, "invalid aead-2022 identity key encoding"},
      // A bad identity key fails before a bad user key.
      {aes128, std::string("!!:") + "bad", "invalid aead-2022 identity key encoding"},
  };
  // Every case fails through shadowsocks_master_key as a crypto error, so deriving the master key
  // runs the full key parse, identity keys included.
  for (const Bad& b : bad) {
    auto key = shadowsocks_master_key(settings(b.cipher, b.password));
    ASSERT_FALSE(key) << b.password;
    EXPECT_EQ(key.error(), ShadowsocksError::crypto(b.error)) << b.password;
  }
  // Asking for 2022 keys under a non-2022 cipher is refused, with the cipher's canonical name in
  // the error.
  EXPECT_EQ(shadowsocks2022_parse_psks(ShadowsocksCipher::Aes128Gcm, kKey16).error(),
            ShadowsocksError::unsupported_cipher("aes-128-gcm"));
}

TEST(ShadowsocksKeyTest, Subkeys) {
  // HKDF-SHA1 and BLAKE3 rows from node:crypto and @noble/hashes.
  const Bytes salt32 = seq(32, 0x40);
  // Each salt matches the cipher's key length: 32 bytes for AES-256-GCM and 16 for the 2022
  // AES-128 cipher.
  auto aead = shadowsocks_session_subkey(settings(ShadowsocksCipher::Aes256Gcm, "quorb-test-password"), salt32);
  EXPECT_EQ(hex(aead.value()), "ebefe4641685071cc7b6e1a927a6cef347b393a11343a2240b82aea6c6fee975");

  auto v2022 = shadowsocks_session_subkey(settings(ShadowsocksCipher::Blake3Aes128Gcm, kKey16), seq(16, 0x40));
  EXPECT_EQ(hex(v2022.value()), "9f9e8a9c256b1ab0c9f1ef0615da00c7");

  auto udp = shadowsocks2022_udp_session_subkey(ShadowsocksCipher::Blake3Aes256Gcm, seq(32, 1), 1);
  EXPECT_EQ(hex(udp.value()), "40652be13cfb10054f6341b1367bab5f530bc004cbc2b33b123da2247ee9f6f2");

  // Plain derives an empty subkey, and AES-192 gives 24 bytes, its key length.
  EXPECT_TRUE(shadowsocks_derive_subkey(ShadowsocksCipher::Plain, seq(16, 0), seq(16, 0)).value().empty());
  EXPECT_EQ(shadowsocks_derive_subkey(ShadowsocksCipher::Aes192Gcm, seq(24, 0), seq(24, 0)).value().size(), 24u);
}

TEST(ShadowsocksKeyTest, IdentityBlocksAndHeaders) {
  // FIPS-197 appendix C.
  const Bytes block = hex_decode("00112233445566778899aabbccddeeff").value();
  // The identity block is a fixed-size span of one 16-byte AES block.
  const auto b = std::span<const std::uint8_t, 16>(block.data(), 16);
  // The AES-128 cipher accepts a 32-byte key buffer here, while an 8-byte one is refused below.
  EXPECT_EQ(hex(shadowsocks2022_encrypt_identity_block(ShadowsocksCipher::Blake3Aes128Gcm, seq(32, 0), b).value()),
            "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(hex(shadowsocks2022_encrypt_identity_block(ShadowsocksCipher::Blake3Aes256Gcm, seq(32, 0), b).value()),
            "8ea2b7ca516745bfeafc49904b496089");
  // Identity blocks need an aead-2022 AES cipher, so both the 2022 ChaCha cipher and a non-2022
  // AES cipher are refused.
  for (auto c : {ShadowsocksCipher::Blake3Chacha20Poly1305, ShadowsocksCipher::Aes128Gcm}) {
    EXPECT_EQ(shadowsocks2022_encrypt_identity_block(c, seq(32, 0), b).error(),
              ShadowsocksError::crypto("eih only supported for aead-2022 aes ciphers"));
  }
  EXPECT_EQ(shadowsocks2022_encrypt_identity_block(ShadowsocksCipher::Blake3Aes128Gcm, seq(8, 0), b).error(),
            ShadowsocksError::crypto("invalid eih aes-128 key"));

  // Row from @noble/hashes and node:crypto.
  Shadowsocks2022Psks psks{seq(16, 1), {seq(16, 0x21), seq(16, 0x31)}};
  auto headers = shadowsocks2022_tcp_identity_headers(ShadowsocksCipher::Blake3Aes128Gcm, psks, seq(16, 0x40));
  // Two identity keys give 32 bytes (64 hex characters), and an empty identity list gives no
  // header bytes.
  EXPECT_EQ(hex(headers.value()), "6dae2822b6ae783e67814da9ad76e0ad942a263ae485867bdc88c8b793567872");
  EXPECT_TRUE(shadowsocks2022_tcp_identity_headers(ShadowsocksCipher::Blake3Aes128Gcm, {seq(16, 1), {}}, seq(16, 0))
                  .value()
                  .empty());
  // ChaCha is refused here even with well-formed 32-byte keys.
  Shadowsocks2022Psks chacha{seq(32, 1), {seq(32, 2)}};
  EXPECT_EQ(shadowsocks2022_tcp_identity_headers(ShadowsocksCipher::Blake3Chacha20Poly1305, chacha, seq(32, 0)).error(),
            ShadowsocksError::crypto("eih only supported for aead-2022 aes ciphers"));
}

TEST(ShadowsocksKeyTest, XChachaPieces) {
  // draft-irtf-cfrg-xchacha, HChaCha20 test vector.
  const Bytes key = seq(32, 0);
  // HChaCha20 takes a 32-byte key and a 16-byte nonce and writes a 32-byte output.
  const Bytes nonce = hex_decode("000000090000004a0000000031415927").value();
  std::array<std::uint8_t, 32> out;
  detail::hchacha20(std::span<const std::uint8_t, 32>(key.data(), 32), std::span<const std::uint8_t, 16>(nonce.data(), 16),
                    out);
  EXPECT_EQ(hex(out), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  const Bytes block = hex_decode("69c4e0d86a7b0430d8cdb78070b4c55a").value();
  std::array<std::uint8_t, 16> plain;
  // aes_decrypt_block reports success through its return value and must invert the FIPS-197
  // AES-128 block encrypted in IdentityBlocksAndHeaders.
  ASSERT_TRUE(detail::aes_decrypt_block(seq(16, 0), std::span<const std::uint8_t, 16>(block.data(), 16), plain));
  EXPECT_EQ(hex(plain), "00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace quorb::protocol::shadowsocks
