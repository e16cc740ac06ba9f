/*
 * Seals and opens ChaCha20-Poly1305 records of up to SmallAead::kMaxRecord bytes without
 * libcrypto, using compiler vector types for ChaCha20 and 128-bit integers for Poly1305. Each call
 * produces all ChaCha20 blocks of the record together: block 0 gives the one-time Poly1305 key and
 * the later blocks give the keystream. make_tag then authenticates the padded associated data, the
 * padded ciphertext and the lengths. The factories return null where 128-bit integers are missing
 * or the machine is not little-endian.
 */
#include <bit>
#include <cstring>

#include "crypto/detail/small_aead.h"
#include "crypto/secure.h"

namespace quorb::crypto::detail {

#ifdef __SIZEOF_INT128__
namespace {

using u128 = unsigned __int128;

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t load_le64(const std::uint8_t* p) {
  return std::uint64_t{load_le32(p)} | std::uint64_t{load_le32(p + 4)} << 32;
}
void store_le64(std::uint64_t v, std::uint8_t* p) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

using u32x4 = std::uint32_t __attribute__((vector_size(16)));

// Lane-wise left rotation; n is 7, 8, 12 or 16 here, so neither shift count reaches 32.
u32x4 rotl(u32x4 v, int n) { return v << n | v >> (32 - n); }

// The quarter round on the four columns (or, after the lanes are turned,
// the four diagonals) of a block held as its four rows.
void quarter_rounds(u32x4& a, u32x4& b, u32x4& c, u32x4& d) {
  a += b, d = rotl(d ^ a, 16);
  c += d, b = rotl(b ^ c, 12);
  a += b, d = rotl(d ^ a, 8);
  c += d, b = rotl(b ^ c, 7);
}

struct Rows {
  u32x4 a, b, c, d;
  void double_round() {
    quarter_rounds(a, b, c, d);
    // Rotating rows b, c and d left by one, two and three lanes lines each diagonal up as a
    // column, so the column code also does the diagonal round. The second set of shuffles turns
    // the rows back.
    b = __builtin_shufflevector(b, b, 1, 2, 3, 0);
    c = __builtin_shufflevector(c, c, 2, 3, 0, 1);
    d = __builtin_shufflevector(d, d, 3, 0, 1, 2);
    quarter_rounds(a, b, c, d);
    b = __builtin_shufflevector(b, b, 3, 0, 1, 2);
    c = __builtin_shufflevector(c, c, 2, 3, 0, 1);
    d = __builtin_shufflevector(d, d, 1, 2, 3, 0);
  }
};

// Blocks of the record: counter 0 (the Poly1305 key, of which 32 bytes are
// used) and counters 1.. (the keystream), worked on side by side.
constexpr std::size_t kMaxChachaBlocks = 1 + SmallAead::kMaxRecord / 64;

template <std::size_t N>
void chacha20_blocks(const Rows& init, std::uint8_t* out) {
  Rows x[N];
  for (std::size_t k = 0; k < N; ++k) {
    x[k] = init;
    // Lane 0 of row d is the block counter, so copy k computes block k.
    x[k].d[0] = static_cast<std::uint32_t>(k);
  }
  // Ten double rounds make ChaCha20's twenty rounds; the blocks are advanced side by side, round
  // for round.
  for (int round = 0; round < 10; ++round)
    for (std::size_t k = 0; k < N; ++k) x[k].double_round();
  for (std::size_t k = 0; k < N; ++k) {
    u32x4 words[4] = {x[k].a + init.a, x[k].b + init.b, x[k].c + init.c, x[k].d + init.d};
    // init.d[0] is zero, so the counter this copy started with has to be added back in the
    // feed-forward.
    words[3][0] += static_cast<std::uint32_t>(k);
    std::memcpy(out + 64 * k, words, 64);
    cleanse(words, sizeof words);
  }
  cleanse(x, sizeof x);
}

std::size_t chacha20_blocks(const std::uint32_t* key, const std::uint8_t* nonce, std::size_t text_len,
                            std::uint8_t* out) {
  Rows init;
  init.a = u32x4{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  std::memcpy(&init.b, key, 16);
  std::memcpy(&init.c, key + 4, 16);
  init.d = u32x4{0, load_le32(nonce), load_le32(nonce + 4), load_le32(nonce + 8)};
  // One key block plus one per 64 bytes of text: 0 bytes give 1 block, 64 give 2, 100 give 3,
  // which is the most a record within kMaxRecord needs.
  const std::size_t count = 1 + (text_len + 63) / 64;
  static_assert(kMaxChachaBlocks == 3);
  if (count == 1) chacha20_blocks<1>(init, out);
  else if (count == 2) chacha20_blocks<2>(init, out);
  else chacha20_blocks<3>(init, out);
  cleanse(&init, sizeof init);
  return count;
}

// Poly1305 over 16-byte blocks, the accumulator and r in limbs of 44, 44
// and 42 bits.
class Poly1305 {
 public:
  explicit Poly1305(const std::uint8_t* key) {
    // The masks clamp r as Poly1305 requires. t1 starts at bit 64 and limb 2 at bit 88, hence the
    // shift by 24.
    const std::uint64_t t0 = load_le64(key) & 0x0ffffffc0fffffff, t1 = load_le64(key + 8) & 0x0ffffffc0ffffffc;
    r_[0] = t0 & kMask44;
    r_[1] = (t0 >> 44 | t1 << 20) & kMask44;
    r_[2] = t1 >> 24 & kMask42;
    s_ = u128{load_le64(key + 24)} << 64 | load_le64(key + 16);
  }
  ~Poly1305() {
    cleanse(r_, sizeof r_);
    cleanse(h_, sizeof h_);
    cleanse(&s_, sizeof s_);
  }

  // data padded with zeros to a whole number of blocks.
  void padded(ByteView data) {
    std::size_t i = 0;
    for (; i + 16 <= data.size(); i += 16) block(data.data() + i);
    if (i < data.size()) {
      std::uint8_t last[16] = {};
      std::memcpy(last, data.data() + i, data.size() - i);
      block(last);
    }
  }

  void block(const std::uint8_t* m) {
    const std::uint64_t t0 = load_le64(m), t1 = load_le64(m + 8);
    h_[0] += t0 & kMask44;
    h_[1] += (t0 >> 44 | t1 << 20) & kMask44;
    h_[2] += (t1 >> 24) | std::uint64_t{1} << 40;  // the block's 2^128
    // Limb products past 2^130 come back multiplied by 5: 2^132 is 20 at
    // limb 0, 2^176 is 20 at limb 1.
    const std::uint64_t s1 = r_[1] * 20, s2 = r_[2] * 20;
    const u128 d0 = u128{h_[0]} * r_[0] + u128{h_[1]} * s2 + u128{h_[2]} * s1;
    u128 d1 = u128{h_[0]} * r_[1] + u128{h_[1]} * r_[0] + u128{h_[2]} * s2;
    u128 d2 = u128{h_[0]} * r_[2] + u128{h_[1]} * r_[1] + u128{h_[2]} * r_[0];
    // Carry down to limbs of 44, 44 and 42 bits. Whatever passes 2^130 (d2 >> 42) folds back into
    // limb 0 multiplied by 5, since 2^130 is 5 modulo p.
    h_[0] = static_cast<std::uint64_t>(d0) & kMask44;
    d1 += d0 >> 44;
    h_[1] = static_cast<std::uint64_t>(d1) & kMask44;
    d2 += d1 >> 44;
    h_[2] = static_cast<std::uint64_t>(d2) & kMask42;
    h_[0] += static_cast<std::uint64_t>(d2 >> 42) * 5;
    h_[1] += h_[0] >> 44;
    h_[0] &= kMask44;
  }

  void finish(std::uint8_t* tag) {
    // Full carry, then h - p taken when it does not borrow.
    for (int pass = 0; pass < 2; ++pass) {
      h_[2] += h_[1] >> 44;
      h_[1] &= kMask44;
      h_[0] += (h_[2] >> 42) * 5;
      h_[2] &= kMask42;
      h_[1] += h_[0] >> 44;
      h_[0] &= kMask44;
    }
    // g is h + 5 - 2^130, that is h - p with p = 2^130 - 5. g2 underflows, setting its top bit,
    // exactly when h < p.
    std::uint64_t g0 = h_[0] + 5;
    std::uint64_t g1 = h_[1] + (g0 >> 44);
    g0 &= kMask44;
    const std::uint64_t g2 = h_[2] + (g1 >> 44) - (std::uint64_t{1} << 42);
    g1 &= kMask44;
    const std::uint64_t take_g = (g2 >> 63) - 1;  // all ones when h >= p
    const std::uint64_t h0 = (h_[0] & ~take_g) | (g0 & take_g);
    const std::uint64_t h1 = (h_[1] & ~take_g) | (g1 & take_g);
    const std::uint64_t h2 = (h_[2] & ~take_g) | (g2 & kMask42 & take_g);
    // Adding s and keeping only the low 128 bits gives the tag.
    const u128 t = u128{h0} + (u128{h1} << 44) + (u128{h2} << 88) + s_;
    store_le64(static_cast<std::uint64_t>(t), tag);
    store_le64(static_cast<std::uint64_t>(t >> 64), tag + 8);
  }

 private:
  static constexpr std::uint64_t kMask44 = (std::uint64_t{1} << 44) - 1;
  static constexpr std::uint64_t kMask42 = (std::uint64_t{1} << 42) - 1;
  std::uint64_t r_[3];
  std::uint64_t h_[3] = {0, 0, 0};
  u128 s_;
};

// The tag covers the associated data and the ciphertext, each zero-padded to 16 bytes, and then
// one block holding both lengths as 64-bit little-endian numbers.
void make_tag(const std::uint8_t* poly_key, ByteView aad, ByteView ciphertext, std::uint8_t* tag) {
  Poly1305 mac(poly_key);
  mac.padded(aad);
  mac.padded(ciphertext);
  std::uint8_t lengths[16];
  store_le64(aad.size(), lengths);
  store_le64(ciphertext.size(), lengths + 8);
  mac.block(lengths);
  mac.finish(tag);
}

class SmallChacha20Poly1305 final : public SmallAead {
 public:
  explicit SmallChacha20Poly1305(ByteView key) { std::memcpy(key_, key.data(), sizeof key_); }
  ~SmallChacha20Poly1305() override { cleanse(key_, sizeof key_); }

  void seal(const std::uint8_t* nonce, ByteView aad, ByteView in, std::uint8_t* out, std::uint8_t* tag) const override {
    // Bytes 0 to 63 hold block 0, whose first 32 bytes are the Poly1305 key; the keystream starts
    // at byte 64.
    std::uint8_t blocks[64 * kMaxChachaBlocks];
    const std::size_t count = chacha20_blocks(key_, nonce, in.size(), blocks);
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] ^ blocks[64 + i];
    // The tag is taken over out, the ciphertext just written, so sealing in place with out equal
    // to in.data() works.
    make_tag(blocks, aad, ByteView(out, in.size()), tag);
    cleanse(blocks, 64 * count);
  }

  bool open(const std::uint8_t* nonce, ByteView aad, ByteView in, std::uint8_t* out,
            const std::uint8_t* tag) const override {
    std::uint8_t blocks[64 * kMaxChachaBlocks], expected[16];
    const std::size_t count = chacha20_blocks(key_, nonce, in.size(), blocks);
    // The tag is checked against the ciphertext before any plaintext is written, so a failed check
    // leaves out untouched even when out aliases in.
    make_tag(blocks, aad, in, expected);
    const bool ok = constant_time_equal(ByteView(expected, 16), ByteView(tag, 16));
    if (ok)
      for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] ^ blocks[64 + i];
    cleanse(blocks, 64 * count);
    return ok;
  }

 private:
  std::uint32_t key_[8];  // key words as loaded on a little-endian machine
};

}  // namespace

std::unique_ptr<SmallAead> make_small_chacha20_poly1305(ByteView key) {
  // The key and the state rows are copied into 32-bit words by memcpy, which gives ChaCha20's
  // little-endian word order only on a little-endian machine.
  if (key.size() != 32 || std::endian::native != std::endian::little) return nullptr;
  return std::make_unique<SmallChacha20Poly1305>(key);
}

bool poly1305_whole_blocks(const std::uint8_t* key, ByteView message, std::uint8_t* tag) {
  // padded always adds the 2^128 bit to each block. That matches Poly1305 only for full 16-byte
  // blocks, because a partial last block needs its marker bit placed right after its bytes.
  if (message.size() % 16 != 0) return false;
  Poly1305 mac(key);
  mac.padded(message);
  mac.finish(tag);
  return true;
}

#else

std::unique_ptr<SmallAead> make_small_chacha20_poly1305(ByteView) { return nullptr; }
bool poly1305_whole_blocks(const std::uint8_t*, ByteView, std::uint8_t*) { return false; }

#endif

}  // namespace quorb::crypto::detail
