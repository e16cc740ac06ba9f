/*
 * Builds fixed inputs for the Zephel codec tests: a session id, nonces that carry a sequence,
 * filled 32-byte keys, extensions copied from text, and a frame with key id 7 and nonce 1.
 * encode_or_die encodes a frame and records a test failure with the codec's error text instead of
 * stopping the test.
 */
#pragma once
// Frames and keys shared by the Zephel tests.
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/zephel/codec.h"

namespace quorb::protocol::zephel::test {

inline ZephelSessionId test_session_id() {
  ZephelSessionId id;
  // Byte i is 0xa0 + i, so the id reads a0 a1 a2 and so on.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  return id;
}

inline ZephelNonce nonce_for(std::uint64_t sequence) {
  ZephelNonce n{};
  // The first four bytes stay zero, and the sequence goes big-endian into the eight bytes from
  // offset 4.
  store_be64(n.data() + 4, sequence);
  return n;
}

inline Bytes test_key(std::uint8_t fill = 0x42) { return Bytes(32, fill); }

inline ZephelExtension ext(std::uint16_t type, std::string_view value) {
  return {type, SharedBytes::copy_of(as_bytes(value))};
}

inline ZephelFrame test_frame(ZephelMessageType type, std::vector<ZephelExtension> extensions = {}) {
  ZephelFrame f;
  f.extensions = std::move(extensions);
  f.session_id = test_session_id();
  f.key_id = 7;
  f.nonce = nonce_for(1);
  f.message_type = type;
  return f;
}

inline Bytes encode_or_die(const ZephelFrame& f, ByteView body, ByteView key) {
  auto e = zephel_encode_frame(f, body, key);
  EXPECT_TRUE(e) << e.error().to_string();
  // On failure an empty buffer comes back, so the test goes on and its later checks fail visibly.
  return e ? e->bytes : Bytes{};
}

}  // namespace quorb::protocol::zephel::test
