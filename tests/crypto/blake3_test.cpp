#include "crypto/blake3.h"

#include <gtest/gtest.h>

#include "oracle.h"

namespace quorb::crypto {
namespace {

using test::oracle;
using test::pattern;

std::string b3sum(const std::string& options, ByteView data) {
  test::TempFile file(data);
  return test::run("b3sum --no-names " + options + " " + file.path());
}

// Feeds data in uneven pieces.
void update_in_pieces(Blake3& h, ByteView data) {
  for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 7 % 3001 + 1) {
    h.update(data.subspan(at, std::min(step, data.size() - at)));
  }
}

// Lengths around block and chunk edges and across the wide path, one-shot
// and incremental, against b3sum.
TEST(Blake3, HashMatchesB3sum) {
  for (std::size_t n : {0, 1, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 8192, 9216, 9217, 16384, 31745, 100000}) {
    const Bytes data = pattern(n);
    const std::string want = b3sum("", data);
    EXPECT_EQ(hex_encode(blake3(data)), want) << n;
    Blake3 h;
    update_in_pieces(h, data);
    std::array<std::uint8_t, 32> out;
    h.finalize(out);
    EXPECT_EQ(hex_encode(out), want) << n;
  }
}

// Extendable output: finalize of any length and a reader taking it in pieces
// give b3sum's long output; finalizing does not end the input.
TEST(Blake3, ExtendableOutputMatchesB3sum) {
  const Bytes data = pattern(5000);
  const std::string want = b3sum("--length 300", data);
  Blake3 h;
  h.update(ByteView(data).first(4000));
  Bytes early(7);
  h.finalize(early);
  h.update(ByteView(data).subspan(4000));
  Bytes all(300);
  h.finalize(all);
  EXPECT_EQ(hex_encode(all), want);

  Blake3Reader r = h.finalize_xof();
  Bytes pieces(300);
  std::size_t at = 0;
  for (std::size_t step : {1, 63, 64, 100, 72}) {
    r.read(MutableByteView(pieces).subspan(at, step));
    at += step;
  }
  EXPECT_EQ(hex_encode(pieces), want);
  h.reset();
  std::array<std::uint8_t, 32> empty;
  h.finalize(empty);
  EXPECT_EQ(hex_encode(empty), b3sum("", {}));
}

// Keyed hashing: b3sum reads the key from standard input.
TEST(Blake3, KeyedHashMatchesB3sumAndNoble) {
  const Bytes key = pattern(32);
  const auto key_span = std::span<const std::uint8_t, 32>(key.data(), 32);
  const Bytes data = pattern(3000);
  test::TempFile key_file(key), data_file(data);
  const std::string want = test::run("b3sum --no-names --keyed " + data_file.path() + " < " + key_file.path());
  EXPECT_EQ(hex_encode(blake3_keyed(key_span, data)), want);
  Blake3 h = Blake3::keyed(key_span);
  update_in_pieces(h, data);
  Bytes long_out(131);
  h.finalize(long_out);
  EXPECT_EQ(hex_encode(long_out), oracle({"blake3-keyed", hex_encode(key), "pat:3000", "131"}));
}

// Key derivation: a text context against b3sum, and a context that is not
// UTF-8 (bytes 0xff, 0x00, 0x80...) against noble, with long outputs.
TEST(Blake3, DeriveKeyWithTextAndByteContexts) {
  const std::string text = "shadowsocks 2022 session subkey";
  Bytes out(32);
  blake3_derive_key(as_bytes(text), pattern(40), out);
  EXPECT_EQ(hex_encode(out), b3sum("--derive-key '" + text + "'", pattern(40)));

  const Bytes context = {0xff, 0x00, 0x80, 0xfe, 0xc3, 0x28, 0x01, 0x9a, 0x00, 0xff, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50};
  for (std::size_t len : {std::size_t{32}, std::size_t{77}}) {
    Bytes key(len);
    blake3_derive_key(context, pattern(96), key);
    EXPECT_EQ(hex_encode(key), oracle({"blake3-derive", hex_encode(context), "pat:96", std::to_string(len)})) << len;
  }
  Blake3 h = Blake3::derive_key(pattern(2000));
  update_in_pieces(h, pattern(5000));
  h.finalize(out);
  EXPECT_EQ(hex_encode(out), oracle({"blake3-derive", "pat:2000", "pat:5000", "32"}));
}

}  // namespace
}  // namespace quorb::crypto
