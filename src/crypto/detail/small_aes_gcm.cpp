#include "crypto/detail/small_aead.h"

#include <cstring>

#include "crypto/secure.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define QUORB_SMALL_GCM 1
#define QUORB_AESNI __attribute__((target("aes,pclmul,sse4.1")))
#endif

namespace quorb::crypto::detail {

#ifdef QUORB_SMALL_GCM
namespace {

using u128 = unsigned __int128;

// Keystream blocks of the longest record, after the one that masks the tag.
constexpr std::size_t kMaxGcmBlocks = SmallAead::kMaxRecord / 16;

bool cpu_has_instructions() {
  static const bool has = [] {
    __builtin_cpu_init();  // may run before the library's own constructors
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return has;
}

u128 load_be(const std::uint8_t* p) {
  std::uint64_t hi, lo;
  std::memcpy(&hi, p, 8);
  std::memcpy(&lo, p + 8, 8);
  return static_cast<u128>(__builtin_bswap64(hi)) << 64 | __builtin_bswap64(lo);
}

void store_be(u128 v, std::uint8_t* p) {
  const std::uint64_t hi = __builtin_bswap64(static_cast<std::uint64_t>(v >> 64));
  const std::uint64_t lo = __builtin_bswap64(static_cast<std::uint64_t>(v));
  std::memcpy(p, &hi, 8);
  std::memcpy(p + 8, &lo, 8);
}

QUORB_AESNI u128 clmul64(std::uint64_t a, std::uint64_t b) {
  const __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                         _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
  return static_cast<u128>(static_cast<std::uint64_t>(_mm_extract_epi64(r, 1))) << 64 |
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(r));
}

// The product of two elements of GCM's field. A 16-byte block read as a
// big-endian number holds the coefficient of x^i at bit 127 - i, so every
// step below is the mirror image of the plain polynomial arithmetic.
QUORB_AESNI u128 gf_mul(u128 a, u128 b) {
  const std::uint64_t a0 = static_cast<std::uint64_t>(a), a1 = static_cast<std::uint64_t>(a >> 64);
  const std::uint64_t b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
  u128 lo = clmul64(a0, b0), hi = clmul64(a1, b1);
  const u128 mid = clmul64(a0, b1) ^ clmul64(a1, b0);
  lo ^= mid << 64;
  hi ^= mid >> 64;
  // Mirrored, the 255-bit product sits one bit low in its 256 bits.
  hi = hi << 1 | lo >> 127;
  lo <<= 1;
  // hi holds the coefficients of x^0..x^127, lo those of x^128..x^255.
  // Fold lo in with x^128 = x^7 + x^2 + x + 1, then fold what that pushes
  // past x^127 (at most x^134) in the same way.
  const u128 over = lo << 127 ^ lo << 126 ^ lo << 121;
  return hi ^ lo ^ lo >> 1 ^ lo >> 2 ^ lo >> 7 ^ over ^ over >> 1 ^ over >> 2 ^ over >> 7;
}

QUORB_AESNI std::uint32_t sub_word(std::uint32_t w) {
  // The assist's lowest word is SubWord of its second source word.
  return static_cast<std::uint32_t>(
      _mm_cvtsi128_si32(_mm_aeskeygenassist_si128(_mm_set_epi32(0, 0, static_cast<int>(w), 0), 0)));
}

// The AES key schedule, with words in memory order.
QUORB_AESNI int expand_key(ByteView key, std::uint8_t* out) {
  const std::size_t nk = key.size() / 4;
  const std::size_t rounds = nk + 6;
  std::uint32_t w[4 * 15];
  std::memcpy(w, key.data(), key.size());
  std::uint32_t rcon = 1;
  for (std::size_t i = nk; i < 4 * (rounds + 1); ++i) {
    std::uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = sub_word(t >> 8 | t << 24) ^ rcon;
      rcon = (rcon << 1) ^ ((rcon & 0x80) != 0 ? 0x11b : 0);
    } else if (nk > 6 && i % nk == 4) {
      t = sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  std::memcpy(out, w, 16 * (rounds + 1));
  cleanse(w, sizeof w);
  return static_cast<int>(rounds);
}

// Encrypts n blocks in place, round by round so that they overlap.
QUORB_AESNI void encrypt_blocks(const std::uint8_t* round_keys, int rounds, __m128i* blocks, std::size_t n) {
  const auto key = [round_keys](int r) { return _mm_load_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * r)); };
  __m128i k = key(0);
  for (std::size_t i = 0; i < n; ++i) blocks[i] = _mm_xor_si128(blocks[i], k);
  for (int r = 1; r < rounds; ++r) {
    k = key(r);
    for (std::size_t i = 0; i < n; ++i) blocks[i] = _mm_aesenc_si128(blocks[i], k);
  }
  k = key(rounds);
  for (std::size_t i = 0; i < n; ++i) blocks[i] = _mm_aesenclast_si128(blocks[i], k);
}

QUORB_AESNI u128 ghash(u128 y, u128 h, ByteView data) {
  std::size_t i = 0;
  for (; i + 16 <= data.size(); i += 16) y = gf_mul(y ^ load_be(data.data() + i), h);
  if (i < data.size()) {
    std::uint8_t last[16] = {};
    std::memcpy(last, data.data() + i, data.size() - i);
    y = gf_mul(y ^ load_be(last), h);
  }
  return y;
}

// The counter blocks of a record: the tag mask, then one per 16 bytes.
QUORB_AESNI std::size_t keystream(const std::uint8_t* round_keys, int rounds, const std::uint8_t* nonce,
                                  std::size_t len, __m128i* blocks) {
  const std::size_t n = 1 + (len + 15) / 16;
  alignas(16) std::uint8_t counter[16];
  std::memcpy(counter, nonce, 12);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t c = static_cast<std::uint32_t>(i + 1);
    counter[12] = static_cast<std::uint8_t>(c >> 24);
    counter[13] = static_cast<std::uint8_t>(c >> 16);
    counter[14] = static_cast<std::uint8_t>(c >> 8);
    counter[15] = static_cast<std::uint8_t>(c);
    blocks[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(counter));
  }
  encrypt_blocks(round_keys, rounds, blocks, n);
  return n;
}

void xor_stream(const __m128i* blocks, ByteView in, std::uint8_t* out) {
  for (std::size_t i = 0; i < in.size(); i += 16) {
    alignas(16) std::uint8_t ks[16];
    std::memcpy(ks, &blocks[i / 16], 16);
    const std::size_t take = in.size() - i < 16 ? in.size() - i : 16;
    for (std::size_t j = 0; j < take; ++j) out[i + j] = in[i + j] ^ ks[j];
  }
}

QUORB_AESNI void make_tag(u128 h, ByteView aad, ByteView ciphertext, const __m128i& mask, std::uint8_t* tag) {
  u128 y = ghash(ghash(0, h, aad), h, ciphertext);
  y = gf_mul(y ^ (static_cast<u128>(aad.size() * 8) << 64 | static_cast<u128>(ciphertext.size() * 8)), h);
  store_be(y, tag);
  alignas(16) std::uint8_t m[16];
  std::memcpy(m, &mask, 16);
  for (int i = 0; i < 16; ++i) tag[i] ^= m[i];
}

class SmallGcm final : public SmallAead {
 public:
  explicit SmallGcm(ByteView key);
  ~SmallGcm() override;
  void seal(const std::uint8_t* nonce, ByteView aad, ByteView in, std::uint8_t* out, std::uint8_t* tag) const override;
  bool open(const std::uint8_t* nonce, ByteView aad, ByteView in, std::uint8_t* out,
            const std::uint8_t* tag) const override;

 private:
  alignas(16) std::uint8_t round_keys_[15 * 16];
  alignas(16) std::uint8_t hash_key_[16];  // E(K, 0) as a big-endian number
  int rounds_ = 0;
};

SmallGcm::SmallGcm(ByteView key) : rounds_(expand_key(key, round_keys_)) {
  __m128i zero = _mm_setzero_si128();
  encrypt_blocks(round_keys_, rounds_, &zero, 1);
  std::memcpy(hash_key_, &zero, 16);
}

SmallGcm::~SmallGcm() {
  cleanse(round_keys_, sizeof round_keys_);
  cleanse(hash_key_, sizeof hash_key_);
}

void SmallGcm::seal(const std::uint8_t* nonce, ByteView aad, ByteView in, std::uint8_t* out, std::uint8_t* tag) const {
  __m128i blocks[1 + kMaxGcmBlocks];
  keystream(round_keys_, rounds_, nonce, in.size(), blocks);
  xor_stream(blocks + 1, in, out);
  make_tag(load_be(hash_key_), aad, ByteView(out, in.size()), blocks[0], tag);
}

bool SmallGcm::open(const std::uint8_t* nonce, ByteView aad, ByteView in, std::uint8_t* out,
                    const std::uint8_t* tag) const {
  __m128i blocks[1 + kMaxGcmBlocks];
  keystream(round_keys_, rounds_, nonce, in.size(), blocks);
  std::uint8_t expected[16];
  make_tag(load_be(hash_key_), aad, in, blocks[0], expected);
  if (!constant_time_equal(ByteView(expected, 16), ByteView(tag, 16))) return false;
  xor_stream(blocks + 1, in, out);
  return true;
}

}  // namespace

std::unique_ptr<SmallAead> make_small_aes_gcm(ByteView key) {
  if (!cpu_has_instructions() || (key.size() != 16 && key.size() != 24 && key.size() != 32)) return nullptr;
  return std::make_unique<SmallGcm>(key);
}

#else

std::unique_ptr<SmallAead> make_small_aes_gcm(ByteView) { return nullptr; }

#endif

}  // namespace quorb::crypto::detail
