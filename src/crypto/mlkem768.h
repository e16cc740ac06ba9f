#pragma once
// ML-KEM-768 (FIPS 203): key generation from a seed, encapsulation with a
// given message, decapsulation with implicit rejection. Secret-dependent
// paths run in constant time; secrets are wiped when they go away.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "crypto/error.h"
#include "crypto/secure.h"

namespace quorb::crypto {

inline constexpr std::size_t kMlKem768EncapsKeySize = 1184;
inline constexpr std::size_t kMlKem768DecapsKeySize = 2400;
inline constexpr std::size_t kMlKem768CiphertextSize = 1088;
inline constexpr std::size_t kMlKem768SharedSecretSize = 32;
inline constexpr std::size_t kMlKem768SeedSize = 64;
inline constexpr std::size_t kMlKem768MessageSize = 32;

struct MlKem768KeyPair {
  std::array<std::uint8_t, kMlKem768EncapsKeySize> encaps_key;
  SecretBytes<kMlKem768DecapsKeySize> decaps_key;
};

struct MlKem768Encapsulation {
  std::array<std::uint8_t, kMlKem768CiphertextSize> ciphertext;
  SecretBytes<kMlKem768SharedSecretSize> shared_secret;
};

// Deterministic key generation from the 64-byte seed d || z.
MlKem768KeyPair mlkem768_keygen(std::span<const std::uint8_t, kMlKem768SeedSize> seed);
// Key generation from a fresh random seed.
MlKem768KeyPair mlkem768_keygen();

// Encapsulation with the given 32-byte message m. An encapsulation key of the
// wrong size, or with a coefficient not below q, gives InvalidKey.
CryptoResult<MlKem768Encapsulation> mlkem768_encaps(ByteView encaps_key,
                                                     std::span<const std::uint8_t, kMlKem768MessageSize> message);
// Encapsulation with a fresh random message.
CryptoResult<MlKem768Encapsulation> mlkem768_encaps(ByteView encaps_key);

// Decapsulation. A ciphertext that does not re-encrypt to itself yields the
// implicit-rejection secret, not an error. A ciphertext or decapsulation key
// of the wrong size gives InvalidArgument; a decapsulation key whose embedded
// hash does not match its encapsulation key gives InvalidKey.
CryptoResult<SecretBytes<kMlKem768SharedSecretSize>> mlkem768_decaps(ByteView decaps_key, ByteView ciphertext);

}  // namespace quorb::crypto
