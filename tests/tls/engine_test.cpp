// The record layer and the engine's input handling, fed by hand.
#include <gtest/gtest.h>

#include <functional>

#include "base/bytes.h"
#include "crypto/key_exchange.h"
#include "tls/client_config.h"
#include "tls/connection.h"
#include "tls/record.h"
#include "tls/tls_stream.h"
#include "base/timeout.h"
#include "support/async_test.h"
#include "support/fault_stream.h"
#include "tls_test_util.h"

namespace quorb::tls {
namespace {

// Returns the decoded bytes of a hex literal; each literal passed in these tests is expected to
// decode.
Bytes from_hex(std::string_view h) { return *hex_decode(h); }

TEST(RecordProtection, SealOpenPaddingAndTampering) {
  for (std::uint16_t code : {0x1301, 0x1302, 0x1303}) {
    const Tls13Suite& suite = *find_tls13_suite(code);
    // Both sides share one secret as long as the suite's hash output (32 bytes for the SHA-256
    // suites, 48 for SHA-384), so r can open what w seals.
    Bytes secret(crypto::digest_size(suite.hash), 0x42);
    // w only seals and r only opens, so r must open the records in the order w sealed them.
    auto w = RecordProtection::create(suite, secret);
    auto r = RecordProtection::create(suite, secret);
    ASSERT_TRUE(w && r);
    Bytes wire;
    // seal appends a whole record to wire, so the three seals leave three records back to back for
    // open_next to walk.
    ASSERT_TRUE(w->seal(ContentType::ApplicationData, as_bytes("hello"), wire));
    // A padded record: content type 23 followed by a zero byte.
    Bytes padded = {'p', 'a', 'd', 23};
    // With type 0, seal adds no type byte of its own, so the trailing 23 of the content becomes
    // the type and the record opens as application data "pad".
    ASSERT_TRUE(w->seal(static_cast<ContentType>(0), padded, wire));
    // Nothing but padding.
    ASSERT_TRUE(w->seal(static_cast<ContentType>(0), {}, wire));

    // Splits the next record off rest: a 5-byte header whose bytes 3 and 4 hold the big-endian
    // body length, then the body. The body is copied because open decrypts into it, leaving the
    // plaintext in its first length bytes.
    auto open_next = [&](ByteView& rest) {
      std::size_t len = load_be16(rest.data() + 3);
      Bytes body(rest.begin() + 5, rest.begin() + 5 + static_cast<std::ptrdiff_t>(len));
      auto o = r->open(rest.first(5), body);
      rest = rest.subspan(5 + len);
      return std::make_pair(std::move(o), body);
    };
    ByteView rest = wire;
    // The outer header shows application data and 0x0303 whatever the inner type is.
    EXPECT_EQ(rest[0], 23);
    EXPECT_EQ(load_be16(rest.data() + 1), 0x0303);
    auto [first, b1] = open_next(rest);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, ContentType::ApplicationData);
    EXPECT_EQ(as_chars(ByteView(b1).first(first->length)), "hello");
    auto [second, b2] = open_next(rest);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->type, ContentType::ApplicationData);
    EXPECT_EQ(as_chars(ByteView(b2).first(second->length)), "pad");
    auto [third, b3] = open_next(rest);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().text(), "peer misbehaved: record without content type");

    // A flipped bit fails authentication.
    Bytes again;
    ASSERT_TRUE(w->seal(ContentType::ApplicationData, as_bytes("x"), again));
    // The last byte falls in the AEAD tag, so flipping its low bit must fail authentication.
    again.back() ^= 1;
    Bytes body(again.begin() + 5, again.end());
    auto bad = r->open(ByteView(again).first(5), body);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "peer misbehaved: record decryption failed");
    EXPECT_EQ(bad.error().alert(), AlertDescription::BadRecordMac);
  }
}

// Drains the ClientHello, so a later take_output holds only what fed input produced, such as an
// alert.
std::unique_ptr<ClientConnection> fresh_connection() {
  auto client = build_tls_client_config({});
  auto c = ClientConnection::start(client->config, *parse_server_name("example.com"));
  EXPECT_TRUE(c);
  (*c)->take_output();
  return std::move(*c);
}

TEST(TlsStreamFaults, TheAlertAfterAFailedReadHasATimeLimit) {
  // A record of no known type, and a peer that takes no bytes at all.
  quorb::test::FaultStream::Script script;
  script.inbound = from_hex("ff0303000100");
  script.end = false;
  // The peer accepts zero bytes before its writes hang, so the alert write never finishes.
  script.hang_writes_after = 0;
  TlsStream stream(std::make_unique<quorb::test::FaultStream>(std::move(script)), fresh_connection());
  const auto begin = std::chrono::steady_clock::now();
  auto read = [](TlsStream& s) -> boost::asio::awaitable<IoResult<std::size_t>> {
    std::uint8_t buf[64];
    auto r = co_await s.read(buf);
    co_return r;
  };
  // The outer 10 s limit separates a stuck read from a failed one: an empty r means the read was
  // still waiting.
  auto r = quorb::test::run_async(with_timeout(read(stream), std::chrono::seconds(10)));
  ASSERT_TRUE(r) << "the read waited on its alert";
  EXPECT_FALSE(*r);
  // Two seconds of slack over the alert limit; a read that ran into the outer timeout would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kAlertWriteLimit + std::chrono::seconds(2));
}

// input_space asks for exactly what comes next: 5 header bytes, then 2 after 160303, then after
// the length 0x0064 the 100-byte body.
TEST(ConnectionInput, TakesExactlyTheHeaderThenTheBody) {
  auto c = fresh_connection();
  EXPECT_EQ(c->input_space().size(), 5u);
  ASSERT_TRUE(c->feed(from_hex("160303")));
  EXPECT_EQ(c->input_space().size(), 2u);
  ASSERT_TRUE(c->feed(from_hex("0064")));
  EXPECT_EQ(c->input_space().size(), 100u);
  EXPECT_TRUE(c->mid_record());
}

TEST(ConnectionInput, BadRecordsEndTheConnectionWithTheirAlert) {
  // Each wire string holds only the bytes fed. A bad header needs no body: 1603034001 declares
  // 0x4001 = 16385 bytes, one past 16384, and 1603030000 declares zero. A received fatal alert
  // sends nothing back.
  struct Case {
    const char* wire;
    const char* error;
    const char* alert_sent;  // plaintext alert record, or "" for none
  } cases[] = {
      {"1603034001", "peer misbehaved: received an oversized record", "15030300020216"},
      {"1803030001", "peer misbehaved: received a record of unknown type", "1503030002020a"},
      {"1604030001", "peer misbehaved: received a record with a bad version", "15030300020232"},
      {"1603030000", "peer misbehaved: received an empty record", "15030300020232"},
      {"170303000100", "peer misbehaved: application data before the handshake finished", "1503030002020a"},
      {"140303000102", "peer misbehaved: unexpected change_cipher_spec", "1503030002020a"},
      {"15030300020228", "received fatal alert: handshake_failure", ""},
      {"150303000201ff", "received fatal alert: unknown(255)", ""},
      {"16030300050b00000100", "peer misbehaved: expected ServerHello", "1503030002020a"},
      {"160303000602000002aaaa", "peer misbehaved: bad ServerHello", "15030300020232"},
  };
  for (const auto& k : cases) {
    auto c = fresh_connection();
    auto r = c->feed(from_hex(k.wire));
    ASSERT_FALSE(r) << k.wire;
    EXPECT_EQ(r.error().text(), k.error);
    // Only the alert record is queued, since fresh_connection already drained the ClientHello.
    EXPECT_EQ(hex_encode(c->take_output()), k.alert_sent) << k.wire;
    // The connection stays failed and wants no more input.
    EXPECT_TRUE(c->input_space().empty());
    EXPECT_FALSE(c->write(as_bytes("x")));
  }
}

// A ServerHello record answering a captured hello, with adjustments.
struct HelloParts {
  std::uint16_t version = 0x0303;
  Bytes session_id;
  std::uint16_t suite = 0x1301;
  Bytes extensions;
};

// The random is fixed at 32 bytes of 0x11; only the HelloParts fields vary.
Bytes server_hello_record(const HelloParts& p) {
  return test::server_hello_record(Bytes(32, 0x11), p.session_id, p.suite, p.extensions, p.version);
}

TEST(ConnectionServerHello, ChecksAgainstWhatWasOffered) {
  // One X25519 key_share for all cases: 0x24 = 36 body bytes, being a 2-byte group, a 2-byte
  // length of 0x20 = 32, and the 32-byte public key.
  auto x25519_share = [] {
    auto kp = crypto::x25519_generate();
    Bytes e = from_hex("00330024001d0020");
    put_bytes(e, kp.public_key);
    return e;
  }();
  const Bytes versions = from_hex("002b00020304");
  struct Case {
    const char* what;
    std::function<void(HelloParts&)> change;
    const char* error;
  } cases[] = {
      {"wrong session id", [](HelloParts& p) { p.session_id[0] ^= 1; }, "peer misbehaved: server echoed the wrong session id"},
      {"suite not offered", [](HelloParts& p) { p.suite = 0x1304; },
       "peer misbehaved: server chose a cipher suite that was not offered"},
      {"TLS 1.2 suite in TLS 1.3", [](HelloParts& p) { p.suite = 0xC02F; },
       "peer misbehaved: server chose a cipher suite that was not offered"},
      {"no key share", [&](HelloParts& p) { p.extensions = versions; }, "peer misbehaved: ServerHello without key_share"},
      {"group without share", [&](HelloParts& p) { p.extensions = versions; put_bytes(p.extensions, from_hex("003300450017004104")); p.extensions.resize(p.extensions.size() + 64, 1); },
       "peer misbehaved: server chose a group without a key share"},
      {"unsolicited extension", [&](HelloParts& p) { put_bytes(p.extensions, from_hex("00390000")); },
       "peer misbehaved: server sent an unsolicited extension"},
      {"offered but not for ServerHello", [&](HelloParts& p) { put_bytes(p.extensions, from_hex("00170000")); },
       "peer misbehaved: extension not allowed in ServerHello"},
      {"version not offered", [&](HelloParts& p) { p.extensions = from_hex("002b00020305"); put_bytes(p.extensions, x25519_share); },
       "peer misbehaved: server selected a version that was not offered"},
      {"TLS 1.0", [&](HelloParts& p) { p.version = 0x0301; p.extensions.clear(); },
       "peer misbehaved: server does not support TLS 1.3"},
  };
  for (const auto& k : cases) {
    auto client = build_tls_client_config({});
    auto c = ClientConnection::start(client->config, *parse_server_name("example.com"));
    ASSERT_TRUE(c);
    Bytes ch = (*c)->take_output();
    HelloParts p;
    // Skips the 5-byte record header, then copies the 32-byte session id so the echo matches
    // unless a case changes it.
    p.session_id.assign(ch.begin() + 5 + kClientHelloSessionIdOffset, ch.begin() + 5 + kClientHelloSessionIdOffset + 32);
    p.extensions = versions;
    put_bytes(p.extensions, x25519_share);
    // Each case makes one change to an otherwise matching ServerHello, so its error names that
    // change alone.
    k.change(p);
    auto r = (*c)->feed(server_hello_record(p));
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().text(), k.error) << k.what;
  }
}

}  // namespace
}  // namespace quorb::tls
