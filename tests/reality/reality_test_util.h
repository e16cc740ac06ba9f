#pragma once
// Test helpers: a ClientHello reader, certificates made with libcrypto, and
// a socket wrapper that can hold back writes and inject read bytes.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "net/proxy_stream.h"

namespace quorb::tls::test {

struct ParsedHello {
  Bytes message;  // the handshake message
  std::array<std::uint8_t, 32> random{};
  Bytes session_id;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> groups;
  std::vector<std::pair<std::uint16_t, Bytes>> key_shares;
  std::optional<std::string> server_name;
};

// A TLS record header: type, version 0x0303, 16-bit length.
inline Bytes record_header(std::uint8_t type, std::size_t len) {
  return Bytes{type, 0x03, 0x03, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

// The first record of a client's output, which must hold a whole ClientHello.
ParsedHello parse_client_hello_record(ByteView record);

// A self-made certificate with an Ed25519 key. With an auth key, its
// signature value is replaced by HMAC-SHA512(auth_key, public key).
Bytes ed25519_certificate(std::optional<ByteView> auth_key = std::nullopt);
// A certificate with a P-256 key whose signature value is that HMAC.
Bytes p256_certificate_with_hmac(ByteView auth_key);
// The first certificate of a PEM file, as DER.
Bytes pem_certificate_der(const std::string& path);

// Wraps a stream: injected bytes are read before the stream's own; writes
// are recorded and may be cut short once.
class TapStream final : public net::ProxyStream {
 public:
  explicit TapStream(net::ProxyStreamPtr inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override;
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  IoResult<std::size_t> try_read(MutableByteView buf) override;
  boost::asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  boost::asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }

  void inject(ByteView bytes) { injected_.insert(injected_.end(), bytes.begin(), bytes.end()); }
  // The next write passes at most n bytes; the one after fails with
  // Interrupted.
  void cut_next_write(std::size_t n) { cut_ = n; }
  // Everything written through, from the moment recording started.
  const Bytes& written() const { return written_; }
  void start_recording() {
    recording_ = true;
    written_.clear();
  }

 private:
  net::ProxyStreamPtr inner_;
  std::deque<std::uint8_t> injected_;
  std::optional<std::size_t> cut_;
  bool fail_next_ = false;
  bool recording_ = false;
  Bytes written_;
};

}  // namespace quorb::tls::test
