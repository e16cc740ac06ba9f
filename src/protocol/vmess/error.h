#pragma once
// The error of the VMess code.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace quorb::protocol::vmess {

class VmessError {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedSecurity = 0,
    UnsupportedAddressType = 1,
    InvalidUuidEncoding = 2,
    InvalidDomainEncoding = 3,
    EmptyDomain = 4,
    DomainTooLong = 5,
    InitialPayloadRequiresStream = 6,
    Crypto = 7,
    Truncated = 8,
  };

  // Kinds without a payload.
  explicit VmessError(Kind kind) : kind_(kind) {}
  static VmessError unsupported_security(std::string name) { return {Kind::UnsupportedSecurity, std::move(name), 0}; }
  static VmessError unsupported_address_type(std::uint8_t type) { return {Kind::UnsupportedAddressType, {}, type}; }
  static VmessError domain_too_long(std::size_t len) { return {Kind::DomainTooLong, {}, len}; }
  static VmessError crypto(std::string text) { return {Kind::Crypto, std::move(text), 0}; }
  static VmessError truncated(std::string part) { return {Kind::Truncated, std::move(part), 0}; }

  Kind kind() const { return kind_; }
  // The name, crypto text or missing part; empty for other kinds.
  const std::string& text() const { return text_; }
  // The address type or domain length; 0 for other kinds.
  std::size_t number() const { return number_; }
  std::string to_string() const;

  bool operator==(const VmessError&) const = default;

 private:
  VmessError(Kind kind, std::string text, std::size_t number)
      : kind_(kind), text_(std::move(text)), number_(number) {}
  Kind kind_;
  std::string text_;
  std::size_t number_ = 0;
};

template <class T>
using VmessResult = Result<T, VmessError>;

}  // namespace quorb::protocol::vmess
