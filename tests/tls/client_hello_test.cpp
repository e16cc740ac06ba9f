// The ClientHello on the wire, per profile, against the browser template
// table; the second hello after a HelloRetryRequest; the modifier hook.
#include <gtest/gtest.h>

#include <map>

#include "base/bytes.h"
#include "tls/client_config.h"
#include "tls/connection.h"
#include "tls/hybrid_group.h"
#include "tls/messages.h"
#include "tls_test_util.h"

namespace quorb::tls {
namespace {

// The hex literals in these tests are expected to decode, so the result is used directly.
Bytes hex(std::string_view h) { return *hex_decode(h); }

// An independent reading of one ClientHello record.
struct CapturedHello {
  std::uint8_t record_type = 0;
  std::uint16_t record_version = 0;
  std::uint16_t legacy_version = 0;
  Bytes random, session_id, suites, compression;
  // Extensions in wire order with duplicates kept; body returns the first one of a type.
  std::vector<std::pair<std::uint16_t, Bytes>> extensions;
  // The handshake message without its 5-byte record header, in the same form the modifier hook
  // receives it.
  Bytes message;  // handshake message bytes

  std::vector<std::uint16_t> types() const {
    std::vector<std::uint16_t> t;
    for (const auto& e : extensions) t.push_back(e.first);
    return t;
  }
  // Null when the type is absent, which tests use to check that an extension was left out.
  const Bytes* body(std::uint16_t type) const {
    for (const auto& e : extensions)
      if (e.first == type) return &e.second;
    return nullptr;
  }
};

// Splits off the first record of `wire`; returns the rest.
ByteView first_record(ByteView wire, std::uint8_t& type, ByteView& body) {
  // A record header is type (1 byte), version (2) and length (2); the body is the next length
  // bytes, and whatever follows is returned.
  type = wire[0];
  std::size_t len = load_be16(wire.data() + 3);
  body = wire.subspan(5, len);
  return wire.subspan(5 + len);
}

// Parses on its own rather than through the library's parser, so the tests check the actual bytes.
// A cursor p walks the handshake header, legacy version, 32-byte random, session id, cipher suites
// and compression methods, then the extension list; each of these after the random has a length
// prefix.
CapturedHello capture(ByteView record) {
  CapturedHello h;
  h.record_type = record[0];
  h.record_version = load_be16(record.data() + 1);
  std::size_t len = load_be16(record.data() + 3);
  EXPECT_EQ(record.size(), 5 + len);
  ByteView m = record.subspan(5);
  h.message.assign(m.begin(), m.end());
  EXPECT_EQ(m[0], 1);
  // The 24-bit handshake length must cover the message minus its 4-byte header.
  EXPECT_EQ((std::size_t{m[1]} << 16 | std::size_t{m[2]} << 8 | m[3]), m.size() - 4);
  std::size_t p = 4;
  h.legacy_version = load_be16(&m[p]);
  p += 2;
  h.random.assign(&m[p], &m[p] + 32);
  p += 32;
  // A one-byte length prefix, then that many session id bytes.
  h.session_id.assign(&m[p + 1], &m[p + 1] + m[p]);
  p += 1 + m[p];
  std::size_t sl = load_be16(&m[p]);
  h.suites.assign(&m[p + 2], &m[p + 2] + sl);
  p += 2 + sl;
  h.compression.assign(&m[p + 1], &m[p + 1] + m[p]);
  p += 1 + m[p];
  std::size_t el = load_be16(&m[p]);
  p += 2;
  // The extension list must end exactly at the end of the message.
  EXPECT_EQ(p + el, m.size());
  while (p < m.size()) {
    std::uint16_t t = load_be16(&m[p]);
    std::size_t l = load_be16(&m[p + 2]);
    h.extensions.emplace_back(t, Bytes(&m[p + 4], &m[p + 4] + l));
    p += 4 + l;
  }
  return h;
}

// Parses the name and starts a client connection; a failed start fails the test with the error
// text.
std::unique_ptr<ClientConnection> start(const TlsClient& client, std::string name) {
  auto server_name = parse_server_name(name);
  EXPECT_TRUE(server_name);
  auto c = ClientConnection::start(client.config, *server_name);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return std::move(*c);
}

// Only the fingerprint profile, ALPN list and SNI switch are set; every other option keeps its
// default.
TlsClient make_client(std::string fingerprint, std::vector<std::string> alpn = {}, bool disable_sni = false) {
  TlsClientOptions o;
  o.fingerprint = std::move(fingerprint);
  o.alpn = std::move(alpn);
  o.disable_sni = disable_sni;
  return *build_tls_client_config(std::move(o));
}

// capture checks the record length against the whole buffer, so the first output must be the
// ClientHello record and nothing else.
CapturedHello hello_of(const TlsClient& client, std::string name = "example.com") {
  auto c = start(client, name);
  Bytes out = c->take_output();
  return capture(out);
}

// Expected extension and suite bodies shared by several profiles, compared byte for byte.
const Bytes kSuites = hex("130213011303c02cc02bcca9c030c02fcca800ff");
const Bytes kGroups = hex("000811ec001d00170018");
const Bytes kSigAlgs = hex("00140503040306030807080608050804060105010401");
const Bytes kVersions = hex("0403040303");
const Bytes kAlpnH2Http11 = hex("000c02683208687474702f312e31");

TEST(ClientHelloTemplate, ChromeProfileMatchesTheTemplateTable) {
  auto h = hello_of(make_client("chrome", {"h2", "http/1.1"}));
  EXPECT_EQ(h.record_type, 22);
  EXPECT_EQ(h.record_version, 0x0301);
  EXPECT_EQ(h.legacy_version, 0x0303);
  EXPECT_EQ(h.session_id.size(), 32u);
  EXPECT_EQ(h.suites, kSuites);
  EXPECT_EQ(h.compression, Bytes{0});
  // In the chrome layout GREASE (0x0A0A) comes first and padding (0x0015) last, with 0x4469 after
  // the key share.
  EXPECT_EQ(h.types(), (std::vector<std::uint16_t>{0x0A0A, 0x0000, 0x0017, 0x000A, 0x000B, 0x0010, 0x0005, 0x0012,
                                                    0x000D, 0x002B, 0x002D, 0x0033, 0x4469, 0x0015}));
  const std::map<std::uint16_t, Bytes> fixed = {
      {0x0A0A, {}},
      {0x0000, hex("000e00000b6578616d706c652e636f6d")},
      {0x0017, {}},
      {0x000A, kGroups},
      {0x000B, hex("0100")},
      {0x0010, kAlpnH2Http11},
      {0x0005, hex("0100000000")},
      {0x0012, {}},
      {0x000D, kSigAlgs},
      {0x002B, kVersions},
      {0x002D, hex("0101")},
      {0x4469, kAlpnH2Http11},
      {0x0015, {}},
  };
  // Each extension except the key share has a fixed body; the key share holds fresh key material
  // and is checked by its structure below.
  for (const auto& [type, body] : fixed) EXPECT_EQ(*h.body(type), body) << std::hex << type;

  // key_share: the hybrid share, then X25519 made from the same X25519 key.
  const Bytes& ks = *h.body(0x0033);
  // A 2-byte list length, then per entry a 2-byte group, a 2-byte length and the share: the hybrid
  // share first, then a 32-byte X25519 share.
  ASSERT_EQ(ks.size(), 2u + 4 + kHybridClientShareSize + 4 + 32);
  EXPECT_EQ(load_be16(&ks[0]), ks.size() - 2);
  EXPECT_EQ(load_be16(&ks[2]), 0x11EC);
  EXPECT_EQ(load_be16(&ks[4]), kHybridClientShareSize);
  std::size_t x = 6 + kHybridClientShareSize;
  EXPECT_EQ(load_be16(&ks[x]), 0x001D);
  EXPECT_EQ(load_be16(&ks[x + 2]), 32);
  // The X25519 share must equal the last 32 bytes of the hybrid share.
  EXPECT_TRUE(std::equal(ks.begin() + x + 4, ks.end(), ks.begin() + x - 32));
}

TEST(ClientHelloTemplate, OtherProfilesKeepTheEngineOrder) {
  for (const char* fp : {"none", "quorbtls", "firefox", "safari", "random"}) {
    auto h = hello_of(make_client(fp, {"h2"}));
    // The other profiles send their extensions in ascending type order.
    EXPECT_EQ(h.types(), (std::vector<std::uint16_t>{0x0000, 0x0005, 0x000A, 0x000B, 0x000D, 0x0010, 0x0017, 0x002B,
                                                      0x002D, 0x0033}))
        << fp;
    EXPECT_EQ(h.suites, kSuites);
    EXPECT_EQ(*h.body(0x000D), kSigAlgs);
  }
}

TEST(ClientHelloTemplate, ChromeVariants) {
  // No ALPN: neither ALPN nor application settings; padding still there, empty.
  auto no_alpn = hello_of(make_client("chrome"));
  EXPECT_EQ(no_alpn.types(), (std::vector<std::uint16_t>{0x0A0A, 0x0000, 0x0017, 0x000A, 0x000B, 0x0005, 0x0012,
                                                          0x000D, 0x002B, 0x002D, 0x0033, 0x0015}));
  EXPECT_EQ(*no_alpn.body(0x0015), Bytes{});

  // SNI disabled, or an address as the name: GREASE then extended_master_secret.
  auto no_sni = hello_of(make_client("chrome", {}, true));
  auto by_ip = hello_of(make_client("chrome"), "127.0.0.1");
  // An empty profile name is expected to produce the same GREASE-first layout as chrome.
  auto by_ip6 = hello_of(make_client(""), "::1");
  for (const auto* h : {&no_sni, &by_ip, &by_ip6}) {
    ASSERT_GE(h->types().size(), 2u);
    EXPECT_EQ(h->types()[0], 0x0A0A);
    EXPECT_EQ(h->types()[1], 0x0017);
    EXPECT_EQ(h->body(0x0000), nullptr);
  }
  // The trailing dot of a DNS name is not sent.
  auto dotted = hello_of(make_client("chrome"), "example.com.");
  // Same SNI body as for example.com without the dot.
  EXPECT_EQ(*dotted.body(0x0000), hex("000e00000b6578616d706c652e636f6d"));
}

// A HelloRetryRequest record for a hello: the given group and a cookie.
Bytes retry_request(const CapturedHello& h, std::uint16_t group) {
  // A fixed block holding the cookie, then a key share extension (0x0033) whose 2-byte body names
  // only the requested group; kHelloRetryRequestRandom marks the ServerHello as a retry.
  Bytes exts = hex("002b00020304002c0006000463616b65");
  put_be16(exts, 0x0033);
  put_be16(exts, 2);
  put_be16(exts, group);
  return test::server_hello_record(kHelloRetryRequestRandom, h.session_id, 0x1301, exts);
}

TEST(ClientHelloTemplate, SecondHelloAfterRetryPutsTheCookieFirst) {
  for (const char* fp : {"chrome", "none"}) {
    auto c = start(make_client(fp, {"h2"}), "example.com");
    auto first = capture(c->take_output());
    // The first hello sent no share for 0x0017, so this retry is accepted.
    Bytes hrr = retry_request(first, 0x0017);
    // One record is taken and no more: trailing bytes stay with the caller.
    Bytes wire = hrr;
    // Bytes after the record; feed must report consuming exactly the record's length.
    put_bytes(wire, std::string_view("next record"));
    auto used = c->feed(wire);
    ASSERT_TRUE(used) << used.error().text();
    EXPECT_EQ(*used, hrr.size());
    EXPECT_TRUE(c->retried());

    Bytes out = c->take_output();
    std::uint8_t type;
    // A one-byte record of type 20 with body 1 comes before the second hello; the rest of the
    // output is that hello.
    ByteView ccs, rest = first_record(out, type, ccs);
    EXPECT_EQ(type, 20);
    EXPECT_EQ(Bytes(ccs.begin(), ccs.end()), Bytes{1});
    auto second = capture(rest);
    // The second hello's record version is 0x0303, unlike the 0x0301 of the first.
    EXPECT_EQ(second.record_version, 0x0303);
    // The random and session id of the first hello are reused.
    EXPECT_EQ(second.random, first.random);
    EXPECT_EQ(second.session_id, first.session_id);
    EXPECT_EQ(*second.body(0x002C), hex("000463616b65"));
    const Bytes& ks = *second.body(0x0033);
    // One share only, for the requested group: a 2-byte list length, a 4-byte entry header and a
    // 65-byte share.
    EXPECT_EQ(ks.size(), 2u + 4 + 65);
    EXPECT_EQ(load_be16(&ks[2]), 0x0017);
    if (std::string_view(fp) == "chrome") {
      // With chrome the cookie goes in front of the whole template; the other profile inserts it
      // in type order between 0x002B and 0x002D.
      EXPECT_EQ(second.types(), (std::vector<std::uint16_t>{0x002C, 0x0A0A, 0x0000, 0x0017, 0x000A, 0x000B, 0x0010,
                                                             0x0005, 0x0012, 0x000D, 0x002B, 0x002D, 0x0033, 0x4469,
                                                             0x0015}));
    } else {
      EXPECT_EQ(second.types(), (std::vector<std::uint16_t>{0x0000, 0x0005, 0x000A, 0x000B, 0x000D, 0x0010, 0x0017,
                                                             0x002B, 0x002C, 0x002D, 0x0033}));
    }
  }
}

TEST(ClientHelloTemplate, RetryRequestsThatChangeNothingOrRepeatAShareAreRefused) {
  auto c = start(make_client("chrome"), "example.com");
  auto first = capture(c->take_output());
  // The first hello already carried a share for 0x001D, so asking for it again is refused.
  auto r = c->feed(retry_request(first, 0x001D));  // X25519 was already offered
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "peer misbehaved: HelloRetryRequest asked for a key share that was sent");
  // The alert goes out in the clear: illegal_parameter.
  EXPECT_EQ(c->take_output(), hex("150303000202" "2f"));
}

// Records what it was given and returns a fixed session id.
class RecordingModifier final : public ClientHelloModifier {
 public:
  // Records its inputs for the checks below and returns a session id of the bytes 0xA0 through
  // 0xBF.
  TlsResult<std::array<std::uint8_t, 32>> modify(std::span<const std::uint8_t, 32> random, ByteView hello,
                                                 const ActiveKeyExchange& kx) const override {
    seen_random.assign(random.begin(), random.end());
    seen_hello.assign(hello.begin(), hello.end());
    seen_group = kx.group();
    std::array<std::uint8_t, 32> sid;
    for (std::size_t i = 0; i < 32; ++i) sid[i] = static_cast<std::uint8_t>(0xA0 + i);
    return sid;
  }
  mutable Bytes seen_random, seen_hello;
  mutable std::uint16_t seen_group = 0;
};

TEST(ClientHelloModifierHook, RewritesOnlyTheSessionId) {
  auto base = make_client("chrome", {"h2"});
  auto config = std::make_shared<ClientConfig>(*base.config);
  auto modifier = std::make_shared<RecordingModifier>();
  config->modifier = modifier;
  auto c = ClientConnection::start(config, *parse_server_name("example.com"));
  ASSERT_TRUE(c);
  auto h = capture((*c)->take_output());
  EXPECT_EQ(modifier->seen_random, h.random);
  // The key exchange it receives belongs to the first share's group, the hybrid 0x11EC.
  EXPECT_EQ(modifier->seen_group, 0x11EC);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(h.session_id[i], 0xA0 + i);
  Bytes expected = h.message;
  // The hook sees the final hello with the 32 session id bytes zeroed, so the sent hello differs
  // from that only in the returned id.
  std::fill_n(expected.begin() + kClientHelloSessionIdOffset, 32, 0);
  EXPECT_EQ(modifier->seen_hello, expected);

  // A retry request cannot be answered with a modifier in place.
  auto r = (*c)->feed(retry_request(h, 0x0017));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "REALITY ClientHello modifier does not support HelloRetryRequest");
}

TEST(ClientHelloModifierHook, NeedsAKeyShare) {
  auto base = make_client("chrome");
  auto config = std::make_shared<ClientConfig>(*base.config);
  auto provider = std::make_shared<CryptoProvider>(*config->provider);
  // With the provider's key exchange groups cleared there is no key share, which the modifier
  // needs.
  provider->kx_groups.clear();
  config->provider = provider;
  config->modifier = std::make_shared<RecordingModifier>();
  auto c = ClientConnection::start(config, *parse_server_name("example.com"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "REALITY ClientHello modifier requires a TLS 1.3 key share");
}

TEST(ActiveKeyExchangeHook, SharedSecretIsOnlyForExchangesThatOfferIt) {
  auto kx = x25519_group()->start();
  ASSERT_TRUE(kx);
  // A plain X25519 exchange offers no shared secret through this hook, so the call returns an
  // error.
  auto s = (*kx)->reality_shared_secret(Bytes(32, 9));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "active key exchange does not expose REALITY shared secret");
}

TEST(ExtensionCodec, ApplicationSettingsIsKnownByNumberAndName) {
  // EncryptedExtensions with application_settings and an unknown GREASE type.
  Bytes ee = hex("000c" "4469" "0004" "73657474" "0a0a" "0000");
  auto parsed = parse_encrypted_extensions(ee);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->application_settings);
  EXPECT_EQ(as_chars(*parsed->application_settings), "sett");
  // An unknown type is kept in the parsed list at its position.
  EXPECT_EQ(parsed->extensions[1].type, 0x0A0A);
  EXPECT_EQ(extension_name(0x4469), "application_settings");
  EXPECT_EQ(extension_name(0x0A0A), "unknown(0x0a0a)");
  ClientHelloExtensions ext;
  ext.application_settings = std::vector<Bytes>{Bytes{'h', '2'}};
  Bytes out;
  ext.encode(out);
  // The body nests a 2-byte list length, then a 1-byte length before each protocol name.
  EXPECT_EQ(out, hex("0009" "4469" "0005" "0003026832"));
}

}  // namespace
}  // namespace quorb::tls
