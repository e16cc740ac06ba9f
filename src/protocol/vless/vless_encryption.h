#pragma once
// VLESS Encryption (mlkem768x25519plus): the node setting's parser, the
// record cipher, the client handshake (a sans-I/O first flight and answer
// reader, and the async handshake) and the record stream it returns.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/aead.h"
#include "net/connector_error.h"
#include "net/proxy_stream.h"

namespace quorb::protocol::vless {

struct VlessEncryptionConfig {
  std::vector<Bytes> keys;  // 32 bytes (X25519) or 1184 (ML-KEM-768), in setting order
  std::optional<std::string> padding;  // the short segments before the first key, joined with "."
  std::uint32_t xor_mode = 0;  // 0 native, 1 xorpub
};

// None for an absent, blank or "none" setting.
net::ConnectorResult<std::optional<VlessEncryptionConfig>> parse_vless_encryption(
    const std::optional<std::string>& encryption);
// P, the padding of the first flight: at least 35.
std::uint64_t vless_encryption_padding(const std::optional<std::string>& padding);

inline constexpr std::size_t kVlessMaxWritePlain = 8192;
inline constexpr std::size_t kVlessMinRecordBody = 17;
inline constexpr std::size_t kVlessMaxRecordBody = 16640;

// One direction of AES-256-GCM with a 96-bit big-endian counter nonce.
class VlessRecordCipher {
 public:
  using Nonce = std::array<std::uint8_t, 12>;
  // The key is BLAKE3 derive_key(context, material).
  static VlessRecordCipher create(ByteView context, ByteView material);

  // Ciphertext and tag appended to out.
  IoResult<void> seal(ByteView aad, ByteView plain, Bytes& out, const Nonce* nonce = nullptr);
  // Opens in place; the plaintext is the first sealed.size() - 16 bytes.
  IoResult<std::size_t> open(ByteView aad, MutableByteView sealed, const Nonce* nonce = nullptr);

 private:
  explicit VlessRecordCipher(crypto::Aead aead) : aead_(std::move(aead)) {}
  Nonce next_nonce();

  crypto::Aead aead_;
  Nonce counter_{};
};

// The client side of the handshake, sans I/O. Its secrets are wiped when it
// is destroyed.
class VlessEncryptionClient {
 public:
  static constexpr std::size_t kAnswerSize = 1136;
  static constexpr std::size_t kTrailerSize = 32 + 18;

  // Builds the first flight; a server key that is not a valid ML-KEM-768
  // encapsulation key fails here, before anything is sent.
  static IoResult<VlessEncryptionClient> start(const VlessEncryptionConfig& config);
  ~VlessEncryptionClient();
  VlessEncryptionClient(VlessEncryptionClient&&) noexcept = default;
  VlessEncryptionClient& operator=(VlessEncryptionClient&&) = delete;

  const Bytes& first_flight() const { return flight_; }
  std::size_t layer_block_size() const { return layer_size_; }
  // The server's 1136-byte answer: derives both record ciphers.
  IoResult<void> read_answer(ByteView answer);
  // The 32 + 18 bytes after the answer: gives N, the discard length.
  IoResult<std::uint16_t> read_trailer(ByteView trailer);

  VlessRecordCipher take_write() { return std::move(*write_); }
  VlessRecordCipher take_read() { return std::move(*read_); }

 private:
  VlessEncryptionClient() = default;

  Bytes flight_;
  std::size_t layer_size_ = 0;
  std::array<std::uint8_t, 32> chain_secret_{};
  Bytes client_keys_;  // 1216 bytes
  Bytes mlkem_private_;
  std::array<std::uint8_t, 32> x25519_private_{};
  std::optional<VlessRecordCipher> a0_;
  std::optional<VlessRecordCipher> write_;
  std::optional<VlessRecordCipher> read_;
};

class VlessEncryptionStream final : public net::ProxyStream {
 public:
  VlessEncryptionStream(net::ProxyStreamPtr inner, VlessRecordCipher write, VlessRecordCipher read,
                        std::uint16_t discard);

  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override;
  // Seals at most 8192 bytes per record; a cancelled write keeps its record
  // pending, as ProxyStream::write says.
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  // A pending record goes out first.
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  IoResult<std::size_t> try_read(MutableByteView buf) override;

 private:
  enum class ReadState : std::uint8_t { Discard, Header, Body };
  // Where the next wire bytes go (never past the current unit).
  MutableByteView space();
  // Accounts for n wire bytes; 0 is the end of the stream.
  IoResult<void> received(std::size_t n);
  std::size_t take_plain(MutableByteView buf);
  // Writes the rest of the pending record; nothing is pending afterwards.
  boost::asio::awaitable<IoResult<void>> send_record();

  net::ProxyStreamPtr inner_;
  VlessRecordCipher seal_;
  VlessRecordCipher open_;
  ReadState state_;
  std::array<std::uint8_t, 5> header_{};
  Bytes unit_;  // the header or the body being read
  std::size_t fill_ = 0;
  Bytes plain_;
  std::size_t plain_off_ = 0;
  bool eof_ = false;
  std::optional<IoError> failed_;
  Bytes record_;
  std::size_t record_written_ = 0;
  std::size_t record_plain_ = 0;
  net::PendingUnit pending_;
};

// The node's encryption setting (parse_vless_encryption's result) applied
// to a dialled stream: its parse error, unchanged for none, else the
// handshake ("VLESS Encryption handshake failed: {}").
boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> vless_encrypt_stream(
    net::ProxyStreamPtr stream, const net::ConnectorResult<std::optional<VlessEncryptionConfig>>& config);

// Runs the handshake over inner and returns the record stream.
boost::asio::awaitable<IoResult<std::unique_ptr<VlessEncryptionStream>>> vless_encryption_handshake(
    net::ProxyStreamPtr inner, VlessEncryptionConfig config);

}  // namespace quorb::protocol::vless
