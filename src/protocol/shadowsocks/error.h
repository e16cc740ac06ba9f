/*
 * Defines the error value shared by the Shadowsocks code. One class carries a kind plus a text
 * detail, an address-type byte, or a timestamp pair, depending on the kind. Static factories are
 * the only way to build it. SsResult and ss_fail let functions return it through Result.
 */
#pragma once
// The error type of the Shadowsocks code.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/result.h"

namespace quorb::protocol::shadowsocks {

// The kind decides which of detail, address_type or timestamp/now is meaningful; the other fields
// keep their defaults.
enum class ShadowsocksErrorKind : std::uint8_t {
  UnsupportedCipher,
  InvalidAddressType,
  InvalidDomainEncoding,
  InvalidTimestamp,
  ReplayDetected,
  Truncated,
  Crypto,
  Io,
  NoRemoteResponse,
};

class ShadowsocksError {
 public:
  static ShadowsocksError unsupported_cipher(std::string_view name) { return {ShadowsocksErrorKind::UnsupportedCipher, name}; }
  static ShadowsocksError invalid_address_type(std::uint8_t type);
  static ShadowsocksError invalid_domain_encoding() { return {ShadowsocksErrorKind::InvalidDomainEncoding, {}}; }
  static ShadowsocksError invalid_timestamp(std::uint64_t ts, std::uint64_t now);
  static ShadowsocksError replay_detected(std::string_view what) { return {ShadowsocksErrorKind::ReplayDetected, what}; }
  static ShadowsocksError truncated(std::string_view part) { return {ShadowsocksErrorKind::Truncated, part}; }
  static ShadowsocksError crypto(std::string_view what) { return {ShadowsocksErrorKind::Crypto, what}; }
  static ShadowsocksError io(std::string_view what) { return {ShadowsocksErrorKind::Io, what}; }
  static ShadowsocksError no_remote_response(std::string_view what) { return {ShadowsocksErrorKind::NoRemoteResponse, what}; }

  ShadowsocksErrorKind kind() const { return kind_; }
  // The text payload (cipher name, part, failure), empty for the others.
  const std::string& detail() const { return detail_; }
  std::uint8_t address_type() const { return byte_; }
  std::uint64_t timestamp() const { return ts_; }
  std::uint64_t now() const { return now_; }

  // The display text.
  std::string to_string() const;
  // The display text as an I/O error of kind invalid-data.
  IoError to_io_error() const { return IoError(IoErrorKind::InvalidData, to_string()); }

  // Equality compares the kind and every payload field, so two errors that differ only in detail
  // text are unequal.
  bool operator==(const ShadowsocksError&) const = default;

 private:
  // Private, so every error comes from a factory. Numeric fields a kind does not use stay zero.
  ShadowsocksError(ShadowsocksErrorKind kind, std::string_view detail) : kind_(kind), detail_(detail) {}
  ShadowsocksErrorKind kind_;
  std::string detail_;
  std::uint8_t byte_ = 0;
  std::uint64_t ts_ = 0;
  std::uint64_t now_ = 0;
};

template <class T>
using SsResult = Result<T, ShadowsocksError>;

// Wraps the error in std::unexpected so any function returning SsResult<T> can return it directly.
inline std::unexpected<ShadowsocksError> ss_fail(ShadowsocksError e) { return std::unexpected(std::move(e)); }

}  // namespace quorb::protocol::shadowsocks
