/*
 * Tests the Trojan encoders and decoders by comparing their output with byte-exact expected
 * layouts and error strings. Requests are the 56-character lowercase hex key, CRLF, command,
 * address, port, CRLF and the initial payload. UDP frames are address, port, a 16-bit length, CRLF
 * and the payload, and they are checked round trip and against malformed replies. The wrap tests
 * cover the synthetic transport preambles, the optional TLS hello line, the order in which
 * configuration errors are reported, and the refusal of REALITY. The handshake builder is checked
 * to join both halves, wrapping first and the request last, under a transport label.
 */
#include <gtest/gtest.h>

#include "protocol/trojan/request.h"

namespace quorb::protocol::trojan {
namespace {

using transport::TrojanRealityConfig;

using net::TargetAddress;

// Views the bytes as characters so that EXPECT_EQ prints readable diffs against string literals.
std::string str(ByteView b) { return std::string(as_chars(b)); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each expected value is compared as a literal string, so the digest must be lowercase hex with no
// separators.
TEST(TrojanPasswordKey, IsLowerHexSha224) {
  EXPECT_EQ(trojan_password_hash(""), "d1dc3ed5f1530ad89aa06a2c04209f7bf0e6bb755320e50f58352b4d");
  EXPECT_EQ(trojan_password_hash("password"), "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6");
  // A leading space changes the digest, so the password is hashed exactly as given.
  EXPECT_NE(trojan_password_hash(" password"), trojan_password_hash("password"));  // not trimmed
}

TEST(TrojanRequest, GoldenLayouts) {
  std::string key = trojan_password_hash("pw");
  auto v4 = trojan_encode_request(key, kTrojanCommandConnect, TargetAddress::ipv4({127, 0, 0, 1}), 443, {});
  ASSERT_TRUE(v4);
  EXPECT_EQ(str(*v4), key + "\r\n\x01\x01\x7f" + std::string("\0\0", 2) + "\x01\x01\xbb\r\n");

  auto dom = trojan_encode_request(key, kTrojanCommandUdp, TargetAddress::domain("example.com"), 53, bytes("hi"));
  ASSERT_TRUE(dom);
  // The length is summed field by field: 56 key characters, 2 for CRLF, 1 command, 1 address type,
  // 1 domain length, 11 domain bytes, 2 port, 2 CRLF and 2 payload bytes, which gives 78.
  EXPECT_EQ(dom->size(), 56 + 2 + 1 + 1 + 1 + 11 + 2 + 2 + 2u);
  // The domain is preceded by its length byte 0x0b (11), and port 53 is written big-endian as 0x00
  // 0x35.
  EXPECT_EQ(str(*dom), key + "\r\n\x03\x03\x0b" "example.com" + std::string("\0\x35", 2) + "\r\nhi");

  auto v6 = encode_trojan_address(TargetAddress::from_host("::1"), 8080);
  ASSERT_TRUE(v6);
  // An IPv6 address encodes as type 0x04, 16 address bytes and a 2-byte port. For ::1 only byte 16
  // (the last address byte) is 1, and 8080 is 0x1f90.
  Bytes want(19, 0);
  want[0] = 0x04;
  want[16] = 1;
  want[17] = 0x1f;
  want[18] = 0x90;
  EXPECT_EQ(*v6, want);

  // The domain length goes into a single byte, so 256 is rejected while 255 on the next line still
  // encodes.
  auto too_long = trojan_encode_request(key, 1, TargetAddress::domain(std::string(256, 'a')), 80, {});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "trojan domain exceeds 255 bytes: 256");
  EXPECT_TRUE(encode_trojan_address(TargetAddress::domain(std::string(255, 'a')), 80));
}

TEST(TrojanUdp, EncodeAndDecodeRoundTrip) {
  // One target of each address family (IPv4, domain, IPv6) must decode back to the same source,
  // port and payload.
  for (auto target : {TargetAddress::ipv4({8, 8, 8, 8}), TargetAddress::domain("dns.example"),
                      TargetAddress::from_host("2001:db8::53")}) {
    auto packet = trojan_encode_udp_packet(target, 53, bytes("query"));
    ASSERT_TRUE(packet);
    auto back = trojan_decode_udp_packet(*packet);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->source, target);
    EXPECT_EQ(back->port, 53);
    EXPECT_EQ(back->payload, bytes("query"));
  }
  auto golden = trojan_encode_udp_packet(TargetAddress::ipv4({1, 2, 3, 4}), 53, bytes("ab"));
  // The 13 bytes are 1 type, 4 address, 2 port (53), 2 length (2), 2 CRLF and 2 payload, with no
  // key or command in a UDP frame.
  EXPECT_EQ(str(*golden), std::string("\x01\x01\x02\x03\x04\x00\x35\x00\x02\r\nab", 13));
  // The payload length field is 16 bits, so 65535 bytes fit and 65536 bytes fail with the size in
  // the message.
  EXPECT_TRUE(trojan_encode_udp_packet(TargetAddress::ipv4({1, 2, 3, 4}), 53, Bytes(65535)));
  auto big = trojan_encode_udp_packet(TargetAddress::ipv4({1, 2, 3, 4}), 53, Bytes(65536));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "trojan udp payload exceeds 65535 bytes: 65536");
}

TEST(TrojanUdp, ReplyParsingErrors) {
  // A complete IPv4 address with port 53 (7 bytes), reused as the prefix for the frame-level error
  // rows.
  std::string v4 = std::string("\x01\x01\x02\x03\x04\x00\x35", 7);
  struct Row {
    const char* name;
    std::string reply;
    std::string want;
  } rows[] = {
      {"empty", "", "truncated trojan payload while parsing address type"},
      {"short ipv4", v4.substr(0, 6), "truncated trojan payload while parsing ipv4 address"},
      {"domain cut", std::string("\x03\x05" "abc", 5), "truncated trojan payload while parsing domain address"},
      {"domain without port", std::string("\x03\x03" "abc\x00", 6),
       "truncated trojan payload while parsing domain address"},
      {"domain not utf-8", std::string("\x03\x02\xc3\x28\x00\x35\x00\x00\r\n", 10), "invalid trojan domain encoding"},
      {"ipv6 cut", std::string("\x04") + std::string(17, '\0'), "truncated trojan payload while parsing ipv6 address"},
      {"unknown type", std::string("\x05\x01\x02", 3), "unsupported trojan address type '0x05'"},
      {"no length", v4 + std::string("\x00", 1), "truncated trojan udp frame while parsing payload length"},
      {"no separator", v4 + std::string("\x00\x02\r", 3), "truncated trojan udp frame while parsing frame separator"},
      {"bad separator", v4 + std::string("\x00\x02\r\x0b" "ab", 6),
       "trojan udp frame separator must be CRLF, got 0x0d0b"},
      {"trailing bytes", v4 + std::string("\x00\x02\r\nabc", 7),
       "trojan udp payload length mismatch: expected 2 bytes, got 3"},
      {"short payload", v4 + std::string("\x00\x05\r\nab", 6),
       "trojan udp payload length mismatch: expected 5 bytes, got 2"},
  };
  // Each row pairs a malformed reply with the exact error text. The "short ipv4" and "ipv6 cut"
  // rows stop inside the port, yet they are reported as address errors, so the port is read as
  // part of the address. The trailing and short payload rows show that the declared length must
  // match the remaining bytes exactly.
  for (const Row& r : rows) {
    auto got = trojan_decode_udp_packet(as_bytes(r.reply));
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().to_string(), r.want) << r.name;
  }
  // A zero length followed by CRLF and nothing else is valid and yields an empty payload rather
  // than a truncation error.
  auto empty_payload = trojan_decode_udp_packet(as_bytes(v4 + std::string("\x00\x00\r\n", 4)));
  ASSERT_TRUE(empty_payload);
  EXPECT_TRUE(empty_payload->payload.empty());
}

// Starts from a default configuration with only the transport kind set. Hosts, paths, TLS and
// REALITY are left unset unless a test fills them in.
TrojanTransportConfig config(TransportKind kind) {
  TrojanTransportConfig c;
  c.transport = kind;
  return c;
}

// Each non-TCP kind must prepend a fixed text preamble built from the configured host, path or
// service name. TCP adds nothing, so the request stays unchanged.
TEST(TrojanWrap, PreamblesPerKind) {
  const std::string req = "REQUEST";
  struct Row {
    const char* name;
    TrojanTransportConfig cfg;
    std::string want_preamble;
  };
  // The optional fields are assigned even when nullopt, so a row states exactly which of host,
  // path and service name are present.
  auto with = [](TransportKind k, std::optional<std::string> host, std::optional<std::string> path,
                 std::optional<std::string> service = std::nullopt) {
    auto c = config(k);
    c.ws_host = std::move(host);
    c.ws_path = std::move(path);
    c.grpc_service_name = std::move(service);
    return c;
  };
  std::vector<Row> rows = {
      {"tcp", config(TransportKind::Tcp), ""},
      {"ws", with(TransportKind::WebSocket, "cdn.example", "/ws"),
       "GET /ws HTTP/1.1\r\nHost: cdn.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: utevk-cfklxe\r\n\r\n"},
      {"h2 default path", config(TransportKind::Http2), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\nH2 /\r\n\r\n"},
      {"h2 path", with(TransportKind::Http2, std::nullopt, "/h2"), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\nH2 /h2\r\n\r\n"},
      {"grpc", with(TransportKind::Grpc, std::nullopt, std::nullopt, "Tun"),
       "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\nGRPC Tun\r\n\r\n"},
      {"httpupgrade", with(TransportKind::HttpUpgrade, "h.example", "/up"),
       "GET /up HTTP/1.1\r\nHost: h.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n"},
      {"splithttp", with(TransportKind::SplitHttp, "s.example", "/sp"),
       "POST /sp HTTP/1.1\r\nHost: s.example\r\nContent-Type: application/grpc\r\nX-Padding: " +
           std::string(64, 'x') + "\r\n\r\n"},
  };
  for (const Row& r : rows) {
    auto out = trojan_wrap_synthetic_transport(r.cfg, as_bytes(req));
    ASSERT_TRUE(out) << r.name << ": " << out.error();
    EXPECT_EQ(str(*out), r.want_preamble + req) << r.name;
  }
}

// When TLS is enabled the synthetic hello line comes first, before any transport preamble. Its
// ALPN defaults to "h2" for Http2 and Grpc and to "http/1.1" for the other kinds, and an explicit
// tls_alpn passes through unchanged.
TEST(TrojanWrap, TlsHelloAndAlpnDefaults) {
  struct Row {
    TransportKind kind;
    std::optional<std::string> alpn;
    std::string want_alpn;
  } rows[] = {{TransportKind::Tcp, std::nullopt, "http/1.1"},
              {TransportKind::WebSocket, std::nullopt, "http/1.1"},
              {TransportKind::HttpUpgrade, std::nullopt, "http/1.1"},
              {TransportKind::SplitHttp, std::nullopt, "http/1.1"},
              {TransportKind::Http2, std::nullopt, "h2"},
              {TransportKind::Grpc, std::nullopt, "h2"},
              {TransportKind::Tcp, "h2,http/1.1", "h2,http/1.1"}};
  for (const Row& r : rows) {
    // Host, path and service name are filled in so that the transport checks pass for every kind
    // in the table.
    auto c = config(r.kind);
    c.ws_host = "h";
    c.ws_path = "/p";
    c.grpc_service_name = "s";
    c.tls_enabled = true;
    c.tls_sni = "sni.example";
    c.tls_alpn = r.alpn;
    auto out = trojan_wrap_synthetic_transport(c, as_bytes("REQ"));
    ASSERT_TRUE(out);
    std::string hello = "\x16\x03\x03" "client_hello;sni=sni.example;alpn=" + r.want_alpn + "\r\n\r\n";
    EXPECT_EQ(str(*out).substr(0, hello.size()), hello) << r.want_alpn;
    // Only for TCP is the whole output known: the hello followed directly by the request. The
    // other kinds place their preamble in between, so for them only the prefix is compared.
    if (r.kind == TransportKind::Tcp) {
      EXPECT_EQ(str(*out), hello + "REQ");
    }
  }
}

// Each row lacks the first requirement, so the single error returned shows which check runs first.
// The transport fields are checked before tls_sni, and REALITY validation is checked before
// tls_sni.
TEST(TrojanWrap, RequirementErrorsInOrder) {
  struct Row {
    const char* name;
    TrojanTransportConfig cfg;
    std::string want;
  };
  auto c = [](TransportKind k, auto&& edit) {
    auto cfg = config(k);
    edit(cfg);
    return cfg;
  };
  Row rows[] = {
      {"ws without host nor sni", c(TransportKind::WebSocket, [](auto& x) { x.tls_enabled = true; }),
       "trojan ws transport requires ws_host"},
      {"ws without path", c(TransportKind::WebSocket, [](auto& x) { x.ws_host = "h"; }),
       "trojan ws transport requires ws_path"},
      {"grpc", c(TransportKind::Grpc, [](auto&) {}), "trojan grpc transport requires grpc_service_name"},
      {"httpupgrade host", c(TransportKind::HttpUpgrade, [](auto& x) { x.ws_path = "/"; }),
       "trojan httpupgrade transport requires ws_host"},
      {"httpupgrade path", c(TransportKind::HttpUpgrade, [](auto& x) { x.ws_host = "h"; }),
       "trojan httpupgrade transport requires ws_path"},
      {"splithttp host", c(TransportKind::SplitHttp, [](auto&) {}), "trojan splithttp transport requires ws_host"},
      {"splithttp path", c(TransportKind::SplitHttp, [](auto& x) { x.ws_host = "h"; }),
       "trojan splithttp transport requires ws_path"},
      {"tls without sni", c(TransportKind::Tcp, [](auto& x) { x.tls_enabled = true; }), "trojan tls requires tls_sni"},
      {"invalid reality before tls",
       c(TransportKind::Tcp,
         [](auto& x) {
           // TLS is on without an SNI, yet the expected error is about REALITY, so the REALITY
           // check comes before the TLS check. Its two missing fields are joined with "; ".
           x.tls_enabled = true;
           x.reality = TrojanRealityConfig{};
         }),
       "reality config invalid: reality server_name is required; reality public_key is required"},
  };
  for (const Row& r : rows) {
    auto out = trojan_wrap_synthetic_transport(r.cfg, as_bytes("R"));
    ASSERT_FALSE(out) << r.name;
    EXPECT_EQ(out.error(), r.want) << r.name;
  }
}

// Fills the fields whose absence the invalid-REALITY row reports, so that the refusal below is not
// a validation failure.
TrojanRealityConfig valid_reality() {
  TrojanRealityConfig r;
  r.server_name = "www.example.com";
  r.public_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";  // 32 bytes, URL-safe, unpadded
  r.short_id = "0123abcd";
  return r;
}

// TLS is not enabled and the REALITY config passes validation, yet wrapping still fails. The exact
// length of 99 pins the message text without repeating it.
TEST(TrojanWrap, ValidRealityIsRefusedEvenForTcp) {
  auto c = config(TransportKind::Tcp);
  c.reality = valid_reality();
  auto out = trojan_wrap_synthetic_transport(c, as_bytes("R"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().size(), 99u);
  EXPECT_NE(out.error().find("REALITY"), std::string::npos);
}

TEST(TrojanHandshake, LabelsAndWire) {
  // Without transport settings the handshake is plain TCP: the label is "tcp" and the wire is the
  // request itself.
  TrojanSettings plain{trojan_password_hash("pw"), std::nullopt};
  auto hs = trojan_build_tcp_request(plain, TargetAddress::ipv4({1, 1, 1, 1}), 80, as_bytes("GET"));
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->transport_label, "tcp");
  EXPECT_EQ(hs->wire, hs->request);
  EXPECT_EQ(str(hs->request).substr(56), std::string("\r\n\x01\x01\x01\x01\x01\x01\x00\x50\r\nGET", 15));

  struct Row {
    TransportKind kind;
    bool tls;
    std::string want;
  } rows[] = {{TransportKind::Tcp, false, "tcp"},         {TransportKind::WebSocket, false, "ws"},
              {TransportKind::Http2, true, "h2+tls"},      {TransportKind::Grpc, true, "grpc+tls"},
              {TransportKind::HttpUpgrade, false, "httpupgrade"}, {TransportKind::SplitHttp, true, "splithttp+tls"}};
  for (const Row& r : rows) {
    TrojanSettings s{trojan_password_hash("pw"), config(r.kind)};
    s.transport->ws_host = "h";
    s.transport->ws_path = "/";
    s.transport->grpc_service_name = "g";
    s.transport->tls_enabled = r.tls;
    s.transport->tls_sni = "sni";
    auto h = trojan_build_tcp_request(s, TargetAddress::ipv4({1, 1, 1, 1}), 80, {});
    ASSERT_TRUE(h) << r.want;
    EXPECT_EQ(h->transport_label, r.want);
    // Wrapping only prepends, so the request must be the tail of the wire.
    EXPECT_TRUE(str(h->wire).ends_with(str(h->request)));
  }

  // A wrapping error from the transport check propagates unchanged out of the handshake builder.
  TrojanSettings bad{trojan_password_hash("pw"), config(TransportKind::Grpc)};
  auto e = trojan_build_tcp_request(bad, TargetAddress::ipv4({1, 1, 1, 1}), 80, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "trojan grpc transport requires grpc_service_name");
}

}  // namespace
}  // namespace quorb::protocol::trojan
