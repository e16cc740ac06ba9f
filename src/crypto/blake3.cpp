/*
 * Implements BLAKE3 hashing in plain, keyed and key-derivation modes, with extendable output.
 * Blake3 buffers the current 1024-byte chunk 64 bytes at a time, turns each finished chunk into a
 * chaining value and merges those values on a stack as subtrees complete. Long inputs skip the
 * buffer and go through a vectorised compressor up to eight chunks at a time. finalize_xof folds
 * the open chunk and the stack into the root node, and Blake3Reader compresses that node with
 * rising counters to give as many output bytes as asked. Destructors wipe the key and buffered
 * state.
 */
#include "crypto/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "crypto/secure.h"

namespace quorb::crypto {
namespace {

// Also the key of unkeyed hashing, since Blake3() passes it as the key words.
constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Domain flags ORed into the last state word of each compression.
constexpr std::uint32_t kChunkStart = 1 << 0;
constexpr std::uint32_t kChunkEnd = 1 << 1;
constexpr std::uint32_t kParent = 1 << 2;
constexpr std::uint32_t kRoot = 1 << 3;
constexpr std::uint32_t kKeyedHash = 1 << 4;
constexpr std::uint32_t kDeriveKeyContext = 1 << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1 << 6;

// One chunk is 16 blocks of 64 bytes.
constexpr std::size_t kChunkLen = 1024;

// Message word order of each of the seven rounds: the identity, then the
// fixed permutation applied once more per round.
constexpr auto kSchedule = [] {
  constexpr std::uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  // Row 0 is the identity, and each later row is the row before it permuted: s[1][0] = s[0][2] =
  // 2.
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
  return s;
}();

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline void load_block(const std::uint8_t* p, std::uint32_t m[16]) {
  for (int i = 0; i < 16; ++i) m[i] = load_le32(p + 4 * i);
}

// The rounds work on any word type: scalars, or vectors with one lane per
// chunk. Vectors travel by reference only, and the rounds are inlined into
// their caller so that they take on its instruction set.
#if defined(__GNUC__)
#define QUORB_INLINE inline __attribute__((always_inline))
#else
#define QUORB_INLINE inline
#endif

// Two-vector lane shuffle with constant indices (GCC and clang spell it apart).
#if defined(__clang__)
#define QUORB_SHUFFLE2(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define QUORB_SHUFFLE2(a, b, ...) __builtin_shuffle(a, b, Vec{__VA_ARGS__})
#endif

// Chunks hashed side by side, one per vector lane.
constexpr std::size_t kLanes = 8;
using Vec = std::uint32_t __attribute__((vector_size(4 * kLanes)));
using ByteVec = std::uint8_t __attribute__((vector_size(4 * kLanes)));

template <int N, class W>
QUORB_INLINE void xor_rotr(W& x, const W& y) {
  x ^= y;
#if defined(__clang__)
  constexpr bool kByteShuffle = false;  // clang has no variable-mask shuffle builtin
#else
  constexpr bool kByteShuffle = true;
#endif
  if constexpr (kByteShuffle && std::is_same_v<W, Vec> && std::endian::native == std::endian::little &&
                N % 8 == 0) {
    // Rotating by whole bytes is one byte shuffle per vector.
    ByteVec mask;
    for (int i = 0; i < static_cast<int>(sizeof(ByteVec)); ++i) {
      // For N = 16, bytes 0 to 3 of the mask are 2, 3, 0 and 1, so each little-endian word takes
      // its high half as its low half, which is a right rotation by 16.
      mask[i] = static_cast<std::uint8_t>((i & ~3) | ((i + N / 8) & 3));
    }
#if !defined(__clang__)
    // Built only for GCC; on clang kByteShuffle is false and the shift form below is used.
    x = reinterpret_cast<Vec>(__builtin_shuffle(reinterpret_cast<ByteVec>(x), mask));
#endif
  } else {
    // N is always 7, 8, 12 or 16, so neither shift reaches 32.
    x = (x >> N) | (x << (32 - N));
  }
}

template <class W>
QUORB_INLINE void g(W* v, int a, int b, int c, int d, const W& x, const W& y) {
  // The quarter-round mixes four state words with two message words, using rotations of 16, 12, 8
  // and 7.
  v[a] += v[b] + x;
  xor_rotr<16>(v[d], v[a]);
  v[c] += v[d];
  xor_rotr<12>(v[b], v[c]);
  v[a] += v[b] + y;
  xor_rotr<8>(v[d], v[a]);
  v[c] += v[d];
  xor_rotr<7>(v[b], v[c]);
}

template <class W>
QUORB_INLINE void rounds(W* v, const W* m) {
#pragma GCC unroll 7
  for (const auto& s : kSchedule) {
    // Four column mixes, then four diagonal mixes.
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

// The compression function; writes all 16 output words.
void compress(const std::uint32_t cv[8], const std::uint32_t m[16], std::uint64_t counter, std::uint32_t block_len,
              std::uint32_t flags, std::uint32_t out[16]) {
  // State layout: chaining value, first four IV words, counter low and high halves, block length
  // and flags.
  std::uint32_t v[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                         kIv[0], kIv[1], kIv[2], kIv[3],
                         static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32), block_len, flags};
  rounds(v, m);
  for (int i = 0; i < 8; ++i) {
    // The first 8 words are the new chaining value; the last 8 only matter for extended output
    // read by Blake3Reader.
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
}

void chaining_value(const std::uint32_t cv[8], const std::uint32_t m[16], std::uint64_t counter,
                    std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[8]) {
  std::uint32_t full[16];
  compress(cv, m, counter, block_len, flags, full);
  std::copy_n(full, 8, out);
}

void parent_cv(const std::uint32_t left[8], const std::uint32_t right[8], const std::uint32_t key[8],
               std::uint32_t flags, std::uint32_t out[8]) {
  std::uint32_t m[16];
  std::copy_n(left, 8, m);
  std::copy_n(right, 8, m + 8);
  // A parent node compresses left || right as one 64-byte block with counter 0 and the key as its
  // chaining value.
  chaining_value(key, m, 0, 64, flags | kParent, out);
}

// ThreadSanitizer's hooks in the clones' resolver run before it is set up.
#if !defined(__SANITIZE_THREAD__) && defined(__GNUC__) && defined(__x86_64__)
#define QUORB_BLAKE3_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define QUORB_BLAKE3_CLONES
#endif

// Message words of one block of every lane: m[w] holds word w of each lane.
// On little-endian hosts eight words of a lane load at once and an 8x8
// transpose spreads them over the lanes.
QUORB_INLINE void load_lane_words(const std::uint8_t* const lanes[kLanes], std::size_t offset, Vec m[16]) {
  // After the three shuffle stages, out[w] holds word w of all eight lanes; half 0 gives words 0
  // to 7 and half 1 words 8 to 15.
  if constexpr (std::endian::native == std::endian::little && kLanes == 8) {
    for (int half = 0; half < 2; ++half) {
      Vec r[8];
      for (int l = 0; l < 8; ++l) std::memcpy(&r[l], lanes[l] + offset + 32 * half, 32);
      Vec a[8], b[8];
      for (int i = 0; i < 8; i += 2) {
        a[i] = QUORB_SHUFFLE2(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        a[i + 1] = QUORB_SHUFFLE2(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
      }
      for (int i = 0; i < 8; i += 4) {
        b[i] = QUORB_SHUFFLE2(a[i], a[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        b[i + 1] = QUORB_SHUFFLE2(a[i], a[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        b[i + 2] = QUORB_SHUFFLE2(a[i + 1], a[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        b[i + 3] = QUORB_SHUFFLE2(a[i + 1], a[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
      }
      Vec* out = m + 8 * half;
      for (int w = 0; w < 4; ++w) {
        out[w] = QUORB_SHUFFLE2(b[w], b[w + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        out[w + 4] = QUORB_SHUFFLE2(b[w], b[w + 4], 4, 5, 6, 7, 12, 13, 14, 15);
      }
    }
  } else {
    for (int w = 0; w < 16; ++w)
      for (std::size_t l = 0; l < kLanes; ++l) m[w][l] = load_le32(lanes[l] + offset + 4 * w);
  }
}

// Chaining values of `count` (1 to kLanes) whole chunks that follow each
// other in `input`, the first with chunk counter `counter`; one chunk per
// vector lane. Spare lanes repeat the last chunk and are dropped.
QUORB_BLAKE3_CLONES
void hash_chunks_wide(const std::uint8_t* input, std::size_t count, const std::uint32_t key[8],
                      std::uint64_t counter, std::uint32_t flags, std::uint32_t out[kLanes][8]) {
  const std::uint8_t* lanes[kLanes];
  // For example, count 3 makes lanes 3 to 7 all point at chunk 2.
  for (std::size_t l = 0; l < kLanes; ++l) lanes[l] = input + std::min(l, count - 1) * kChunkLen;
  Vec cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = Vec{} + key[i];
  Vec lo, hi;
  for (std::size_t l = 0; l < kLanes; ++l) {
    // Each lane uses chunk counter counter + l, split into 32-bit halves.
    lo[l] = static_cast<std::uint32_t>(counter + l);
    hi[l] = static_cast<std::uint32_t>((counter + l) >> 32);
  }
  for (std::size_t b = 0; b < kChunkLen / 64; ++b) {
    Vec m[16];
    load_lane_words(lanes, b * 64, m);
    // The first block of every lane gets chunk start and the 16th gets chunk end.
    const std::uint32_t f = flags | (b == 0 ? kChunkStart : 0) | (b == kChunkLen / 64 - 1 ? kChunkEnd : 0);
    Vec v[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                 Vec{} + kIv[0], Vec{} + kIv[1], Vec{} + kIv[2], Vec{} + kIv[3],
                 lo, hi, Vec{} + 64u, Vec{} + f};
    rounds(v, m);
    // Only the chaining-value half of the output is kept between blocks.
    for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
  }
  for (std::size_t l = 0; l < kLanes; ++l)
    for (int i = 0; i < 8; ++i) out[l][i] = cv[i][l];
}

}  // namespace

// Unkeyed hashing: kIv as the key and no mode flags.
Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const std::uint32_t key[8], std::uint32_t flags) : flags_(flags) {
  std::copy_n(key, 8, key_);
  start_chunk(0);
}

Blake3::~Blake3() {
  cleanse(key_, sizeof key_);
  cleanse(&chunk_, sizeof chunk_);
  // Only the first stack_len_ entries are in use, so only those are wiped.
  cleanse(stack_, sizeof stack_[0] * stack_len_);
}

Blake3Reader::~Blake3Reader() {
  cleanse(cv_, sizeof cv_);
  cleanse(block_, sizeof block_);
}

Blake3 Blake3::keyed(std::span<const std::uint8_t, 32> key) {
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = load_le32(key.data() + 4 * i);
  Blake3 h(words, kKeyedHash);
  cleanse(words, sizeof words);
  return h;
}

Blake3 Blake3::derive_key(ByteView context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  std::uint8_t context_key[32];
  context_hasher.finalize(context_key);
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = load_le32(context_key + 4 * i);
  Blake3 h(words, kDeriveKeyMaterial);
  cleanse(context_key, sizeof context_key);
  cleanse(words, sizeof words);
  return h;
}

void Blake3::reset() {
  // Keeps the key and flags, so the hasher restarts in the same mode.
  stack_len_ = 0;
  start_chunk(0);
}

void Blake3::start_chunk(std::uint64_t counter) {
  std::copy_n(key_, 8, chunk_.cv);
  chunk_.counter = counter;
  chunk_.block_len = 0;
  chunk_.blocks_done = 0;
}

void Blake3::chunk_update(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    // A full block is compressed only when more bytes arrive, so a chunk's last block stays
    // buffered and can later take the chunk-end flag.
    if (chunk_.block_len == 64) {
      std::uint32_t m[16];
      load_block(chunk_.block, m);
      chaining_value(chunk_.cv, m, chunk_.counter, 64, flags_ | (chunk_.blocks_done == 0 ? kChunkStart : 0), chunk_.cv);
      ++chunk_.blocks_done;
      chunk_.block_len = 0;
    }
    const std::size_t take = std::min<std::size_t>(64 - chunk_.block_len, n);
    std::memcpy(chunk_.block + chunk_.block_len, data, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    data += take;
    n -= take;
  }
}

// total_chunks counts the chunks finished, including this one. For the 4th chunk (binary 100) two
// merges happen: with chunk 3, then with the parent of chunks 1 and 2, leaving a single entry.
void Blake3::push_chunk_cv(const std::uint32_t cv[8], std::uint64_t total_chunks) {
  std::uint32_t merged[8];
  std::copy_n(cv, 8, merged);
  // Each trailing zero bit of the chunk count completes one subtree.
  while ((total_chunks & 1) == 0) {
    --stack_len_;
    parent_cv(stack_[stack_len_], merged, key_, flags_, merged);
    total_chunks >>= 1;
  }
  std::copy_n(merged, 8, stack_[stack_len_]);
  ++stack_len_;
}

void Blake3::update(ByteView data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    // The buffered last block of a full chunk is compressed only once more input follows, here
    // with chunk end set.
    if (chunk_.length() == kChunkLen) {
      std::uint32_t m[16], cv[8];
      load_block(chunk_.block, m);
      chaining_value(chunk_.cv, m, chunk_.counter, 64, flags_ | kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0),
                     cv);
      // counter + 1 is the number of chunks finished so far.
      push_chunk_cv(cv, chunk_.counter + 1);
      start_chunk(chunk_.counter + 1);
    }
    // Whole chunks in bulk, keeping at least one byte back so that the last
    // chunk stays open for finalization.
    while (chunk_.length() == 0 && n > 2 * kChunkLen) {
      // n > 2048 makes count at least 2. For example, n = 5000 gives 4 chunks, and n = 20000 is
      // capped at 8.
      const std::size_t count = std::min(kLanes, (n - 1) / kChunkLen);
      std::uint32_t cvs[kLanes][8];
      hash_chunks_wide(p, count, key_, chunk_.counter, flags_, cvs);
      // Chaining values are pushed in chunk order, each with its own running chunk count.
      for (std::size_t l = 0; l < count; ++l) push_chunk_cv(cvs[l], chunk_.counter + l + 1);
      start_chunk(chunk_.counter + count);
      p += count * kChunkLen;
      n -= count * kChunkLen;
    }
    // Fills the open chunk up to at most 1024 bytes.
    const std::size_t take = std::min(kChunkLen - chunk_.length(), n);
    chunk_update(p, take);
    p += take;
    n -= take;
  }
}

Blake3Reader Blake3::finalize_xof() const {
  Blake3Reader r;
  // With an empty stack the open chunk itself is the root node.
  std::copy_n(chunk_.cv, 8, r.cv_);
  // Bytes past the block length must read as zero.
  std::uint8_t block[64] = {};
  std::memcpy(block, chunk_.block, chunk_.block_len);
  load_block(block, r.block_);
  r.block_len_ = chunk_.block_len;
  r.flags_ = flags_ | kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0);
  std::uint64_t counter = chunk_.counter;
  // Walking from the stack top, the current node's chaining value becomes the right child and the
  // stack entry the left child of a new parent node, which gets counter 0 and the parent flag.
  for (std::size_t i = stack_len_; i > 0; --i) {
    std::uint32_t right[8];
    chaining_value(r.cv_, r.block_, counter, r.block_len_, r.flags_, right);
    std::copy_n(stack_[i - 1], 8, r.block_);
    std::copy_n(right, 8, r.block_ + 8);
    std::copy_n(key_, 8, r.cv_);
    r.block_len_ = 64;
    r.flags_ = flags_ | kParent;
    counter = 0;
  }
  return r;
}

// Being const, finalizing leaves the hasher unchanged, so update can still continue afterwards.
void Blake3::finalize(MutableByteView out) const { finalize_xof().read(out); }

void Blake3Reader::read(MutableByteView out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::uint32_t words[16];
    // The counter is the output block index: position 100 reads block 1 from offset 36.
    compress(cv_, block_, position_ / 64, block_len_, flags_ | kRoot, words);
    std::uint8_t bytes[64];
    for (int i = 0; i < 16; ++i) store_le32(bytes + 4 * i, words[i]);
    const std::size_t offset = position_ % 64;
    // A read can stop in the middle of a block; the next read compresses that block again and
    // continues from the offset.
    const std::size_t take = std::min(64 - offset, out.size() - done);
    std::memcpy(out.data() + done, bytes + offset, take);
    done += take;
    position_ += take;
  }
}

std::array<std::uint8_t, 32> blake3(ByteView data) {
  Blake3 h;
  h.update(data);
  std::array<std::uint8_t, 32> out;
  h.finalize(out);
  return out;
}

std::array<std::uint8_t, 32> blake3_keyed(std::span<const std::uint8_t, 32> key, ByteView data) {
  Blake3 h = Blake3::keyed(key);
  h.update(data);
  std::array<std::uint8_t, 32> out;
  h.finalize(out);
  return out;
}

// out can be any length; the extendable output fills all of it.
void blake3_derive_key(ByteView context, ByteView material, MutableByteView out) {
  Blake3 h = Blake3::derive_key(context);
  h.update(material);
  h.finalize(out);
}

}  // namespace quorb::crypto
