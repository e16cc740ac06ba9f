/*
 * Renders a VmessError as a message and includes its text or number where the kind carries one.
 */
#include "protocol/vmess/error.h"

#include <fmt/format.h>

namespace quorb::protocol::vmess {

// A kind built without its payload prints an empty text or 0; for example,
// VmessError(Kind::Truncated) gives "truncated vmess ". The final return runs only for a value
// outside the enumerators.
std::string VmessError::to_string() const {
  switch (kind_) {
    case Kind::UnsupportedSecurity: return fmt::format("unsupported vmess security: {}", text_);
    case Kind::UnsupportedAddressType: return fmt::format("unsupported vmess address type {}", number_);
    case Kind::InvalidUuidEncoding: return "invalid vmess uuid encoding";
    case Kind::InvalidDomainEncoding: return "invalid vmess domain encoding";
    case Kind::EmptyDomain: return "empty vmess domain is not allowed";
    case Kind::DomainTooLong: return fmt::format("vmess domain exceeds 255 bytes: {}", number_);
    case Kind::InitialPayloadRequiresStream:
      return "vmess initial payload must be written through VmessAuthStream";
    case Kind::Crypto: return fmt::format("vmess crypto error: {}", text_);
    case Kind::Truncated: return fmt::format("truncated vmess {}", text_);
  }
  return {};
}

}  // namespace quorb::protocol::vmess
