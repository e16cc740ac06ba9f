/*
 * Checks the Shadowsocks TCP framing: single sealed chunks, the client's first request, and the
 * response decoder, for plain, legacy AEAD and AEAD-2022 ciphers, with and without the obfs-http
 * wrapper. Each test builds a ShadowsocksTcpState from config_of and drives build_request,
 * seal_payload or decode_unit on it. The node side is played by NodeDirection and the response
 * builders from node_side.h, so each stream is opened by independent code. The state's counters
 * advance by two per sealed chunk, one nonce for the length and one for the payload, and several
 * tests check those counts alongside the byte sizes.
 */
#include "protocol/shadowsocks/tcp.h"

#include <gtest/gtest.h>

#include "node_side.h"
#include "protocol/shadowsocks/address.h"

namespace quorb::protocol::shadowsocks {
namespace {

using test::aead_response;
using test::NodeDirection;
using test::response_2022;
using test::Response2022;
using test::seq;
using test::kKey16;
using test::kKey32;
using test::kIdA;
using test::kIdB;
using Status = DecodeStep::Status;


// Builds a client config for a cipher. When an AEAD-2022 cipher is given the default password, the
// password is replaced by a test key of the cipher's own key length (kKey16 for 16, kKey32
// otherwise), because 2022 rejects keys of the wrong length. Any other password, such as a
// colon-joined list of identity keys, is kept as given.
ShadowsocksClientConfig config_of(ShadowsocksCipher cipher, std::string password = "quorb-test-password") {
  if (cipher.family() == ShadowsocksFamily::Aead2022 && password == "quorb-test-password")
    password = cipher.key_len() == 16 ? kKey16 : kKey32;
  return ShadowsocksClientConfig{"test", ShadowsocksSettings{"node", std::move(password), cipher}, std::nullopt};
}

// The legacy AEAD ciphers, whose salt and key length vary from 16 to 32 bytes.
const ShadowsocksCipher::Value kAeadCiphers[] = {ShadowsocksCipher::Aes128Gcm, ShadowsocksCipher::Aes192Gcm,
                                                 ShadowsocksCipher::Aes256Gcm, ShadowsocksCipher::Chacha20IetfPoly1305};
// The AEAD-2022 ciphers; config_of gives each a key matching its key length.
const ShadowsocksCipher::Value k2022Ciphers[] = {ShadowsocksCipher::Blake3Aes128Gcm, ShadowsocksCipher::Blake3Aes256Gcm,
                                                 ShadowsocksCipher::Blake3Chacha20Poly1305};

const net::TargetAddress kTarget = net::TargetAddress::domain("example.com");  // 15 address bytes
// Domain type byte, length byte, the 11 bytes of "example.com" and a 2-byte port: 15.
constexpr std::size_t kTargetLen = 1 + 1 + 11 + 2;

// Seals one 1000-byte chunk and opens it again, then tries cut, wrong-counter, tampered and
// oversized inputs. Both families add 34 bytes per chunk: a 2-byte length with its 16-byte tag,
// plus the payload's 16-byte tag.
TEST(ShadowsocksChunkTest, SealsAndOpensWithCounters) {
  for (auto c : {ShadowsocksCipher::Aes256Gcm, ShadowsocksCipher::Blake3Chacha20Poly1305}) {
    const ShadowsocksCipher cipher = c;
    const bool v2022 = cipher.family() == ShadowsocksFamily::Aead2022;
    const Bytes key = seq(cipher.key_len(), 9);
    Bytes payload = seq(1000, 0);
    Bytes chunk = shadowsocks_seal_tcp_chunk(cipher, key, payload, 6).value();
    ASSERT_EQ(chunk.size(), 1000u + 34);
    Bytes buf = chunk;
    // Trailing bytes after the chunk show that opening stops at the chunk's end and reports only
    // the chunk's length in used.
    put_bytes(buf, "next");
    auto opened = shadowsocks_open_tcp_chunk(cipher, key, buf, 6);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->payload, payload);
    EXPECT_EQ(opened->used, chunk.size());

    // 17 bytes is one short of the 18-byte sealed length, so opening fails on the length part.
    EXPECT_EQ(shadowsocks_open_tcp_chunk(cipher, key, ByteView(chunk).first(17), 6).error(),
              ShadowsocksError::truncated(v2022 ? "aead-2022 tcp chunk length" : "response length chunk"));
    EXPECT_EQ(shadowsocks_open_tcp_chunk(cipher, key, ByteView(chunk).first(chunk.size() - 1), 6).error(),
              ShadowsocksError::truncated(v2022 ? "aead-2022 tcp chunk payload" : "response payload chunk"));
    // Opening with counter 4 instead of the 6 used to seal gives a different nonce, so
    // authentication fails.
    EXPECT_EQ(shadowsocks_open_tcp_chunk(cipher, key, chunk, 4).error(),
              ShadowsocksError::crypto(v2022 ? "decrypt packet failed" : "decrypt response length failed"));
    // Flipping the last tag byte breaks the payload. AEAD-2022 reports the same generic message
    // for this as for a wrong counter.
    chunk.back() ^= 1;
    EXPECT_EQ(shadowsocks_open_tcp_chunk(cipher, key, chunk, 6).error(),
              ShadowsocksError::crypto(v2022 ? "decrypt packet failed" : "decrypt response payload failed"));

    // 65535 is the largest payload whose length fits the 16-bit field; 65536 is refused.
    EXPECT_EQ(shadowsocks_seal_tcp_chunk(cipher, key, seq(65535, 0), 0).value().size(), 65535u + 34);
    EXPECT_EQ(shadowsocks_seal_tcp_chunk(cipher, key, seq(65536, 0), 0).error(),
              ShadowsocksError::crypto("payload too large"));
    EXPECT_EQ(shadowsocks_seal_tcp_chunk(cipher, seq(5, 0), payload, 0).error(), ShadowsocksError::crypto("bad key length"));
    // An empty payload still yields a full 34-byte chunk that carries length zero.
    EXPECT_EQ(shadowsocks_seal_tcp_chunk(cipher, key, {}, 0).value().size(), 34u);
  }
  // The plain cipher has no chunk form and is refused by its name "none".
  EXPECT_EQ(shadowsocks_seal_tcp_chunk(ShadowsocksCipher::Plain, {}, seq(3, 0), 0).error(),
            ShadowsocksError::unsupported_cipher("none"));
}

// A plain request is the encoded address followed by the payload, unencrypted. An AEAD request is
// the salt, then sealed chunks holding the address and the payload.
TEST(ShadowsocksRequestTest, PlainAndAeadRequests) {
  auto plain = ShadowsocksTcpState::new_client(config_of(ShadowsocksCipher::Plain)).value();
  Bytes expected = encode_shadowsocks_address(kTarget, 443).value();
  put_bytes(expected, "GET");
  EXPECT_EQ(plain.build_request(kTarget, 443, as_bytes("GET")).value(), expected);

  for (auto c : kAeadCiphers) {
    const ShadowsocksCipher cipher = c;
    const std::size_t s = cipher.key_len();
    const auto config = config_of(cipher);
    const Bytes master = shadowsocks_master_key(config.settings).value();

    auto state = ShadowsocksTcpState::new_client(config).value();
    Bytes request = state.build_request(kTarget, 443, {}).value();
    // Salt s, sealed length 18, address 15 and payload tag 16. For example, Aes128Gcm gives 16 +
    // 18 + 15 + 16 = 65 bytes.
    ASSERT_EQ(request.size(), s + 18 + kTargetLen + 16) << cipher.name();
    EXPECT_EQ(state.send_counter(), 2u);
    EXPECT_EQ(ByteView(request).first(s).size(), state.salt().size());
    EXPECT_TRUE(std::ranges::equal(ByteView(request).first(s), state.salt()));
    // The node derives its key from the master key and the salt the client sent, then opens the
    // first chunk after the salt.
    NodeDirection node(cipher, master, state.salt());
    std::size_t used = 0;
    EXPECT_EQ(node.open_chunk(ByteView(request).subspan(s), &used).value(), encode_shadowsocks_address(kTarget, 443).value());

    // An initial payload past 0x3FFF bytes with the address goes in two
    // chunks, cut at 16256 bytes (a multiple of 128).
    auto big = ShadowsocksTcpState::new_client(config).value();
    // 0x3FFF payload bytes plus 15 address bytes make 16398, more than the 16383-byte chunk limit.
    // The first chunk takes 16256 bytes and the second takes the remaining 142, so the counter
    // ends at 4.
    const Bytes payload = seq(0x3FFF, 1);
    request = big.build_request(kTarget, 443, payload).value();
    EXPECT_EQ(request.size(), s + 2 * 34 + kTargetLen + payload.size());
    EXPECT_EQ(big.send_counter(), 4u);
    NodeDirection node2(cipher, master, big.salt());
    Bytes first = node2.open_chunk(ByteView(request).subspan(s), &used).value();
    EXPECT_EQ(first.size(), kAeadChunkCut);
    // The second chunk starts where the first one ended, at s plus the used count from the first
    // open.
    Bytes second = node2.open_chunk(ByteView(request).subspan(s + used), &used).value();
    put_bytes(first, second);
    Bytes whole = encode_shadowsocks_address(kTarget, 443).value();
    put_bytes(whole, payload);
    EXPECT_EQ(first, whole);
  }
}

// The result of opening a 2022 request: the fixed header's type and timestamp, the plaintext
// variable header, and the total bytes taken through the end of the variable header.
struct Opened2022 {
  std::uint8_t type;
  std::uint64_t timestamp;
  Bytes variable;
  std::size_t used;
};

// Opens the fixed and variable header of a 2022 request as the node does.
Opened2022 open_2022_request(ShadowsocksCipher cipher, ByteView user_key, ByteView request, std::size_t identities) {
  const std::size_t s = cipher.key_len();
  NodeDirection node(cipher, user_key, request.first(s));
  // Each identity header takes 16 bytes between the salt and the fixed header.
  const std::size_t at = s + 16 * identities;
  // The fixed header is 11 plaintext bytes plus a 16-byte tag: type (1), timestamp (8) and the
  // variable header's length (2).
  Bytes fixed = node.open(request.subspan(at, 27)).value();
  EXPECT_EQ(fixed.size(), 11u);
  // The variable header's length sits at offset 9, after the type and the timestamp.
  const std::size_t v = load_be16(fixed.data() + 9);
  Bytes variable = node.open(request.subspan(at + 27, v + 16)).value();
  return {fixed[0], load_be64(fixed.data() + 1), variable, at + 27 + v + 16};
}

TEST(ShadowsocksRequestTest, Requests2022) {
  // The clock is fixed at 1700000000 seconds, so the timestamp in the fixed header can be compared
  // exactly.
  const ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  const Bytes address = encode_shadowsocks_address(kTarget, 443).value();
  for (auto c : k2022Ciphers) {
    const ShadowsocksCipher cipher = c;
    const std::size_t s = cipher.key_len();
    const auto config = config_of(cipher);
    const Bytes user = shadowsocks_master_key(config.settings).value();

    // Without payload the variable header carries 1 to 900 bytes of padding.
    auto state = ShadowsocksTcpState::new_client(config).value();
    Bytes request = state.build_request(kTarget, 443, {}, clock).value();
    EXPECT_EQ(state.send_counter(), 2u);
    Opened2022 r = open_2022_request(cipher, user, request, 0);
    // Type 0 marks a request from the client.
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.timestamp, 1700000000u);
    EXPECT_EQ(r.used, request.size());
    ASSERT_GE(r.variable.size(), kTargetLen + 2);
    EXPECT_TRUE(std::ranges::equal(ByteView(r.variable).first(kTargetLen), address));
    // The 2-byte padding length follows the address. The padding bytes come after it.
    const std::size_t padding = load_be16(r.variable.data() + kTargetLen);
    EXPECT_GE(padding, 1u);
    EXPECT_LE(padding, 900u);
    EXPECT_EQ(r.variable.size(), kTargetLen + 2 + padding);
    EXPECT_EQ(request.size(), s + 27 + kTargetLen + 2 + padding + 16);

    // A payload rides in the variable header, without padding.
    auto with_payload = ShadowsocksTcpState::new_client(config).value();
    request = with_payload.build_request(kTarget, 443, as_bytes("hello"), clock).value();
    EXPECT_EQ(request.size(), s + 27 + kTargetLen + 2 + 5 + 16);
    EXPECT_EQ(with_payload.send_counter(), 2u);
    r = open_2022_request(cipher, user, request, 0);
    Bytes expected = address;
    // With a payload present, the padding length is 0 and the payload follows directly.
    put_be16(expected, 0);
    put_bytes(expected, "hello");
    EXPECT_EQ(r.variable, expected);

    // One too large for the header goes after it in chunks.
    auto large = ShadowsocksTcpState::new_client(config).value();
    // 65535 bytes are too large to fit in the variable header alongside the address. The request
    // sends them as one 2022 chunk of 65535 + 34 bytes after the header, so the counter ends at 4.
    const Bytes payload = seq(65535, 3);
    request = large.build_request(kTarget, 443, payload, clock).value();
    EXPECT_EQ(large.send_counter(), 4u);
    r = open_2022_request(cipher, user, request, 0);
    EXPECT_EQ(request.size(), r.used + 65535 + 34);
  }

  // Identity headers sit between salt and fixed header.
  const auto config = config_of(ShadowsocksCipher::Blake3Aes128Gcm, std::string(kIdA) + ":" + kIdB + ":" + kKey16);
  auto state = ShadowsocksTcpState::new_client(config).value();
  Bytes request = state.build_request(kTarget, 443, as_bytes("x"), clock).value();
  // 16 salt + 2 × 16 identity headers + 27 fixed header + 15 address + 2 padding length + 1
  // payload byte + 16 tag.
  EXPECT_EQ(request.size(), 16 + 32 + 27 + kTargetLen + 2 + 1 + 16);
  auto psks = shadowsocks2022_parse_psks(ShadowsocksCipher::Blake3Aes128Gcm, config.settings.password).value();
  Bytes headers = shadowsocks2022_tcp_identity_headers(ShadowsocksCipher::Blake3Aes128Gcm, psks, state.salt()).value();
  // Identity headers recomputed from the parsed keys and the state's salt must match bytes 16 to
  // 48 of the request.
  EXPECT_TRUE(std::ranges::equal(ByteView(request).subspan(16, 32), headers));
  // The node opens the rest with the user key alone, skipping two identity headers.
  EXPECT_EQ(open_2022_request(ShadowsocksCipher::Blake3Aes128Gcm, psks.user_key, request, 2).used, request.size());

  // Identity keys need an AES cipher.
  const auto chacha = config_of(ShadowsocksCipher::Blake3Chacha20Poly1305, std::string(kKey32) + ":" + kKey32);
  EXPECT_EQ(shadowsocks_build_tcp_request(chacha, kTarget, 443, {}).error(),
            ShadowsocksError::crypto("eih only supported for aead-2022 aes ciphers"));
}

TEST(ShadowsocksRequestTest, KeyErrorsAndLongDomains) {
  // A 32-byte key is the wrong length for the 16-byte Blake3Aes128Gcm.
  EXPECT_EQ(ShadowsocksTcpState::new_client(config_of(ShadowsocksCipher::Blake3Aes128Gcm, kKey32)).error(),
            ShadowsocksError::crypto("invalid aead-2022 key length"));
  // A 15-byte salt is refused for a cipher whose salt is 16 bytes.
  EXPECT_EQ(ShadowsocksTcpState::with_salt(config_of(ShadowsocksCipher::Aes128Gcm), seq(15, 0)).error(),
            ShadowsocksError::crypto("invalid salt length"));
  // A 256-byte domain cannot be written behind a one-byte length field.
  EXPECT_EQ(shadowsocks_build_tcp_request(config_of(ShadowsocksCipher::Aes128Gcm),
                                          net::TargetAddress::domain(std::string(256, 'a')), 80, {})
                .error(),
            ShadowsocksError::invalid_domain_encoding());
}

// ---------------------------------------------------------------------------
// The node's response.

// Decodes units until the buffer is used up; fails the test on anything else.
Bytes decode_all(ShadowsocksTcpState& state, ByteView buf) {
  Bytes out;
  while (!buf.empty()) {
    // decode_unit appends a unit's plaintext to out and reports in used how many input bytes it
    // took.
    DecodeStep step = state.decode_unit(buf, out);
    EXPECT_EQ(step.status, Status::Done) << (step.error ? step.error->to_string() : std::string(step.part));
    // Stopping on any status other than Done keeps a NeedMore with nothing used from looping
    // forever.
    if (step.status != Status::Done) break;
    buf = buf.subspan(step.used);
  }
  return out;
}

// The response carries the salt, then chunks "hello ", "" and "world". Each call to decode_unit
// handles one complete unit; the first unit is the salt together with the first chunk.
TEST(ShadowsocksResponseTest, AeadResponseUnitByUnit) {
  for (auto c : kAeadCiphers) {
    const auto config = config_of(c);
    auto state = ShadowsocksTcpState::new_client(config).value();
    const Bytes salt = seq(state.cipher().key_len(), 0x50);
    const Bytes response = aead_response(config, salt, {as_bytes("hello "), as_bytes(""), as_bytes("world")});
    const std::size_t s = salt.size();

    Bytes out;
    // Nothing changes until the salt and the first chunk are complete.
    for (std::size_t n = 0; n < s + 6 + 34; ++n) {
      DecodeStep step = state.decode_unit(ByteView(response).first(n), out);
      ASSERT_EQ(step.status, Status::NeedMore) << n;
      EXPECT_FALSE(state.recv_key());
      EXPECT_TRUE(out.empty());
    }
    // part names what is still incomplete. s + 17 is one byte short of the 18-byte sealed length;
    // s + 18 has the length but not the payload.
    EXPECT_EQ(state.decode_unit(ByteView(response).first(s - 1), out).part, "response salt");
    EXPECT_EQ(state.decode_unit(ByteView(response).first(s + 17), out).part, "response length chunk");
    EXPECT_EQ(state.decode_unit(ByteView(response).first(s + 18), out).part, "response payload chunk");

    DecodeStep step = state.decode_unit(response, out);
    ASSERT_EQ(step.status, Status::Done);
    EXPECT_EQ(step.used, s + 6 + 34);
    EXPECT_EQ(state.recv_counter(), 2u);
    // Once the first unit is done, the receive key equals the session subkey derived from the
    // node's salt.
    EXPECT_EQ(*state.recv_key(), shadowsocks_session_subkey(config.settings, salt).value());
    // The empty chunk adds nothing to the output, and each of the three chunks advances the
    // counter by 2, so it reaches 6.
    EXPECT_EQ(as_chars(decode_all(state, ByteView(response).subspan(step.used))), "world");
    EXPECT_EQ(state.recv_counter(), 6u);
    // out holds only the first unit, because decode_all writes the later units to its own buffer.
    EXPECT_EQ(out, Bytes(as_bytes("hello ").begin(), as_bytes("hello ").end()));
  }
}

TEST(ShadowsocksResponseTest, AeadResponseFailures) {
  const auto config = config_of(ShadowsocksCipher::Aes128Gcm);
  auto state = ShadowsocksTcpState::new_client(config).value();
  Bytes response = aead_response(config, seq(16, 1), {as_bytes("data")});
  Bytes out;
  Bytes broken = response;
  // Byte 16 is the first byte after the 16-byte salt, inside the sealed length.
  broken[16] ^= 0x80;
  DecodeStep step = state.decode_unit(broken, out);
  ASSERT_EQ(step.status, Status::Failed);
  EXPECT_EQ(step.error->to_string(), "shadowsocks crypto error: decrypt response length failed");
  broken = response;
  broken.back() ^= 1;
  EXPECT_EQ(state.decode_unit(broken, out).error, ShadowsocksError::crypto("decrypt response payload failed"));
  // Failed units leave no key and no output, so the same state can still decode the intact
  // response afterwards.
  EXPECT_FALSE(state.recv_key());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(decode_all(state, response), Bytes(as_bytes("data").begin(), as_bytes("data").end()));
}

TEST(ShadowsocksResponseTest, Response2022) {
  for (auto c : k2022Ciphers) {
    auto state = ShadowsocksTcpState::new_client(config_of(c)).value();
    // An old timestamp is accepted.
    const Bytes response = response_2022(state, {1, 12345, std::nullopt}, as_bytes("first"), {as_bytes("second")});
    const std::size_t s = state.cipher().key_len();
    // The salt s, then the sealed fixed response header: type (1), timestamp (8), request salt (s)
    // and length (2), which makes 11 + s, plus a 16-byte tag.
    const std::size_t head = s + 11 + s + 16;
    Bytes out;
    // The first unit also holds the 5-byte payload "first" with its tag. part switches from header
    // to payload once the header is complete.
    for (std::size_t n = 0; n < head + 5 + 16; ++n) {
      DecodeStep step = state.decode_unit(ByteView(response).first(n), out);
      ASSERT_EQ(step.status, Status::NeedMore) << n;
      EXPECT_EQ(step.part, n < head ? "aead-2022 tcp response header" : "aead-2022 tcp response payload");
      EXPECT_FALSE(state.recv_key());
    }
    DecodeStep step = state.decode_unit(response, out);
    ASSERT_EQ(step.status, Status::Done);
    EXPECT_EQ(step.used, head + 5 + 16);
    EXPECT_EQ(state.recv_counter(), 2u);
    EXPECT_EQ(decode_all(state, ByteView(response).subspan(step.used)), Bytes(as_bytes("second").begin(), as_bytes("second").end()));
    // The "second" chunk adds 2 more to the counter, bringing it to 4.
    EXPECT_EQ(state.recv_counter(), 4u);
    EXPECT_EQ(out, Bytes(as_bytes("first").begin(), as_bytes("first").end()));
  }
}

TEST(ShadowsocksResponseTest, Response2022MustAnswerOurRequest) {
  auto state = ShadowsocksTcpState::new_client(config_of(ShadowsocksCipher::Blake3Aes256Gcm)).value();
  Bytes out;
  struct Row {
    Response2022 how;
    const char* error;
  };
  // Type 0 is a request, not a response. A request salt of 32 zero bytes does not match the salt
  // this state sent.
  const Row rows[] = {
      {{0, 1, std::nullopt}, "invalid aead-2022 response type"},
      {{1, 1, seq(32, 0)}, "aead-2022 response salt mismatch"},
  };
  for (const Row& row : rows) {
    DecodeStep step = state.decode_unit(response_2022(state, row.how, as_bytes("x"), {}), out);
    ASSERT_EQ(step.status, Status::Failed);
    EXPECT_EQ(step.error, ShadowsocksError::crypto(row.error));
  }
  Bytes response = response_2022(state, {}, as_bytes("x"), {});
  // Byte 40 lies past the 32-byte salt, inside the sealed fixed header, so opening it fails.
  response[40] ^= 1;
  EXPECT_EQ(state.decode_unit(response, out).error, ShadowsocksError::crypto("decrypt packet failed"));
  EXPECT_FALSE(state.recv_key());
}

TEST(ShadowsocksResponseTest, DecodeResponseHeaderFunction) {
  auto state = ShadowsocksTcpState::new_client(config_of(ShadowsocksCipher::Blake3Aes128Gcm)).value();
  const Bytes user = shadowsocks_master_key(state.config().settings).value();
  // The response names type 7, timestamp 99 and a request salt of seq(16, 3). The header decoder
  // returns these as they are, without judging them.
  const Bytes response = response_2022(state, {7, 99, seq(16, 3)}, as_bytes("abc"), {});
  auto h = shadowsocks2022_decode_response_header(ShadowsocksCipher::Blake3Aes128Gcm, user, response, 16);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, 7);
  EXPECT_EQ(h->timestamp, 99u);
  EXPECT_EQ(h->request_salt, seq(16, 3));
  EXPECT_EQ(h->length, 3);
  EXPECT_EQ(h->salt, seq(16, 0x77));
  // 16 salt bytes + 27 plaintext header bytes (1 + 8 + 16 + 2) + a 16-byte tag.
  EXPECT_EQ(h->used, 16u + 27 + 16);
  // 58 bytes is one short of the 59-byte header.
  EXPECT_EQ(shadowsocks2022_decode_response_header(ShadowsocksCipher::Blake3Aes128Gcm, user,
                                                   ByteView(response).first(58), 16)
                .error(),
            ShadowsocksError::truncated("aead-2022 tcp response header"));
}

TEST(ShadowsocksObfsTest, RequestPrefixAndSettings) {
  auto config = config_of(ShadowsocksCipher::Aes128Gcm);
  // No obfs settings exist without obfs, or with the Tls mode; only the Http mode yields settings.
  EXPECT_FALSE(obfs_http_settings(config.obfs_http));
  ObfsHttpConfig obfs;
  obfs.mode = ObfsMode{ObfsModeKind::Tls, {}};
  EXPECT_FALSE(obfs_http_settings(obfs));
  obfs.mode = ObfsMode{ObfsModeKind::Http, {}};
  EXPECT_EQ(obfs_http_settings(obfs)->host, kObfsDefaultHost);
  EXPECT_EQ(obfs_http_settings(obfs)->path, "/");
  // Options that are blank or all whitespace fall back to the default host and "/".
  obfs.options = {{"host", " \t"}, {"path", "  "}};
  EXPECT_EQ(obfs_http_settings(obfs)->host, kObfsDefaultHost);
  EXPECT_EQ(obfs_http_settings(obfs)->path, "/");
  // A host that is not blank is kept as given, spaces included. A path without a leading slash
  // gets one.
  obfs.options = {{"host", " cdn.example "}, {"path", "dl/x"}};
  EXPECT_EQ(obfs_http_settings(obfs)->host, " cdn.example ");
  EXPECT_EQ(obfs_http_settings(obfs)->path, "/dl/x");

  config.obfs_http = obfs;
  auto state = ShadowsocksTcpState::new_client(config).value();
  EXPECT_TRUE(state.obfs_active());
  const Bytes request = state.build_request(kTarget, 80, {}).value();
  // The request begins with this exact upgrade request. Note the host's spaces after "Host:".
  const std::string head =
      "GET /dl/x HTTP/1.1\r\nHost:  cdn.example \r\nUser-Agent: curl/8.0\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\n\r\n";
  ASSERT_GT(request.size(), head.size());
  EXPECT_EQ(as_chars(ByteView(request).first(head.size())), head);
  // The salt and the AEAD request follow the HTTP head unchanged.
  EXPECT_TRUE(std::ranges::equal(ByteView(request).subspan(head.size(), 16), state.salt()));
  EXPECT_EQ(request.size(), head.size() + 16 + 18 + kTargetLen + 16);
}

TEST(ShadowsocksObfsTest, ResponseHeader) {
  auto config = config_of(ShadowsocksCipher::Aes128Gcm);
  config.obfs_http = ObfsHttpConfig{};
  // A default-constructed mode; the test relies on it to have the state expect an obfs-http
  // response header.
  config.obfs_http->mode = ObfsMode{};
  const Bytes data = aead_response(config, seq(16, 1), {as_bytes("payload")});

  struct Row {
    const char* header;
    const char* error;  // null: accepted
  };
  // Rows with a null error must be accepted. The rows cover status 200 and 101 accepted, a 404
  // status, an HTTP/1.0 line, and a byte 0xff inside a header value.
  const Row rows[] = {
      {"HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Length: 0\r\n\r\n", nullptr},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", nullptr},
      {"HTTP/1.1 404 Not Found\r\n\r\n", "invalid obfs-http response status"},
      {"HTTP/1.0 200 OK\r\n\r\n", "invalid obfs-http response status"},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", "invalid obfs-http response header"},
  };
  for (const Row& row : rows) {
    auto state = ShadowsocksTcpState::new_client(config).value();
    Bytes wire(as_bytes(row.header).begin(), as_bytes(row.header).end());
    const std::size_t header_len = wire.size();
    put_bytes(wire, data);
    Bytes out;
    // Incomplete until the header and the unit after it are there.
    EXPECT_EQ(state.decode_unit(ByteView(wire).first(header_len - 1), out).part, "obfs-http response header");
    DecodeStep step = state.decode_unit(wire, out);
    if (!row.error) {
      ASSERT_EQ(step.status, Status::Done) << row.header;
      // On success, one call takes both the HTTP header and the AEAD unit after it.
      EXPECT_EQ(step.used, wire.size());
      EXPECT_TRUE(state.obfs_response_seen());
      EXPECT_EQ(as_chars(out), "payload");
    } else {
      ASSERT_EQ(step.status, Status::Failed) << row.header;
      EXPECT_EQ(step.error, ShadowsocksError::crypto(row.error));
      EXPECT_FALSE(state.obfs_response_seen());
    }
  }

  // A header that does not end is refused once it passes the limit.
  auto state = ShadowsocksTcpState::new_client(config).value();
  // A header with no terminator at all: one byte under kObfsMaxResponseHeader still waits for
  // more, while the full limit fails.
  Bytes endless(kObfsMaxResponseHeader, 'a');
  Bytes out;
  EXPECT_EQ(state.decode_unit(ByteView(endless).first(kObfsMaxResponseHeader - 1), out).status, Status::NeedMore);
  EXPECT_EQ(state.decode_unit(endless, out).error, ShadowsocksError::crypto("invalid obfs-http response header"));
}

// With the plain cipher, decode_unit takes every byte given and seal_payload copies its input
// unchanged.
TEST(ShadowsocksResponseTest, PlainPassesBytesThrough) {
  auto config = config_of(ShadowsocksCipher::Plain);
  auto state = ShadowsocksTcpState::new_client(config).value();
  Bytes out;
  DecodeStep step = state.decode_unit(as_bytes("abc"), out);
  EXPECT_EQ(step.used, 3u);
  EXPECT_EQ(as_chars(out), "abc");
  Bytes sealed;
  ASSERT_TRUE(state.seal_payload(as_bytes("xyz"), sealed));
  EXPECT_EQ(as_chars(sealed), "xyz");
}

TEST(ShadowsocksSealTest, CutsPayloadIntoChunksByFamily) {
  struct Row {
    ShadowsocksCipher::Value cipher;
    std::size_t payload;
    std::size_t chunks;
  };
  // Legacy AEAD chunks hold at most 0x3FFF bytes, cut at 16256. 65535 gives four full chunks
  // (65024 bytes) plus a 511-byte fifth. 2022 chunks hold up to 65535 bytes, so 65536 needs two.
  // An empty payload makes no chunk and leaves the counter at 0.
  const Row rows[] = {
      {ShadowsocksCipher::Aes128Gcm, 0x3FFF, 1},       {ShadowsocksCipher::Aes128Gcm, 0x4000, 2},
      {ShadowsocksCipher::Aes128Gcm, 65535, 5},        {ShadowsocksCipher::Blake3Aes128Gcm, 65535, 1},
      {ShadowsocksCipher::Blake3Aes128Gcm, 65536, 2},  {ShadowsocksCipher::Aes128Gcm, 0, 0},
  };
  for (const Row& row : rows) {
    auto state = ShadowsocksTcpState::new_client(config_of(row.cipher)).value();
    const Bytes payload = seq(row.payload, 0);
    Bytes out;
    ASSERT_TRUE(state.seal_payload(payload, out));
    EXPECT_EQ(out.size(), row.payload + 34 * row.chunks);
    // Each chunk uses two nonces, one for the length and one for the payload.
    EXPECT_EQ(state.send_counter(), 2 * row.chunks);
    // The node reads them back in order.
    const Bytes user = shadowsocks_master_key(state.config().settings).value();
    NodeDirection node(state.cipher(), user, state.salt());
    Bytes back;
    for (ByteView rest = out; !rest.empty();) {
      std::size_t used = 0;
      auto part = node.open_chunk(rest, &used);
      ASSERT_TRUE(part);
      EXPECT_LE(part->size(), state.cipher().family() == ShadowsocksFamily::Aead ? 0x3FFFu : 0xFFFFu);
      // Long AEAD payloads are cut at 16256 bytes; the rest is the last chunk.
      if (rest.size() > used && state.cipher().family() == ShadowsocksFamily::Aead) {
        EXPECT_EQ(part->size(), 16256u);
      }
      put_bytes(back, *part);
      rest = rest.subspan(used);
    }
    EXPECT_EQ(back, payload);
  }
}

}  // namespace
}  // namespace quorb::protocol::shadowsocks
