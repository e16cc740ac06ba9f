#pragma once
// One unmasked frame as a WebSocket server sends it (payload below 64 KiB).
#include <cstdint>
#include <string_view>

#include "base/bytes.h"

namespace quorb::transport::test {

inline Bytes server_frame(std::uint8_t b0, std::string_view payload) {
  Bytes f{b0};
  if (payload.size() < 126) {
    f.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    f.push_back(126);
    put_be16(f, static_cast<std::uint16_t>(payload.size()));
  }
  put_bytes(f, payload);
  return f;
}

}  // namespace quorb::transport::test
