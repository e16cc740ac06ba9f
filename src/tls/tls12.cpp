// The TLS 1.2 half of ClientConnection (RFC 5246 with RFC 8422 ECDHE,
// RFC 5289 and RFC 7905 AEAD suites, RFC 7627 extended master secret and
// RFC 5746 renegotiation indication). Full handshakes only: no resumption,
// no renegotiation.
#include <algorithm>

#include "crypto/secure.h"
#include "tls/connection.h"
#include "tls/wire.h"

namespace quorb::tls {
namespace {

using E = ExtensionType;

// Length of verify_data for both the client and the server Finished.
constexpr std::size_t kVerifyDataSize = 12;

// Frames a handshake message as a type byte, a 24-bit big-endian length and the body; the empty
// Certificate body {0,0,0} gives 7 bytes.
Bytes handshake_message(HandshakeType type, ByteView body) {
  Bytes m;
  put_u8(m, static_cast<std::uint8_t>(type));
  put_be24(m, static_cast<std::uint32_t>(body.size()));
  put_bytes(m, body);
  return m;
}

// Decides whether a signature scheme counts as ECDSA-family, so it can be matched with the suite's
// ecdsa flag; every other code counts as not ECDSA.
bool is_ecdsa_family(std::uint16_t scheme) {
  return scheme == 0x0403 || scheme == 0x0503 || scheme == 0x0603 || scheme == 0x0807;
}

// Server-hello extensions a TLS 1.2 server may answer with.
bool allowed_in_tls12_hello(std::uint16_t type) {
  // A linear scan of the fixed list; a type outside it fails even when the client offered it.
  for (E e : {E::RenegotiationInfo, E::ExtendedMasterSecret, E::EcPointFormats, E::Alpn, E::StatusRequest,
              E::ServerName, E::SignedCertificateTimestamp})
    if (ext_code(e) == type) return true;
  return false;
}

}  // namespace

TlsResult<void> ClientConnection::handle_tls12_server_hello(const Bytes& msg, const ServerHello& sh) {
  // HelloRetryRequest exists only in TLS 1.3, so a TLS 1.2 answer after one is illegal.
  if (retried_) return fail(TlsError::illegal("server changed the version after HelloRetryRequest"));
  // This client offers no session to resume; an echo of its (random) id
  // would claim one.
  if (!sh.session_id.empty() && std::ranges::equal(sh.session_id, hello_.session_id))
    return fail(TlsError::illegal("server resumed a session that was never offered"));
  // The suite must be in this client's TLS 1.2 table and also among the suites the ClientHello
  // offered.
  const Tls12Suite* suite = find_tls12_suite(sh.cipher_suite);
  if (!suite || std::ranges::find(hello_.cipher_suites, sh.cipher_suite) == hello_.cipher_suites.end())
    return fail(TlsError::illegal("server chose a cipher suite that was not offered"));
  if (sh.compression != 0) return fail(TlsError::illegal("server chose a compression method"));
  for (const Extension& e : sh.extensions) {
    // renegotiation_info is exempt from the was-sent check. This check runs before the allow-list
    // check, so an unsolicited type draws UnsupportedExtension, while an offered type that is not
    // allowed here is simply illegal.
    if (!was_sent(e.type) && e.type != ext_code(E::RenegotiationInfo))
      return fail(TlsError::peer_misbehaved(AlertDescription::UnsupportedExtension, "server sent an unsolicited extension"));
    if (!allowed_in_tls12_hello(e.type)) return fail(TlsError::illegal("extension not allowed in ServerHello"));
    WireReader r(e.body);
    switch (static_cast<E>(e.type)) {
      case E::RenegotiationInfo: {
        // Offered through the signalling suite; a first handshake carries
        // no verify data.
        ByteView data;
        // The body must be exactly one length-prefixed vector with nothing after it; the only body
        // accepted is the single byte 00.
        if (!r.vec8(data) || !r.empty()) return fail(TlsError::decode("bad renegotiation_info"));
        if (!data.empty())
          return fail(TlsError::peer_misbehaved(AlertDescription::HandshakeFailure,
                                                "server sent a non-empty renegotiation_info"));
        break;
      }
      case E::ExtendedMasterSecret:
        if (!e.body.empty()) return fail(TlsError::decode("bad extended_master_secret"));
        // Switches the master secret derivation in handle_server_hello_done to the session hash.
        ems_ = true;
        break;
      case E::EcPointFormats: {
        ByteView formats;
        // At least one format must be listed, and format 0 must be among them.
        if (!r.vec8(formats) || formats.empty() || !r.empty()) return fail(TlsError::decode("bad ec_point_formats"));
        if (std::ranges::find(formats, std::uint8_t{0}) == formats.end())
          return fail(TlsError::illegal("server does not take uncompressed points"));
        break;
      }
      case E::Alpn: {
        auto name = parse_alpn_selection(e.body);
        if (!name) return fail(name.error());
        const auto& offered = config_->alpn;
        // The chosen protocol must equal one of the configured ALPN protocols byte for byte.
        if (std::ranges::find_if(offered, [&](const Bytes& p) { return std::ranges::equal(p, *name); }) == offered.end())
          return fail(TlsError::illegal("server chose an ALPN protocol that was not offered"));
        alpn_ = Bytes(name->begin(), name->end());
        break;
      }
      case E::StatusRequest:
        if (!e.body.empty()) return fail(TlsError::decode("bad status_request"));
        // Lets a single CertificateStatus message through while in ExpectServerKeyExchange.
        status_expected_ = true;
        break;
      default:
        // Any other allowed type is accepted only with an empty body.
        if (!e.body.empty()) return fail(TlsError::decode("bad server hello extension"));
        break;
    }
  }
  version_ = kTls12;
  suite12_ = suite;
  std::ranges::copy(sh.random, server_random_.begin());
  // The transcript can start only now, because its hash comes from the chosen suite. The stored
  // first ClientHello must be hashed before the ServerHello, and swapping with an empty buffer
  // also frees its memory.
  transcript_.emplace(suite->hash);
  add_to_transcript(first_hello_);
  Bytes().swap(first_hello_);
  add_to_transcript(msg);
  state_ = State::ExpectCertificate12;
  return {};
}

TlsResult<void> ClientConnection::handle_tls12_message(HandshakeType type, const Bytes& msg, ByteView body) {
  // HelloRequest is taken in any state, before the state switch.
  if (type == HandshakeType::HelloRequest) return handle_hello_request(body);
  switch (state_) {
    case State::ExpectCertificate12:
      if (type != HandshakeType::Certificate) return fail(TlsError::unexpected("expected Certificate"));
      add_to_transcript(msg);
      return handle_tls12_certificate(body);
    case State::ExpectServerKeyExchange:
      add_to_transcript(msg);
      // The message is already in the transcript. CertificateStatus is taken at most once and only
      // if status_request was answered; the state does not change here.
      if (type == HandshakeType::CertificateStatus && status_expected_) {
        status_expected_ = false;  // at most one
        return parse_certificate_status(body);
      }
      if (type != HandshakeType::ServerKeyExchange) return fail(TlsError::unexpected("expected ServerKeyExchange"));
      return handle_server_key_exchange(body);
    case State::ExpectServerHelloDone:
      add_to_transcript(msg);
      // At most one CertificateRequest is accepted before ServerHelloDone; a second one falls
      // through to the ServerHelloDone check and fails.
      if (type == HandshakeType::CertificateRequest && !cert_requested_) {
        cert_requested_ = true;
        return parse_tls12_certificate_request(body);
      }
      if (type != HandshakeType::ServerHelloDone) return fail(TlsError::unexpected("expected ServerHelloDone"));
      return handle_server_hello_done(body);
    case State::ExpectFinished12:
      if (type != HandshakeType::Finished) return fail(TlsError::unexpected("expected Finished"));
      return handle_tls12_finished(msg, body);
    // ChangeCipherSpec comes as its own content type, so any handshake message in this state is
    // out of order.
    case State::ExpectChangeCipherSpec: return fail(TlsError::unexpected("expected change_cipher_spec"));
    case State::Connected: return fail(TlsError::unexpected("unexpected post-handshake message"));
    default: break;
  }
  return fail(TlsError::unexpected("unexpected handshake message"));
}

TlsResult<void> ClientConnection::handle_hello_request(ByteView body) {
  if (!body.empty()) return fail(TlsError::decode("bad HelloRequest"));
  // Never renegotiate: refuse with a warning once connected (ignored while
  // a handshake runs, RFC 5246 7.4.1.1); the connection goes on.
  if (state_ == State::Connected && !close_sent_) {
    const std::uint8_t alert[2] = {1, 100};  // warning, no_renegotiation
    // The warning is sealed with the current write keys onto out_. It is sent only when connected
    // and no close_notify has gone out.
    if (auto r = write_->seal(ContentType::Alert, alert, out_); !r) return fail(r.error());
  }
  return {};
}

TlsResult<void> ClientConnection::handle_tls12_certificate(ByteView body) {
  auto certs = parse_tls12_certificate(body);
  if (!certs) return fail(certs.error());
  // The first certificate is the leaf, and the rest go to the verifier as intermediates.
  std::vector<ByteView> intermediates(certs->begin() + 1, certs->end());
  auto ok = config_->verifier->verify_server_cert(certs->front(), intermediates, name_, {},
                                                  config_->clock->wall_now());
  if (!ok) return fail(ok.error());
  // The leaf is kept for checking the ServerKeyExchange signature.
  server_cert_.assign(certs->front().begin(), certs->front().end());
  state_ = State::ExpectServerKeyExchange;
  return {};
}

TlsResult<void> ClientConnection::handle_server_key_exchange(ByteView body) {
  auto ske = parse_server_key_exchange(body);
  if (!ske) return fail(ske.error());
  std::uint16_t g = ske->group;
  const auto& offered = *hello_.extensions.supported_groups;
  auto group = std::ranges::find_if(config_->provider->kx_groups, [&](const auto& kg) { return kg->name() == g; });
  // The group must appear in the offered supported_groups and also in the provider's key-exchange
  // groups.
  if (std::ranges::find(offered, g) == offered.end() || group == config_->provider->kx_groups.end())
    return fail(TlsError::illegal("server chose a group that was not offered"));
  if (!(*group)->usable_for_tls12()) return fail(TlsError::illegal("server chose a group that TLS 1.2 cannot use"));

  if (is_ecdsa_family(ske->scheme) != suite12_->ecdsa)
    return fail(TlsError::illegal("signature scheme does not fit the cipher suite"));
  Bytes signed_part;
  // The signed data is client_random, then server_random, then the server's params; 64 covers the
  // two 32-byte randoms.
  signed_part.reserve(64 + ske->params.size());
  put_bytes(signed_part, hello_.random);
  put_bytes(signed_part, server_random_);
  put_bytes(signed_part, ske->params);
  auto ok = config_->verifier->verify_tls12_signature(signed_part, server_cert_, ske->scheme, ske->signature);
  if (!ok) return fail(ok.error());

  // The ClientHello's unused 1.3 share of this group (or the hybrid's
  // classical half) serves as the ephemeral key; otherwise a fresh one.
  auto use = [&](ByteView pub, TlsResult<SharedSecret> r) {
    // Stores the public value that matches the secret, so that ClientKeyExchange sends the point
    // paired with the key actually used.
    client_point_.assign(pub.begin(), pub.end());
    return r;
  };
  std::optional<TlsResult<SharedSecret>> secret;
  for (auto& kx : key_shares_) {
    // Uses the first share whose own group, or whose hybrid's classical group, equals the server's
    // group.
    if (kx->group() == g) secret = use(kx->public_share(), kx->complete(ske->public_key));
    else if (kx->hybrid_component_group() == g)
      secret = use(kx->hybrid_component_share(), kx->complete_hybrid_component(ske->public_key));
    if (secret) break;
  }
  if (!secret) {
    auto kx = (*group)->start();
    if (!kx) return fail(kx.error());
    secret = use((*kx)->public_share(), (*kx)->complete(ske->public_key));
  }
  // The shares are dropped before the result is checked, so no unused private key survives a
  // failure.
  key_shares_.clear();
  if (!*secret) return fail(secret->error());
  premaster_ = std::move(**secret);
  group_ = g;
  state_ = State::ExpectServerHelloDone;
  return {};
}

TlsResult<void> ClientConnection::handle_server_hello_done(ByteView body) {
  if (!body.empty()) return fail(TlsError::decode("bad ServerHelloDone"));
  // Any further handshake bytes already buffered behind ServerHelloDone are rejected.
  if (!joiner_.empty()) return fail(TlsError::unexpected("handshake message after ServerHelloDone"));
  const Tls12Suite& suite = *suite12_;
  Bytes flight;
  if (cert_requested_) {
    // When a certificate was requested, an empty certificate list (a zero 24-bit length) is sent.
    Bytes m = handshake_message(HandshakeType::Certificate, Bytes{0, 0, 0});
    add_to_transcript(m);
    put_bytes(flight, m);
  }
  Bytes cke_body;
  put_vec8(cke_body, client_point_);
  Bytes cke = handshake_message(HandshakeType::ClientKeyExchange, cke_body);
  add_to_transcript(cke);
  put_bytes(flight, cke);

  // ClientKeyExchange is already in the transcript, so the extended master secret covers it.
  // Without EMS the seed is client_random followed by server_random.
  if (ems_) {
    tls12_prf(suite.hash, premaster_.view(), "extended master secret", transcript_hash().view(), master_);
  } else {
    Bytes seed(hello_.random.begin(), hello_.random.end());
    put_bytes(seed, server_random_);
    tls12_prf(suite.hash, premaster_.view(), "master secret", seed, master_);
  }
  // Replacing the premaster drops it once the master secret exists.
  premaster_ = SharedSecret();

  // Key expansion uses the randoms in the opposite order: server_random first, then client_random.
  Bytes seed(server_random_.begin(), server_random_.end());
  put_bytes(seed, hello_.random);
  // Sized for the largest key and IV lengths. A suite with key_len 16 and iv_len 4 takes 40 bytes:
  // client key 0 to 16, server key 16 to 32, client IV 32 to 36, server IV 36 to 40.
  std::array<std::uint8_t, 2 * 32 + 2 * 12> block{};
  MutableByteView kb = MutableByteView(block).first(2 * suite.key_len + 2 * suite.iv_len);
  tls12_prf(suite.hash, master_, "key expansion", seed, kb);
  ByteView client_key = kb.first(suite.key_len);
  ByteView server_key = kb.subspan(suite.key_len, suite.key_len);
  ByteView client_iv = kb.subspan(2 * suite.key_len, suite.iv_len);
  ByteView server_iv = kb.subspan(2 * suite.key_len + suite.iv_len, suite.iv_len);
  auto wp = RecordProtection::create_tls12(suite, client_key, client_iv);
  auto rp = RecordProtection::create_tls12(suite, server_key, server_iv);
  // The block is wiped before the results are checked, so a failure also leaves no key bytes
  // behind.
  crypto::cleanse(block.data(), block.size());
  if (!wp || !rp) return fail(TlsError::general("failed to set up record keys"));

  // The flight and ChangeCipherSpec go out in plaintext before write_ switches, so Finished is the
  // first protected record. Read keys wait in pending_read_ until the server's ChangeCipherSpec.
  queue_plain_record(ContentType::Handshake, kTls12, flight);
  queue_change_cipher_spec();
  write_.emplace(std::move(*wp));
  pending_read_.emplace(std::move(*rp));

  std::array<std::uint8_t, kVerifyDataSize> verify{};
  // verify_data covers the transcript up to ClientKeyExchange, without this Finished.
  tls12_prf(suite.hash, master_, "client finished", transcript_hash().view(), verify);
  Bytes fin = handshake_message(HandshakeType::Finished, verify);
  // Added so that the server's Finished covers the client's.
  add_to_transcript(fin);
  if (auto r = seal_handshake(fin); !r) return r;
  state_ = State::ExpectChangeCipherSpec;
  return {};
}

TlsResult<void> ClientConnection::handle_tls12_change_cipher_spec(ByteView payload) {
  if (state_ != State::ExpectChangeCipherSpec || payload.size() != 1 || payload[0] != 1)
    return fail(TlsError::unexpected("unexpected change_cipher_spec"));
  // Rejects a handshake message split across the key change.
  if (!joiner_.empty()) return fail(TlsError::unexpected("handshake message spans a key change"));
  read_ = std::move(pending_read_);
  pending_read_.reset();
  state_ = State::ExpectFinished12;
  return {};
}

TlsResult<void> ClientConnection::handle_tls12_finished(const Bytes& msg, ByteView body) {
  std::array<std::uint8_t, kVerifyDataSize> expected{};
  tls12_prf(suite12_->hash, master_, "server finished", transcript_hash().view(), expected);
  // The length is checked first so the constant-time compare sees equal sizes; a mismatch draws
  // DecryptError.
  if (body.size() != expected.size() || !crypto::constant_time_equal(ByteView(expected), body))
    return fail(TlsError::peer_misbehaved(AlertDescription::DecryptError, "server Finished did not verify"));
  add_to_transcript(msg);
  // Nothing is kept for resumption, so the master secret is wiped and the transcript dropped.
  crypto::cleanse(master_.data(), master_.size());
  transcript_.reset();
  release_handshake_state();
  Bytes().swap(client_point_);
  state_ = State::Connected;
  return {};
}

}  // namespace quorb::tls
