#pragma once
// TLS 1.3 record protection for one direction.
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
// expansion.
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;

// Appends a record header for a body of `length` bytes.
void put_record_header(Bytes& out, ContentType type, std::uint16_t version, std::size_t length);

class RecordProtection {
 public:
  // Keys from a traffic secret of the suite.
  static TlsResult<RecordProtection> create(const Tls13Suite& suite, ByteView traffic_secret);

  // Appends one protected record carrying `data` (at most kMaxPlaintext
  // bytes) as content `type`.
  TlsResult<void> seal(ContentType type, ByteView data, Bytes& out);

  struct Opened {
    ContentType type;
    std::size_t length;  // plaintext at the start of the body
  };
  // Opens a record in place. The header is the 5 bytes as received.
  TlsResult<Opened> open(ByteView header, MutableByteView body);

  std::uint64_t sequence() const { return seq_; }

 private:
  RecordProtection(crypto::Aead aead, ByteView iv);
  std::array<std::uint8_t, 12> nonce();

  crypto::Aead aead_;
  std::array<std::uint8_t, 12> iv_{};
  std::uint64_t seq_ = 0;
};

}  // namespace quorb::tls
