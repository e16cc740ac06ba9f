/*
 * Builds and parses Trojan client wire data without doing I/O. A TCP request is the password key,
 * CR LF, a command byte, a SOCKS5-style address and port, CR LF, and then the payload.
 * trojan_build_tcp_request encodes that request, and trojan_apply_transport then either sends it
 * bare or passes it to trojan_wrap_synthetic_transport, which prefixes an optional hello line and
 * a transport preamble. UDP datagrams use the same address form followed by a length, CR LF and
 * the payload, and trojan_decode_udp_packet checks each part of a reply in order. Codec functions
 * report TrojanError values, while the transport builders report text.
 */
#include "protocol/trojan/request.h"

#include <fmt/format.h>

#include "crypto/hash.h"

namespace quorb::protocol::trojan {

// Each kind reads the fields its factory filled. For the two truncation kinds, text_ names the
// part being parsed. For the others, a_ and b_ carry the sizes or bytes. For example, a separator
// of 0a 0d is shown as "0x0a0d".
std::string TrojanError::to_string() const {
  switch (kind_) {
    case Kind::TruncatedPayload: return fmt::format("truncated trojan payload while parsing {}", text_);
    case Kind::TruncatedUdpFrame: return fmt::format("truncated trojan udp frame while parsing {}", text_);
    case Kind::UdpFrameSeparator: return fmt::format("trojan udp frame separator must be CRLF, got 0x{:02x}{:02x}", a_, b_);
    case Kind::UdpPayloadLengthMismatch:
      return fmt::format("trojan udp payload length mismatch: expected {} bytes, got {}", a_, b_);
    case Kind::UnsupportedAddressType: return fmt::format("unsupported trojan address type '0x{:02x}'", a_);
    case Kind::InvalidDomainEncoding: return "invalid trojan domain encoding";
    case Kind::DomainTooLong: return fmt::format("trojan domain exceeds 255 bytes: {}", a_);
    case Kind::UdpPayloadTooLarge: return fmt::format("trojan udp payload exceeds 65535 bytes: {}", a_);
  }
  // Reached only if kind_ holds a value outside the enumerators, and gives an empty text.
  return {};
}

// Hashes the raw password bytes with SHA-224 and hex-encodes the digest. The caller stores this
// hash, not the password itself, as the key written at the start of each request.
std::string trojan_password_hash(std::string_view password) {
  return hex_encode(crypto::hash(crypto::HashAlg::Sha224, as_bytes(password)));
}

namespace {

// Separator written after the key, after the address, and after the length in UDP frames.
constexpr std::string_view kCrLf = "\r\n";

// Appends the type byte, the address and the big-endian port. A domain's length is stored in one
// byte, so a name over 255 bytes fails before anything is appended. For example, "a.io" gives 03
// 04 'a' '.' 'i' 'o' followed by the port. The IPv4 and IPv6 cases cannot fail.
TrojanResult<void> put_address(Bytes& out, const net::TargetAddress& target, std::uint16_t port) {
  switch (target.kind()) {
    case net::TargetAddress::Kind::Ipv4:
      put_u8(out, 0x01);
      put_bytes(out, target.ipv4_bytes());
      break;
    case net::TargetAddress::Kind::Domain: {
      const std::string& name = target.domain_name();
      if (name.size() > 255) return fail(TrojanError::domain_too_long(name.size()));
      put_u8(out, 0x03);
      put_u8(out, static_cast<std::uint8_t>(name.size()));
      put_bytes(out, std::string_view(name));
      break;
    }
    case net::TargetAddress::Kind::Ipv6:
      put_u8(out, 0x04);
      put_bytes(out, target.ipv6_bytes());
      break;
  }
  // The port follows every address kind.
  put_be16(out, port);
  return {};
}

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool valid_utf8(ByteView s) {
  // Handles one sequence per step. The lead byte sets n, the number of continuation bytes, and its
  // payload bits start cp.
  for (std::size_t i = 0; i < s.size();) {
    std::uint8_t b = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xe0) == 0xc0) {
      n = 1, cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      n = 2, cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      n = 3, cp = b & 0x07;
    } else {
      // A stray continuation byte (10xxxxxx), or a lead byte of 0xf8 or above, ends up here.
      return false;
    }
    // The whole sequence must fit, so a two-byte lead as the last byte fails.
    if (i + n + 1 > s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // kMin[n] is the smallest code point that needs n continuation bytes. For example, C0 80
    // decodes to 0 with n = 1 and is rejected as overlong.
    static constexpr std::uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// The message of the first requirement whose field is absent.
struct Requirement {
  // Refers to the config's own optional. The list lives only for the call to first_missing.
  const std::optional<std::string>& field;
  std::string_view message;
};
// Checks in list order. If both ws_host and ws_path are absent, the error names ws_host.
std::optional<std::string> first_missing(std::initializer_list<Requirement> reqs) {
  for (const Requirement& r : reqs)
    if (!r.field) return std::string(r.message);
  return std::nullopt;
}

// Returned for every REALITY block that passes validate_reality, so a REALITY config never yields
// bytes here.
constexpr std::string_view kRealityRefusal =
    "REALITY requires a native Xray-core REALITY TLS handshake; synthetic transport wrapping is disabled";

}  // namespace

TrojanResult<Bytes> encode_trojan_address(const net::TargetAddress& target, std::uint16_t port) {
  Bytes out;
  // Reserves room for the largest form: type, length byte, a 255-byte domain and the port.
  out.reserve(1 + 1 + 255 + 2);
  if (auto r = put_address(out, target, port); !r) return fail(r.error());
  return out;
}

TrojanResult<Bytes> trojan_encode_request(std::string_view password_key, std::uint8_t command,
                                          const net::TargetAddress& target, std::uint16_t port, ByteView payload) {
  Bytes out;
  out.reserve(payload.size() + 64);
  put_bytes(out, password_key);
  put_bytes(out, kCrLf);
  put_u8(out, command);
  // put_address is the only step that can fail, and the partly built out is then discarded.
  if (auto r = put_address(out, target, port); !r) return fail(r.error());
  put_bytes(out, kCrLf);
  put_bytes(out, payload);
  return out;
}

// Each kind first checks the fields its preamble needs and fails with the message of the first
// missing one. Tcp adds no preamble. Http2 falls back to "/" when ws_path is absent, while ws,
// httpupgrade and splithttp require it.
Result<Bytes, std::string> trojan_wrap_synthetic_transport(const TrojanTransportConfig& config, ByteView request) {
  std::string preamble;
  switch (config.transport) {
    case TransportKind::Tcp: break;
    case TransportKind::WebSocket: {
      if (auto e = first_missing({{config.ws_host, "trojan ws transport requires ws_host"},
                                  {config.ws_path, "trojan ws transport requires ws_path"}}))
        return fail(std::move(*e));
      preamble = fmt::format(
          "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: utevk-cfklxe\r\n\r\n",
          *config.ws_path, *config.ws_host);
      break;
    }
    case TransportKind::Http2:
      preamble = fmt::format("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\nH2 {}\r\n\r\n", config.ws_path.value_or("/"));
      break;
    case TransportKind::Grpc: {
      if (auto e = first_missing({{config.grpc_service_name, "trojan grpc transport requires grpc_service_name"}}))
        return fail(std::move(*e));
      preamble = fmt::format("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\nGRPC {}\r\n\r\n", *config.grpc_service_name);
      break;
    }
    case TransportKind::HttpUpgrade: {
      if (auto e = first_missing({{config.ws_host, "trojan httpupgrade transport requires ws_host"},
                                  {config.ws_path, "trojan httpupgrade transport requires ws_path"}}))
        return fail(std::move(*e));
      preamble = fmt::format(
          "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
          "Sec-WebSocket-Version: 13\r\n\r\n",
          *config.ws_path, *config.ws_host);
      break;
    }
    case TransportKind::SplitHttp: {
      if (auto e = first_missing({{config.ws_host, "trojan splithttp transport requires ws_host"},
                                  {config.ws_path, "trojan splithttp transport requires ws_path"}}))
        return fail(std::move(*e));
      preamble = fmt::format(
          "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/grpc\r\nX-Padding: {}\r\n\r\n", *config.ws_path,
          *config.ws_host,
          std::string(64, 'x'));
      break;
    }
  }
  // REALITY is checked after the preamble, so missing transport fields are reported first. An
  // invalid block lists all its problems joined by "; ", and a valid one still fails with
  // kRealityRefusal.
  if (config.reality) {
    auto problems = validate_reality(*config.reality);
    if (!problems.empty()) return fail(fmt::format("reality config invalid: {}", fmt::join(problems, "; ")));
    return fail(std::string(kRealityRefusal));
  }

  std::string hello;
  if (config.tls_enabled) {
    if (!config.tls_sni) return fail(std::string("trojan tls requires tls_sni"));
    // The default ALPN depends on the transport: Http2 and Grpc get "h2", and the others get
    // "http/1.1". An explicit tls_alpn takes precedence.
    bool h2 = config.transport == TransportKind::Http2 || config.transport == TransportKind::Grpc;
    std::string alpn = config.tls_alpn.value_or(h2 ? "h2" : "http/1.1");
    // The hello is three fixed bytes followed by a text line carrying sni and alpn. Without
    // tls_sni the whole wrap fails.
    hello = fmt::format("\x16\x03\x03" "client_hello;sni={};alpn={}\r\n\r\n", *config.tls_sni, alpn);
  }

  // Output order is hello, preamble, request. Either prefix may be empty, so Tcp without TLS
  // returns the request bytes unchanged.
  Bytes out;
  out.reserve(hello.size() + preamble.size() + request.size());
  put_bytes(out, hello);
  put_bytes(out, preamble);
  put_bytes(out, request);
  return out;
}

// transport_label joins the kind's label with "+tls" when TLS is on, for example "ws+tls". Without
// a transport the label is "tcp", and wire equals request.
Result<TrojanHandshake, std::string> trojan_apply_transport(const TrojanSettings& settings, Bytes request) {
  TrojanHandshake hs;
  if (!settings.transport) {
    // Copied rather than moved, because request is moved into hs.request below.
    hs.wire = request;
    hs.transport_label = "tcp";
  } else {
    auto wrapped = trojan_wrap_synthetic_transport(*settings.transport, request);
    if (!wrapped) return fail(std::move(wrapped.error()));
    hs.wire = std::move(*wrapped);
    hs.transport_label = std::string(transport_kind_label(settings.transport->transport));
    if (settings.transport->tls_enabled) hs.transport_label += "+tls";
  }
  hs.request = std::move(request);
  return hs;
}

// Always uses the connect command. A TrojanError is turned into its text, so every builder error
// is a string.
Result<TrojanHandshake, std::string> trojan_build_tcp_request(const TrojanSettings& settings,
                                                              const net::TargetAddress& target, std::uint16_t port,
                                                              ByteView payload) {
  auto request = trojan_encode_request(settings.password_key, kTrojanCommandConnect, target, port, payload);
  if (!request) return fail(request.error().to_string());
  return trojan_apply_transport(settings, std::move(*request));
}

TrojanResult<Bytes> trojan_encode_udp_packet(const net::TargetAddress& target, std::uint16_t port, ByteView payload) {
  // Checked first because the 16-bit length field could not hold the size; 65536 would be written
  // as 0.
  if (payload.size() > 0xFFFF) return fail(TrojanError::udp_payload_too_large(payload.size()));
  Bytes out;
  out.reserve(1 + 1 + 255 + 2 + 2 + 2 + payload.size());
  if (auto r = put_address(out, target, port); !r) return fail(r.error());
  put_be16(out, static_cast<std::uint16_t>(payload.size()));
  put_bytes(out, kCrLf);
  put_bytes(out, payload);
  return out;
}

// Reads address, port, length and CR LF, confirming at each step that the bytes are present. It
// then requires the remainder to be exactly the declared length, rejecting both extra and missing
// bytes.
TrojanResult<TrojanUdpPacket> trojan_decode_udp_packet(ByteView p) {
  if (p.empty()) return fail(TrojanError::truncated_payload("address type"));
  std::size_t at = 0;
  std::optional<net::TargetAddress> source;
  switch (p[0]) {
    case 0x01:
      // 7 = type, 4 address bytes and 2 port bytes, so the port read below stays in bounds.
      if (p.size() < 7) return fail(TrojanError::truncated_payload("ipv4 address"));
      source = net::TargetAddress::ipv4({p[1], p[2], p[3], p[4]});
      at = 5;
      break;
    case 0x03: {
      // Needs the type, the length byte, the name and 2 port bytes; for example, length 11 needs
      // at least 15 bytes. The first test guards the read of p[1].
      if (p.size() < 2 || p.size() < 2 + std::size_t{p[1]} + 2) return fail(TrojanError::truncated_payload("domain address"));
      ByteView name = p.subspan(2, p[1]);
      // Names must be strict UTF-8. A zero-length name passes this check.
      if (!valid_utf8(name)) return fail(TrojanError(TrojanError::Kind::InvalidDomainEncoding));
      source = net::TargetAddress::domain(std::string(as_chars(name)));
      at = 2 + name.size();
      break;
    }
    case 0x04: {
      // 19 = type, 16 address bytes and 2 port bytes.
      if (p.size() < 19) return fail(TrojanError::truncated_payload("ipv6 address"));
      net::TargetAddress::Ipv6Bytes v6;
      std::copy_n(p.begin() + 1, 16, v6.begin());
      source = net::TargetAddress::ipv6(v6);
      at = 17;
      break;
    }
    default: return fail(TrojanError::unsupported_address_type(p[0]));
  }
  std::uint16_t port = load_be16(p.data() + at);
  at += 2;
  if (p.size() < at + 2) return fail(TrojanError::truncated_udp_frame("payload length"));
  std::size_t length = load_be16(p.data() + at);
  at += 2;
  if (p.size() < at + 2) return fail(TrojanError::truncated_udp_frame("frame separator"));
  if (p[at] != '\r' || p[at + 1] != '\n') return fail(TrojanError::udp_frame_separator(p[at], p[at + 1]));
  at += 2;
  // For example, after an IPv4 address at ends at 11, so a 20-byte datagram must declare length 9.
  if (p.size() - at != length) return fail(TrojanError::udp_payload_length_mismatch(length, p.size() - at));
  return TrojanUdpPacket{std::move(*source), port, Bytes(p.begin() + at, p.end())};
}

}  // namespace quorb::protocol::trojan
