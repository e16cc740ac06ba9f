#pragma once
// The TLS 1.3 and TLS 1.2 client connection, sans I/O: records in, records out. Input is
// taken one record at a time and never beyond the record being read, so the
// bytes after a record stay with the caller's transport.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "crypto/hash.h"
#include "tls/client_hello.h"
#include "tls/config.h"
#include "tls/error.h"
#include "tls/key_exchange.h"
#include "tls/key_schedule.h"
#include "tls/messages.h"
#include "tls/record.h"
#include "tls/server_name.h"

namespace quorb::tls {

class ClientConnection {
 public:
  // Builds the ClientHello and queues it as output.
  static TlsResult<std::unique_ptr<ClientConnection>> start(ClientConfigPtr config, ServerName name);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Where the next input bytes go: the rest of the current record header or
  // body. Empty when no input is wanted (plaintext not yet read, closed or
  // failed).
  MutableByteView input_space();
  // Accounts for n bytes written into input_space(); a completed record is
  // processed at once.
  TlsResult<void> commit_input(std::size_t n);
  // Copies what the current record still takes (never past its end);
  // returns the count.
  TlsResult<std::size_t> feed(ByteView data);
  // As feed, but a whole protected record at the front of `wire` with
  // nothing else pending is opened where it lies: its application data is
  // then read out of `wire`, whose taken bytes must stay as they are until
  // plaintext_size() is 0 (or keep_plaintext() was called).
  TlsResult<std::size_t> feed_in_place(MutableByteView wire);
  // Copies plaintext still read out of a caller's buffer into the
  // connection's own.
  void keep_plaintext();

  bool has_output() const { return !out_.empty(); }
  // Moves the queued output (records to send, in order) out.
  Bytes take_output();

  bool is_handshaking() const { return state_ != State::Connected && state_ != State::Failed; }
  bool is_connected() const { return state_ == State::Connected; }
  bool received_close_notify() const { return close_received_; }
  // Whether part of a record has been taken.
  bool mid_record() const { return header_fill_ > 0; }
  const std::optional<TlsError>& error() const { return error_; }

  // Storage held for a record being received or plaintext not yet read.
  std::size_t record_buffer_size() const { return body_.capacity(); }
  // Decrypted application data not yet read.
  std::size_t plaintext_size() const { return plain_len_; }
  std::size_t read(MutableByteView out);
  // Seals application data into records; returns the count taken (all of
  // it).
  TlsResult<std::size_t> write(ByteView data);
  // Queues close_notify; later writes fail.
  void send_close_notify();

  // The protocol the server chose by ALPN.
  const std::optional<Bytes>& alpn_protocol() const { return alpn_; }
  std::uint16_t cipher_suite() const { return suite_ ? suite_->code : suite12_ ? suite12_->code : 0; }
  // kTls13 or kTls12 once the ServerHello is in; 0 before.
  std::uint16_t protocol_version() const { return version_; }
  // TLS 1.2: whether the master secret is the extended one (RFC 7627).
  bool extended_master_secret() const { return ems_; }
  std::uint16_t key_exchange_group() const { return group_; }
  bool retried() const { return retried_; }

 private:
  enum class State {
    ExpectServerHello,
    ExpectEncryptedExtensions,
    ExpectCertificateOrRequest,
    ExpectCertificate,
    ExpectCertificateVerify,
    ExpectFinished,
    // TLS 1.2
    ExpectCertificate12,
    ExpectServerKeyExchange,
    ExpectServerHelloDone,
    ExpectChangeCipherSpec,
    ExpectFinished12,
    Connected,
    Failed,
  };

  ClientConnection(ClientConfigPtr config, ServerName name);
  TlsResult<void> send_first_hello();
  TlsResult<void> fail_with(TlsError e);
  TlsResult<void> process_record();
  TlsResult<void> process_handshake(ByteView payload);
  TlsResult<void> process_alert(ByteView payload);
  TlsResult<void> handle_message(const Bytes& msg);
  TlsResult<void> handle_server_hello(const Bytes& msg, const ServerHello& sh);
  TlsResult<void> handle_retry_request(const Bytes& msg, const ServerHello& sh);
  TlsResult<void> check_hello_common(const ServerHello& sh);
  TlsResult<void> handle_encrypted_extensions(ByteView body);
  TlsResult<void> handle_certificate_request(ByteView body);
  TlsResult<void> handle_certificate(ByteView body);
  TlsResult<void> handle_certificate_verify(const Bytes& msg, ByteView body);
  TlsResult<void> handle_finished(const Bytes& msg, ByteView body);
  TlsResult<void> handle_key_update(ByteView body);
  // TLS 1.2 (tls12.cpp)
  TlsResult<void> handle_tls12_server_hello(const Bytes& msg, const ServerHello& sh);
  TlsResult<void> handle_tls12_message(HandshakeType type, const Bytes& msg, ByteView body);
  TlsResult<void> handle_tls12_certificate(ByteView body);
  TlsResult<void> handle_server_key_exchange(ByteView body);
  TlsResult<void> handle_server_hello_done(ByteView body);
  TlsResult<void> handle_tls12_change_cipher_spec(ByteView payload);
  TlsResult<void> handle_tls12_finished(const Bytes& msg, ByteView body);
  TlsResult<void> handle_hello_request(ByteView body);
  TlsResult<void> send_client_flight();
  TlsResult<void> seal_handshake(ByteView messages);
  void queue_plain_record(ContentType type, std::uint16_t version, ByteView body);
  void queue_change_cipher_spec();
  void add_to_transcript(ByteView msg);
  crypto::Digest transcript_hash() const;
  bool was_sent(std::uint16_t ext) const;
  void release_record();
  void release_handshake_state();
  TlsResult<void> process_opened(ContentType type, ByteView payload);

  ClientConfigPtr config_;
  ServerName name_;
  State state_ = State::ExpectServerHello;

  ClientHelloPayload hello_;
  std::vector<std::uint16_t> sent_extensions_;
  std::vector<std::unique_ptr<ActiveKeyExchange>> key_shares_;
  Bytes first_hello_;  // kept until the suite (and so the hash) is known
  std::optional<crypto::Hasher> transcript_;
  bool retried_ = false;
  std::uint16_t retry_suite_ = 0;
  std::optional<std::uint16_t> retry_group_;

  const Tls13Suite* suite_ = nullptr;
  const Tls12Suite* suite12_ = nullptr;
  std::uint16_t version_ = 0;
  std::uint16_t group_ = 0;
  std::unique_ptr<KeySchedule> schedule_;
  crypto::Digest client_secret_;  // handshake, then application traffic secret
  crypto::Digest server_secret_;
  std::optional<RecordProtection> read_;
  std::optional<RecordProtection> write_;
  HandshakeJoiner joiner_;
  bool ccs_sent_ = false;

  Bytes server_cert_;
  std::optional<Bytes> cert_request_context_;
  std::optional<Bytes> alpn_;
  bool alps_ = false;

  // TLS 1.2 handshake state.
  std::array<std::uint8_t, 32> server_random_{};
  bool ems_ = false;
  bool status_expected_ = false;
  bool cert_requested_ = false;
  SharedSecret premaster_;
  Bytes client_point_;
  std::array<std::uint8_t, 48> master_{};
  std::optional<RecordProtection> pending_read_;

  std::array<std::uint8_t, kRecordHeaderSize> header_{};
  std::size_t header_fill_ = 0;
  Bytes body_;
  std::size_t body_fill_ = 0;
  std::size_t plain_off_ = 0;
  std::size_t plain_len_ = 0;
  const std::uint8_t* plain_in_place_ = nullptr;  // plaintext in the caller's buffer, else in body_

  Bytes out_;
  bool close_received_ = false;
  bool close_sent_ = false;
  std::optional<TlsError> error_;
};

}  // namespace quorb::tls
