/*
 * Opens a carrier to a CoilPath node in stages: connect_coilpath_node dials a protected TCP
 * socket, then open_carrier runs TLS over it, requires ALPN h2, checks the profile's SPKI pins and
 * performs the HTTP/2 handshake before starting the connection task. The pins are checked against
 * the certificate that CertificateKeeper records during verification, so the keeper and check_pins
 * share one buffer through a shared pointer. certificate_spki_sha256 computes the digest for that
 * check and spki_pin_matches compares it with each configured pin.
 */
#include "connector/coilpath/connect.h"

#include <openssl/x509.h>

#include <memory>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "crypto/hash.h"
#include "net/protected_dial.h"
#include "net/tcp_stream.h"
#include "tls/tls_stream.h"
#include "tls/verify.h"

namespace quorb::connector::coilpath {
namespace {

namespace asio = boost::asio;
using pc::CoilPathIngressError;
using Kind = CoilPathIngressError::Kind;

// Checks with the configured verifier and keeps the end-entity certificate
// it was shown, for the pin check after the handshake.
class CertificateKeeper final : public tls::ServerCertVerifier {
 public:
  // seen is shared with open_carrier, which reads it after the handshake to check the pins.
  CertificateKeeper(tls::ServerCertVerifierPtr inner, std::shared_ptr<Bytes> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}

  tls::TlsResult<void> verify_server_cert(ByteView end_entity_der, std::span<const ByteView> intermediates,
                                          const tls::ServerName& name, ByteView ocsp_response,
                                          std::chrono::system_clock::time_point now) const override {
    // The certificate is recorded before delegating, so the buffer holds the last certificate
    // shown even when the inner verifier rejects it; a later call overwrites it.
    seen_->assign(end_entity_der.begin(), end_entity_der.end());
    return inner_->verify_server_cert(end_entity_der, intermediates, name, ocsp_response, now);
  }
  // The signature checks and the scheme list pass to the inner verifier unchanged; only the
  // certificate check records anything.
  tls::TlsResult<void> verify_tls13_signature(ByteView message, ByteView end_entity_der, std::uint16_t scheme,
                                              ByteView signature) const override {
    return inner_->verify_tls13_signature(message, end_entity_der, scheme, signature);
  }
  tls::TlsResult<void> verify_tls12_signature(ByteView message, ByteView end_entity_der, std::uint16_t scheme,
                                              ByteView signature) const override {
    return inner_->verify_tls12_signature(message, end_entity_der, scheme, signature);
  }
  std::vector<std::uint16_t> supported_verify_schemes() const override { return inner_->supported_verify_schemes(); }
  std::string debug_text() const override { return inner_->debug_text(); }

 private:
  tls::ServerCertVerifierPtr inner_;
  std::shared_ptr<Bytes> seen_;
};

// An empty buffer means no certificate was recorded. With several pins, one match is enough.
pc::IngressResult<void> check_pins(const std::vector<std::string>& pins, const Bytes& cert) {
  if (cert.empty()) return fail(CoilPathIngressError::of(Kind::MissingPeerCertificate));
  auto digest = certificate_spki_sha256(cert);
  if (!digest) return fail(CoilPathIngressError::of(Kind::PeerCertificateParse));
  for (const auto& pin : pins) {
    if (spki_pin_matches(pin, *digest)) return {};
  }
  return fail(CoilPathIngressError::of(Kind::SpkiPinMismatch));
}

// TLS, ALPN, pins, HTTP/2 over a connected stream.
asio::awaitable<pc::IngressResult<CarrierPtr>> open_carrier(CoilPathIngressClientConfig config,
                                                            net::ProxyStreamPtr lower) {
  auto seen = std::make_shared<Bytes>();
  tls::TlsClient client = config.tls;
  // The configuration is copied so the keeper is installed on this connection only. When there is
  // no engine configuration, no keeper is added and seen stays empty, so check_pins reports
  // MissingPeerCertificate.
  if (!config.profile.spki_pins.empty() && client.config) {
    auto engine = std::make_shared<tls::ClientConfig>(*client.config);
    engine->verifier = std::make_shared<CertificateKeeper>(client.config->verifier, seen);
    client.config = std::move(engine);
  }
  auto stream = co_await tls::tls_connect(std::move(lower), client);
  if (!stream) co_return fail(CoilPathIngressError::tls(stream.error().to_string()));
  const auto& alpn = (*stream)->alpn();
  // The server must have selected exactly h2. No ALPN result, or any other protocol, fails with
  // AlpnMismatch.
  if (alpn.size() != 1 || alpn.front() != "h2") co_return fail(CoilPathIngressError::of(Kind::AlpnMismatch));
  // Pins are checked only after the TLS handshake has succeeded, using the certificate the keeper
  // recorded.
  if (!config.profile.spki_pins.empty()) {
    if (auto pinned = check_pins(config.profile.spki_pins, *seen); !pinned) co_return fail(pinned.error());
  }
  auto hs = co_await transport::h2_client_handshake(std::move(*stream), coilpath_h2_settings());
  if (!hs) co_return fail(CoilPathIngressError::http2(hs.error().to_string()));
  auto carrier = std::make_shared<CoilPathCarrier>();
  carrier->authority = config.authority;
  carrier->path = config.profile.path;
  carrier->content_type = config.profile.content_type;
  carrier->sender = std::move(hs->sender);
  carrier->task = transport::spawn_h2_connection_task(std::move(hs->connection));
  co_return carrier;
}

}  // namespace

std::optional<SpkiDigest> certificate_spki_sha256(ByteView cert_der) {
  const unsigned char* p = cert_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())),
                                                   &X509_free);
  // Trailing bytes after the certificate's DER are rejected, because p must end exactly at the
  // buffer's end.
  if (!cert || p != cert_der.data() + cert_der.size()) return std::nullopt;
  unsigned char* der = nullptr;
  // i2d allocates der, which is freed once it has been hashed.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (len <= 0) return std::nullopt;
  const auto digest = crypto::hash(crypto::HashAlg::Sha256, ByteView(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  SpkiDigest out;
  // SHA-256 output is 32 bytes, which fills SpkiDigest exactly.
  std::copy_n(digest.data(), out.size(), out.begin());
  return out;
}

bool spki_pin_matches(std::string_view pin, const SpkiDigest& digest) {
  if (pin == hex_encode(digest)) return true;
  // A pin that decodes under either alphabet must also be exactly 32 bytes long. Shorter or longer
  // decodings never match.
  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    auto bytes = base64_decode(pin, alphabet, Base64Padding::Indifferent);
    if (bytes && bytes->size() == digest.size() && std::equal(bytes->begin(), bytes->end(), digest.begin())) {
      return true;
    }
  }
  return false;
}

transport::H2ClientSettings coilpath_h2_settings() {
  transport::H2ClientSettings s;
  s.connection_window = 16 * 1024 * 1024;
  s.initial_stream_window = 4 * 1024 * 1024;
  s.max_frame_size = 65536;
  return s;
}

asio::awaitable<CarrierDialResult> connect_coilpath_node(CoilPathIngressClientConfig config, std::string host,
                                                         std::uint16_t port) {
  // addr is used both for the dial and in every error text, so each failure names the server.
  const std::string addr = fmt::format("{}:{}", host, port);
  auto socket = co_await net::connect_protected_tcp(addr);
  if (!socket) {
    co_return fail(fmt::format("connect protected TCP to CoilPath server {}: {}", addr, socket.error().to_string()));
  }
  auto carrier = co_await open_carrier(std::move(config), std::make_unique<net::TcpStream>(std::move(*socket)));
  // Errors are layered: this prefix wraps the TLS, pin or HTTP/2 error that open_carrier returned.
  if (!carrier) co_return fail(fmt::format("connect CoilPath H2/TLS server {}: {}", addr, carrier.error().to_string()));
  co_return std::move(*carrier);
}

}  // namespace quorb::connector::coilpath
