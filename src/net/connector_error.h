#pragma once
// The one error of every connector operation.
#include <cstdint>
#include <string>
#include <variant>

#include "base/io_error.h"

namespace quorb::net {

class ConnectorError {
 public:
  enum class Kind : std::uint8_t { Connect = 0, Handshake = 1, Relay = 2, Config = 3, Mux = 4 };

  static ConnectorError connect(IoError e) { return ConnectorError(Kind::Connect, std::move(e)); }
  static ConnectorError relay(IoError e) { return ConnectorError(Kind::Relay, std::move(e)); }
  static ConnectorError handshake(std::string text) { return ConnectorError(Kind::Handshake, std::move(text)); }
  static ConnectorError config(std::string text) { return ConnectorError(Kind::Config, std::move(text)); }
  static ConnectorError mux(std::string text) { return ConnectorError(Kind::Mux, std::move(text)); }

  Kind kind() const { return kind_; }
  // The I/O error of Connect and Relay; null otherwise.
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  // The display text, for example "connect failed: Connection refused (os error 111)".
  std::string to_string() const;

 private:
  ConnectorError(Kind k, IoError e) : kind_(k), payload_(std::move(e)) {}
  ConnectorError(Kind k, std::string t) : kind_(k), payload_(std::move(t)) {}
  Kind kind_;
  std::variant<IoError, std::string> payload_;
};

template <class T>
using ConnectorResult = Result<T, ConnectorError>;

}  // namespace quorb::net
