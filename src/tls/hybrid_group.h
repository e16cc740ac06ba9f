#pragma once
// X25519MLKEM768: ML-KEM-768 and X25519 in one key share. The client share is
// the encapsulation key then the X25519 key; the server's is the ciphertext
// then its X25519 key; the secret is the ML-KEM secret then the X25519 one.
#include "tls/key_exchange.h"

namespace quorb::tls {

inline constexpr std::size_t kHybridClientShareSize = 1184 + 32;
inline constexpr std::size_t kHybridServerShareSize = 1088 + 32;

KeyExchangeGroupPtr x25519_mlkem768_group();

}  // namespace quorb::tls
