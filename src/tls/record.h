#pragma once
// Record protection for one direction: TLS 1.3, or TLS 1.2 AEAD records
// (RFC 5246 6.2.3.3 with an explicit GCM nonce; RFC 7905 for ChaCha20).
#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "crypto/aead.h"
#include "tls/constants.h"
#include "tls/error.h"
#include "tls/key_schedule.h"

namespace quorb::tls {

inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kMaxPlaintext = 16384;
// Largest TLSCiphertext body: plaintext, content type and up to 255 bytes of
// expansion (TLS 1.2 AEAD records add 24 at most).
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;

// Appends a record header for a body of `length` bytes.
void put_record_header(Bytes& out, ContentType type, std::uint16_t version, std::size_t length);

class RecordProtection {
 public:
  // Keys from a traffic secret of the suite.
  static TlsResult<RecordProtection> create(const Tls13Suite& suite, ByteView traffic_secret);
  // TLS 1.2 keys from the key block.
  static TlsResult<RecordProtection> create_tls12(const Tls12Suite& suite, ByteView key, ByteView iv);

  // Appends one protected record carrying `data` (at most kMaxPlaintext
  // bytes) as content `type`.
  TlsResult<void> seal(ContentType type, ByteView data, Bytes& out);

  struct Opened {
    ContentType type;
    std::size_t length;      // plaintext bytes
    std::size_t offset = 0;  // where they start in the body
  };
  // Opens a record in place. The header is the 5 bytes as received.
  TlsResult<Opened> open(ByteView header, MutableByteView body);

  std::uint64_t sequence() const { return seq_; }

 private:
  enum class Mode : std::uint8_t { Tls13, Tls12Explicit, Tls12Xor };
  RecordProtection(crypto::Aead aead, ByteView iv, Mode mode);
  std::array<std::uint8_t, 12> nonce();
  TlsResult<void> seal12(ContentType type, ByteView data, Bytes& out);
  TlsResult<Opened> open12(ByteView header, MutableByteView body);

  crypto::Aead aead_;
  std::array<std::uint8_t, 12> iv_{};
  std::uint64_t seq_ = 0;
  Mode mode_;
};

}  // namespace quorb::tls
