/*
 * Runs the client side of a TLS connection without doing any I/O. The caller hands received bytes
 * to feed or feed_in_place, sends what take_output returns, and moves application data through
 * read and write. Incoming bytes fill a record header and then its body. process_record opens each
 * record and routes handshake fragments through joiner_ to handle_message, which advances state_
 * through the TLS 1.3 flights and passes TLS 1.2 to the handle_tls12_ functions. read_ and write_
 * hold the current record keys, replaced at each key change as the secrets behind them are wiped.
 * fail_with latches the first error in error_.
 */
#include "tls/connection.h"

#include <algorithm>
#include <cstring>

#include "crypto/secure.h"
#include "tls/wire.h"

namespace quorb::tls {
namespace {

using E = ExtensionType;

constexpr std::size_t kMaxHandshakeMessage = 128 * 1024;
// Application data sealed per record.
constexpr std::size_t kMaxRecordPayload = kMaxPlaintext;

bool is_one_of(std::uint16_t type, std::initializer_list<ExtensionType> set) {
  return std::ranges::any_of(set, [&](ExtensionType t) { return ext_code(t) == type; });
}

void wipe(crypto::Digest& d) { crypto::cleanse(d.data(), d.size()); }

// Frames a message as type, 24-bit length and body. Example: a 32-byte body gives a 36-byte
// message whose length bytes are 00 00 20.
Bytes handshake_message(HandshakeType type, ByteView body) {
  Bytes m;
  m.reserve(4 + body.size());
  put_u8(m, static_cast<std::uint8_t>(type));
  put_be24(m, static_cast<std::uint32_t>(body.size()));
  put_bytes(m, body);
  return m;
}

}  // namespace

ClientConnection::ClientConnection(ClientConfigPtr config, ServerName name)
    : config_(std::move(config)), name_(std::move(name)), joiner_(kMaxHandshakeMessage) {}

// Secrets and any buffered record body are wiped before the members are freed.
ClientConnection::~ClientConnection() {
  crypto::cleanse(master_.data(), master_.size());
  wipe(client_secret_);
  wipe(server_secret_);
  crypto::cleanse(body_);
}

// The ClientHello is queued before the connection is returned, so the caller's first take_output
// already holds it. If building the hello fails, no connection is returned.
TlsResult<std::unique_ptr<ClientConnection>> ClientConnection::start(ClientConfigPtr config, ServerName name) {
  std::unique_ptr<ClientConnection> c(new ClientConnection(std::move(config), std::move(name)));
  if (auto r = c->send_first_hello(); !r) return fail(r.error());
  return c;
}

// ---------------------------------------------------------------- ClientHello

TlsResult<void> ClientConnection::send_first_hello() {
  // The exact encoded hello is kept in first_hello_, because the transcript can only start once
  // the server's chosen suite fixes the hash.
  const ClientConfig& cfg = *config_;
  const CryptoProvider& p = *cfg.provider;
  crypto::random_bytes(hello_.random);

  // TLS 1.2 suites are offered only when enable_tls12 is set, and the renegotiation SCSV then
  // follows all of them.
  for (auto s : p.cipher_suites)
    if (is_tls13_suite(s) || cfg.enable_tls12) hello_.cipher_suites.push_back(s);
  if (cfg.enable_tls12) hello_.cipher_suites.push_back(static_cast<std::uint16_t>(CipherSuite::EmptyRenegotiationInfoScsv));

  std::vector<std::uint16_t> groups;
  for (const auto& g : p.kx_groups) groups.push_back(g->name());
  std::vector<KeyShareEntry> shares;
  // Only the first provider group gets a key share. If it is a hybrid whose component group is
  // also offered, the component's share goes along as a second entry, which handle_server_hello
  // accepts. With no groups, no share is sent and a modifier then fails below.
  if (!p.kx_groups.empty()) {
    auto kx = p.kx_groups.front()->start();
    if (!kx) return fail(kx.error());
    const ActiveKeyExchange& first = **kx;
    shares.push_back({first.group(), Bytes(first.public_share().begin(), first.public_share().end())});
    if (auto comp = first.hybrid_component_group(); comp && std::ranges::find(groups, *comp) != groups.end()) {
      ByteView s = first.hybrid_component_share();
      shares.push_back({*comp, Bytes(s.begin(), s.end())});
    }
    key_shares_.push_back(std::move(*kx));
  }

  ClientHelloExtensions& ext = hello_.extensions;
  // SNI carries only DNS names; an IP address target sends no server_name.
  if (cfg.enable_sni && !name_.is_ip()) ext.server_name = name_.dns_name();
  ext.status_request = true;
  ext.supported_groups = groups;
  ext.ec_point_formats = Bytes{0};
  ext.signature_algorithms = cfg.verifier->supported_verify_schemes();
  if (!cfg.alpn.empty()) ext.alpn = cfg.alpn;
  ext.extended_master_secret = true;
  ext.supported_versions = cfg.enable_tls12 ? std::vector<std::uint16_t>{kTls13, kTls12} : std::vector{kTls13};
  ext.psk_key_exchange_modes = Bytes{1};
  ext.key_shares = std::move(shares);
  // Applied after the typed fields because the template copies the ALPN list into application
  // settings.
  if (cfg.fingerprint == TlsFingerprint::Chrome) apply_browser_template(ext);

  // The modifier sees the hello with a session id of 32 zero bytes. Its answer goes into hello_,
  // so the ServerHello echo check compares against it, and into the encoded bytes at
  // kClientHelloSessionIdOffset, so every other byte it saw is sent unchanged.
  if (cfg.modifier) {
    if (key_shares_.empty()) return fail(TlsError::general("REALITY ClientHello modifier requires a TLS 1.3 key share"));
    hello_.session_id.assign(32, 0);
    Bytes encoded = hello_.encode();
    auto sid = cfg.modifier->modify(hello_.random, encoded, *key_shares_.front());
    if (!sid) return fail(sid.error());
    std::ranges::copy(*sid, hello_.session_id.begin());
    std::ranges::copy(*sid, encoded.begin() + kClientHelloSessionIdOffset);
    first_hello_ = std::move(encoded);
  } else {
    hello_.session_id.resize(32);
    crypto::random_bytes(hello_.session_id);
    first_hello_ = hello_.encode();
  }
  // Recorded so that was_sent can reject server extensions this hello did not offer.
  sent_extensions_ = ext.written_types();
  // The first hello's record carries version 0x0301; a retried hello's carries kTls12.
  queue_plain_record(ContentType::Handshake, 0x0301, first_hello_);
  return {};
}

// Splits the body into records of at most kMaxPlaintext bytes. The loop runs at least once, so an
// empty body still yields one empty record. Example: kMaxPlaintext + 1 bytes give one full record
// and a 1-byte one.
void ClientConnection::queue_plain_record(ContentType type, std::uint16_t version, ByteView body) {
  while (true) {
    std::size_t n = std::min(body.size(), kMaxPlaintext);
    put_record_header(out_, type, version, n);
    put_bytes(out_, body.first(n));
    body = body.subspan(n);
    if (body.empty()) break;
  }
}

void ClientConnection::queue_change_cipher_spec() {
  // Queued at most once, whether by a HelloRetryRequest or by the client's final flight.
  if (ccs_sent_) return;
  ccs_sent_ = true;
  const std::uint8_t one = 1;
  queue_plain_record(ContentType::ChangeCipherSpec, kTls12, ByteView(&one, 1));
}

bool ClientConnection::was_sent(std::uint16_t ext) const {
  // GREASE types never count as sent, so a server echoing one is treated as sending an unsolicited
  // extension.
  return !is_grease(ext) && std::ranges::find(sent_extensions_, ext) != sent_extensions_.end();
}

void ClientConnection::add_to_transcript(ByteView msg) { transcript_->update(msg); }

crypto::Digest ClientConnection::transcript_hash() const {
  // Hashes a copy of the running hasher, so the transcript keeps growing after the hash is taken.
  crypto::Hasher fork(*transcript_);
  return fork.finish();
}

// ---------------------------------------------------------------- input

MutableByteView ClientConnection::input_space() {
  // No space is offered after a failure, after close_notify, or while decrypted data waits to be
  // read, so the caller must drain read before more input is taken. The header fills first, then a
  // body sized from it.
  if (error_ || close_received_ || plain_len_ > 0) return {};
  if (header_fill_ < kRecordHeaderSize) return MutableByteView(header_).subspan(header_fill_);
  return MutableByteView(body_).subspan(body_fill_);
}

// Copies as much as fits and stops after each complete record, so its plaintext is read before the
// next record is decrypted. The return can be less than data.size(), and the rest must be fed
// again. Example: a 5-byte header, a 100-byte body and 50 more bytes take two passes and return
// 105.
TlsResult<std::size_t> ClientConnection::feed(ByteView data) {
  std::size_t used = 0;
  while (used < data.size()) {
    MutableByteView space = input_space();
    if (space.empty()) break;
    bool body = header_fill_ == kRecordHeaderSize;
    std::size_t n = std::min(space.size(), data.size() - used);
    std::memcpy(space.data(), data.data() + used, n);
    used += n;
    if (auto r = commit_input(n); !r) return fail(r.error());
    if (body && n == space.size()) break;  // one record at a time
  }
  return used;
}

TlsResult<std::size_t> ClientConnection::feed_in_place(MutableByteView wire) {
  // The in-place path needs an established connection, no partly buffered record, read keys and an
  // application data header; anything else is copied through feed.
  if (error_ || close_received_ || plain_len_ > 0 || header_fill_ > 0 || state_ != State::Connected || !read_ ||
      wire.size() < kRecordHeaderSize || static_cast<ContentType>(wire[0]) != ContentType::ApplicationData ||
      wire[1] != 0x03)
    return feed(wire);
  const std::size_t len = load_be16(wire.data() + 3);
  // Anything feed refuses, or a record not yet whole, takes the copying way.
  if (len == 0 || len > kMaxCiphertext || wire.size() < kRecordHeaderSize + len) return feed(wire);
  MutableByteView body = wire.subspan(kRecordHeaderSize, len);
  // Decrypts in the caller's buffer, so application data left through plain_in_place_ points into
  // wire. The caller must keep those bytes unchanged until read drains them or keep_plaintext
  // copies them.
  auto opened = read_->open(wire.first(kRecordHeaderSize), body);
  TlsResult<void> r;
  if (!opened) {
    r = fail(opened.error());
  } else {
    // TLS 1.2 keeps the outer type, while TLS 1.3 takes the inner type from open, so a KeyUpdate
    // or an alert goes to process_opened.
    auto type = version_ == kTls12 ? ContentType::ApplicationData : opened->type;
    ByteView payload = ByteView(body).subspan(opened->offset, opened->length);
    if (type == ContentType::ApplicationData) {
      plain_in_place_ = payload.empty() ? nullptr : payload.data();
      plain_off_ = 0;
      plain_len_ = payload.size();
    } else {
      r = process_opened(type, payload);
    }
  }
  // Errors pass through fail_with, so they latch and queue an alert as on the copying path.
  if (!r) return fail(fail_with(r.error()).error());
  return kRecordHeaderSize + len;
}

// Copies the unread part of in-place plaintext into body_ so the caller may reuse its buffer;
// plain_len_ is unchanged and plain_off_ restarts at 0.
void ClientConnection::keep_plaintext() {
  if (!plain_in_place_) return;
  body_.assign(plain_in_place_ + plain_off_, plain_in_place_ + plain_off_ + plain_len_);
  plain_off_ = 0;
  plain_in_place_ = nullptr;
}

// Accounts for n bytes just copied into input_space. A completed header is checked and sizes
// body_, and a completed body is processed; every failure here goes through fail_with.
TlsResult<void> ClientConnection::commit_input(std::size_t n) {
  if (error_) return fail(*error_);
  if (n == 0) return {};
  if (header_fill_ < kRecordHeaderSize) {
    header_fill_ += n;
    if (header_fill_ < kRecordHeaderSize) return {};
    auto type = static_cast<ContentType>(header_[0]);
    std::size_t len = load_be16(header_.data() + 3);
    if (type != ContentType::ChangeCipherSpec && type != ContentType::Alert && type != ContentType::Handshake &&
        type != ContentType::ApplicationData)
      return fail_with(TlsError::unexpected("received a record of unknown type"));
    if (header_[1] != 0x03) return fail_with(TlsError::decode("received a record with a bad version"));
    // The ciphertext limit applies only to records that will be decrypted: under TLS 1.2 every
    // record once read keys are set, under TLS 1.3 only application data records.
    bool protected_record = read_ && (version_ == kTls12 || type == ContentType::ApplicationData);
    if (len > (protected_record ? kMaxCiphertext : kMaxPlaintext))
      return fail_with(TlsError::peer_misbehaved(AlertDescription::RecordOverflow, "received an oversized record"));
    if (len == 0) return fail_with(TlsError::decode("received an empty record"));
    body_.resize(len);
    body_fill_ = 0;
    return {};
  }
  body_fill_ += n;
  if (body_fill_ < body_.size()) return {};
  auto r = process_record();
  if (!r) return fail_with(r.error());
  return {};
}

void ClientConnection::release_record() {
  // body_ survives while plaintext is pending in it, because plain_off_ indexes into body_.
  header_fill_ = 0;
  body_fill_ = 0;
  if (plain_len_ == 0) Bytes().swap(body_);
}

TlsResult<void> ClientConnection::fail_with(TlsError e) {
  // Only the first error counts; later calls return the stored one. A fatal alert (level 2) is
  // queued once, sealed when write keys exist and in the clear before that. close_sent_ is set
  // even without an alert, so no close_notify or write follows, and buffered handshake data and
  // plaintext are dropped and wiped.
  if (error_) return fail(*error_);
  state_ = State::Failed;
  if (e.alert() && !close_sent_) {
    std::uint8_t alert[2] = {2, static_cast<std::uint8_t>(*e.alert())};
    if (write_) {
      (void)write_->seal(ContentType::Alert, alert, out_);
    } else {
      queue_plain_record(ContentType::Alert, kTls12, alert);
    }
  }
  close_sent_ = true;
  error_ = e;
  joiner_.release();
  plain_len_ = 0;
  plain_in_place_ = nullptr;
  crypto::cleanse(body_);
  Bytes().swap(body_);
  return fail(std::move(e));
}

TlsResult<void> ClientConnection::process_record() {
  auto type = static_cast<ContentType>(header_[0]);
  MutableByteView payload(body_);
  // A TLS 1.2 change_cipher_spec goes to its own handler. Under TLS 1.3, only an unprotected
  // single byte 0x01 during the handshake is allowed, and it is dropped.
  if (type == ContentType::ChangeCipherSpec && version_ == kTls12) {
    auto r = handle_tls12_change_cipher_spec(payload);
    release_record();
    return r;
  }
  if (type == ContentType::ChangeCipherSpec) {
    // Middlebox compatibility: one byte 0x01, unprotected, during the handshake.
    if (!is_handshaking() || payload.size() != 1 || payload[0] != 1)
      return fail(TlsError::unexpected("unexpected change_cipher_spec"));
    release_record();
    return {};
  }
  // Under TLS 1.2 with read keys every record type is protected, and the opened content lies at
  // offset and length within the body.
  if (read_ && version_ == kTls12) {
    auto opened = read_->open(ByteView(header_), payload);
    if (!opened) return fail(opened.error());
    payload = payload.subspan(opened->offset, opened->length);
    if (payload.empty() && type != ContentType::ApplicationData)
      return fail(TlsError::decode("received an empty record"));
  } else if (read_) {
    if (type == ContentType::Alert && is_handshaking()) {
      // A server that fails early may still send its alert in the clear.
    } else if (type != ContentType::ApplicationData) {
      return fail(TlsError::unexpected("received an unprotected record after keys changed"));
    } else {
      auto opened = read_->open(ByteView(header_), payload);
      if (!opened) return fail(opened.error());
      type = opened->type;
      payload = payload.first(opened->length);
    }
  }
  if (type == ContentType::ApplicationData) {
    if (!read_ || state_ != State::Connected) return fail(TlsError::unexpected("application data before the handshake finished"));
    // The plaintext stays in body_ and is found through plain_off_, so release_record keeps body_
    // while plain_len_ is non-zero.
    plain_off_ = static_cast<std::size_t>(payload.data() - body_.data());
    plain_len_ = payload.size();
    release_record();
    return {};
  }
  auto r = process_opened(type, payload);
  release_record();
  return r;
}

// A record's content other than application data, opened (TLS 1.3 inner
// type) or in the clear.
TlsResult<void> ClientConnection::process_opened(ContentType type, ByteView payload) {
  // A change_cipher_spec inside a protected TLS 1.3 record is refused, and so is empty content.
  if (read_ && version_ != kTls12 && type == ContentType::ChangeCipherSpec)
    return fail(TlsError::unexpected("protected change_cipher_spec"));
  if (payload.empty()) return fail(TlsError::decode("received an empty record"));
  switch (type) {
    case ContentType::Handshake: return process_handshake(payload);
    case ContentType::Alert: return process_alert(payload);
    default: return fail(TlsError::unexpected("unexpected record type"));
  }
}

TlsResult<void> ClientConnection::process_alert(ByteView payload) {
  // user_canceled is ignored, and so is any TLS 1.2 warning other than close_notify. close_notify
  // on an established connection only sets close_received_, which stops input_space; during the
  // handshake it ends the connection like any other alert.
  if (payload.size() != 2) return fail(TlsError::decode("bad alert"));
  std::uint8_t desc = payload[1];
  if (desc == static_cast<std::uint8_t>(AlertDescription::UserCanceled)) return {};
  // TLS 1.2 warnings other than close_notify leave the connection up.
  if (version_ == kTls12 && payload[0] == 1 && desc != static_cast<std::uint8_t>(AlertDescription::CloseNotify))
    return {};
  if (desc == static_cast<std::uint8_t>(AlertDescription::CloseNotify) && state_ == State::Connected) {
    close_received_ = true;
    return {};
  }
  // Every other alert ends the connection; nothing is sent back.
  close_sent_ = true;
  // With close_sent_ already set, fail_with queues no alert when this error reaches it.
  return fail(TlsError::alert_received(desc));
}

TlsResult<void> ClientConnection::process_handshake(ByteView payload) {
  // Fragments are joined across records, and each complete message is handled in turn. Once
  // connected with nothing pending, the joiner's memory is released. Handling stops once a handler
  // has left state_ at Failed.
  joiner_.push(payload);
  while (true) {
    auto msg = joiner_.next();
    if (!msg) return fail(msg.error());
    if (!*msg) {
      if (state_ == State::Connected && joiner_.empty()) joiner_.release();
      return {};
    }
    if (auto r = handle_message(**msg); !r) return r;
    if (state_ == State::Failed) return {};
  }
}

TlsResult<void> ClientConnection::handle_message(const Bytes& msg) {
  // The body starts at byte 4, after the type and the 24-bit length. Most messages enter the
  // transcript before their handler runs. CertificateVerify and Finished are added by their
  // handlers after checking, because the check hashes the transcript without them.
  auto type = static_cast<HandshakeType>(msg[0]);
  ByteView body = ByteView(msg).subspan(4);
  if (version_ == kTls12) return handle_tls12_message(type, msg, body);
  switch (state_) {
    case State::ExpectServerHello: {
      if (type != HandshakeType::ServerHello) return fail(TlsError::unexpected("expected ServerHello"));
      auto sh = parse_server_hello(body);
      if (!sh) return fail(sh.error());
      // A HelloRetryRequest arrives as a ServerHello flagged retry_request. Each handler adds the
      // message to the transcript itself, since the transcript hash depends on the suite the
      // message picks.
      return sh->retry_request ? handle_retry_request(msg, *sh) : handle_server_hello(msg, *sh);
    }
    case State::ExpectEncryptedExtensions:
      if (type != HandshakeType::EncryptedExtensions) return fail(TlsError::unexpected("expected EncryptedExtensions"));
      add_to_transcript(msg);
      return handle_encrypted_extensions(body);
    case State::ExpectCertificateOrRequest:
      if (type == HandshakeType::CertificateRequest) {
        add_to_transcript(msg);
        return handle_certificate_request(body);
      }
      [[fallthrough]];
    case State::ExpectCertificate:
      if (type != HandshakeType::Certificate) return fail(TlsError::unexpected("expected Certificate"));
      add_to_transcript(msg);
      return handle_certificate(body);
    case State::ExpectCertificateVerify:
      if (type != HandshakeType::CertificateVerify) return fail(TlsError::unexpected("expected CertificateVerify"));
      return handle_certificate_verify(msg, body);
    case State::ExpectFinished:
      if (type != HandshakeType::Finished) return fail(TlsError::unexpected("expected Finished"));
      return handle_finished(msg, body);
    case State::Connected:
      switch (type) {
        case HandshakeType::NewSessionTicket: return parse_new_session_ticket(body);  // no resumption: ignored
        case HandshakeType::KeyUpdate: return handle_key_update(body);
        default: return fail(TlsError::unexpected("unexpected post-handshake message"));
      }
    default: break;  // Failed, and the TLS 1.2 states (handled apart)
  }
  return fail(TlsError::unexpected("unexpected handshake message"));
}

// ---------------------------------------------------------------- ServerHello

TlsResult<void> ClientConnection::check_hello_common(const ServerHello& sh) {
  // These checks are shared by ServerHello and HelloRetryRequest: the legacy version, the echo of
  // our session id, a TLS 1.3 suite that was offered and is known, and no compression.
  if (sh.legacy_version != kTls12) return fail(TlsError::illegal("bad legacy version in ServerHello"));
  if (!std::ranges::equal(sh.session_id, hello_.session_id))
    return fail(TlsError::illegal("server echoed the wrong session id"));
  if (!is_tls13_suite(sh.cipher_suite) || std::ranges::find(hello_.cipher_suites, sh.cipher_suite) == hello_.cipher_suites.end() ||
      !find_tls13_suite(sh.cipher_suite))
    return fail(TlsError::illegal("server chose a cipher suite that was not offered"));
  if (sh.compression != 0) return fail(TlsError::illegal("server chose a compression method"));
  return {};
}

TlsResult<void> ClientConnection::handle_server_hello(const Bytes& msg, const ServerHello& sh) {
  if (!sh.selected_version) {
    // TLS 1.2 or older. A TLS 1.3 server that was talked down leaves a
    // sentinel in its random.
    static constexpr std::uint8_t kDowngrade[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};
    // The sentinel sits in the last 8 random bytes: "DOWNGRD" followed by 0 or 1.
    ByteView tail = ByteView(sh.random).last(8);
    if (std::ranges::equal(tail.first(7), kDowngrade) && tail[7] <= 1)
      return fail(TlsError::illegal("downgrade to an older TLS version detected"));
    // A TLS 1.2 answer is taken only when enable_tls12 is set; otherwise the connection fails with
    // a protocol_version alert.
    if (sh.legacy_version == kTls12 && config_->enable_tls12) return handle_tls12_server_hello(msg, sh);
    return fail(TlsError::peer_misbehaved(AlertDescription::ProtocolVersion, "server does not support TLS 1.3"));
  }
  if (*sh.selected_version != kTls13) return fail(TlsError::illegal("server selected a version that was not offered"));
  if (auto r = check_hello_common(sh); !r) return r;
  if (retried_ && sh.cipher_suite != retry_suite_)
    return fail(TlsError::illegal("server changed the cipher suite after HelloRetryRequest"));
  // Each extension must have been offered, and only key_share and supported_versions may appear.
  for (const Extension& e : sh.extensions) {
    if (!was_sent(e.type)) return fail(TlsError::peer_misbehaved(AlertDescription::UnsupportedExtension, "server sent an unsolicited extension"));
    if (!is_one_of(e.type, {E::KeyShare, E::SupportedVersions}))
      return fail(TlsError::illegal("extension not allowed in ServerHello"));
  }
  if (!sh.key_share_group)
    return fail(TlsError::peer_misbehaved(AlertDescription::MissingExtension, "ServerHello without key_share"));
  std::uint16_t g = *sh.key_share_group;
  if (retried_ && retry_group_ && g != *retry_group_)
    return fail(TlsError::illegal("server changed the group after HelloRetryRequest"));

  // Starts as an error, so a group without a matching share fails. A share matches by its own
  // group or, for a hybrid, by its component group when that component's share was sent. After a
  // HelloRetryRequest only the retried group's own share is offered, so the component case cannot
  // match.
  TlsResult<SharedSecret> secret = fail(TlsError::illegal("server chose a group without a key share"));
  for (auto& kx : key_shares_) {
    if (kx->group() == g) {
      secret = kx->complete(sh.key_share);
      break;
    }
    if (kx->hybrid_component_group() == g &&
        std::ranges::any_of(*hello_.extensions.key_shares, [&](const KeyShareEntry& k) { return k.group == g; })) {
      secret = kx->complete_hybrid_component(sh.key_share);
      break;
    }
  }
  if (!secret) return fail(secret.error());
  // The private key exchange state is dropped once the shared secret exists.
  key_shares_.clear();
  group_ = g;
  suite_ = find_tls13_suite(sh.cipher_suite);
  version_ = kTls13;

  // Without a HelloRetryRequest the transcript starts here from the stored first hello; after one,
  // it already exists.
  if (!transcript_) {
    transcript_.emplace(suite_->hash);
    add_to_transcript(first_hello_);
  }
  Bytes().swap(first_hello_);
  add_to_transcript(msg);
  // The handshake secrets come from the transcript through ServerHello: the server's protects what
  // is read, the client's what is written.
  schedule_ = std::make_unique<KeySchedule>(suite_->hash, secret->view());
  auto th = transcript_hash();
  client_secret_ = schedule_->client_handshake_secret(th);
  server_secret_ = schedule_->server_handshake_secret(th);
  auto rp = RecordProtection::create(*suite_, server_secret_);
  auto wp = RecordProtection::create(*suite_, client_secret_);
  if (!rp || !wp) return fail(TlsError::general("failed to set up handshake keys"));
  // A message still in the joiner arrived under the old keys, so it is refused.
  if (!joiner_.empty()) return fail(TlsError::unexpected("handshake message spans a key change"));
  read_.emplace(std::move(*rp));
  write_.emplace(std::move(*wp));
  state_ = State::ExpectEncryptedExtensions;
  return {};
}

TlsResult<void> ClientConnection::handle_retry_request(const Bytes& msg, const ServerHello& sh) {
  // Only one retry is allowed, and none when a modifier is set. Any extension other than
  // key_share, cookie and supported_versions fails, either as unsolicited or as not allowed.
  if (retried_) return fail(TlsError::unexpected("second HelloRetryRequest"));
  if (config_->modifier) return fail(TlsError::general("REALITY ClientHello modifier does not support HelloRetryRequest"));
  if (sh.selected_version != kTls13) return fail(TlsError::illegal("HelloRetryRequest for a version other than TLS 1.3"));
  if (auto r = check_hello_common(sh); !r) return r;
  for (const Extension& e : sh.extensions) {
    if (is_one_of(e.type, {E::KeyShare, E::Cookie, E::SupportedVersions})) continue;
    if (!was_sent(e.type)) return fail(TlsError::peer_misbehaved(AlertDescription::UnsupportedExtension, "server sent an unsolicited extension"));
    return fail(TlsError::illegal("extension not allowed in HelloRetryRequest"));
  }
  // A retry must ask for a new group, carry a cookie, or both.
  if (!sh.key_share_group && !sh.cookie) return fail(TlsError::illegal("HelloRetryRequest would not change the ClientHello"));

  ClientHelloExtensions& ext = hello_.extensions;
  if (sh.key_share_group) {
    std::uint16_t g = *sh.key_share_group;
    auto& offered = *ext.key_shares;
    // The asked group must have no share yet and must be one of the provider's groups. Its fresh
    // share then replaces the whole offered list, and its exchange replaces key_shares_.
    if (std::ranges::any_of(offered, [&](const KeyShareEntry& k) { return k.group == g; }))
      return fail(TlsError::illegal("HelloRetryRequest asked for a key share that was sent"));
    auto group = std::ranges::find_if(config_->provider->kx_groups, [&](const auto& kg) { return kg->name() == g; });
    if (group == config_->provider->kx_groups.end())
      return fail(TlsError::illegal("HelloRetryRequest asked for a group that was not offered"));
    auto kx = (*group)->start();
    if (!kx) return fail(kx.error());
    ByteView share = (*kx)->public_share();
    offered = {KeyShareEntry{g, Bytes(share.begin(), share.end())}};
    key_shares_.clear();
    key_shares_.push_back(std::move(*kx));
    retry_group_ = g;
  }
  if (sh.cookie) ext.cookie = Bytes(sh.cookie->begin(), sh.cookie->end());
  // The template rebuilds the raw extensions and the block, so a cookie, which is outside the
  // block, is written before the block.
  if (config_->fingerprint == TlsFingerprint::Chrome) apply_browser_template(ext);

  retried_ = true;
  retry_suite_ = sh.cipher_suite;
  const Tls13Suite* suite = find_tls13_suite(sh.cipher_suite);
  // The transcript restarts with the chosen suite's hash: a message_hash holding the first hello's
  // digest, then the retry request, then the second hello. Example: a 32-byte digest gives a
  // 36-byte message_hash.
  transcript_.emplace(suite->hash);
  crypto::Digest h1 = crypto::hash(suite->hash, first_hello_);
  Bytes message_hash = handshake_message(HandshakeType::MessageHash, h1);
  add_to_transcript(message_hash);
  add_to_transcript(msg);
  Bytes second = hello_.encode();
  add_to_transcript(second);
  Bytes().swap(first_hello_);
  // Recomputed from the second hello, which is the one the next ServerHello answers.
  sent_extensions_ = ext.written_types();
  // A message following the retry request in the same record is refused.
  if (!joiner_.empty()) return fail(TlsError::unexpected("handshake message after HelloRetryRequest"));
  // A change_cipher_spec precedes the second hello, whose record carries kTls12.
  queue_change_cipher_spec();
  queue_plain_record(ContentType::Handshake, kTls12, second);
  return {};
}

// ---------------------------------------------------------------- encrypted flight

TlsResult<void> ClientConnection::handle_encrypted_extensions(ByteView body) {
  // Each extension must have been offered and must not be one of the listed types. ALPN must be a
  // protocol the configuration offered. Application settings are accepted only for the negotiated
  // protocol when the hello also listed it, and alps_ then makes the client flight send its own.
  auto ee = parse_encrypted_extensions(body);
  if (!ee) return fail(ee.error());
  for (const Extension& e : ee->extensions) {
    if (!was_sent(e.type)) return fail(TlsError::peer_misbehaved(AlertDescription::UnsupportedExtension, "server sent an unsolicited extension"));
    if (is_one_of(e.type, {E::KeyShare, E::SupportedVersions, E::PreSharedKey, E::Cookie, E::PskKeyExchangeModes,
                           E::SignatureAlgorithms, E::Padding, E::EcPointFormats, E::SessionTicket,
                           E::RenegotiationInfo, E::ExtendedMasterSecret}))
      return fail(TlsError::illegal("extension not allowed in EncryptedExtensions"));
  }
  if (ee->alpn) {
    const auto& offered = config_->alpn;
    if (std::ranges::find_if(offered, [&](const Bytes& p) { return std::ranges::equal(p, *ee->alpn); }) == offered.end())
      return fail(TlsError::illegal("server chose an ALPN protocol that was not offered"));
    alpn_ = Bytes(ee->alpn->begin(), ee->alpn->end());
  }
  if (ee->application_settings) {
    const auto& settings = hello_.extensions.application_settings;
    if (!alpn_ || !settings ||
        std::ranges::find_if(*settings, [&](const Bytes& p) { return std::ranges::equal(p, *alpn_); }) == settings->end())
      return fail(TlsError::illegal("application settings without a matching ALPN protocol"));
    alps_ = true;
  }
  state_ = State::ExpectCertificateOrRequest;
  return {};
}

TlsResult<void> ClientConnection::handle_certificate_request(ByteView body) {
  // The context must be empty during the handshake; storing it makes send_client_flight answer
  // with an empty Certificate.
  auto cr = parse_certificate_request(body);
  if (!cr) return fail(cr.error());
  if (!cr->context.empty()) return fail(TlsError::illegal("CertificateRequest context must be empty in the handshake"));
  cert_request_context_ = Bytes(cr->context.begin(), cr->context.end());
  state_ = State::ExpectCertificate;
  return {};
}

TlsResult<void> ClientConnection::handle_certificate(ByteView body) {
  // Entry extensions may only be status_request or SCT, and only if they were offered. OCSP is
  // taken from the leaf alone and must be status type 1 with a 24-bit length and nothing after it.
  // The leaf is verified with the other entries as intermediates, the server name and the clock's
  // wall time, then kept for CertificateVerify.
  auto cm = parse_certificate(body);
  if (!cm) return fail(cm.error());
  if (!cm->context.empty()) return fail(TlsError::illegal("server Certificate context must be empty"));
  if (cm->entries.empty()) return fail(TlsError::decode("server sent no certificates"));
  ByteView ocsp;
  for (std::size_t i = 0; i < cm->entries.size(); ++i) {
    for (const Extension& e : cm->entries[i].extensions) {
      if (!is_one_of(e.type, {E::StatusRequest, E::SignedCertificateTimestamp}) || !was_sent(e.type))
        return fail(TlsError::peer_misbehaved(AlertDescription::UnsupportedExtension,
                                              "server sent an unsolicited certificate extension"));
      if (i == 0 && e.type == ext_code(E::StatusRequest)) {
        WireReader r(e.body);
        std::uint8_t status_type;
        if (!r.u8(status_type) || status_type != 1 || !r.vec24(ocsp) || !r.empty())
          return fail(TlsError::decode("bad certificate status"));
      }
    }
  }
  std::vector<ByteView> intermediates;
  for (std::size_t i = 1; i < cm->entries.size(); ++i) intermediates.push_back(cm->entries[i].cert_der);
  auto ok = config_->verifier->verify_server_cert(cm->entries[0].cert_der, intermediates, name_, ocsp,
                                                  config_->clock->wall_now());
  if (!ok) return fail(ok.error());
  server_cert_.assign(cm->entries[0].cert_der.begin(), cm->entries[0].cert_der.end());
  state_ = State::ExpectCertificateVerify;
  return {};
}

TlsResult<void> ClientConnection::handle_certificate_verify(const Bytes& msg, ByteView body) {
  auto cv = parse_certificate_verify(body);
  if (!cv) return fail(cv.error());
  auto th = transcript_hash();
  // Signed content is 64 spaces, the context string, a zero byte and the transcript hash before
  // this message. Example: a 32-byte hash gives 64 + 33 + 1 + 32 = 130 bytes.
  Bytes signed_content(64, 0x20);
  put_bytes(signed_content, std::string_view("TLS 1.3, server CertificateVerify"));
  put_u8(signed_content, 0);
  put_bytes(signed_content, th.view());
  auto ok = config_->verifier->verify_tls13_signature(signed_content, server_cert_, cv->scheme, cv->signature);
  if (!ok) return fail(ok.error());
  add_to_transcript(msg);
  state_ = State::ExpectFinished;
  return {};
}

TlsResult<void> ClientConnection::handle_finished(const Bytes& msg, ByteView body) {
  // Expected from the server handshake secret over the transcript before Finished, and compared in
  // constant time.
  auto expected = finished_verify_data(suite_->hash, server_secret_, transcript_hash());
  if (!crypto::constant_time_equal(expected.view(), body))
    return fail(TlsError::peer_misbehaved(AlertDescription::DecryptError, "server Finished did not verify"));
  add_to_transcript(msg);
  if (!joiner_.empty()) return fail(TlsError::unexpected("handshake message spans a key change"));
  // Application secrets cover the transcript through the server Finished. Read keys switch at
  // once. The client flight is sealed while write_ still holds handshake keys, and only then does
  // write_ switch. The stored secrets become the application ones, which key updates advance.
  auto th = transcript_hash();
  crypto::Digest server_app = schedule_->server_application_secret(th);
  crypto::Digest client_app = schedule_->client_application_secret(th);
  auto rp = RecordProtection::create(*suite_, server_app);
  if (!rp) return fail(rp.error());
  read_.emplace(std::move(*rp));
  wipe(server_secret_);
  server_secret_ = server_app;
  wipe(server_app);

  if (auto r = send_client_flight(); !r) return r;
  auto wp = RecordProtection::create(*suite_, client_app);
  if (!wp) return fail(wp.error());
  write_.emplace(std::move(*wp));
  wipe(client_secret_);
  client_secret_ = client_app;
  wipe(client_app);
  schedule_.reset();
  transcript_.reset();
  release_handshake_state();
  state_ = State::Connected;
  return {};
}

// What only the handshake needed goes once it is done: an idle connection
// keeps its record keys and little else.
void ClientConnection::release_handshake_state() {
  // The swaps free each buffer's capacity, not only its contents.
  hello_ = ClientHelloPayload{};
  std::vector<std::uint16_t>().swap(sent_extensions_);
  Bytes().swap(server_cert_);
  cert_request_context_.reset();
  joiner_.release();
}

TlsResult<void> ClientConnection::send_client_flight() {
  // Order: change_cipher_spec in the clear, then an optional EncryptedExtensions holding one empty
  // application settings extension, an optional empty Certificate, and Finished over everything
  // before it. Finished itself is not added, since the transcript is discarded afterwards.
  queue_change_cipher_spec();
  Bytes flight;
  if (alps_) {
    // The browser answers negotiated application settings with its own (none).
    Bytes exts;
    LengthPrefix block(exts, 2);
    put_be16(exts, ext_code(E::ApplicationSettings));
    put_be16(exts, 0);
    block.close();
    Bytes m = handshake_message(HandshakeType::EncryptedExtensions, exts);
    add_to_transcript(m);
    put_bytes(flight, m);
  }
  if (cert_request_context_) {
    Bytes body;
    put_vec8(body, *cert_request_context_);
    // An empty certificate list is just a 24-bit length of 0.
    put_be24(body, 0);
    Bytes m = handshake_message(HandshakeType::Certificate, body);
    add_to_transcript(m);
    put_bytes(flight, m);
  }
  auto verify = finished_verify_data(suite_->hash, client_secret_, transcript_hash());
  put_bytes(flight, handshake_message(HandshakeType::Finished, verify));
  return seal_handshake(flight);
}

TlsResult<void> ClientConnection::seal_handshake(ByteView messages) {
  while (!messages.empty()) {
    // Each piece of at most kMaxPlaintext bytes is sealed as its own record.
    std::size_t n = std::min(messages.size(), kMaxPlaintext);
    if (auto r = write_->seal(ContentType::Handshake, messages.first(n), out_); !r) return r;
    messages = messages.subspan(n);
  }
  return {};
}

// ---------------------------------------------------------------- after the handshake

TlsResult<void> ClientConnection::handle_key_update(ByteView body) {
  // The server's read keys always advance. When the server asks, the reply KeyUpdate, which
  // requests none back, is sealed under the old write keys before write_ advances. No reply is
  // sent after close_notify or a fatal alert.
  auto requested = parse_key_update(body);
  if (!requested) return fail(requested.error());
  if (!joiner_.empty()) return fail(TlsError::unexpected("handshake message spans a key change"));
  crypto::Digest next = next_traffic_secret(suite_->hash, server_secret_);
  auto rp = RecordProtection::create(*suite_, next);
  if (!rp) return fail(rp.error());
  read_.emplace(std::move(*rp));
  wipe(server_secret_);
  server_secret_ = next;
  wipe(next);
  if (*requested && !close_sent_) {
    const std::uint8_t not_requested = 0;
    if (auto r = seal_handshake(handshake_message(HandshakeType::KeyUpdate, ByteView(&not_requested, 1))); !r)
      return r;
    crypto::Digest mine = next_traffic_secret(suite_->hash, client_secret_);
    auto wp = RecordProtection::create(*suite_, mine);
    if (!wp) return fail(wp.error());
    write_.emplace(std::move(*wp));
    wipe(client_secret_);
    client_secret_ = mine;
    wipe(mine);
  }
  return {};
}

Bytes ClientConnection::take_output() {
  Bytes out;
  // Hands over everything queued and leaves an empty buffer; the caller must send the bytes in
  // order.
  out.swap(out_);
  return out;
}

std::size_t ClientConnection::read(MutableByteView out) {
  // Copies at most out.size() bytes from the pending plaintext, whether in place or in body_.
  // Example: 100 pending bytes and a 60-byte buffer return 60, then 40. Once drained, body_ is
  // wiped and freed, and input_space takes input again.
  std::size_t n = std::min(out.size(), plain_len_);
  const std::uint8_t* from = plain_in_place_ ? plain_in_place_ : body_.data();
  if (n > 0) std::memcpy(out.data(), from + plain_off_, n);
  plain_off_ += n;
  plain_len_ -= n;
  if (plain_len_ == 0) {
    if (plain_in_place_) {
      plain_in_place_ = nullptr;  // the caller's buffer: the caller's to release
    } else {
      crypto::cleanse(body_);
      Bytes().swap(body_);
    }
  }
  return n;
}

TlsResult<std::size_t> ClientConnection::write(ByteView data) {
  // Each chunk of up to kMaxRecordPayload bytes becomes one record. A sealing error is returned
  // without being latched in error_.
  if (error_) return fail(*error_);
  if (state_ != State::Connected) return fail(TlsError::general("write before the handshake finished"));
  if (close_sent_) return fail(TlsError::general("write after close_notify"));
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t n = std::min(data.size() - done, kMaxRecordPayload);
    if (auto r = write_->seal(ContentType::ApplicationData, data.subspan(done, n), out_); !r) return fail(r.error());
    done += n;
  }
  return done;
}

void ClientConnection::send_close_notify() {
  // Sent once, never after an error: a warning-level alert (1) with description 0, sealed when
  // write keys exist and in the clear before that.
  if (close_sent_ || error_) return;
  close_sent_ = true;
  const std::uint8_t alert[2] = {1, 0};
  if (write_) {
    (void)write_->seal(ContentType::Alert, alert, out_);
  } else {
    queue_plain_record(ContentType::Alert, kTls12, alert);
  }
}

}  // namespace quorb::tls
