// The codec and the key derivations against zephel_oracle.js, an encoder
// written apart from this code: same inputs, the same bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/zephel/auth.h"
#include "protocol/zephel/codec.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "zephel_test_util.h"

namespace quorb::protocol::zephel {
namespace {

using nlohmann::json;
using namespace test;

// Pseudo-random test bytes.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // The seed is spread over a 32-bit state; for seed 0 it starts at 1 rather than 0, which matters
  // because a xorshift state of zero stays zero.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    // One 32-bit xorshift step per byte, keeping its low 8 bits, so a given n and seed always
    // yield the same bytes and every run sends the oracle identical requests.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

// Every byte field, in requests and in expected answers alike, goes through this one hex form, so
// a reply matches only if the oracle writes bytes the same way.
std::string oracle_hex(ByteView b) { return hex_encode(b); }

Bytes bytes_of(std::string_view s) {
  ByteView b = as_bytes(s);
  return {b.begin(), b.end()};
}

// Extensions become an array of type and hex value in their original order, the shape in which
// fake-header answers are compared.
json ext_json(const std::vector<ZephelExtension>& exts) {
  json a = json::array();
  for (const auto& e : exts) a.push_back({{"type", e.ext_type}, {"value", oracle_hex(e.value)}});
  return a;
}

// Requests for the oracle and what this code says to each.
class Oracle {
 public:
  // requests_ and wants_ always grow together, so reply i from the oracle answers requests_[i] and
  // is checked against wants_[i].
  void add(json request, json want) {
    requests_.push_back(std::move(request));
    wants_.push_back(std::move(want));
  }
  // A failed derivation is expected as an object holding the error text, so the oracle has to
  // refuse the same inputs with the same message; a success is expected as the key's hex.
  template <class T>
  static json key_or_error(const ZephelResult<T>& r) {
    if (!r) return {{"error", r.error().to_string()}};
    return oracle_hex(*r);
  }

  // All requests go out as one JSON array in a temporary file, and one Node process answers them
  // all on stdout; the script path is relative, so the test has to run from the directory that
  // holds tests/.
  json run() {
    quorb::test::TempDir dir("zephel-oracle");
    auto file = dir.write("requests.json", json(requests_).dump());
    auto r = quorb::test::run_command({"node", "tests/protocol/zephel/zephel_oracle.js", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json got = json::parse(r.out);
    // A count mismatch is reported once, and only the common prefix is compared so neither vector
    // is indexed past its end.
    EXPECT_EQ(got.size(), wants_.size());
    for (std::size_t i = 0; i < std::min(got.size(), wants_.size()); ++i)
      EXPECT_EQ(got[i], wants_[i]) << requests_[i].dump();
    // The raw replies are handed back so the caller can decode the oracle's own frame bytes.
    return got;
  }

 private:
  std::vector<json> requests_, wants_;
};

// One frame to encode: header fields, body, the key the tag is computed with, and the magic, which
// is kZephelMagic unless a case sets another.
struct FrameCase {
  ZephelFrame frame;
  Bytes body;
  Bytes key;
  ZephelMagic magic = kZephelMagic;
};

TEST(ZephelOracle, FramesAndDerivationsMatchByteForByte) {
  Oracle oracle;

  // Frames.
  std::vector<FrameCase> frames;
  frames.push_back({test_frame(ZephelMessageType::Ping), encode_u64_body(77), test_key()});
  {
    // A StreamData frame with mixed extensions: two of type 6, a 70-byte zero-filled value of type
    // 4, and type 300, with a 1000-byte body and a 32-byte key.
    FrameCase c{test_frame(ZephelMessageType::StreamData, {ext(6, "first-update"), ext(4, std::string(70, '\0')),
                                                           ext(6, "second-updt!"), ext(300, "fake")}),
                encode_stream_data_body(3, pattern(1000, 1)), pattern(32, 2)};
    // Flags and key id get distinct multi-byte values, so a misordered byte in either field
    // changes the output.
    c.frame.flags = 0x1234;
    c.frame.key_id = 0xfedcba98;
    // The request reads the sequence back as the big-endian u64 at nonce bytes 4 to 11; this one
    // has bits in both 32-bit halves, so byte-order mistakes show.
    c.frame.nonce = nonce_for(0x0000'0100'0000'0001);
    frames.push_back(c);
  }
  {
    // Built the way a carrier builds its opening frame: a token from a key and epoch 56666666,
    // then fake headers, padding and jittered settings all derived from that token.
    const ZephelToken t = handshake_token(pattern(32, 3), 56666666);
    auto exts = fake_header_extensions(t);
    exts.push_back(padding_extension(padding_value(t)));
    // This case also carries a magic other than the default, so the oracle must take the magic
    // from the request.
    FrameCase c{test_frame(ZephelMessageType::ClientOpen, exts),
                *encode_client_open_body(as_bytes("ticket"), 56666666, jittered_client_open_settings(4194304, t)),
                pattern(32, 4), {'T', 'L', 'S', '1'}};
    frames.push_back(c);
  }
  // An empty body, and a magic holding a zero byte, a 0xff byte and a 0x80 byte.
  frames.push_back({test_frame(ZephelMessageType::GoAway), {}, pattern(32, 5), {0x00, 0xff, 0x80, 0x0a}});
  // A raw type value 11 with a 3-byte body and a 45-byte key; the ASSERT below requires even this
  // to encode.
  frames.push_back({test_frame(static_cast<ZephelMessageType>(11)), pattern(3, 6), pattern(45, 7)});
  for (const auto& c : frames) {
    json exts = json::array();
    for (const auto& e : c.frame.extensions) exts.push_back({{"type", e.ext_type}, {"value", oracle_hex(e.value)}});
    // The request spells out every header field, but the oracle receives the sequence number
    // rather than the nonce bytes.
    json req = {{"op", "frame"},
                {"magic", oracle_hex(c.magic)},
                {"type", static_cast<int>(c.frame.message_type)},
                {"flags", c.frame.flags},
                {"key_id", c.frame.key_id},
                {"session_id", oracle_hex(c.frame.session_id)},
                {"sequence", load_be64(c.frame.nonce.data() + 4)},
                {"extensions", exts},
                {"body", oracle_hex(c.body)},
                {"key", oracle_hex(c.key)}};
    // A case that fails to encode ends the test here, before the oracle runs.
    auto enc = zephel_encode_frame_with_magic(c.frame, c.body, c.key, c.magic);
    ASSERT_TRUE(enc);
    oracle.add(req, oracle_hex(enc->bytes));
  }

  // Base and epoch keys.
  const Bytes psk = bytes_of("correct horse battery staple");
  struct KeyCase {
    Bytes psk, ticket;
    std::uint32_t key_id;
  };
  // The cases vary the key id alone, add a ticket, pair a 70-byte ticket with the largest u32 key
  // id, and use an empty psk and ticket, whose answer, key or error, must match too.
  const std::vector<KeyCase> keys = {
      {psk, {}, 1}, {psk, {}, 2}, {psk, Bytes{'t', 'k', '1'}, 1}, {pattern(32, 8), pattern(70, 9), 0xffffffff},
      {{}, {}, 1},
  };
  for (const auto& k : keys) {
    oracle.add({{"op", "base_key"}, {"psk", oracle_hex(k.psk)}, {"ticket", oracle_hex(k.ticket)}, {"key_id", k.key_id}},
               Oracle::key_or_error(derive_base_key(k.psk, k.ticket, k.key_id)));
    // The oracle receives the raw unix time while this side converts it with zephel_epoch, so the
    // two epoch calculations are compared as well.
    for (std::uint64_t unix : {0ull, 1700000009ull, 1700000010ull, 4102444800ull}) {
      oracle.add({{"op", "epoch_key"}, {"psk", oracle_hex(k.psk)}, {"ticket", oracle_hex(k.ticket)}, {"key_id", k.key_id},
                  {"unix", unix}},
                 Oracle::key_or_error(derive_epoch_key(k.psk, k.ticket, k.key_id, zephel_epoch(unix))));
    }
  }

  // Tokens and everything derived from them.
  const auto profiles = {ZephelAntiFingerprint::for_path_mode(ZephelPathMode::Api),
                         ZephelAntiFingerprint::for_path_mode(ZephelPathMode::Assets),
                         ZephelAntiFingerprint::for_path_mode(ZephelPathMode::GrpcHealth)};
  const Bytes token_key = pattern(32, 10);
  // 48 rounds; epochs step by 7 from 56666600 and unix times by 151 from 1700000000.
  for (std::uint64_t e = 0; e < 48; ++e) {
    const std::uint64_t epoch = 56666600 + e * 7;
    const ZephelToken t = handshake_token(token_key, epoch);
    oracle.add({{"op", "handshake_token"}, {"key", oracle_hex(token_key)}, {"epoch", epoch}}, oracle_hex(t));
    const std::uint64_t unix = 1700000000 + e * 151;
    // The rotation is divided out on this side while the oracle gets unix and 300; e.g. round 0
    // gives 1700000000 / 300 = 5666666 and round 1 gives 1700000151 / 300 = 5666667.
    const ZephelToken p = path_token(token_key, unix / 300);
    oracle.add({{"op", "path_token"}, {"key", oracle_hex(token_key)}, {"unix", unix}, {"rotation", 300}}, oracle_hex(p));
    // Each of the three magic modes is sent by name with the same token.
    for (auto [name, mode] : {std::pair{"fixed", ZephelMagicMode::Fixed}, {"table", ZephelMagicMode::Table},
                              {"derived", ZephelMagicMode::Derived}})
      oracle.add({{"op", "magic"}, {"token", oracle_hex(t)}, {"mode", name}}, oracle_hex(select_magic(t, mode)));
    oracle.add({{"op", "fake_headers"}, {"token", oracle_hex(t)}}, ext_json(fake_header_extensions(t)));
    const ZephelExtension pad = padding_extension(padding_value(t));
    // The request gives only the padding value; the answer is the whole padding extension, its
    // type and hex value.
    oracle.add({{"op", "padding"}, {"v", padding_value(t)}}, {{"type", pad.ext_type}, {"value", oracle_hex(pad.value)}});
    // Window sizes from 100 up to the largest u32, each jittered with this round's token.
    for (std::uint32_t w : {4194304u, 100u, 4096u, 0xffffffffu}) {
      const auto s = jittered_client_open_settings(w, t);
      oracle.add({{"op", "settings"}, {"token", oracle_hex(t)}, {"w", w}}, json(std::vector(s.begin(), s.end())));
    }
    // Each path profile is tried with the path token; the content type depends on the token alone.
    for (const auto& prof : profiles)
      oracle.add({{"op", "path"}, {"token", oracle_hex(p)}, {"prefix", prof.path_prefix}, {"suffix", prof.path_suffix}},
                 {{"path", carrier_request_path(prof, p)}, {"content_type", carrier_content_type(p)}});
  }

  // All a carrier derives for one node at one moment.
  struct Node {
    Bytes psk, ticket;
    std::uint32_t key_id;
    // When set, another psk and key id replace the node's own for the base key, so token, magic,
    // headers, settings and path come from them, while epoch_key still uses the node's psk, ticket
    // and key id.
    std::optional<std::pair<Bytes, std::uint32_t>> server;
    std::uint64_t unix;
  };
  const std::vector<Node> nodes = {
      {psk, {}, 1, {}, 1700000000},
      {psk, Bytes{'t', 'k'}, 3, std::pair{bytes_of("server-key"), 9u}, 1700000299},
      {pattern(16, 11), {}, 5, {}, 1700000300},
  };
  for (const auto& n : nodes) {
    const std::uint64_t e = zephel_epoch(n.unix);
    // The base key is always derived with an empty ticket; the node's ticket enters only the epoch
    // key.
    auto k = n.server ? derive_base_key(n.server->first, {}, n.server->second) : derive_base_key(n.psk, {}, n.key_id);
    ASSERT_TRUE(k);
    const ZephelToken t = handshake_token(*k, e);
    auto prof = ZephelAntiFingerprint::for_path_mode(ZephelPathMode::Assets);
    // The path epoch comes from the Assets profile's own path_epoch rather than the division used
    // in the loop above.
    const ZephelToken p = path_token(*k, prof.path_epoch(n.unix));
    const auto s = jittered_client_open_settings(4194304, t);
    // The request holds only the inputs, so the oracle has to derive the whole chain itself.
    json req = {{"op", "handshake"}, {"psk", oracle_hex(n.psk)}, {"ticket", oracle_hex(n.ticket)}, {"key_id", n.key_id},
                {"unix", n.unix}, {"w", 4194304}, {"prefix", prof.path_prefix}, {"suffix", prof.path_suffix}};
    if (n.server) {
      req["server_psk"] = oracle_hex(n.server->first);
      req["server_key_id"] = n.server->second;
    }
    // Only the padding length is expected here, not its bytes.
    oracle.add(req, {{"epoch_key", oracle_hex(*derive_epoch_key(n.psk, n.ticket, n.key_id, e))},
                     {"token", oracle_hex(t)},
                     {"magic_fixed", oracle_hex(select_magic(t, ZephelMagicMode::Fixed))},
                     {"magic_table", oracle_hex(select_magic(t, ZephelMagicMode::Table))},
                     {"magic_derived", oracle_hex(select_magic(t, ZephelMagicMode::Derived))},
                     {"fake_headers", ext_json(fake_header_extensions(t))},
                     {"padding_len", padding_extension(padding_value(t)).value.size()},
                     {"settings", std::vector(s.begin(), s.end())},
                     {"path", carrier_request_path(prof, p)},
                     {"content_type", carrier_content_type(p)}});
  }

  // Frames were added first, so replies 0 to frames.size() minus 1 are the oracle's frames in the
  // order of frames.
  const json got = oracle.run();

  // This decoder reads and verifies the oracle's frames (the "ZPH1" ones).
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Frames with another magic are skipped, since zephel_decode_frame is given no magic to
    // expect.
    if (frames[i].magic != kZephelMagic) continue;
    ZephelRecvBuffer buf;
    buf.append(*hex_decode(got[i].get<std::string>()));
    auto f = zephel_decode_frame(buf);
    // The result must be neither an error nor empty, that is, one complete frame was found.
    ASSERT_TRUE(f && *f) << i;
    // The tag is checked with the key the case was encoded with.
    EXPECT_TRUE(verify_frame_tag(**f, frames[i].key)) << i;
    EXPECT_EQ(oracle_hex((*f)->body), oracle_hex(frames[i].body));
    EXPECT_EQ((*f)->flags, frames[i].frame.flags);
  }
}

}  // namespace
}  // namespace quorb::protocol::zephel
