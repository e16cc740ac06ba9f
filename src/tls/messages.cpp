#include "tls/messages.h"

#include <algorithm>

#include "tls/wire.h"

namespace quorb::tls {

TlsResult<std::vector<Extension>> parse_extension_block(ByteView block) {
  WireReader r(block);
  ByteView all;
  // The block must be one 16-bit-length vector that fills the whole input; any bytes after it are
  // a decode error.
  if (!r.vec16(all) || !r.empty()) return fail(TlsError::decode("bad extensions block"));
  std::vector<Extension> out;
  WireReader er(all);
  while (!er.empty()) {
    Extension e;
    if (!er.u16(e.type) || !er.vec16(e.body)) return fail(TlsError::decode("bad extension"));
    // Each new entry is checked against every earlier one, and a second entry of the same type
    // fails the whole block.
    if (std::ranges::any_of(out, [&](const Extension& x) { return x.type == e.type; }))
      return fail(TlsError::decode("repeated extension"));
    out.push_back(e);
  }
  return out;
}

// Returns the first matching entry or nullptr. The pointer points into exts and becomes invalid if
// that vector changes.
const Extension* find_extension(const std::vector<Extension>& exts, ExtensionType type) {
  auto it = std::ranges::find_if(exts, [&](const Extension& e) { return e.type == ext_code(type); });
  return it == exts.end() ? nullptr : &*it;
}

TlsResult<std::optional<Bytes>> HandshakeJoiner::next() {
  if (buf_.size() < 4) return std::optional<Bytes>{};
  // The length is the 24-bit big-endian field after the one-byte type. For the header 02 00 01 2C
  // it is 300, so the message needs 304 buffered bytes.
  std::size_t len = (std::size_t{buf_[1]} << 16) | (std::size_t{buf_[2]} << 8) | buf_[3];
  // The size cap is checked from the header alone, so an oversized message fails before its body
  // is buffered.
  if (len > max_) return fail(TlsError::peer_misbehaved(AlertDescription::UnexpectedMessage, "handshake message too large"));
  // When the message is incomplete, this returns an empty optional and keeps the bytes for later
  // pushes.
  if (buf_.size() < 4 + len) return std::optional<Bytes>{};
  Bytes msg(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
  // The message, header included, is dropped from the front, so the next call starts at the
  // following header.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
  return std::optional<Bytes>(std::move(msg));
}

TlsResult<ServerHello> parse_server_hello(ByteView body) {
  ServerHello sh;
  WireReader r(body);
  ByteView random;
  if (!r.u16(sh.legacy_version) || !r.bytes(32, random) || !r.vec8(sh.session_id) || !r.u16(sh.cipher_suite) ||
      !r.u8(sh.compression))
    return fail(TlsError::decode("bad ServerHello"));
  std::ranges::copy(random, sh.random.begin());
  // A retry request is recognised only by its random matching kHelloRetryRequestRandom byte for
  // byte.
  sh.retry_request = sh.random == kHelloRetryRequestRandom;
  // The 8-bit vector read allows up to 255 bytes, so a session id longer than 32 is refused here.
  if (sh.session_id.size() > 32) return fail(TlsError::decode("bad ServerHello session id"));
  // A hello may end right after the compression byte; otherwise the rest must be exactly one
  // extension block.
  if (!r.empty()) {
    auto exts = parse_extension_block(r.rest());
    if (!exts) return fail(exts.error());
    sh.extensions = std::move(*exts);
  }
  for (const Extension& e : sh.extensions) {
    WireReader er(e.body);
    switch (static_cast<ExtensionType>(e.type)) {
      case ExtensionType::SupportedVersions: {
        std::uint16_t v;
        if (!er.u16(v) || !er.empty()) return fail(TlsError::decode("bad supported_versions"));
        sh.selected_version = v;
        break;
      }
      case ExtensionType::KeyShare: {
        std::uint16_t g;
        if (!er.u16(g)) return fail(TlsError::decode("bad key_share"));
        // For a retry request only the group is read, so any further bytes fail the emptiness
        // check below. A normal hello must carry a non-empty 16-bit share.
        if (!sh.retry_request && (!er.vec16(sh.key_share) || sh.key_share.empty()))
          return fail(TlsError::decode("bad key_share"));
        if (!er.empty()) return fail(TlsError::decode("bad key_share"));
        sh.key_share_group = g;
        break;
      }
      case ExtensionType::Cookie: {
        ByteView c;
        if (!er.vec16(c) || c.empty() || !er.empty()) return fail(TlsError::decode("bad cookie"));
        sh.cookie = c;
        break;
      }
      // Other types stay in extensions undecoded. Because the block refuses repeats, each field
      // above is set at most once.
      default: break;
    }
  }
  return sh;
}

TlsResult<ByteView> parse_alpn_selection(ByteView body) {
  WireReader r(body);
  ByteView list, name;
  if (!r.vec16(list) || !r.empty()) return fail(TlsError::decode("bad ALPN extension"));
  WireReader lr(list);
  // The 16-bit list must hold exactly one non-empty 8-bit name; two names or an empty name fail.
  if (!lr.vec8(name) || name.empty() || !lr.empty())
    return fail(TlsError::decode("ALPN extension must hold exactly one protocol"));
  return name;
}

TlsResult<EncryptedExtensions> parse_encrypted_extensions(ByteView body) {
  EncryptedExtensions ee;
  auto exts = parse_extension_block(body);
  if (!exts) return fail(exts.error());
  ee.extensions = std::move(*exts);
  for (const Extension& e : ee.extensions) {
    WireReader er(e.body);
    switch (static_cast<ExtensionType>(e.type)) {
      case ExtensionType::Alpn: {
        auto name = parse_alpn_selection(e.body);
        if (!name) return fail(name.error());
        ee.alpn = *name;
        break;
      }
      // The body is stored raw, without further parsing.
      case ExtensionType::ApplicationSettings: ee.application_settings = e.body; break;
      case ExtensionType::ServerName:
        // The server may acknowledge server_name only with an empty body.
        if (!e.body.empty()) return fail(TlsError::decode("server_name acknowledgement must be empty"));
        break;
      default: break;
    }
  }
  return ee;
}

TlsResult<CertificateMessage> parse_certificate(ByteView body) {
  CertificateMessage m;
  WireReader r(body);
  ByteView list;
  if (!r.vec8(m.context) || !r.vec24(list) || !r.empty()) return fail(TlsError::decode("bad Certificate"));
  WireReader lr(list);
  while (!lr.empty()) {
    CertificateEntry e;
    ByteView ext_block;
    // Each entry is a non-empty DER certificate, followed by its own 2-byte length and extension
    // bytes.
    if (!lr.vec24(e.cert_der) || e.cert_der.empty() || !lr.bytes(2, ext_block))
      return fail(TlsError::decode("bad Certificate entry"));
    std::uint16_t ext_len = load_be16(ext_block.data());
    ByteView ext_body;
    if (!lr.bytes(ext_len, ext_body)) return fail(TlsError::decode("bad Certificate entry"));
    // The length and body just read lie next to each other in the list. A view that starts at the
    // length and spans 2 + ext_len bytes is therefore the whole block, which parse_extension_block
    // reads again.
    auto exts = parse_extension_block(ByteView(ext_block.data(), 2 + ext_len));
    if (!exts) return fail(exts.error());
    e.extensions = std::move(*exts);
    m.entries.push_back(std::move(e));
  }
  return m;
}

TlsResult<CertificateRequest> parse_certificate_request(ByteView body) {
  CertificateRequest m;
  WireReader r(body);
  if (!r.vec8(m.context)) return fail(TlsError::decode("bad CertificateRequest"));
  // Everything after the context must be one extension block, so trailing bytes fail inside
  // parse_extension_block.
  auto exts = parse_extension_block(r.rest());
  if (!exts) return fail(exts.error());
  m.extensions = std::move(*exts);
  // A missing signature_algorithms is reported with the MissingExtension alert rather than as a
  // decode error.
  if (!find_extension(m.extensions, ExtensionType::SignatureAlgorithms))
    return fail(TlsError::peer_misbehaved(AlertDescription::MissingExtension,
                                          "CertificateRequest without signature_algorithms"));
  return m;
}

TlsResult<CertificateVerify> parse_certificate_verify(ByteView body) {
  CertificateVerify cv;
  WireReader r(body);
  if (!r.u16(cv.scheme) || !r.vec16(cv.signature) || !r.empty()) return fail(TlsError::decode("bad CertificateVerify"));
  return cv;
}

TlsResult<void> parse_new_session_ticket(ByteView body) {
  WireReader r(body);
  std::uint16_t h;
  ByteView nonce, ticket;
  // Four 16-bit reads skip the eight fixed bytes before the nonce. The ticket must be non-empty.
  if (!r.u16(h) || !r.u16(h) || !r.u16(h) || !r.u16(h) || !r.vec8(nonce) || !r.vec16(ticket) || ticket.empty())
    return fail(TlsError::decode("bad NewSessionTicket"));
  // The extensions are checked for structure and repeats, then dropped.
  auto exts = parse_extension_block(r.rest());
  if (!exts) return fail(exts.error());
  return {};
}

TlsResult<bool> parse_key_update(ByteView body) {
  if (body.size() != 1) return fail(TlsError::decode("bad KeyUpdate"));
  // Any value above 1 goes through TlsError::illegal rather than as a decode error. A value of 1
  // means the peer wants an update back.
  if (body[0] > 1) return fail(TlsError::illegal("bad KeyUpdate request value"));
  return body[0] == 1;
}

TlsResult<std::vector<ByteView>> parse_tls12_certificate(ByteView body) {
  WireReader r(body);
  ByteView list;
  if (!r.vec24(list) || !r.empty()) return fail(TlsError::decode("bad Certificate"));
  std::vector<ByteView> certs;
  WireReader lr(list);
  while (!lr.empty()) {
    ByteView der;
    if (!lr.vec24(der) || der.empty()) return fail(TlsError::decode("bad Certificate entry"));
    certs.push_back(der);
  }
  // Unlike the TLS 1.3 decoder, this one refuses an empty list.
  if (certs.empty()) return fail(TlsError::decode("server sent no certificates"));
  return certs;
}

TlsResult<ServerKeyExchange> parse_server_key_exchange(ByteView body) {
  ServerKeyExchange m;
  WireReader r(body);
  std::uint8_t curve_type;
  if (!r.u8(curve_type) || !r.u16(m.group) || !r.vec8(m.public_key) || m.public_key.empty())
    return fail(TlsError::decode("bad ServerKeyExchange"));
  // The type is checked only after the group and point are read, so a short body with a wrong type
  // reports a decode error.
  if (curve_type != 3) return fail(TlsError::illegal("ServerKeyExchange without a named curve"));
  // params is the prefix consumed so far. With a 65-byte point that is 1 + 2 + 1 + 65 = 69 bytes.
  m.params = body.first(body.size() - r.remaining());
  if (!r.u16(m.scheme) || !r.vec16(m.signature) || m.signature.empty() || !r.empty())
    return fail(TlsError::decode("bad ServerKeyExchange"));
  return m;
}

TlsResult<void> parse_tls12_certificate_request(ByteView body) {
  WireReader r(body);
  ByteView types, schemes, authorities;
  // The type list must be non-empty and the scheme list an even number of bytes; authorities may
  // be empty. Nothing is kept.
  if (!r.vec8(types) || types.empty() || !r.vec16(schemes) || schemes.size() % 2 != 0 || !r.vec16(authorities) ||
      !r.empty())
    return fail(TlsError::decode("bad CertificateRequest"));
  return {};
}

TlsResult<void> parse_certificate_status(ByteView body) {
  WireReader r(body);
  std::uint8_t type;
  ByteView response;
  // Only status type 1 with a non-empty 24-bit response that fills the body is accepted.
  if (!r.u8(type) || type != 1 || !r.vec24(response) || response.empty() || !r.empty())
    return fail(TlsError::decode("bad CertificateStatus"));
  return {};
}

}  // namespace quorb::tls
