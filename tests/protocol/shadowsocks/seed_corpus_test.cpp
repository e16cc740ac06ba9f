// The seeds of the Shadowsocks fuzz corpus (written by
// fuzz/shadowsocks/make_corpus.mjs with node:crypto and @noble/hashes) decode:
// they keep reaching the deep paths, and they check the decoders against an
// independent encoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "protocol/shadowsocks/address.h"
#include "protocol/shadowsocks/tcp.h"
#include "protocol/shadowsocks/udp.h"

namespace quorb::protocol::shadowsocks {
namespace {

// QUORB_SOURCE_DIR locates the corpus in the source tree, so the test reads the seeds where they
// are kept.
const std::filesystem::path kCorpus = std::filesystem::path(QUORB_SOURCE_DIR) / "fuzz/shadowsocks/corpus";

// Reads the whole file in binary mode into one buffer.
Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The 2022 methods take a base64 key of key_len bytes, all 0x11; the other families use a text
// password. With obfs set, obfs_http gets a default ObfsMode. Decoding succeeds only if these keys
// match the ones the seeds were sealed with.
ShadowsocksClientConfig seed_config(ShadowsocksCipher cipher, bool obfs) {
  std::string password = "fuzz-password";
  if (cipher.family() == ShadowsocksFamily::Aead2022) password = base64_encode(Bytes(cipher.key_len(), 0x11));
  ShadowsocksClientConfig config{"fuzz", {"fuzz", password, cipher}, std::nullopt};
  if (obfs) {
    config.obfs_http = ObfsHttpConfig{};
    config.obfs_http->mode = ObfsMode{};
  }
  return config;
}

TEST(ShadowsocksSeedCorpusTest, SeedsDecode) {
  struct Row {
    const char* file;
    std::string_view plain;  // the start of the decoded data
    std::size_t size;
  };
  const Row streams[] = {
      {"stream-aes-128-gcm", "hello", 305},
      {"stream-chacha20-poly1305", "hello", 305},
      {"stream-obfs-aes-128-gcm", "hello", 305},
      {"stream-2022-aes-128-gcm", "first payload", 1013},
      {"stream-2022-chacha20-poly1305", "first payload", 1013},
      {"stream-reader-aes-128-gcm", "hello", 305},
      {"stream-reader-2022-aes-128-gcm", "first payload", 1013},
  };
  for (const Row& row : streams) {
    SCOPED_TRACE(row.file);
    const Bytes input = read_file(kCorpus / row.file);
    // In a seed's first byte, the low three bits pick the cipher and bit 3 (value 8) turns on
    // obfs. Decoding starts at offset 2, so the second byte is not used here.
    const ShadowsocksCipher cipher = static_cast<ShadowsocksCipher::Value>(input[0] & 7);
    // with_salt fixes the client salt at key_len bytes of 0x22.
    auto state = ShadowsocksTcpState::with_salt(seed_config(cipher, input[0] & 8), Bytes(cipher.key_len(), 0x22)).value();
    Bytes plain;
    // Each decode_unit must return Done and consume step.used bytes. A seed passes only when its
    // units decode one after another to the very end.
    for (ByteView rest = ByteView(input).subspan(2); !rest.empty();) {
      DecodeStep step = state.decode_unit(rest, plain);
      ASSERT_EQ(step.status, DecodeStep::Status::Done) << (step.error ? step.error->to_string() : std::string(step.part));
      rest = rest.subspan(step.used);
    }
    EXPECT_EQ(plain.size(), row.size);
    EXPECT_EQ(as_chars(ByteView(plain).first(row.plain.size())), row.plain);
  }
  for (const char* file : {"udp-aes-256-gcm", "udp-2022-aes-128-gcm"}) {
    SCOPED_TRACE(file);
    const Bytes input = read_file(kCorpus / file);
    const ShadowsocksCipher cipher = static_cast<ShadowsocksCipher::Value>(input[0] & 7);
    auto reply = decode_shadowsocks_udp_reply(seed_config(cipher, false), ByteView(input).subspan(2));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->address, net::TargetAddress::ipv4({127, 0, 0, 1}));
    EXPECT_EQ(reply->port, 8080);
  }
}

}  // namespace
}  // namespace quorb::protocol::shadowsocks
