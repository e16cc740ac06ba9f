/*
 * Implements ML-KEM-768 key generation, encapsulation and decapsulation on polynomials of 256
 * coefficients mod 3329, with Keccak sponges for hashing and sampling. The K-PKE layer
 * (pke_encrypt, pke_decrypt) does the lattice arithmetic. Vectors are sampled by sample_cbd2 and
 * moved into the NTT domain. There they are multiplied by multiply_add, then brought back with
 * inverse_ntt before compression and packing. Decapsulation decrypts, re-encrypts with the derived
 * randomness and picks between the real and the rejection secret with a byte mask, so the choice
 * never branches on secret data. Each routine gathers its secret intermediates in one struct and
 * wipes that struct before returning.
 */
#include "crypto/mlkem768.h"

#include <algorithm>
#include <cstring>

#include "crypto/keccak.h"

namespace quorb::crypto {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr std::uint32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;                   // 256 coefficients of 12 bits
constexpr std::size_t kPkeSecretBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kU_Bytes = kK * 32 * kDu;           // 960
// The sizes follow from the layout: ek is 3×384 + 32 = 1184 bytes, the ciphertext 3×320 + 128 =
// 1088, and dk 2×1152 + 96 = 2400.
static_assert(kMlKem768EncapsKeySize == kPkeSecretBytes + 32);
static_assert(kMlKem768CiphertextSize == kU_Bytes + 32 * kDv);
static_assert(kMlKem768DecapsKeySize == 2 * kPkeSecretBytes + 96);

// Coefficients are kept fully reduced, in [0, q).
struct Poly {
  std::uint16_t c[kN];
};
using PolyVec = std::array<Poly, kK>;

// Wipes a value of any plain type.
template <class T>
void wipe(T& v) {
  cleanse(&v, sizeof v);
}

// x in [0, 2q) to [0, q), without a branch.
inline std::uint16_t reduce_once(std::uint32_t x) {
  // For x in [0, 2q), t lies in [-q, q). The arithmetic shift gives an all-ones mask only when t
  // is negative, which adds q back. For example, x = 100 gives t = -3229, and adding 3329 returns
  // 100.
  std::int32_t t = static_cast<std::int32_t>(x) - static_cast<std::int32_t>(kQ);
  t += (t >> 31) & static_cast<std::int32_t>(kQ);
  return static_cast<std::uint16_t>(t);
}

// x below 2^26 to [0, q) by Barrett reduction: multiply and shift only.
constexpr std::uint64_t kBarrett = (std::uint64_t{1} << 36) / kQ;
inline std::uint16_t reduce(std::uint32_t x) {
  // The estimate floor(2^36/q)·x / 2^36 is never above the true quotient and at most one short for
  // x below 2^26. The remainder therefore stays below 2q, and one reduce_once finishes the
  // reduction.
  const std::uint32_t quotient = static_cast<std::uint32_t>((std::uint64_t{x} * kBarrett) >> 36);
  return reduce_once(x - quotient * kQ);
}

// With both inputs below q, the product is under 2^24 and inside reduce's range.
inline std::uint16_t mul(std::uint32_t a, std::uint32_t b) { return reduce(a * b); }
inline std::uint16_t add(std::uint32_t a, std::uint32_t b) { return reduce_once(a + b); }
// Adding q first keeps the difference non-negative and within [0, 2q).
inline std::uint16_t sub(std::uint32_t a, std::uint32_t b) { return reduce_once(a + kQ - b); }

constexpr std::uint32_t pow_mod(std::uint32_t base, std::uint32_t e) {
  std::uint32_t r = 1;
  // The loop runs only at compile time to build the tables, and exponents stay at most 255.
  for (; e > 0; --e) r = r * base % kQ;
  return r;
}

constexpr std::uint32_t bitrev7(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1) with zeta = 17.
constexpr auto kZetas = [] {
  std::array<std::uint16_t, 128> z{};
  // kZetas[0] is never read, because ntt walks indices 1 to 127 and inverse_ntt walks them back
  // down.
  for (std::uint32_t i = 0; i < 128; ++i) z[i] = static_cast<std::uint16_t>(pow_mod(17, bitrev7(i)));
  return z;
}();
constexpr auto kGammas = [] {
  std::array<std::uint16_t, 128> g{};
  // These are the multipliers for the 128 degree-one products in multiply_add.
  for (std::uint32_t i = 0; i < 128; ++i) g[i] = static_cast<std::uint16_t>(pow_mod(17, 2 * bitrev7(i) + 1));
  return g;
}();
constexpr std::uint32_t kInv128 = 3303;  // 128^-1 mod q

void ntt(Poly& f) {
  int i = 1;
  // Seven layers run, len 128 down to 2, with 1, 2, …, 64 blocks. That uses 127 zetas in all,
  // taken in increasing index order.
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = mul(zeta, f.c[j + len]);
        f.c[j + len] = sub(f.c[j], t);
        // Each coefficient stays in [0, q) because mul, sub and add all return fully reduced
        // values.
        f.c[j] = add(f.c[j], t);
      }
    }
  }
}

void inverse_ntt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = f.c[j];
        f.c[j] = add(t, f.c[j + len]);
        // Undoes one butterfly: the sum goes to j, and the difference times the same zeta goes to
        // j + len. Layers and zetas run in reverse order.
        f.c[j + len] = mul(zeta, sub(f.c[j + len], t));
      }
    }
  }
  // Each of the seven layers doubled the values, and the factor 2^7 = 128 is removed by its
  // inverse: 128 × 3303 = 422784 = 127 × 3329 + 1.
  for (auto& c : f.c) c = mul(c, kInv128);
}

// acc += f * g in the NTT domain.
void multiply_add(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    const std::uint32_t a0 = f.c[2 * i], a1 = f.c[2 * i + 1];
    const std::uint32_t b0 = g.c[2 * i], b1 = g.c[2 * i + 1];
    // The product is (a0 + a1X)(b0 + b1X) mod X^2 - gamma. Its constant term a0·b0 + a1·b1·gamma
    // has two parts each below q^2, so the sum stays under 2^26 for reduce.
    const std::uint16_t c0 = reduce(a0 * b0 + std::uint32_t{mul(a1, b1)} * kGammas[i]);
    const std::uint16_t c1 = reduce(a0 * b1 + a1 * b0);
    acc.c[2 * i] = add(acc.c[2 * i], c0);
    acc.c[2 * i + 1] = add(acc.c[2 * i + 1], c1);
  }
}

void add_to(Poly& acc, const Poly& f) {
  for (int i = 0; i < kN; ++i) acc.c[i] = add(acc.c[i], f.c[i]);
}

// Packs coefficients of `bits` bits each, least significant bit first.
void encode_bits(const Poly& f, int bits, std::uint8_t* out) {
  std::uint64_t acc = 0;
  int filled = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= std::uint64_t{f.c[i]} << filled;
    filled += bits;
    // acc never holds more than 7 + bits bits. One polynomial takes 32 × bits bytes, for example
    // 320 bytes for bits = 10.
    while (filled >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      filled -= 8;
    }
  }
}

void decode_bits(const std::uint8_t* in, int bits, Poly& f) {
  std::uint64_t acc = 0;
  int filled = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (int i = 0; i < kN; ++i) {
    // A byte is read only when too few bits are buffered, so exactly 32 × bits bytes are consumed.
    while (filled < bits) {
      acc |= std::uint64_t{*in++} << filled;
      filled += 8;
    }
    f.c[i] = static_cast<std::uint16_t>(acc & mask);
    acc >>= bits;
    filled -= bits;
  }
}

// ByteDecode12 of an encapsulation key: false when a coefficient is not
// below q. The key is public, so the early exit is harmless.
bool decode12_checked(const std::uint8_t* in, Poly& f) {
  decode_bits(in, 12, f);
  return std::all_of(std::begin(f.c), std::end(f.c), [](std::uint16_t c) { return c < kQ; });
}

// ByteDecode12 of secret data, reduced mod q without branching.
void decode12_secret(const std::uint8_t* in, Poly& f) {
  decode_bits(in, 12, f);
  // 12-bit values reach at most 4095, which is below 2q, so one conditional subtraction suffices.
  for (auto& c : f.c) c = reduce_once(c);
}

// round(2^d x / q) mod 2^d, by multiplication: exact for x < q, d <= 11.
constexpr std::uint64_t kCompressMul = ((std::uint64_t{1} << 40) + kQ - 1) / kQ;
void compress(Poly& f, int d) {
  for (auto& c : f.c) {
    // Adding q/2 = 1664 before the division rounds to nearest. For d = 1, x = 832 gives 3328/3329,
    // which is 0, while x = 833 gives 3330/3329, which is 1.
    const std::uint64_t n = (std::uint64_t{c} << d) + kQ / 2;
    c = static_cast<std::uint16_t>(((n * kCompressMul) >> 40) & ((1u << d) - 1));
  }
}

void decompress(Poly& f, int d) {
  // Adding half of 2^d before the shift rounds q·c / 2^d. For example, d = 4 and c = 1 give (3329
  // + 8) >> 4 = 208.
  for (auto& c : f.c) c = static_cast<std::uint16_t>((std::uint32_t{c} * kQ + (1u << (d - 1))) >> d);
}

// SampleNTT: a uniform polynomial in the NTT domain from rho || j || i.
void sample_ntt(const std::uint8_t rho[32], std::uint8_t j, std::uint8_t i, Poly& f) {
  Shake128 xof;
  xof.absorb({rho, 32});
  const std::uint8_t ji[2] = {j, i};
  xof.absorb(ji);
  std::uint8_t buf[168];
  int n = 0;
  while (n < kN) {
    // Each squeeze returns the next full 168-byte rate block, and rejection sampling may need more
    // than one.
    xof.squeeze(buf);
    for (int p = 0; p < 168 && n < kN; p += 3) {
      // Three bytes give two 12-bit candidates: d1 from the low 12 bits and d2 from the high 12.
      // Candidates of q or more are dropped. d2 is also checked against n because d1 may have
      // filled the last slot.
      const std::uint16_t d1 = static_cast<std::uint16_t>(buf[p] | ((buf[p + 1] & 0x0F) << 8));
      const std::uint16_t d2 = static_cast<std::uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      if (d1 < kQ) f.c[n++] = d1;
      if (d2 < kQ && n < kN) f.c[n++] = d2;
    }
  }
}

// Â, or its transpose: entry [i][j] is SampleNTT(rho || j || i).
void generate_matrix(const std::uint8_t rho[32], bool transposed, std::array<PolyVec, kK>& a) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) {
      // Encryption asks for the transpose and key generation for Â itself, and both read the same
      // SampleNTT outputs.
      auto& dst = transposed ? a[j][i] : a[i][j];
      sample_ntt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i), dst);
    }
}

// SamplePolyCBD with eta = 2 over PRF(seed, nonce) = SHAKE256(seed || nonce).
void sample_cbd2(const std::uint8_t seed[32], std::uint8_t nonce, Poly& f) {
  // 128 bytes supply 256 coefficients at four bits each.
  std::uint8_t buf[128];
  Shake256 prf;
  prf.absorb({seed, 32});
  prf.absorb({&nonce, 1});
  prf.squeeze(buf);
  for (int w = 0; w < 32; ++w) {
    const std::uint32_t t = std::uint32_t{buf[4 * w]} | (std::uint32_t{buf[4 * w + 1]} << 8) |
                            (std::uint32_t{buf[4 * w + 2]} << 16) | (std::uint32_t{buf[4 * w + 3]} << 24);
    // Each 2-bit field of d is the sum of two adjacent input bits, so it ranges over 0 to 2.
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const std::uint32_t x = (d >> (4 * j)) & 3;
      const std::uint32_t y = (d >> (4 * j + 2)) & 3;
      // Each coefficient is x - y in [-2, 2], stored mod q; for example x = 0, y = 2 gives 3327.
      f.c[8 * w + j] = reduce_once(x + kQ - y);
    }
  }
  cleanse(buf, sizeof buf);
}

// G(input) = SHA3-512 split into two 32-byte halves.
void hash_g(ByteView a, ByteView b, std::uint8_t out[64]) {
  Sha3_512 g;
  g.absorb(a);
  g.absorb(b);
  auto d = g.finish();
  std::memcpy(out, d.data(), 64);
  cleanse(d);
}

// Keeps the compiler from turning a mask into a branch.
inline std::uint8_t value_barrier(std::uint8_t v) {
#if defined(__GNUC__)
  // The empty assembly claims to read and rewrite v in a register. The compiler therefore cannot
  // know its value and must keep the mask arithmetic.
  __asm__("" : "+r"(v));
#endif
  return v;
}

// Every intermediate of one encryption sits in this struct, so a single wipe at the end clears all
// randomness-derived values.
struct PkeEncryptState {
  std::array<PolyVec, kK> at;
  PolyVec t_hat, y, e1, u;
  Poly e2, v, mu;
};

// K-PKE.Encrypt of message m with randomness r under a checked key whose
// t̂ is already decoded.
void pke_encrypt(const PolyVec& t_hat, const std::uint8_t rho[32], const std::uint8_t m[32], const std::uint8_t r[32],
                 std::uint8_t out[kMlKem768CiphertextSize]) {
  PkeEncryptState s;
  generate_matrix(rho, true, s.at);
  std::uint8_t nonce = 0;
  // Nonces 0-2 go to y, 3-5 to e1 and 6 to e2. This order has to be kept for decapsulation's
  // re-encryption to reproduce the ciphertext.
  for (auto& p : s.y) sample_cbd2(r, nonce++, p);
  for (auto& p : s.e1) sample_cbd2(r, nonce++, p);
  sample_cbd2(r, nonce++, s.e2);
  for (auto& p : s.y) ntt(p);
  for (int i = 0; i < kK; ++i) {
    // u[i] becomes the inverse NTT of row i of Âᵀ times ŷ, plus e1[i].
    std::fill(std::begin(s.u[i].c), std::end(s.u[i].c), 0);
    for (int j = 0; j < kK; ++j) multiply_add(s.u[i], s.at[i][j], s.y[j]);
    inverse_ntt(s.u[i]);
    add_to(s.u[i], s.e1[i]);
  }
  std::fill(std::begin(s.v.c), std::end(s.v.c), 0);
  // v is the inverse NTT of t̂ᵀŷ, plus e2. t̂ stays in the NTT domain, as stored in the key.
  for (int j = 0; j < kK; ++j) multiply_add(s.v, t_hat[j], s.y[j]);
  inverse_ntt(s.v);
  add_to(s.v, s.e2);
  // Decompress1(ByteDecode1(m)): each bit becomes 0 or 1665.
  for (int i = 0; i < kN; ++i) {
    const std::uint32_t bit = (m[i / 8] >> (i % 8)) & 1;
    // 0u - bit is all ones for a set bit and zero otherwise, so the mask picks 1665 or 0 without a
    // branch.
    s.mu.c[i] = static_cast<std::uint16_t>((0u - bit) & ((kQ + 1) / 2));
  }
  add_to(s.v, s.mu);
  for (int i = 0; i < kK; ++i) {
    compress(s.u[i], kDu);
    // u takes 10 bits per coefficient, which is 320 bytes per polynomial and 960 in all. v's 4
    // bits fill the last 128 bytes.
    encode_bits(s.u[i], kDu, out + i * 32 * kDu);
  }
  compress(s.v, kDv);
  encode_bits(s.v, kDv, out + kU_Bytes);
  wipe(s);
}

// K-PKE.Decrypt: the 32-byte message.
void pke_decrypt(const std::uint8_t* dk_pke, const std::uint8_t* c, std::uint8_t m[32]) {
  struct {
    PolyVec s_hat, u;
    Poly v, w;
  } s;
  for (int i = 0; i < kK; ++i) {
    decode_bits(c + i * 32 * kDu, kDu, s.u[i]);
    decompress(s.u[i], kDu);
    ntt(s.u[i]);
    // Secret coefficients are reduced without branches. u is moved into the NTT domain to match ŝ,
    // which the key stores in that domain.
    decode12_secret(dk_pke + i * kPolyBytes, s.s_hat[i]);
  }
  decode_bits(c + kU_Bytes, kDv, s.v);
  decompress(s.v, kDv);
  std::fill(std::begin(s.w.c), std::end(s.w.c), 0);
  for (int j = 0; j < kK; ++j) multiply_add(s.w, s.s_hat[j], s.u[j]);
  inverse_ntt(s.w);
  // w = v - sᵀu lies near 1665 where the message bit was 1, and near 0 or q where it was 0.
  for (int i = 0; i < kN; ++i) s.w.c[i] = sub(s.v.c[i], s.w.c[i]);
  // One-bit compression rounds 2w/q. For example, w = 3300 gives 2, which the mask turns into 0,
  // and w = 1665 gives 1.
  compress(s.w, 1);
  encode_bits(s.w, 1, m);
  wipe(s);
}

// Decodes and checks t̂ of an encapsulation key.
bool decode_encaps_key(const std::uint8_t* ek, PolyVec& t_hat) {
  bool ok = true;
  // &= is used instead of && so that all three polynomials are decoded whatever the result.
  for (int i = 0; i < kK; ++i) ok &= decode12_checked(ek + i * kPolyBytes, t_hat[i]);
  return ok;
}

}  // namespace

MlKem768KeyPair mlkem768_keygen(std::span<const std::uint8_t, kMlKem768SeedSize> seed) {
  MlKem768KeyPair kp;
  struct {
    std::uint8_t rho_sigma[64];
    std::array<PolyVec, kK> a;
    PolyVec s, e, t;
  } st;
  // (rho, sigma) = G(d || k)
  const std::uint8_t k = kK;
  // The single byte k = 3 is appended to d before hashing.
  hash_g(seed.first<32>(), {&k, 1}, st.rho_sigma);
  const std::uint8_t* rho = st.rho_sigma;
  const std::uint8_t* sigma = st.rho_sigma + 32;
  generate_matrix(rho, false, st.a);
  std::uint8_t nonce = 0;
  // ŝ uses nonces 0-2 from sigma and ê uses nonces 3-5.
  for (auto& p : st.s) sample_cbd2(sigma, nonce++, p);
  for (auto& p : st.e) sample_cbd2(sigma, nonce++, p);
  for (auto& p : st.s) ntt(p);
  for (auto& p : st.e) ntt(p);
  for (int i = 0; i < kK; ++i) {
    // t̂ = Âŝ + ê is built entirely in the NTT domain by starting from ê and accumulating. It is
    // stored without an inverse NTT.
    st.t[i] = st.e[i];
    for (int j = 0; j < kK; ++j) multiply_add(st.t[i], st.a[i][j], st.s[j]);
  }
  std::uint8_t* dk = kp.decaps_key.data();
  for (int i = 0; i < kK; ++i) {
    // ek starts with ByteEncode12(t̂), and dk starts with ByteEncode12(ŝ).
    encode_bits(st.t[i], 12, kp.encaps_key.data() + i * kPolyBytes);
    encode_bits(st.s[i], 12, dk + i * kPolyBytes);
  }
  std::memcpy(kp.encaps_key.data() + kPkeSecretBytes, rho, 32);
  // dk = dk_pke || ek || H(ek) || z
  std::memcpy(dk + kPkeSecretBytes, kp.encaps_key.data(), kMlKem768EncapsKeySize);
  const auto h = sha3_256(kp.encaps_key);
  std::memcpy(dk + kPkeSecretBytes + kMlKem768EncapsKeySize, h.data(), 32);
  std::memcpy(dk + kPkeSecretBytes + kMlKem768EncapsKeySize + 32, seed.data() + 32, 32);
  wipe(st);
  return kp;
}

MlKem768KeyPair mlkem768_keygen() {
  SecretBytes<kMlKem768SeedSize> seed;
  random_bytes(seed);
  return mlkem768_keygen(seed.span());
}

CryptoResult<MlKem768Encapsulation> mlkem768_encaps(ByteView encaps_key,
                                                     std::span<const std::uint8_t, kMlKem768MessageSize> message) {
  if (encaps_key.size() != kMlKem768EncapsKeySize) {
    return crypto_fail(CryptoErrorKind::InvalidKey, "ml-kem encapsulation key must be 1184 bytes");
  }
  PolyVec t_hat;
  // A coefficient of 3329 or more in any of the three 384-byte blocks refuses the key.
  if (!decode_encaps_key(encaps_key.data(), t_hat)) {
    return crypto_fail(CryptoErrorKind::InvalidKey, "ml-kem encapsulation key coefficient out of range");
  }
  MlKem768Encapsulation out;
  // (K, r) = G(m || H(ek))
  const auto h = sha3_256(encaps_key);
  std::uint8_t kr[64];
  // kr[0..32) is the shared secret K and kr[32..64) is the encryption randomness r.
  hash_g(message, h, kr);
  pke_encrypt(t_hat, encaps_key.data() + kPkeSecretBytes, message.data(), kr + 32, out.ciphertext.data());
  std::memcpy(out.shared_secret.data(), kr, 32);
  cleanse(kr, sizeof kr);
  return out;
}

CryptoResult<MlKem768Encapsulation> mlkem768_encaps(ByteView encaps_key) {
  SecretBytes<kMlKem768MessageSize> m;
  random_bytes(m);
  return mlkem768_encaps(encaps_key, m.span());
}

CryptoResult<SecretBytes<kMlKem768SharedSecretSize>> mlkem768_decaps(ByteView decaps_key, ByteView ciphertext) {
  if (decaps_key.size() != kMlKem768DecapsKeySize || ciphertext.size() != kMlKem768CiphertextSize) {
    return crypto_fail(CryptoErrorKind::InvalidArgument, "ml-kem decapsulation input has the wrong size");
  }
  const std::uint8_t* dk_pke = decaps_key.data();
  const std::uint8_t* ek = dk_pke + kPkeSecretBytes;
  const std::uint8_t* h = ek + kMlKem768EncapsKeySize;
  const std::uint8_t* z = h + 32;
  // The H(ek) check uses a constant-time compare and runs before anything else reads ek.
  if (!constant_time_equal(sha3_256({ek, kMlKem768EncapsKeySize}), {h, 32})) {
    return crypto_fail(CryptoErrorKind::InvalidKey, "ml-kem decapsulation key hash mismatch");
  }
  PolyVec t_hat;
  if (!decode_encaps_key(ek, t_hat)) {
    return crypto_fail(CryptoErrorKind::InvalidKey, "ml-kem encapsulation key coefficient out of range");
  }
  struct {
    std::uint8_t m[32];
    std::uint8_t kr[64];
    std::uint8_t k_bar[32];
    std::uint8_t c2[kMlKem768CiphertextSize];
  } st;
  pke_decrypt(dk_pke, ciphertext.data(), st.m);
  // Hashing the decrypted m with the stored H(ek) reproduces K and r exactly when decryption
  // recovered the sender's message.
  hash_g(st.m, {h, 32}, st.kr);
  // K̄ = J(z || c)
  Shake256 j;
  j.absorb({z, 32});
  j.absorb(ciphertext);
  // The rejection secret K̄ is computed every time, so the work done does not depend on whether
  // the ciphertext is valid.
  j.squeeze(st.k_bar);
  pke_encrypt(t_hat, ek + kPkeSecretBytes, st.m, st.kr + 32, st.c2);
  std::uint8_t diff = 0;
  // diff ORs together every byte difference, so it is 0 only when all 1088 bytes match, and the
  // loop never exits early.
  for (std::size_t i = 0; i < kMlKem768CiphertextSize; ++i) diff |= static_cast<std::uint8_t>(ciphertext[i] ^ st.c2[i]);
  // 0xFF when the ciphertexts match, 0 otherwise.
  const std::uint8_t keep = value_barrier(static_cast<std::uint8_t>((std::uint32_t{diff} - 1) >> 8));
  SecretBytes<kMlKem768SharedSecretSize> out;
  for (int i = 0; i < 32; ++i) {
    // Each output byte takes K from kr where keep is 0xFF, and K̄ where keep is 0.
    out[i] = static_cast<std::uint8_t>((st.kr[i] & keep) | (st.k_bar[i] & static_cast<std::uint8_t>(~keep)));
  }
  wipe(st);
  return out;
}

}  // namespace quorb::crypto
