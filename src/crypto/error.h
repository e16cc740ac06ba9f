#pragma once
// Error type of the crypto kit: a kind and a fixed message.
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace quorb::crypto {

enum class CryptoErrorKind : std::uint8_t {
  InvalidArgument,       // wrong length or malformed input
  InvalidKey,            // a key that cannot be used (size, encoding, range, type)
  AuthenticationFailed,  // an AEAD tag did not verify
  VerificationFailed,    // a signature did not verify
  Backend,               // libcrypto refused an operation
};

struct CryptoError {
  CryptoErrorKind kind;
  std::string_view message;  // a static text

  bool operator==(const CryptoError&) const = default;
};

template <class T>
using CryptoResult = Result<T, CryptoError>;

inline std::unexpected<CryptoError> crypto_fail(CryptoErrorKind kind, std::string_view message) {
  return std::unexpected(CryptoError{kind, message});
}

}  // namespace quorb::crypto
