/*
 * Builds display text as a prefix chosen by kind, followed by the inner text taken from the I/O
 * error or the string payload.
 */
#include "net/connector_error.h"

#include <fmt/format.h>

namespace quorb::net {

std::string ConnectorError::to_string() const {
  std::string inner = io_error() ? io_error()->to_string() : std::get<std::string>(payload_);
  switch (kind_) {
    case Kind::Connect: return fmt::format("connect failed: {}", inner);
    case Kind::Handshake: return fmt::format("handshake failed: {}", inner);
    case Kind::Relay: return fmt::format("relay failed: {}", inner);
    case Kind::Config: return fmt::format("config error: {}", inner);
    case Kind::Mux: return fmt::format("mux error: {}", inner);
  }
  // Reached only for a kind_ outside the listed enumerators, which shows the bare inner text.
  return inner;
}

}  // namespace quorb::net
