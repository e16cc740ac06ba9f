#pragma once
// The error of one UDP exchange (a datagram out and its answer back) through
// the local proxy's bridge, a connector or a CoilPath node: a kind that
// callers act on, and the text shown to users.
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "net/connector_error.h"

namespace quorb::net {

class UdpExchangeError {
 public:
  enum class Kind : std::uint8_t {
    FrameTooLarge,  // the datagram or the answer does not fit a frame
    TimedOut,       // no answer, or no carrier, within the time limit
    Refused,        // the bridge or the node turned the request down
    Unreachable,    // the bridge or the node could not be reached
    Malformed,      // the answer could not be read
    Io,             // a send or a receive failed
    Cancelled,      // stopped before it ran
    Failed,         // anything else
  };

  UdpExchangeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // A connector's relay error, its text unchanged.
  static UdpExchangeError from_connector(const ConnectorError& e);

  Kind kind() const { return kind_; }
  const std::string& to_string() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

using UdpExchangeResult = Result<Bytes, UdpExchangeError>;

}  // namespace quorb::net
