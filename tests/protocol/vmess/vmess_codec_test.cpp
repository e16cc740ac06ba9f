/*
 * Checks the VMess codec pieces one at a time: UUID and security-name parsing, error texts, the
 * KDF, the request header, and the body's nonce counter, length mask, chunk ciphers and datagram
 * frames. Several tests compare results with an independent implementation, a script run under
 * node through run_node that prints hex or JSON on stdout. Those tests need node installed and
 * must run from the repository root, because the script path is relative. Body tests build the
 * sealing and opening sides from the same key and IV, so the nonce and mask counters of both sides
 * start at zero together.
 */
#include <array>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "crypto/hash.h"
#include "protocol/vmess/body.h"
#include "protocol/vmess/request.h"

namespace quorb::protocol::vmess {
namespace {

using net::TargetAddress;

// Runs the oracle through the shell and returns its stdout. A nonzero exit fails the test.
// Trailing newlines are stripped so the result compares directly with hex_encode output. Arguments
// reach the shell as given, so callers quote anything that holds spaces.
std::string run_node(const std::string& args) {
  std::string cmd = "node tests/protocol/vmess/vmess_oracle.js " + args;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const char* kUuidText = "b831381d-6324-4d53-ad4f-8cda48b30811";
VmessUuid uuid() { return *parse_vmess_uuid(kUuidText); }

TEST(VmessUuid, AcceptsAnyHyphensAndCase) {
  VmessUuid want{0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53, 0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};
  for (const char* text : {"B831381D-6324-4D53-AD4F-8CDA48B30811", "b831381d63244d53ad4f8cda48b30811",
                           "-b8-31381d6324--4d53ad4f8cda48b30811-"}) {
    auto id = parse_vmess_uuid(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(*id, want) << text;
  }
}

TEST(VmessUuid, RefusesBadLengthAndDigits) {
  // The cases are 31 digits, 33 digits, a non-hex letter, an empty string, and a two-byte UTF-8
  // sequence in place of the first two digits, which keeps the byte count at 32 so the refusal
  // must come from the digit check.
  for (const char* text : {"b831381d63244d53ad4f8cda48b3081", "b831381d63244d53ad4f8cda48b308111",
                           "g831381d63244d53ad4f8cda48b30811", "", "\xc3\xa9" "31381d63244d53ad4f8cda48b30811"}) {
    auto id = parse_vmess_uuid(text);
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error().to_string(), "invalid vmess uuid encoding");
  }
}

TEST(VmessSecurity, NamesAndAliases) {
  struct Row {
    const char* text;
    VmessSecurity::Value want;
  } rows[] = {{"", VmessSecurity::Auto},
              {" AUTO ", VmessSecurity::Auto},
              {"aes-128-gcm", VmessSecurity::Aes128Gcm},
              {"AES128-GCM", VmessSecurity::Aes128Gcm},
              {"chacha20-poly1305", VmessSecurity::Chacha20Poly1305},
              {"chacha20-ietf-poly1305", VmessSecurity::Chacha20Poly1305},
              {"\tnone\n", VmessSecurity::None}};
  for (const Row& r : rows) {
    auto s = VmessSecurity::parse(r.text);
    ASSERT_TRUE(s) << r.text;
    EXPECT_EQ(*s, r.want) << r.text;
  }
  auto bad = VmessSecurity::parse(" AES-256-GCM ");
  ASSERT_FALSE(bad);
  // The error text carries the trimmed, lowercased name.
  EXPECT_EQ(bad.error().to_string(), "unsupported vmess security: aes-256-gcm");
  // Auto writes the same header code as AES-128-GCM.
  EXPECT_EQ(VmessSecurity(VmessSecurity::Auto).header_code(), 3);
  EXPECT_EQ(VmessSecurity(VmessSecurity::Aes128Gcm).header_code(), 3);
  EXPECT_EQ(VmessSecurity(VmessSecurity::Chacha20Poly1305).header_code(), 4);
  EXPECT_EQ(VmessSecurity(VmessSecurity::None).header_code(), 5);
}

TEST(VmessError, DisplayTexts) {
  using K = VmessError::Kind;
  EXPECT_EQ(VmessError::unsupported_address_type(9).to_string(), "unsupported vmess address type 9");
  EXPECT_EQ(VmessError(K::InvalidDomainEncoding).to_string(), "invalid vmess domain encoding");
  EXPECT_EQ(VmessError(K::EmptyDomain).to_string(), "empty vmess domain is not allowed");
  EXPECT_EQ(VmessError::domain_too_long(300).to_string(), "vmess domain exceeds 255 bytes: 300");
  EXPECT_EQ(VmessError(K::InitialPayloadRequiresStream).to_string(),
            "vmess initial payload must be written through VmessAuthStream");
  EXPECT_EQ(VmessError::crypto("invalid header length key").to_string(),
            "vmess crypto error: invalid header length key");
  EXPECT_EQ(VmessError::truncated("response header").to_string(), "truncated vmess response header");
}

TEST(VmessKdf, MatchesIndependentImplementation) {
  Bytes key = *hex_decode("00112233445566778899aabbccddeeff");
  std::string long_label(100, 'L');  // longer than a block: hashed first
  struct Row {
    std::vector<std::string> path;
  } rows[] = {{{"AES Auth ID Encryption"}},
              {{"VMess Header AEAD Key", "0123456789abcdef", "nonce..."}},
              {{long_label, "x"}}};
  for (const Row& r : rows) {
    std::string args = "kdf " + hex_encode(key);
    // Single quotes keep labels that contain spaces as one shell argument.
    for (const auto& p : r.path) args += " '" + p + "'";
    // vmess_kdf takes its path as a braced list, so each path length needs its own call.
    auto got = r.path.size() == 1   ? vmess_kdf(key, {as_bytes(r.path[0])})
               : r.path.size() == 2 ? vmess_kdf(key, {as_bytes(r.path[0]), as_bytes(r.path[1])})
                                    : vmess_kdf(key, {as_bytes(r.path[0]), as_bytes(r.path[1]), as_bytes(r.path[2])});
    EXPECT_EQ(hex_encode(got), run_node(args)) << args;
  }
}

struct HeaderCase {
  const char* name;
  TargetAddress target;
  std::uint8_t command;
  VmessSecurity security;
  std::uint8_t want_code;
};

class VmessRequestOracle : public ::testing::TestWithParam<HeaderCase> {};

// The oracle receives only the UUID and the header bytes, decodes the header on its own, and
// reports every field as JSON for comparison with what the encoder returned.
TEST_P(VmessRequestOracle, IndependentReaderOpensTheHeader) {
  const HeaderCase& c = GetParam();
  VmessSettings settings{"node", uuid(), c.security};
  std::uint64_t before = SystemClock::instance().unix_seconds();
  auto hs = vmess_encode_request(settings, c.command, c.target, 8443, {});
  ASSERT_TRUE(hs) << hs.error().to_string();
  auto j = nlohmann::json::parse(run_node("header " + hex_encode(uuid()) + " " + hex_encode(hs->bytes)));

  EXPECT_TRUE(j["crcOk"].get<bool>());
  // The header's timestamp must fall between the time read before encoding and five seconds after
  // it.
  EXPECT_GE(j["timestamp"].get<std::uint64_t>(), before);
  EXPECT_LE(j["timestamp"].get<std::uint64_t>(), before + 5);
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["iv"], hex_encode(hs->request_iv));
  EXPECT_EQ(j["key"], hex_encode(hs->request_key));
  EXPECT_EQ(j["responseKey"], hex_encode(hs->response_key));
  EXPECT_EQ(j["responseIv"], hex_encode(hs->response_iv));
  EXPECT_EQ(j["responseAuth"], hs->response_auth);
  EXPECT_EQ(j["options"], 5);
  EXPECT_EQ(j["security"], c.want_code);
  EXPECT_EQ(j["reserved"], 0);
  EXPECT_EQ(j["command"], c.command);
  EXPECT_EQ(j["port"], 8443);
  EXPECT_TRUE(j["fnvOk"].get<bool>());
  int padding = j["padding"];
  std::size_t addr = 0;
  switch (c.target.kind()) {
    case TargetAddress::Kind::Ipv4:
      EXPECT_EQ(j["atype"], 1);
      EXPECT_EQ(j["address"], c.target.host_text());
      addr = 4;
      break;
    case TargetAddress::Kind::Domain:
      EXPECT_EQ(j["atype"], 2);
      EXPECT_EQ(j["address"], c.target.domain_name());
      addr = 1 + c.target.domain_name().size();
      break;
    case TargetAddress::Kind::Ipv6:
      EXPECT_EQ(j["atype"], 3);
      EXPECT_EQ(j["address"], hex_encode(c.target.ipv6_bytes()));
      addr = 16;
      break;
  }
  std::size_t L = 45 + addr + padding;
  EXPECT_EQ(j["L"], L);
  EXPECT_EQ(j["headerBytes"], L);
  EXPECT_EQ(hs->bytes.size(), 58 + L);
}

// The cases cover each address type, both commands, each security and a domain at the 255-byte
// maximum.
INSTANTIATE_TEST_SUITE_P(
    Targets, VmessRequestOracle,
    ::testing::Values(
        HeaderCase{"ipv4_auto", TargetAddress::ipv4({127, 0, 0, 1}), 1, VmessSecurity::Auto, 3},
        HeaderCase{"ipv4_aes_udp", TargetAddress::ipv4({8, 8, 4, 4}), 2, VmessSecurity::Aes128Gcm, 3},
        HeaderCase{"domain_chacha", TargetAddress::domain("example.com"), 1, VmessSecurity::Chacha20Poly1305, 4},
        HeaderCase{"domain255_none", TargetAddress::domain(std::string(255, 'd')), 1, VmessSecurity::None, 5},
        HeaderCase{"ipv6", TargetAddress::from_host("2001:db8::1"), 1, VmessSecurity::Aes128Gcm, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VmessRequest, RefusesPayloadAndBadDomains) {
  VmessSettings s{"n", uuid(), VmessSecurity::Auto};
  std::uint8_t one = 0x42;
  // Even a one-byte initial payload is refused by the bare encoder, because such a payload must go
  // through the stream.
  auto r = vmess_encode_request(s, 1, TargetAddress::ipv4({1, 2, 3, 4}), 80, ByteView(&one, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VmessError::Kind::InitialPayloadRequiresStream);

  r = vmess_build_tcp_request(s, {{}, TargetAddress::domain(""), 80});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VmessError::Kind::EmptyDomain);

  // 256 is one byte over the domain maximum, and the error text reports the actual length.
  r = vmess_build_udp_request(s, {{}, TargetAddress::domain(std::string(256, 'a')), 80});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "vmess domain exceeds 255 bytes: 256");
}

// The two calls use identical inputs, so any difference comes from fresh random draws.
TEST(VmessRequest, EveryCallDrawsFreshValues) {
  VmessSettings s{"n", uuid(), VmessSecurity::Aes128Gcm};
  VmessRequest req{{}, TargetAddress::ipv4({1, 2, 3, 4}), 443};
  auto a = *vmess_build_tcp_request(s, req);
  auto b = *vmess_build_tcp_request(s, req);
  EXPECT_NE(a.request_key, b.request_key);
  EXPECT_NE(a.request_iv, b.request_iv);
  EXPECT_FALSE(std::equal(a.bytes.begin(), a.bytes.begin() + 16, b.bytes.begin()));       // auth id
  EXPECT_FALSE(std::equal(a.bytes.begin() + 34, a.bytes.begin() + 42, b.bytes.begin() + 34));  // nonce
  // response_auth and padding length are a byte and a nibble: collect a few.
  std::set<int> auths, lengths;
  for (int i = 0; i < 64; ++i) {
    auto h = *vmess_build_tcp_request(s, req);
    auths.insert(h.response_auth);
    lengths.insert(static_cast<int>(h.bytes.size()));
  }
  EXPECT_GT(auths.size(), 1u);
  EXPECT_GT(lengths.size(), 1u);
  for (int len : lengths) {
    // For an IPv4 target L is 49 plus the padding, and the padding fits in a nibble (0 to 15), so
    // header sizes range from 58 + 49 to 58 + 49 + 15.
    EXPECT_GE(len, 58 + 49);
    EXPECT_LE(len, 58 + 49 + 15);
  }
}

// Body codec.

VmessKey key_of(std::uint8_t seed) {
  VmessKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

TEST(VmessBody, LengthMasksAreShake128OfTheIv) {
  VmessKey iv = key_of(7);
  VmessLengthMask mask(iv);
  // The oracle prints 4 bytes, which are two 16-bit mask values compared in big-endian order.
  std::string want = run_node("mask " + hex_encode(iv) + " 4");
  std::uint8_t got[4];
  store_be16(got, mask.next());
  store_be16(got + 2, mask.next());
  EXPECT_EQ(hex_encode(got), want);
  // The masked length is the length XOR the next mask value.
  VmessLengthMask a(iv), b(iv);
  auto masked = vmess_mask_length(a, 0x1234);
  EXPECT_EQ(load_be16(masked.data()), 0x1234 ^ b.next());
}

// The nonce is the IV with its first two bytes replaced by a big-endian chunk counter: chunk 0
// gives 0, chunk 1 gives 1, the loop uses up counters 2 to 65535, and the next chunk wraps to 0.
TEST(VmessBody, NonceCounterStartsAtZeroAndWraps) {
  VmessKey iv = key_of(0x40);
  VmessNonceState st(iv, VmessSecurity::Aes128Gcm);
  ByteView first = st.next();
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[1], 0);
  EXPECT_TRUE(std::equal(first.begin() + 2, first.end(), iv.begin() + 2));
  EXPECT_EQ(load_be16(st.next().data()), 1);
  for (int i = 2; i < 65536; ++i) st.next();
  EXPECT_EQ(load_be16(st.next().data()), 0);  // the 65537th chunk
  // With no security, chunks use no nonce at all.
  EXPECT_EQ(VmessNonceState(iv, VmessSecurity::None).next().size(), 0u);
}

TEST(VmessBody, SealOpenPerSecurity) {
  VmessKey key = key_of(1), iv = key_of(2);
  Bytes plain = {'h', 'e', 'l', 'l', 'o'};
  for (auto sec : {VmessSecurity::Aes128Gcm, VmessSecurity::Chacha20Poly1305, VmessSecurity::None}) {
    auto seal = *VmessChunkCipher::create(sec, key);
    auto open = *VmessChunkCipher::create(sec, key);
    VmessNonceState sn(iv, sec), on(iv, sec);
    Bytes buf = plain;
    ASSERT_TRUE(vmess_seal_chunk(seal, sn, buf));
    // AEAD securities add a 16-byte tag; None sends the plaintext unchanged.
    EXPECT_EQ(buf.size(), plain.size() + (sec == VmessSecurity::None ? 0 : 16));
    Bytes tampered = buf;
    ASSERT_TRUE(vmess_open_chunk(open, on, buf));
    EXPECT_EQ(buf, plain);
    if (sec == VmessSecurity::None) continue;
    tampered[0] ^= 1;
    // A fresh nonce state makes the tampered chunk fail on its tag, not on a nonce mismatch.
    VmessNonceState on2(iv, sec);
    auto r = vmess_open_chunk(open, on2, tampered);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "vmess crypto error");
    // 15 bytes is shorter than a tag alone, so the open must be refused.
    Bytes short_buf(15);
    EXPECT_FALSE(vmess_open_chunk(open, on2, short_buf));
  }
}

// The ChaCha20-Poly1305 key is 32 bytes: MD5(key) followed by MD5(MD5(key)). The reference AEAD
// built from that chain must open a chunk sealed by the codec with the counter-0 nonce.
TEST(VmessBody, ChachaKeyIsMd5Chain) {
  VmessKey key = key_of(9), iv = key_of(3);
  crypto::Digest a = crypto::hash(crypto::HashAlg::Md5, key);
  crypto::Digest b = crypto::hash(crypto::HashAlg::Md5, a);
  Bytes full(a.view().begin(), a.view().end());
  put_bytes(full, b.view());
  auto ref = *crypto::Aead::create(crypto::AeadAlg::Chacha20Poly1305, full);
  auto cipher = *VmessChunkCipher::create(VmessSecurity::Chacha20Poly1305, key);
  VmessNonceState st(iv, VmessSecurity::Chacha20Poly1305);
  Bytes buf = {1, 2, 3};
  ASSERT_TRUE(vmess_seal_chunk(cipher, st, buf));
  Bytes nonce(iv.begin(), iv.begin() + 12);
  nonce[0] = nonce[1] = 0;
  Bytes out(3);
  ASSERT_TRUE(ref.open(nonce, {}, buf, out));
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

// The sealed body after the two length bytes must fit in 65535 bytes: AES-GCM with 65519 + 16 =
// 65535 passes, 65520 + 16 = 65536 fails, and None adds no tag, so 65535 passes and 65536 fails.
TEST(VmessBody, DatagramSizeLimit) {
  struct Row {
    VmessSecurity::Value sec;
    std::size_t payload;
    bool ok;
  } rows[] = {{VmessSecurity::Aes128Gcm, 65519, true},
              {VmessSecurity::Aes128Gcm, 65520, false},
              {VmessSecurity::Chacha20Poly1305, 65520, false},
              {VmessSecurity::None, 65535, true},
              {VmessSecurity::None, 65536, false}};
  VmessKey key = key_of(4), iv = key_of(5);
  for (const Row& r : rows) {
    auto cipher = *VmessChunkCipher::create(r.sec, key);
    VmessLengthMask mask(iv), check(iv);
    VmessNonceState nonce(iv, r.sec);
    Bytes payload(r.payload, 0xab);
    auto frame = vmess_encode_datagram(cipher, mask, nonce, payload);
    ASSERT_EQ(frame.has_value(), r.ok) << r.payload;
    if (!r.ok) {
      EXPECT_EQ(frame.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_EQ(frame.error().to_string(), "vmess datagram frame exceeds 65535 bytes");
      continue;
    }
    // Each accepted row sits exactly at the limit, so every frame is 2 + 65535 bytes.
    ASSERT_EQ(frame->size(), 2 + 65535u);
    // `check` is a second mask from the same IV, so it yields the value that masked the frame's
    // length.
    EXPECT_EQ(load_be16(frame->data()) ^ check.next(), 65535);
    auto opener = *VmessChunkCipher::create(r.sec, key);
    VmessNonceState on(iv, r.sec);
    Bytes body(frame->begin() + 2, frame->end());
    ASSERT_TRUE(vmess_open_chunk(opener, on, body));
    EXPECT_EQ(body, payload);
  }
}

}  // namespace
}  // namespace quorb::protocol::vmess
