/*
 * Builds the display text of a ShadowsocksError from its kind and from whichever fields that kind
 * filled in. The two factories that need numeric fields set them after constructing through the
 * private constructor with an empty detail.
 */
#include "protocol/shadowsocks/error.h"

#include <fmt/format.h>

namespace quorb::protocol::shadowsocks {

ShadowsocksError ShadowsocksError::invalid_address_type(std::uint8_t type) {
  ShadowsocksError e(ShadowsocksErrorKind::InvalidAddressType, {});
  e.byte_ = type;
  return e;
}

ShadowsocksError ShadowsocksError::invalid_timestamp(std::uint64_t ts, std::uint64_t now) {
  ShadowsocksError e(ShadowsocksErrorKind::InvalidTimestamp, {});
  e.ts_ = ts;
  e.now_ = now;
  return e;
}

std::string ShadowsocksError::to_string() const {
  switch (kind_) {
    case ShadowsocksErrorKind::UnsupportedCipher: return fmt::format("unsupported shadowsocks cipher '{}'", detail_);
    // The byte is shown as 0x followed by two hex digits; type 5 prints as 0x05.
    case ShadowsocksErrorKind::InvalidAddressType: return fmt::format("invalid shadowsocks address type '{:#04x}'", byte_);
    case ShadowsocksErrorKind::InvalidDomainEncoding: return "invalid shadowsocks domain encoding";
    case ShadowsocksErrorKind::InvalidTimestamp: return fmt::format("invalid shadowsocks timestamp {} (now {})", ts_, now_);
    case ShadowsocksErrorKind::ReplayDetected: return fmt::format("shadowsocks replay detected for {}", detail_);
    case ShadowsocksErrorKind::Truncated: return fmt::format("truncated shadowsocks payload while parsing {}", detail_);
    case ShadowsocksErrorKind::Crypto: return fmt::format("shadowsocks crypto error: {}", detail_);
    case ShadowsocksErrorKind::Io: return fmt::format("shadowsocks io error: {}", detail_);
    case ShadowsocksErrorKind::NoRemoteResponse: return fmt::format("no remote response received for shadowsocks {}", detail_);
  }
  // Reached only for a kind value outside the enumerators, which yields empty text.
  return {};
}

}  // namespace quorb::protocol::shadowsocks
