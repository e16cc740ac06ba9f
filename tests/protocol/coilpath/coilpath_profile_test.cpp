/*
 * Tests the CoilPath profile pipeline. ProfileDocument::from_json reads JSON bytes, canonical_json
 * writes the document back with every default filled in, and compile validates it into a compiled
 * profile with a digest, path, content type, merged SPKI pins and SNI authorities. Most cases edit
 * one fragment of the single example text with replaced, so each differs from a known-good profile
 * in one place. The tests fix which edits leave the digest unchanged, which ones the reader
 * refuses outright, the order in which compile reports rule failures, and how CoilPathIngressError
 * displays and classifies retries.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/coilpath/profile.h"

namespace quorb::protocol::coilpath {
namespace {

// The example profile and its canonical text, written out by hand; the digest is sha256sum's.
const std::string kExample =
    R"({"version":1,"carrier":{"carrier_type":"h2","path":"/grpc.health.v1.Health","content_type":"application/grpc",)"
    R"("alpn":["h2"],"sni":{"mode":"transparent_forward","upstream":["edge.example.com:443"]},"spki_pins":[],"padding":{}}})";
// The same values as kExample, plus each default the reader fills in, such as timeout_ms 5000,
// cache_static false and every padding field, with keys in the written order shown.
const std::string kCanonical =
    R"({"version":1,"carrier":{"carrier_type":"h2","path":"/grpc.health.v1.Health","content_type":"application/grpc",)"
    R"("alpn":["h2"],"sni":{"mode":"transparent_forward","upstream":["edge.example.com:443"],"timeout_ms":5000,)"
    R"("cache_static":false},"spki_pins":[],"padding":{"enabled":false,"min_len":0,"max_len":0,"target_mtu":1400,)"
    R"("mode":"random","skip_bulk_transfer":false}}})";
// Hex of compile()'s profile_digest for kExample; every input in DigestDependsOnValuesOnly's same
// list must compile to this value.
const std::string kDigestHex = "82e7c8aa47de831e23d8cb12c77a3b8ace05a859f7dfa4f06cddd9f89c9fb038";

// Each pin is 44 characters, 43 letters and a trailing '='; CompileRulesInOrder shows this length
// passes while 31 and 129 characters are refused. Distinct letters let AuthoritiesAndMergedPins
// tell the pins apart in the merged list.
const std::string kPin1 = std::string(43, 'A') + "=";
const std::string kPin2 = std::string(43, 'B') + "=";
const std::string kPin3 = std::string(43, 'C') + "=";

// Hands the text over as raw bytes, so cases can feed invalid UTF-8 and stray bytes straight to
// the JSON reader.
CoilPathResult<ProfileDocument> parse(std::string_view text) { return ProfileDocument::from_json(as_bytes(text)); }

std::string replaced(std::string s, std::string_view from, std::string_view to) {
  // Only the first occurrence is replaced; a missing pattern is recorded as a test failure that
  // prints the pattern, so an edit that silently misses cannot pass as an unchanged kExample.
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// Returns the hex digest on success, or the error text prefixed by the failing stage, so a
// mismatch against kDigestHex shows whether parsing or compiling broke.
std::string digest_of(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return "parse: " + doc.error().to_string();
  auto c = doc->compile();
  if (!c) return "compile: " + c.error().to_string();
  return hex_encode(c->profile_digest);
}

// Reading kExample must give exactly kCanonical, and the compiled fields must carry the example's
// values.
TEST(CoilPathProfile, ExampleCompilesToItsCanonicalText) {
  auto doc = parse(kExample);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->canonical_json(), kCanonical);
  auto c = doc->compile();
  ASSERT_TRUE(c);
  EXPECT_EQ(hex_encode(c->profile_digest), kDigestHex);
  EXPECT_EQ(c->path, "/grpc.health.v1.Health");
  EXPECT_EQ(c->content_type, "application/grpc");
  EXPECT_EQ(c->sni_authorities, std::vector<std::string>{"edge.example.com:443"});
  // Canonical text is a fixed point: reading kCanonical and writing it out again gives the same
  // bytes.
  EXPECT_EQ(parse(kCanonical)->canonical_json(), kCanonical);
}

TEST(CoilPathProfile, DigestDependsOnValuesOnly) {
  // Each entry spells kExample's values differently: explicit defaults (zero_rtt false,
  // tls_fingerprint "none" as a string or as {"none":null}), reordered padding keys, unknown keys
  // inside padding, JSON escapes for '/' and '.', extra whitespace and reordered top-level keys,
  // or the carrier written as a positional array.
  const std::string same[] = {
      replaced(kExample, R"("padding":{})", R"("padding":{},"zero_rtt":false)"),
      replaced(kExample, R"("padding":{})", R"("padding":{},"tls_fingerprint":"none")"),
      replaced(kExample, R"("padding":{})", R"("padding":{},"tls_fingerprint":{"none":null})"),
      replaced(kExample, R"("padding":{})", R"("padding":{"target_mtu":1400,"mode":"random","enabled":false})"),
      replaced(kExample, R"("padding":{})", R"("padding":{"future":[1,{"x":null}],"other":"y"})"),
      replaced(kExample, R"(["edge.example.com:443"]})", R"(["edge.example.com:443"],"timeout_ms":5000})"),
      replaced(kExample, "/grpc.health.v1.Health", R"(\/grpc\u002ehealth.v1.Health)"),
      " {\n  \"carrier\" : " + kExample.substr(23, kExample.size() - 24) + " ,\t\"version\" :1 }\r\n",
      R"({"version":1,"carrier":["h2","/grpc.health.v1.Health","application/grpc",["h2"],)"
      R"({"upstream":["edge.example.com:443"],"mode":"transparent_forward"},[],{}]})",
  };
  // The whitespace entry takes kExample from offset 23, the carrier's opening brace after the 23
  // characters of {"version":1,"carrier":, drops the final brace, and places version after
  // carrier. The array entry lists carrier fields as carrier_type, path, content_type, alpn, sni,
  // spki_pins, padding.
  for (const auto& s : same) EXPECT_EQ(digest_of(s), kDigestHex) << s;
  // Each entry changes one value. A repeated "h2" ALPN entry also changes the digest, and
  // ["h2","h2"] must still compile, unlike ["h2","H2"] in CompileRulesInOrder.
  const std::string other[] = {
      replaced(kExample, R"("padding":{})", R"("padding":{},"zero_rtt":true)"),
      replaced(kExample, R"("padding":{})", R"("padding":{},"tls_fingerprint":"chrome")"),
      replaced(kExample, R"("padding":{})", R"("padding":{"target_mtu":1401})"),
      replaced(kExample, R"("version":1)", R"("version":2)"),
      replaced(kExample, R"(["h2"])", R"(["h2","h2"])"),
      replaced(kExample, R"("/grpc.health.v1.Health")", R"("/grpc.health.v1.Health2")"),
      replaced(kExample, R"(["edge.example.com:443"]})", R"(["edge.example.com:443"],"cache_static":true})"),
  };
  for (const auto& s : other) {
    const auto d = digest_of(s);
    // A 64-character result is a SHA-256 hex digest and not digest_of's error text, so a case that
    // fails to compile cannot pass merely by differing from kDigestHex.
    EXPECT_EQ(d.size(), 64u) << d;
    EXPECT_NE(d, kDigestHex) << s;
  }
}

TEST(CoilPathProfile, ReadingRefusals) {
  // from_json itself must refuse every entry, before compile runs, with one shared error text. The
  // entries include version 4294967296 (2^32) and fractional or negative versions, duplicate keys,
  // unknown keys at top level, in carrier and in sni, a missing or unknown sni mode, min_len
  // 65536, wrong-case enums, wrong JSON types, a missing padding object, trailing or truncated
  // text, invalid UTF-8, and 150 levels of nesting. Unknown keys inside padding are accepted, and
  // tls_fingerprint null is refused though "none" passes.
  const std::string refused[] = {
      replaced(kExample, R"("version":1)", R"("version":4294967296)"),
      replaced(kExample, R"("version":1)", R"("version":1.0)"),
      replaced(kExample, R"("version":1)", R"("version":-1)"),
      replaced(kExample, R"("version":1)", R"("version":1,"version":1)"),
      replaced(kExample, R"("version":1)", R"("version":1,"extra":1)"),
      replaced(kExample, R"("padding":{})", R"("padding":{},"extra":1)"),
      replaced(kExample, R"("mode":"transparent_forward")", R"("mode":"transparent_forward","extra":1)"),
      replaced(kExample, R"("mode":"transparent_forward",)", ""),
      replaced(kExample, R"("mode":"transparent_forward")", R"("mode":"fixed")"),
      replaced(kExample, R"("mode":"transparent_forward")", R"("mode":"other")"),
      replaced(kExample, R"("padding":{})", R"("padding":{"min_len":65536})"),
      replaced(kExample, R"("padding":{})", R"("padding":{"mode":"pad"})"),
      replaced(kExample, R"("padding":{})", R"("padding":{"enabled":false,"enabled":true})"),
      replaced(kExample, R"("padding":{})", R"("padding":{},"tls_fingerprint":null)"),
      replaced(kExample, R"("padding":{})", R"("padding":{},"tls_fingerprint":4)"),
      replaced(kExample, R"("carrier_type":"h2")", R"("carrier_type":"H2")"),
      replaced(kExample, R"("alpn":["h2"])", R"("alpn":"h2")"),
      replaced(kExample, R"(,"padding":{})", ""),
      replaced(kExample, R"("spki_pins":[])", R"("spki_pins":[1])"),
      kExample + "x",
      kExample.substr(0, kExample.size() - 1),
      "\xff" + kExample,
      replaced(kExample, "/grpc.health.v1.Health", "/grpc\xc3("),
      R"({"version":1,"carrier":)" + std::string(150, '[') + std::string(150, ']') + "}",
  };
  for (const auto& s : refused) {
    auto r = parse(s);
    EXPECT_FALSE(r) << s;
    // This guard keeps error() from being read when a case parses unexpectedly; EXPECT_FALSE has
    // already recorded that failure.
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "MalformedFrame: profile json decoding failed");
    }
  }
}

// One compile case: the kExample fragment to replace, its replacement, and the exact compile error
// text, where an empty error means compile must succeed.
struct Rule {
  std::string from;
  std::string to;
  std::string error;
};

TEST(CoilPathProfile, CompileRulesInOrder) {
  // Validation failures display with this prefix. The h2 ALPN and h2 carrier failures display
  // without it, and the wss case with path "/" shows the carrier type is checked after path
  // validation.
  const std::string invalid = "invalid CoilPath profile: MalformedFrame: ";
  const std::string fixed = R"({"mode":"fixed","server_name":"a.example"})";
  const std::string sni = R"({"mode":"transparent_forward","upstream":["edge.example.com:443"]})";
  // An upstream of 261 characters is refused as too long.
  const std::string long_upstream(261, 'u');
  // Where a case combines two faults, the expected text names the one checked first. Version
  // precedes path, pins precede padding, upstream characters precede the zero timeout, and pin
  // length precedes pin characters, as the 44-character pin ending in '!' shows. ALPN "h3" alone
  // passes validation and then fails the h2 requirement, while "http/1.1" with "h2" passes.
  const std::vector<Rule> rules = {
      {R"("version":1)", R"("version":0)", invalid + "profile version must be non-zero"},
      // version is checked before the path
      {R"("version":1,"carrier":{"carrier_type":"h2","path":"/grpc.health.v1.Health")",
       R"("version":0,"carrier":{"carrier_type":"h2","path":"/")", invalid + "profile version must be non-zero"},
      {"\"/grpc.health.v1.Health\"", "\"/\"", invalid + "carrier path must start with '/' and include a segment"},
      {"\"/grpc.health.v1.Health\"", "\"grpc\"", invalid + "carrier path must start with '/' and include a segment"},
      {"\"/grpc.health.v1.Health\"", "\"/a?b\"", invalid + "carrier path contains invalid characters"},
      {"\"/grpc.health.v1.Health\"", "\"/a b\"", invalid + "carrier path contains invalid characters"},
      {"\"/grpc.health.v1.Health\"", R"("/a\\b")", invalid + "carrier path contains invalid characters"},
      {"\"application/grpc\"", "\"application\"", invalid + "content type must contain '/'"},
      {"\"application/grpc\"", "\"/grpc\"", invalid + "content type contains invalid token"},
      {"\"application/grpc\"", "\"application/\"", invalid + "content type contains invalid token"},
      {"\"application/grpc\"", "\"application/grpc/x\"", invalid + "content type contains invalid token"},
      {"\"application/grpc\"", "\"application/grpc; charset=x\"", invalid + "content type contains invalid token"},
      {"\"application/grpc\"", "\"application/grpc+proto\"", ""},
      {R"("alpn":["h2"])", R"("alpn":[])", invalid + "alpn list must not be empty"},
      {R"("alpn":["h2"])", R"("alpn":["h2","H2"])", invalid + "unsupported alpn value"},
      {R"("alpn":["h2"])", R"("alpn":["h3"])", "CoilPath H2 profile must advertise h2 ALPN"},
      {R"("alpn":["h2"])", R"("alpn":["http/1.1","h2"])", ""},
      {R"("carrier_type":"h2")", R"("carrier_type":"wss")", "CoilPath profile carrier must be h2"},
      // carrier type comes after validation
      {R"("carrier_type":"h2","path":"/grpc.health.v1.Health")", R"("carrier_type":"wss","path":"/")",
       invalid + "carrier path must start with '/' and include a segment"},
      {sni, R"({"mode":"fixed","server_name":")" + std::string(254, 'a') + "\"}", invalid + "invalid server name"},
      {sni, R"({"mode":"fixed","server_name":"a.example."})", invalid + "invalid server name"},
      {sni, R"({"mode":"fixed","server_name":".a.example"})", invalid + "invalid server name"},
      {sni, R"({"mode":"fixed","server_name":"a.example:443"})", invalid + "invalid server name"},
      {sni, R"({"mode":"fixed","server_name":"::1"})", invalid + "invalid server name"},
      {sni, R"({"mode":"fixed","server_name":""})", invalid + "invalid server name"},
      {sni, R"({"mode":"fixed","server_name":")" + std::string(63, 'a') + ".x\"}", ""},
      {sni, R"({"mode":"fixed","server_name":")" + std::string(64, 'a') + ".x\"}", invalid + "invalid server name label"},
      {sni, R"({"mode":"fixed","server_name":"a..example"})", invalid + "invalid server name label"},
      {sni, R"({"mode":"fixed","server_name":"-a.example"})", invalid + "invalid server name label"},
      {sni, R"({"mode":"fixed","server_name":"a_b.example"})", invalid + "invalid server name label"},
      {sni, R"({"mode":"fixed","server_name":"127.0.0.1"})", ""},
      {sni, R"({"mode":"direct_pool","pool":[]})", invalid + "sni direct_pool requires at least one entry"},
      {sni, R"({"mode":"direct_pool","pool":[{"server_name":"a.x","connect_host":"b..x","spki_pins":["x"]}]})",
       invalid + "invalid server name label"},
      {sni, R"({"mode":"direct_pool","pool":[{"server_name":"a.x","connect_host":"b.x","spki_pins":["x"]}]})",
       invalid + "invalid spki pin length"},
      {sni, R"({"mode":"transparent_forward","upstream":[]})",
       invalid + "transparent_forward requires at least one upstream"},
      {sni, R"({"mode":"transparent_forward","upstream":["a",""]})", invalid + "upstream address must not be empty"},
      {sni, R"({"mode":"transparent_forward","upstream":[")" + long_upstream + "\"]}",
       invalid + "upstream address too long"},
      {sni, R"({"mode":"transparent_forward","upstream":["a/b"]})",
       invalid + "upstream address contains invalid characters"},
      {sni, R"({"mode":"transparent_forward","upstream":["a"],"timeout_ms":0})",
       invalid + "transparent_forward timeout must be non-zero"},
      {sni, R"({"mode":"transparent_forward","upstream":["a b"],"timeout_ms":0})",
       invalid + "upstream address contains invalid characters"},
      {R"("spki_pins":[])", R"("spki_pins":[")" + std::string(31, 'A') + "\"]", invalid + "invalid spki pin length"},
      {R"("spki_pins":[])", R"("spki_pins":[")" + std::string(129, 'A') + "\"]", invalid + "invalid spki pin length"},
      {R"("spki_pins":[])", R"("spki_pins":[")" + kPin1 + "\"]", ""},
      {R"("spki_pins":[])", R"("spki_pins":[")" + std::string(43, 'A') + "!\"]", invalid + "invalid spki pin characters"},
      {R"("padding":{})", R"("padding":{"enabled":false,"min_len":1,"max_len":1})",
       invalid + "disabled padding must not set lengths"},
      {R"("padding":{})", R"("padding":{"enabled":true,"mode":"mtu_align","target_mtu":575})",
       invalid + "MtuAlign target_mtu must be >= 576 (minimum IPv4 MTU)"},
      {R"("padding":{})", R"("padding":{"enabled":true,"mode":"mtu_align","target_mtu":576})", ""},
      {R"("padding":{})", R"("padding":{"enabled":true,"mode":"fixed_overhead","min_len":10,"max_len":20})",
       invalid + "FixedOverhead mode requires min_len == max_len"},
      {R"("padding":{})", R"("padding":{"min_len":5,"max_len":4})", invalid + "padding min length exceeds max length"},
      {R"("padding":{})", R"("padding":{"mode":"mtu_align","target_mtu":1})", ""},
      {R"("padding":{})", R"("padding":{"mode":"fixed_overhead","target_mtu":1})", ""},
      // padding comes after the pins
      {R"("spki_pins":[],"padding":{})", R"("spki_pins":["x"],"padding":{"min_len":5,"max_len":4})",
       invalid + "invalid spki pin length"},
  };
  for (const auto& r : rules) {
    const std::string text = replaced(kExample, r.from, r.to);
    auto doc = parse(text);
    // ASSERT_TRUE ends the whole test at the first edited text that fails to parse. The comparison
    // below then tells success from failure through the empty string.
    ASSERT_TRUE(doc) << text;
    auto c = doc->compile();
    EXPECT_EQ(c ? "" : c.error().to_string(), r.error) << text;
  }
  (void)fixed;
}

TEST(CoilPathProfile, AuthoritiesAndMergedPins) {
  // Builds a direct_pool profile with top-level pin kPin3 and pool pins kPin2, kPin1 and kPin1, to
  // show how compile merges pins and collects authorities.
  const std::string text = replaced(
      replaced(kExample, R"("spki_pins":[])", R"("spki_pins":[")" + kPin3 + "\"]"),
      R"({"mode":"transparent_forward","upstream":["edge.example.com:443"]})",
      R"({"mode":"direct_pool","pool":[{"server_name":"a.example","connect_host":"10.0.0.1","spki_pins":[")" + kPin2 +
          "\",\"" + kPin1 + R"("]},{"server_name":"b.example","connect_host":"c.example","spki_pins":[")" + kPin1 +
          "\"]}]}");
  auto doc = parse(text);
  ASSERT_TRUE(doc);
  auto c = doc->compile();
  ASSERT_TRUE(c);
  // Pins from the top level and from every pool entry are merged: kPin3, kPin2, kPin1, kPin1 comes
  // out as kPin1, kPin2, kPin3, with the duplicate appearing once.
  EXPECT_EQ(c->spki_pins, (std::vector<std::string>{kPin1, kPin2, kPin3}));
  // Authorities follow pool order, and each entry contributes its server_name and then its
  // connect_host, whether that host is an IP literal or a name.
  EXPECT_EQ(c->sni_authorities, (std::vector<std::string>{"a.example", "10.0.0.1", "b.example", "c.example"}));
  const std::string canonical = doc->canonical_json();
  // The canonical text keeps each pool entry's pins in written order, kPin2 before kPin1, unlike
  // the merged compiled list.
  EXPECT_NE(canonical.find(R"("sni":{"mode":"direct_pool","pool":[{"server_name":"a.example","connect_host":"10.0.0.1","spki_pins":[")" + kPin2),
            std::string::npos);
  // Top-level spki_pins are written after the whole sni object and before padding.
  EXPECT_NE(canonical.find(R"(]}]},"spki_pins":[")" + kPin3 + "\"],\"padding\""), std::string::npos) << canonical;

  // A fixed-mode sni object with its keys reversed yields one authority, its server_name, and is
  // written back with mode first.
  auto f = parse(replaced(kExample, R"({"mode":"transparent_forward","upstream":["edge.example.com:443"]})",
                          R"({"server_name":"x.example","mode":"fixed"})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->compile()->sni_authorities, std::vector<std::string>{"x.example"});
  EXPECT_NE(f->canonical_json().find(R"("sni":{"mode":"fixed","server_name":"x.example"})"), std::string::npos);
}

// Each ingress error must render its fixed text and classify correctly. TLS and HTTP/2 transport
// failures, certificate and pin failures, a missing SNI authority, an HTTP status and bridge
// timeouts are retryable. Profile errors, protocol errors and a goaway are not.
TEST(CoilPathIngressError, DisplayAndRetry) {
  using K = CoilPathIngressError::Kind;
  struct Case {
    CoilPathIngressError e;
    std::string text;
    bool retry;
  };
  const Case cases[] = {
      {CoilPathIngressError::profile(ProfileCompileError::carrier_not_h2()), "CoilPath profile carrier must be h2", false},
      {CoilPathIngressError::tls("x"), "TLS transport error: x", true},
      {CoilPathIngressError::http2("y"), "HTTP/2 transport error: y", true},
      {CoilPathIngressError::protocol({"datagram payload too large", CoilPathErrorCode::FrameTooLarge}),
       "CoilPath protocol error: FrameTooLarge: datagram payload too large", false},
      {CoilPathIngressError::of(K::MissingPeerCertificate), "missing peer certificate for SPKI pin validation", true},
      {CoilPathIngressError::of(K::PeerCertificateParse), "failed to parse peer certificate for SPKI pin validation", true},
      {CoilPathIngressError::of(K::SpkiPinMismatch), "SPKI pin mismatch", true},
      {CoilPathIngressError::of(K::AlpnMismatch), "ALPN mismatch: expected h2", true},
      {CoilPathIngressError::of(K::NoSniAuthority), "CoilPath profile has no usable SNI authority", true},
      {CoilPathIngressError::http_status(503), "HTTP response status 503 Service Unavailable", true},
      {CoilPathIngressError::bridge("open live H2 stream timed out"),
       "CoilPath bridge error: open live H2 stream timed out", true},
      {CoilPathIngressError::bridge("open live H2 stream timed out after 2000ms"),
       "CoilPath bridge error: open live H2 stream timed out after 2000ms", true},
      {CoilPathIngressError::bridge("server goaway: ok"), "CoilPath bridge error: server goaway: ok", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.text);
    EXPECT_EQ(c.e.is_retryable(), c.retry) << c.text;
  }
  // Wrapping a validation compile error with profile() keeps its full text, including the invalid
  // CoilPath profile prefix, unlike carrier_not_h2 above.
  auto bad = parse(replaced(kExample, R"(["h2"])", "[]"));
  EXPECT_EQ(CoilPathIngressError::profile(bad->compile().error()).to_string(),
            "invalid CoilPath profile: MalformedFrame: alpn list must not be empty");
  // Letters, digits and each punctuation character listed here count as token characters; the
  // empty string and a double quote do not.
  EXPECT_TRUE(is_http_token("!#$%&'*+-.^_|~`aZ0"));
  EXPECT_FALSE(is_http_token(""));
  EXPECT_FALSE(is_http_token("a\"b"));
}

}  // namespace
}  // namespace quorb::protocol::coilpath
