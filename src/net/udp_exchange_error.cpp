/*
 * Maps a connector error onto a UdpExchangeError kind: a timed-out or refused I/O error decides
 * first, then the connector's Connect or Relay stage, else Failed.
 */
#include "net/udp_exchange_error.h"

namespace quorb::net {

UdpExchangeError UdpExchangeError::from_connector(const ConnectorError& e) {
  Kind kind = Kind::Failed;
  const IoError* io = e.io_error();
  if (io && io->kind() == IoErrorKind::TimedOut) {
    kind = Kind::TimedOut;
  } else if (io && io->kind() == IoErrorKind::ConnectionRefused) {
    kind = Kind::Refused;
  } else if (e.kind() == ConnectorError::Kind::Connect) {
    kind = Kind::Unreachable;
  } else if (e.kind() == ConnectorError::Kind::Relay) {
    kind = Kind::Io;
  }
  return UdpExchangeError(kind, e.to_string());
}

}  // namespace quorb::net
