/*
 * Checks the AEAD seal and open calls against published vectors and against libcrypto run as a
 * one-shot reference. It shows that one instance used for many records gives the same output as
 * fresh instances. It tests the short-record SmallAead path at every length up to its limit, and
 * its Poly1305 on inputs chosen for carries and reduction. It checks that tampered or malformed
 * input is refused with a specific error kind. It also checks single AES blocks and the AES-CTR
 * keystream, including its counter carry and wrap.
 */
#include "crypto/aead.h"
#include "crypto/aes.h"
#include "crypto/detail/small_aead.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "oracle.h"

namespace quorb::crypto {
namespace {

using test::pattern;
using test::unhex;

// Each field but the name and algorithm is a hex string decoded with unhex when the test runs.
struct AeadVector {
  const char* name;
  AeadAlg alg;
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plaintext;
  const char* sealed;  // ciphertext followed by the tag
};

// GCM specification test cases 4, 10 and 16 (60-byte plaintext, 20-byte
// associated data) and RFC 8439 section 2.8.2.
const AeadVector kVectors[] = {
    {"Aes128GcmCase4", AeadAlg::Aes128Gcm, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091"
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"Aes192GcmCase10", AeadAlg::Aes192Gcm, "feffe9928665731c6d6a8f9467308308feffe9928665731c", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710"
     "2519498e80f1478f37ba55bd6d27618c"},
    {"Aes256GcmCase16", AeadAlg::Aes256Gcm, "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"Chacha20Poly1305Rfc8439", AeadAlg::Chacha20Poly1305,
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
     "50515253c0c1c2c3c4c5c6c7",
     "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966204920636f756c64206f666665722079"
     "6f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73637265656e20776f756c642062652069742e",
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b6"
     "7ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
     "1ae10b594f09e26a7e902ecbd0600691"},
};

// Names the case in test listings (instead of its raw bytes).
void PrintTo(const AeadVector& c, std::ostream* os) { *os << c.name; }

// Parameterized over kVectors. PrintTo and the naming lambda below give each instance the case's
// name instead of its bytes.
class AeadVectorTest : public ::testing::TestWithParam<AeadVector> {};

// Seal and open into a separate buffer and in place.
TEST_P(AeadVectorTest, SealsAndOpensPublishedVector) {
  const auto& v = GetParam();
  auto aead = Aead::create(v.alg, unhex(v.key));
  ASSERT_TRUE(aead);
  const Bytes nonce = unhex(v.nonce), aad = unhex(v.aad), pt = unhex(v.plaintext);

  // Sized to plaintext plus tag. seal returns the count it wrote, which must fill the whole
  // buffer.
  Bytes out(pt.size() + kAeadTagSize);
  auto n = aead->seal(nonce, aad, pt, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, out.size());
  EXPECT_EQ(hex_encode(out), v.sealed);

  Bytes opened(pt.size());
  // value_or(0) turns a failed open into a length mismatch, so the assertion stops the test.
  ASSERT_EQ(aead->open(nonce, aad, out, opened).value_or(0), pt.size());
  EXPECT_EQ(opened, pt);

  // For the in-place case, the buffer starts as the plaintext and is grown to hold the tag. The
  // input view is its first pt.size() bytes, so input and output overlap.
  Bytes buf = pt;
  buf.resize(pt.size() + kAeadTagSize);
  ASSERT_TRUE(aead->seal(nonce, aad, ByteView(buf).first(pt.size()), buf));
  EXPECT_EQ(hex_encode(buf), v.sealed);
  // Opens in place. Only the first pt.size() bytes hold plaintext afterwards.
  ASSERT_TRUE(aead->open(nonce, aad, buf, buf));
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pt.size())), pt);
}

INSTANTIATE_TEST_SUITE_P(Published, AeadVectorTest, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

// One key serves many records: each record depends only on its own nonce,
// in runs of seals, runs of opens (a refused one among them) and when
// sealing and opening alternate on the same instance.
TEST(Aead, RecordsOnOneInstanceMatchFreshInstances) {
  // The sizes mix empty, one byte, 16384 and small odd lengths, and they are not in increasing
  // order.
  const std::size_t sizes[] = {0, 1, 16384, 17, 2};
  for (AeadAlg alg : {AeadAlg::Aes128Gcm, AeadAlg::Aes192Gcm, AeadAlg::Aes256Gcm, AeadAlg::Chacha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(alg));
    const Bytes key = pattern(aead_key_size(alg));
    auto shared = Aead::create(alg, key);
    ASSERT_TRUE(shared);
    // Each size gets its own nonce. For example, 17 sets byte 0 to 17, and 16384 (0x4000) leaves
    // byte 0 at 0 and sets byte 11 to 0x40. Size 0 gives an all-zero nonce.
    auto nonce_for = [](std::size_t size) {
      Bytes nonce(kAeadNonceSize, 0);
      nonce[0] = static_cast<std::uint8_t>(size);
      nonce[11] = static_cast<std::uint8_t>(size >> 8);
      return nonce;
    };
    const Bytes aad = pattern(3);
    std::vector<Bytes> sealed;
    for (std::size_t size : sizes) {
      const Bytes pt = pattern(size);
      Bytes a(size + kAeadTagSize), b(size + kAeadTagSize);
      // Odd sizes (1 and 17) use the associated data, and even sizes use none. The open loop below
      // must make the same choice.
      ASSERT_TRUE(shared->seal(nonce_for(size), size % 2 ? ByteView(aad) : ByteView(), pt, a));
      // A fresh instance for each record is the reference the shared instance must match.
      ASSERT_TRUE(Aead::create(alg, key)->seal(nonce_for(size), size % 2 ? ByteView(aad) : ByteView(), pt, b));
      EXPECT_EQ(a, b) << size;
      sealed.push_back(std::move(a));
    }
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const std::size_t size = sizes[i];
      Bytes back(size);
      // Index 2 is size 16384. A flipped last tag byte is refused on the shared instance just
      // before the genuine record is opened, so a refusal must not disturb later opens.
      if (i == 2) {
        Bytes bad = sealed[i];
        bad.back() ^= 1;
        EXPECT_FALSE(shared->open(nonce_for(size), {}, bad, back));
      }
      ASSERT_TRUE(shared->open(nonce_for(size), size % 2 ? ByteView(aad) : ByteView(), sealed[i], back)) << size;
      EXPECT_EQ(back, pattern(size));
    }
    // Seal and open alternate on the shared instance with no associated data, and each sealed
    // record is again compared with a fresh instance.
    for (std::size_t size : sizes) {
      const Bytes pt = pattern(size);
      Bytes a(size + kAeadTagSize), b(size + kAeadTagSize), back(size);
      ASSERT_TRUE(shared->seal(nonce_for(size), {}, pt, a));
      ASSERT_TRUE(shared->open(nonce_for(size), {}, a, back));
      EXPECT_EQ(back, pt);
      ASSERT_TRUE(Aead::create(alg, key)->seal(nonce_for(size), {}, pt, b));
      EXPECT_EQ(a, b) << size;
    }
  }
}

// libcrypto's AEAD in one call: ciphertext followed by the tag.
Bytes libcrypto_seal(const char* name, ByteView key, ByteView nonce, ByteView aad, ByteView pt) {
  // The cipher is fetched by name from the default library context, so the name must be one that
  // libcrypto knows.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The 16-byte tag goes straight after the ciphertext.
  Bytes out(pt.size() + 16);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr), 1);
  // Associated data is fed with a null output buffer. Empty associated data or plaintext skips its
  // update call.
  if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  if (!pt.empty()) EVP_EncryptUpdate(ctx, out.data(), &len, pt.data(), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + pt.size(), &len);
  // The tag is read only after the final call, into the bytes right after the ciphertext.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size());
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

// Long records (ChaCha20-Poly1305 goes through libcrypto in 4 KiB pieces)
// match libcrypto sealing them at once.
TEST(Aead, LongRecordsMatchLibcryptoAtOnce) {
  // Each algorithm is paired with libcrypto's name for the same cipher.
  const std::pair<AeadAlg, const char*> algs[] = {{AeadAlg::Aes128Gcm, "AES-128-GCM"},
                                                  {AeadAlg::Chacha20Poly1305, "ChaCha20-Poly1305"}};
  for (const auto& [alg, name] : algs) {
    const Bytes key = pattern(aead_key_size(alg)), nonce = pattern(12), aad = pattern(13);
    auto aead = Aead::create(alg, key);
    ASSERT_TRUE(aead);
    // 4095, 4096 and 4097 sit on either side of a 4 KiB edge. 16383 and 65535 span several 4 KiB
    // pieces and end part-way through one.
    for (std::size_t size : {129, 4095, 4096, 4097, 16383, 65535}) {
      SCOPED_TRACE(testing::Message() << name << " " << size);
      const Bytes pt = pattern(size);
      Bytes sealed(size + kAeadTagSize), back(size);
      ASSERT_TRUE(aead->seal(nonce, aad, pt, sealed));
      EXPECT_EQ(sealed, libcrypto_seal(name, key, nonce, aad, pt));
      ASSERT_TRUE(aead->open(nonce, aad, sealed, back));
      EXPECT_EQ(back, pt);
    }
  }
}

// The short-record paths agree with libcrypto at every length they take, in
// place too, and refuse a record with a changed byte without writing.
TEST(SmallAead, MatchesLibcryptoAtEveryShortLength) {
  // make returns null when the machine has no short-record path for that algorithm, and the case
  // is then skipped with a message.
  struct Case {
    const char* name;
    std::size_t key_size;
    std::unique_ptr<detail::SmallAead> (*make)(ByteView);
  } cases[] = {{"AES-128-GCM", 16, detail::make_small_aes_gcm},
               {"AES-192-GCM", 24, detail::make_small_aes_gcm},
               {"AES-256-GCM", 32, detail::make_small_aes_gcm},
               {"ChaCha20-Poly1305", 32, detail::make_small_chacha20_poly1305}};
  for (const Case& c : cases) {
    // Key bytes that set high bits too (Poly1305's r and s, AES rounds).
    Bytes key = pattern(c.key_size);
    // Flips the high nibble of every third byte. A 16-byte key changes at bytes 0, 3, 6, 9, 12 and
    // 15, and a 32-byte key at 11 bytes.
    for (std::size_t i = 0; i < key.size(); i += 3) key[i] ^= 0xF0;
    auto small = c.make(key);
    if (!small) {
      std::printf("no short-record path for %s on this machine\n", c.name);
      continue;
    }
    for (std::size_t aad_size : {0, 5, 16, 20, 128}) {
      // Every length from 0 up to and including kMaxRecord, for each associated-data size.
      for (std::size_t size = 0; size <= detail::SmallAead::kMaxRecord; ++size) {
        SCOPED_TRACE(testing::Message() << c.name << " aad " << aad_size << " text " << size);
        Bytes nonce = pattern(12);
        // The nonce varies with the length through its first byte.
        nonce[0] = static_cast<std::uint8_t>(size);
        // The text is the tail of a pattern 7 bytes longer. Its bytes differ from pattern(size),
        // and it starts 7 bytes into its buffer.
        const Bytes aad = pattern(aad_size), pt = pattern(size + 7);
        const ByteView text = ByteView(pt).last(size);
        const Bytes want = libcrypto_seal(c.name, key, nonce, aad, text);

        Bytes got(size + 16);
        // seal takes separate pointers for the ciphertext and the tag. Putting the tag at got +
        // size makes got ciphertext followed by tag, laid out like libcrypto's output.
        small->seal(nonce.data(), aad, text, got.data(), got.data() + size);
        ASSERT_EQ(hex_encode(got), hex_encode(want));

        Bytes buf(text.begin(), text.end());
        buf.resize(size + 16);
        // In place: the input view and the ciphertext output are the same bytes.
        small->seal(nonce.data(), aad, ByteView(buf).first(size), buf.data(), buf.data() + size);
        EXPECT_EQ(buf, want);
        // Opens the ciphertext in place. The tag is read from want rather than from buf.
        ASSERT_TRUE(small->open(nonce.data(), aad, ByteView(buf).first(size), buf.data(), want.data() + size));
        EXPECT_TRUE(std::equal(text.begin(), text.end(), buf.begin()));

        Bytes bad = want;
        // The flipped index is (size * 7) % (size + 16), so it moves between ciphertext and tag.
        // Size 0 hits tag byte 0, size 3 hits ciphertext byte 2 (21 % 19), and size 10 hits byte
        // 18 (70 % 26), which is in the tag.
        bad[(size * 7) % bad.size()] ^= 0x20;
        // The output buffer is prefilled with 0xAA and must be unchanged after a refusal. Unlike
        // Aead::open below, the short path writes nothing when it refuses.
        Bytes untouched(size, 0xAA);
        EXPECT_FALSE(small->open(nonce.data(), aad, ByteView(bad).first(size), untouched.data(), bad.data() + size));
        EXPECT_EQ(untouched, Bytes(size, 0xAA));
      }
    }
  }
}

// The short path's Poly1305 against libcrypto's on inputs made to reach
// its carries and its final reduction (messages and keys of all-ones limbs,
// results near 2^130 - 5) and on patterned ones.
TEST(SmallAead, Poly1305AgreesWithLibcryptoAtTheEdges) {
  // Builds a 16-byte block: the head bytes first, then fill for the rest.
  const auto block = [](std::initializer_list<int> head, int fill) {
    Bytes b(16, static_cast<std::uint8_t>(fill));
    std::size_t i = 0;
    for (int v : head) b[i++] = static_cast<std::uint8_t>(v);
    return b;
  };
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Each key is r followed by s, 16 bytes each. r1 and r2 set r to 1 and 2. r_high also sets byte
  // 8.
  const Bytes r1 = block({1}, 0), r2 = block({2}, 0), r_high = block({1, 0, 0, 0, 0, 0, 0, 0, 4}, 0);
  const Bytes zero = block({}, 0), ones = block({}, 0xFF);
  const Bytes odd1 = block({0xE3, 0x35, 0x94, 0xD7, 0x50, 0x5E, 0x43, 0xB9}, 0);
  const Bytes odd2 = block({0x33, 0x94, 0xD7, 0x50, 0x5E, 0x43, 0x79, 0xCD, 1}, 0);
  struct Case {
    // For example, the first case: a block of 0xFF bytes plus Poly1305's appended bit is 2^129 -
    // 1. Times r = 2 that is 2^130 - 2, which reduces to 3, just past the modulus.
    Bytes key, message;
  } cases[] = {
      {join({r2, zero}), ones},
      {join({r2, ones}), block({2}, 0)},
      {join({r1, zero}), join({ones, block({0xF0}, 0xFF), block({0x11}, 0)})},
      {join({r1, zero}), join({ones, block({0xFB}, 0xFE), block({}, 0x01)})},
      {join({r2, zero}), block({0xFD}, 0xFF)},
      {join({r_high, zero}), join({odd1, odd2, zero, block({1}, 0)})},
      {join({r_high, zero}), join({odd1, odd2, zero})},
      {join({ones, ones}), join({ones, ones, ones, ones})},
      {join({ones, zero}), Bytes()},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Adds patterned cases of 1 to 6 whole blocks. The key is the last 32 bytes of pattern(32 + n),
  // and the message is the last 16n bytes after the top two bits of every n-th byte are set.
  for (std::size_t n = 1; n <= 6; ++n) {
    Bytes key = pattern(32 + n), message = pattern(16 * n + 3);
    for (std::size_t i = 0; i < message.size(); i += n) message[i] |= 0xC0;
    all.push_back({Bytes(key.end() - 32, key.end()), Bytes(message.end() - 16 * static_cast<long>(n), message.end())});
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  ASSERT_NE(mac, nullptr);
  for (const Case& c : all) {
    SCOPED_TRACE(hex_encode(c.key) + " / " + hex_encode(c.message));
    std::uint8_t tag[16];
    // Every message here is a whole number of 16-byte blocks. A false return means there is no
    // short path, and the rest of the test is skipped.
    if (!detail::poly1305_whole_blocks(c.key.data(), c.message, tag)) GTEST_SKIP() << "no short-record path here";
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    std::uint8_t want[16];
    std::size_t len = 0;
    ASSERT_EQ(EVP_MAC_init(ctx, c.key.data(), 32, nullptr), 1);
    // libcrypto gets no update call for the empty message.
    if (!c.message.empty()) EVP_MAC_update(ctx, c.message.data(), c.message.size());
    EVP_MAC_final(ctx, want, &len, sizeof want);
    EVP_MAC_CTX_free(ctx);
    EXPECT_EQ(hex_encode(ByteView(tag, 16)), hex_encode(ByteView(want, 16)));
  }
  EVP_MAC_free(mac);
}

// A changed ciphertext, tag, associated data or nonce fails cleanly and
// leaves no unauthenticated plaintext behind.
TEST(Aead, RefusesTamperedInputWithCleanError) {
  auto aead = Aead::create(AeadAlg::Aes128Gcm, pattern(16));
  ASSERT_TRUE(aead);
  const Bytes nonce = pattern(12), aad = pattern(5), pt = pattern(40);
  Bytes sealed(pt.size() + kAeadTagSize);
  ASSERT_TRUE(aead->seal(nonce, aad, pt, sealed));

  // The output is prefilled with 0xAA and must come back all zero. A refused open wipes the whole
  // output buffer.
  auto expect_refused = [&](ByteView n, ByteView a, ByteView s) {
    Bytes out(pt.size(), 0xAA);
    auto r = aead->open(n, a, s, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CryptoErrorKind::AuthenticationFailed);
    EXPECT_EQ(out, Bytes(pt.size(), 0));
  };
  // With a 40-byte plaintext, these are bytes 0 and 39 of the ciphertext and bytes 40 and 55, the
  // first and last of the tag.
  for (std::size_t at : {std::size_t{0}, pt.size() - 1, pt.size(), sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[at] ^= 0x01;
    expect_refused(nonce, aad, bad);
  }
  // Associated data of a different length (6 bytes instead of 5) must fail authentication.
  expect_refused(nonce, pattern(6), sealed);
  Bytes other_nonce = nonce;
  // Flips the top bit of the nonce's last byte.
  other_nonce[11] ^= 0x80;
  expect_refused(other_nonce, aad, sealed);

  Bytes out(64);
  // Input of 15 bytes, shorter than a tag, counts as an authentication failure, not an invalid
  // argument.
  EXPECT_EQ(aead->open(nonce, aad, ByteView(sealed).first(15), out).error().kind, CryptoErrorKind::AuthenticationFailed);
  // An 8-byte nonce is the wrong size and is refused as an invalid argument.
  EXPECT_EQ(aead->open(pattern(8), aad, sealed, out).error().kind, CryptoErrorKind::InvalidArgument);
  Bytes small(pt.size() + kAeadTagSize - 1);
  // An output buffer one byte short of plaintext plus tag is refused as an invalid argument.
  EXPECT_EQ(aead->seal(nonce, aad, pt, small).error().kind, CryptoErrorKind::InvalidArgument);
  // A 16-byte key is refused for ChaCha20-Poly1305, which takes 32 bytes.
  EXPECT_EQ(Aead::create(AeadAlg::Chacha20Poly1305, pattern(16)).error().kind, CryptoErrorKind::InvalidKey);
  // The instance still works after the refusals.
  Bytes back(pt.size());
  ASSERT_TRUE(aead->open(nonce, aad, sealed, back));
  EXPECT_EQ(back, pt);
}

// FIPS-197 appendix C, one block per key size.
TEST(Aes, EncryptsFips197Blocks) {
  const Bytes pt = unhex("00112233445566778899aabbccddeeff");
  const std::pair<std::size_t, const char*> cases[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                                                       {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                                                       {32, "8ea2b7ca516745bfeafc49904b496089"}};
  for (const auto& [len, want] : cases) {
    Bytes key(len);
    // Key bytes count up from 00, as in the FIPS-197 appendix C keys.
    for (std::size_t i = 0; i < len; ++i) key[i] = static_cast<std::uint8_t>(i);
    std::array<std::uint8_t, 16> out;
    ASSERT_TRUE(aes_encrypt_block(key, std::span<const std::uint8_t, 16>(pt.data(), 16), out));
    EXPECT_EQ(hex_encode(out), want);
  }
  std::array<std::uint8_t, 16> in{}, out;
  // 20 bytes is not an AES key size.
  EXPECT_EQ(aes_encrypt_block(pattern(20), in, out).error().kind, CryptoErrorKind::InvalidKey);
}

// SP 800-38A F.5.5 first block; the keystream continues across calls of any
// size, and the counter block counts as one 128-bit number, carrying past
// the low 64 bits and wrapping at 2^128.
TEST(Aes, CtrKeystreamCountsAs128BitNumber) {
  {
    const Bytes key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes iv = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    auto ctr = AesCtr::create(key, std::span<const std::uint8_t, 16>(iv.data(), 16));
    ASSERT_TRUE(ctr);
    Bytes block = unhex("6bc1bee22e409f96e93d7e117393172a");
    ctr->apply(block, block);
    EXPECT_EQ(hex_encode(block), "601ec313775789a5b7a7f504bbf3d228");
  }
  const Bytes key = pattern(32);
  auto block_cipher = AesBlockEncryptor::create(key);
  ASSERT_TRUE(block_cipher);
  // The first counter wraps from all ones to zero after one block. The second carries from the low
  // 64 bits into the high half after two blocks. The third is an ordinary counter.
  const char* ivs[] = {"ffffffffffffffffffffffffffffffff", "0000000000000000fffffffffffffffe",
                       "00112233445566778899aabbccddeeff"};
  for (const char* iv_hex : ivs) {
    const Bytes iv = unhex(iv_hex);
    auto ctr = AesCtr::create(key, std::span<const std::uint8_t, 16>(iv.data(), 16));
    ASSERT_TRUE(ctr);
    Bytes stream(64);
    // The piece sizes run 5, 16, 3, 10, 8, 2, 7 and then 13 (22 clipped to what is left), so
    // pieces start and end inside blocks and cross the edges at 16, 32 and 48.
    for (std::size_t at = 0, step = 5; at < stream.size(); at += step, step = step * 3 % 23 + 1) {
      ctr->keystream(MutableByteView(stream).subspan(at, std::min(step, stream.size() - at)));
    }
    // Expected: AES of the counter blocks, incremented by hand.
    Bytes counter = iv, want;
    for (int b = 0; b < 4; ++b) {
      std::array<std::uint8_t, 16> ks;
      block_cipher->encrypt_block(std::span<const std::uint8_t, 16>(counter.data(), 16), ks);
      want.insert(want.end(), ks.begin(), ks.end());
      // A big-endian increment. It carries leftward while a byte wraps to zero, so all ones
      // becomes all zeros after the loop runs off byte 0.
      for (int i = 15; i >= 0 && ++counter[static_cast<std::size_t>(i)] == 0; --i) {
      }
    }
    EXPECT_EQ(hex_encode(stream), hex_encode(want)) << iv_hex;
  }
}

}  // namespace
}  // namespace quorb::crypto
