// VLESS Encryption: the setting parser, the first flight, the record cipher
// and the record stream over a scripted inner stream.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "crypto/key_exchange.h"
#include "crypto/mlkem768.h"
#include "protocol/vless/vless_encryption.h"
#include "support/async_test.h"
#include "support/cancelled_write.h"
#include "support/fault_stream.h"
#include "support/gate_stream.h"

namespace quorb::protocol::vless {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using quorb::test::FaultStream;
using quorb::test::run_async;

// Base64 text of n bytes, each equal to fill, URL-safe and unpadded, so 32 bytes give 43
// characters; the parser tests need a key of the right length, not a real one.
std::string key_text(std::size_t n, std::uint8_t fill = 9) {
  return base64_encode(Bytes(n, fill), Base64Alphabet::UrlSafe, false);
}
// Each row goes through parse_vless_encryption. A non-empty error means the parse must fail with
// that text after the "config error: " prefix; otherwise it must succeed, and configured says
// whether a config came back or the text meant none.
TEST(VlessEncryptionParse, Table) {
  const std::string x = key_text(32);
  struct Row {
    std::optional<std::string> text;
    std::string error;  // empty: parses (or none)
    // False for absent, blank or case-insensitive "none" text, where the parse succeeds with an
    // empty optional.
    bool configured = true;
  };
  // An "=" after the 43 key characters fails at offset 43, so key text must be unpadded. Padding
  // 65553 is accepted and 65554 refused, which makes 65553 the upper bound.
  const std::vector<Row> rows = {
      {std::nullopt, "", false},
      {"  ", "", false},
      {" NoNe ", "", false},
      {"mlkem768x25519plus.native.1rtt", "unsupported VLESS encryption config 'mlkem768x25519plus.native.1rtt'"},
      {"mlkem768x25519plus.native.1rtt.short", "VLESS encryption config does not contain an authentication key"},
      {"x25519plus.native.1rtt." + x, "unsupported VLESS encryption config 'x25519plus.native.1rtt." + x + "'"},
      {"mlkem768x25519plus.random.1rtt." + x, "VLESS Encryption random/xorMode=2 is not supported yet"},
      {"mlkem768x25519plus.xor.1rtt." + x, "unsupported VLESS encryption xor mode 'xor'"},
      {"mlkem768x25519plus.native.2rtt." + x, "unsupported VLESS encryption RTT mode '2rtt'"},
      {"mlkem768x25519plus.native.0rtt." + x, ""},
      {"mlkem768x25519plus.xorpub.1rtt.100-111-1111." + x, ""},
      {"mlkem768x25519plus.native.1rtt." + x + "=", "invalid VLESS encryption key segment: Invalid symbol 61, offset 43."},
      {"mlkem768x25519plus.native.1rtt.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB",
       "invalid VLESS encryption key segment: Invalid last symbol 66, offset 42."},
      {"mlkem768x25519plus.native.1rtt." + key_text(33),
       "invalid VLESS encryption key length 33, expected 32 or 1184 bytes"},
      {"mlkem768x25519plus.native.1rtt." + x + ".a", "invalid VLESS encryption key segment: Invalid input length."},
      {"mlkem768x25519plus.native.1rtt." + x + ".abcd",
       "invalid VLESS encryption key length 3, expected 32 or 1184 bytes"},  // a short segment after a key is a key
      {"mlkem768x25519plus.native.1rtt.0-65553." + x, ""},
      {"mlkem768x25519plus.native.1rtt.0-65554." + x,
       "invalid VLESS encryption padding length 65554, expected at most 65553"},
  };
  for (const auto& row : rows) {
    auto r = parse_vless_encryption(row.text);
    const std::string label = row.text.value_or("(absent)");
    if (!row.error.empty()) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().to_string(), "config error: " + row.error) << label;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error().to_string();
    EXPECT_EQ(r->has_value(), row.configured) << label;
  }
  // Segments between the RTT mode and the keys become the padding, joined again with dots, and
  // each trailing base64 segment counts as a key: here two keys and padding "100-111-1111.7", with
  // xorpub giving xor_mode 1.
  auto parsed = parse_vless_encryption("mlkem768x25519plus.xorpub.1rtt.100-111-1111.7." + x + "." + x);
  ASSERT_TRUE(parsed && *parsed) << parsed.error().to_string();
  const auto& config = **parsed;
  EXPECT_EQ(config.xor_mode, 1u);
  EXPECT_EQ(config.padding, "100-111-1111.7");
  EXPECT_EQ(config.keys.size(), 2u);
}

// The expectations use the middle number of the first dash group and ignore later dot groups.
// Anything below 35, malformed or absent yields 35, so "100-20-30" gives 35 while "100-111-1111"
// gives 111.
TEST(VlessEncryptionParse, PaddingNumber) {
  EXPECT_EQ(vless_encryption_padding("100-111-1111"), 111u);
  EXPECT_EQ(vless_encryption_padding("100-20-30"), 35u);
  EXPECT_EQ(vless_encryption_padding("100"), 35u);
  EXPECT_EQ(vless_encryption_padding("1-x-2"), 35u);
  EXPECT_EQ(vless_encryption_padding(std::nullopt), 35u);
  EXPECT_EQ(vless_encryption_padding("0-500-1.9-9-9"), 500u);
}

// Builds the config directly, without the parser, with its fields in the order keys, padding,
// xor_mode.
VlessEncryptionConfig config_of(std::vector<Bytes> keys, std::optional<std::string> padding = std::nullopt,
                                std::uint32_t xor_mode = 0) {
  return {std::move(keys), std::move(padding), xor_mode};
}

// A single 32-byte X25519 public key gives a 1333-byte first flight. The ML-KEM and X25519 pair,
// with xor_mode 1 and padding "100-111-1111", gives 16 + 1152 + 18 + 1232 + 111 bytes, where 111
// is the padding length that vless_encryption_padding derives from that text.
TEST(VlessEncryptionHandshake, FirstFlightSizes) {
  auto x = crypto::x25519_generate();
  auto one = VlessEncryptionClient::start(config_of({Bytes(x.public_key.begin(), x.public_key.end())}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->first_flight().size(), 1333u);
  auto kem = crypto::mlkem768_keygen();
  Bytes ek(kem.encaps_key.begin(), kem.encaps_key.end());
  Bytes xk(x.public_key.begin(), x.public_key.end());
  auto two = VlessEncryptionClient::start(config_of({ek, xk}, "100-111-1111", 1));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->layer_block_size(), 1152u);
  EXPECT_EQ(two->first_flight().size(), 16u + 1152 + 18 + 1232 + 111);
  // A 1184-byte key whose coefficients are not below q fails before sending.
  auto bad = VlessEncryptionClient::start(config_of({Bytes(1184, 0xff)}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "VLESS Encryption cryptographic error");
}

// Ciphers created from the same context and material share keys, so b opens a's records as long as
// it opens them in the order they were sealed. An explicit nonce lets c open the first record
// outside that order.
TEST(VlessRecordCipher, CounterNonceAndFailures) {
  auto a = VlessRecordCipher::create(as_bytes("ctx"), as_bytes("material"));
  auto b = VlessRecordCipher::create(as_bytes("ctx"), as_bytes("material"));
  Bytes sealed;
  ASSERT_TRUE(a.seal({}, as_bytes("one"), sealed));
  Bytes second;
  ASSERT_TRUE(a.seal({}, as_bytes("two"), second));
  VlessRecordCipher::Nonce one{};
  // The counter nonce of the first sealed record: all zero except the last byte, which is 1.
  one[11] = 1;
  auto c = VlessRecordCipher::create(as_bytes("ctx"), as_bytes("material"));
  Bytes copy = sealed;
  // open works in place and returns the plaintext length; the copies keep sealed and second intact
  // for b below.
  auto opened = c.open({}, copy, &one);  // explicit nonce: the counter stays
  ASSERT_TRUE(opened);
  auto order = b.open({}, sealed);
  ASSERT_TRUE(order);
  // After open, the plaintext sits at the front of the buffer.
  EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 3), "one");
  Bytes second_copy = second;
  EXPECT_FALSE(c.open({}, second_copy, &one)) << "the second record has nonce 2";
  EXPECT_TRUE(b.open({}, second));
  // Fifteen bytes are fewer than the 16 that seal adds, so open reports the cryptographic error.
  Bytes tiny(15);
  EXPECT_EQ(b.open({}, tiny).error().to_string(), "VLESS Encryption cryptographic error");
}

// A record stream whose peer seals with the same key.
struct Rig {
  // The rig's stream owns this FaultStream. lower is a non-owning view used to inspect written
  // bytes or release hung writes, and it is valid only while stream lives.
  std::unique_ptr<VlessEncryptionStream> stream;
  FaultStream* lower;
};
// The stream writes with cipher "w" and reads with cipher "r", both over material "m". discard is
// passed through, and ReadsRecordsAfterTheDiscard shows the stream reads framed records only after
// that many leading bytes.
Rig rig(FaultStream::Script script, std::uint16_t discard = 0) {
  auto lower = std::make_unique<FaultStream>(std::move(script));
  auto* low = lower.get();
  return {std::make_unique<VlessEncryptionStream>(std::move(lower),
                                                  VlessRecordCipher::create(as_bytes("w"), as_bytes("m")),
                                                  VlessRecordCipher::create(as_bytes("r"), as_bytes("m")), discard),
          low};
}
// Seals with cipher "r", so the rig's read cipher opens the result in order. A nonzero discard
// first seals discard - 16 bytes unframed, which gives exactly discard bytes and uses the first
// nonce; for discard 16 this is just the tag of an empty plaintext. Each size n then gets a header
// of 0x17 0x03 0x03 and the big-endian value n + 16, sealed as associated data, followed by n
// bytes of value 1, 2, 3 and so on.
Bytes peer_records(std::initializer_list<std::size_t> sizes, std::uint16_t discard = 0) {
  auto r = VlessRecordCipher::create(as_bytes("r"), as_bytes("m"));
  Bytes out;
  if (discard) {
    EXPECT_TRUE(r.seal({}, Bytes(discard - 16, 1), out));
  }
  std::uint8_t v = 0;
  for (auto n : sizes) {
    Bytes header{0x17, 0x03, 0x03, 0, 0};
    store_be16(header.data() + 3, static_cast<std::uint16_t>(n + 16));
    put_bytes(out, header);
    EXPECT_TRUE(r.seal(header, Bytes(n, ++v), out));
  }
  return out;
}
// Reads until a zero-length read (the clean end) or the first error, which replaces everything
// read so far. The 5000-byte buffer is smaller than the largest test record, so one record must
// come out over several reads.
IoResult<Bytes> read_all(VlessEncryptionStream& s) {
  return run_async([&]() -> asio::awaitable<IoResult<Bytes>> {
    Bytes out;
    Bytes buf(5000);
    for (;;) {
      auto n = co_await s.read(buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return out;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }());
}

// 16624 + 16 = 16640, the largest length the header check accepts, so the middle record is the
// biggest allowed; read_sizes script how the inner stream hands out its bytes.
TEST(VlessEncryptionStream, ReadsRecordsAfterTheDiscard) {
  for (std::uint16_t discard : {0, 16, 300}) {
    FaultStream::Script script;
    script.inbound = peer_records({1, 16624, 7}, discard);
    script.read_sizes = {3, 1000};
    auto r = rig(script, discard);
    auto got = read_all(*r.stream);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->size(), 1u + 16624 + 7) << discard;
  }
}

// The length field must be between 17 and 16640. Lengths 16 and 16641, and a first byte of 0x16,
// are refused at once, while 17 and 16640 pass and then fail because no body follows. A header cut
// short fails the same way, and no bytes at all is a clean end.
TEST(VlessEncryptionStream, HeaderChecksAndEnds) {
  struct Row {
    Bytes inbound;
    std::string error;  // empty: a clean end
  };
  auto header = [](std::uint16_t len) { return Bytes{0x17, 0x03, 0x03, static_cast<std::uint8_t>(len >> 8),
                                                      static_cast<std::uint8_t>(len)}; };
  const std::vector<Row> rows = {
      {header(16), "invalid VLESS Encryption record header: [23, 3, 3, 0, 16]"},
      {header(16641), "invalid VLESS Encryption record header: [23, 3, 3, 65, 1]"},
      {Bytes{0x16, 0x03, 0x03, 0, 20}, "invalid VLESS Encryption record header: [22, 3, 3, 0, 20]"},
      {header(17), "VLESS Encryption stream ended during framed read"},
      {header(16640), "VLESS Encryption stream ended during framed read"},
      {Bytes{0x17}, "VLESS Encryption stream ended during framed read"},
      {Bytes{0x17, 0x03, 0x03, 0x00}, "VLESS Encryption stream ended during framed read"},
      {{}, ""},
  };
  for (const auto& row : rows) {
    FaultStream::Script script;
    script.inbound = row.inbound;
    auto r = rig(script);
    auto got = read_all(*r.stream);
    if (row.error.empty()) {
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got) << row.error;
      EXPECT_EQ(got.error().to_string(), row.error);
    }
  }
  // A body that does not open.
  FaultStream::Script script;
  script.inbound = peer_records({40});
  // Flipping one bit of the last byte, which lies in the tag, makes the body fail to open.
  script.inbound.back() ^= 1;
  auto r = rig(script);
  auto got = read_all(*r.stream);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "VLESS Encryption cryptographic error");
}

// One write call sends at most one record of 8192 plaintext bytes and reports only those, so a
// caller must loop for the other 11808. The length field 0x2010 is 8208, which is 8192 plus the 16
// bytes seal adds.
TEST(VlessEncryptionStream, WritesRecordsOf8192) {
  auto r = rig({});
  auto n = run_async(r.stream->write(Bytes(20000, 'z')));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 8192u);
  const Bytes& w = r.lower->written();
  ASSERT_EQ(w.size(), 5u + 8192 + 16);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 5), (Bytes{0x17, 0x03, 0x03, 0x20, 0x10}));
  auto peer = VlessRecordCipher::create(as_bytes("w"), as_bytes("m"));
  Bytes body(w.begin() + 5, w.end());
  // The 5 header bytes are the associated data, as in peer_records.
  auto opened = peer.open(ByteView(w).first(5), body);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, 8192u);
}

// The scripted hang_writes_after leaves the inner write hanging, so the zero-second timer wins the
// race (index 1) and cancels the write part-way. After release, repeating the same bytes must
// finish the pending record rather than seal a new one: one record of 5 + 500 + 16 bytes reaches
// the inner stream, and the repeat reports all 500.
TEST(VlessEncryptionStream, CancelledWriteRepeatedCompletesOnce) {
  FaultStream::Script script;
  script.hang_writes_after = 3;
  auto r = rig(script);
  const Bytes data(500, 'c');
  auto n = run_async([&]() -> asio::awaitable<IoResult<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer now(ex, std::chrono::seconds(0));
    auto first = co_await (r.stream->write(data) || now.async_wait(asio::use_awaitable));
    if (first.index() != 1) co_return io_fail(IoErrorKind::Other, "the write did not hang");
    r.lower->release_writes();
    co_return co_await r.stream->write(data);
  }());
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 500u);
  EXPECT_EQ(r.lower->written().size(), 5u + 500 + 16);
}

// The plaintext of the records in wire, opened as the node would.
Bytes open_records(ByteView wire) {
  auto peer = VlessRecordCipher::create(as_bytes("w"), as_bytes("m"));
  Bytes plain;
  // Each pass takes a 5-byte header and its big-endian body length. A cut header, a cut body or a
  // body that fails to open ends the loop, so only whole, valid records count. Because one cipher
  // opens them all in order, a record sent twice or out of order fails to open and stops the
  // output there.
  while (wire.size() >= 5) {
    const std::size_t len = load_be16(wire.data() + 3);
    if (wire.size() < 5 + len) break;
    Bytes body(wire.begin() + 5, wire.begin() + 5 + static_cast<std::ptrdiff_t>(len));
    auto n = peer.open(wire.first(5), body);
    if (!n) break;
    plain.insert(plain.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(*n));
    wire = wire.subspan(5 + len);
  }
  return plain;
}

// A write held back part-way and cancelled, then repeated (other bytes
// refused first), flushed or shut down: each record goes out once, whole.
TEST(VlessEncryptionStream, CancelledWriteIsFinishedOnce) {
  using quorb::test::AfterCancel;
  const Bytes a(500, 'a'), b(700, 'b');
  // For each follow-up, write_through_a_cancel drives the write of a, the cancel and the follow-up
  // through the gate, and returns the plaintext the node should receive. Comparing it with what
  // opens from the wire shows whether any record was lost, duplicated or cut.
  for (auto then : {AfterCancel::Repeat, AfterCancel::Flush, AfterCancel::Shutdown}) {
    auto lower = std::make_unique<FaultStream>(FaultStream::Script{});
    FaultStream* low = lower.get();
    auto gate = std::make_unique<quorb::test::GateStream>(std::move(lower));
    quorb::test::GateStream* gate_view = gate.get();
    VlessEncryptionStream s(std::move(gate), VlessRecordCipher::create(as_bytes("w"), as_bytes("m")),
                            VlessRecordCipher::create(as_bytes("r"), as_bytes("m")), 0);
    const Bytes expected = run_async(quorb::test::write_through_a_cancel(s, *gate_view, a, b, then));
    EXPECT_EQ(open_records(low->written()), expected) << to_string(then);
  }
}

}  // namespace
}  // namespace quorb::protocol::vless
