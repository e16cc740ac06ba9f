/*
 * Turns errno numbers and Boost error codes into IoError kinds, keeping the system number where
 * there is one. The display text is built only when to_string is called.
 */
#include "base/io_error.h"

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

namespace quorb {

std::string_view io_error_kind_phrase(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::AddrInUse: return "address in use";
    case IoErrorKind::AddrNotAvailable: return "address not available";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::Other: return "other error";
  }
  // Reached only for a value outside the enumerators, such as a byte cast to the enum.
  return "other error";
}

// Numbers not listed here, such as EBADF, become Other; from_errno still keeps the number itself.
IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    // EPERM and EACCES both give PermissionDenied, so the kind alone cannot tell them apart;
    // os_error() can.
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  IoError e(io_error_kind_from_errno(err));
  e.os_error_ = err;  // the text is made when shown: a would-block read costs no formatting
  return e;
}

IoError IoError::from_error_code(const boost::system::error_code& ec) {
  // Codes of these two categories carry errno numbers, so they keep the os number and get its
  // system text when shown.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return from_errno(ec.value());
  // Asio's end of file gives UnexpectedEof with no message, so its text is the kind's phrase.
  if (ec == boost::asio::error::eof) return IoError(IoErrorKind::UnexpectedEof);
  if (ec == boost::asio::error::operation_aborted) return IoError(IoErrorKind::Interrupted, "operation aborted");
  // Any other category keeps its own message, fixed here rather than when the error is shown.
  return IoError(IoErrorKind::Other, ec.message());
}

std::string IoError::to_string() const {
  // An explicit message wins over the os number, which wins over the phrase; the aborted case of
  // from_error_code therefore reads "operation aborted", not the Interrupted phrase.
  if (!message_.empty()) return message_;
  if (os_error_ != 0) {
    char buf[128];
    // This is the GNU strerror_r, which returns a pointer to the text that need not be buf.
    const char* text = strerror_r(os_error_, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, os_error_);
  }
  return std::string(io_error_kind_phrase(kind_));
}

}  // namespace quorb
