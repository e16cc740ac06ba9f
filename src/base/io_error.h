#pragma once
// I/O errors: a kind plus a message. An error made without a message shows
// its kind's standard phrase; an operating-system error shows the system text
// and its number.
#include <cstdint>
#include <string>
#include <string_view>
#include <boost/system/error_code.hpp>

#include "base/result.h"

namespace quorb {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// The standard phrase of a kind ("write zero", "unexpected end of file", ...).
std::string_view io_error_kind_phrase(IoErrorKind kind);
IoErrorKind io_error_kind_from_errno(int err);

class IoError {
 public:
  IoError() = default;
  explicit IoError(IoErrorKind kind) : kind_(kind) {}
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static IoError from_errno(int err);
  static IoError from_error_code(const boost::system::error_code& ec);

  IoErrorKind kind() const { return kind_; }
  // The operating-system error number, 0 when the error is not one.
  int os_error() const { return os_error_; }
  // The display text.
  std::string to_string() const;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  std::string message_;
  int os_error_ = 0;
};

template <class T>
using IoResult = Result<T, IoError>;

inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError(kind, std::move(message)));
}
inline std::unexpected<IoError> io_fail(IoErrorKind kind) {
  return std::unexpected(IoError(kind));
}

}  // namespace quorb
