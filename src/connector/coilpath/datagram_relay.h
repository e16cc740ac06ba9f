#pragma once
// UDP through a CoilPath node: one short HTTP/2 exchange per datagram on a
// cached carrier connection.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.h"
#include "base/bytes.h"
#include "base/result.h"
#include "connector/coilpath/carrier.h"
#include "connector/coilpath/connect.h"
#include "net/udp_exchange_error.h"

namespace quorb::connector::coilpath {

struct CoilPathDatagramRelay {
  explicit CoilPathDatagramRelay(CoilPathLocalProxySettings settings, CoilPathCarrierDial dial = connect_coilpath_node,
                        std::chrono::steady_clock::duration connect_limit = kCoilPathConnectLimit)
      : settings(std::move(settings)), dial(std::move(dial)), connect_limit(connect_limit) {}

  const CoilPathLocalProxySettings settings;
  const CoilPathCarrierDial dial;
  const std::chrono::steady_clock::duration connect_limit;
  AsyncMutex carrier_lock;
  CarrierPtr carrier;  // guarded by carrier_lock
};

// The payload of the node's first answer datagram, or the exchange's error
// (FrameTooLarge when the datagram or the node's frames do not fit a frame).
boost::asio::awaitable<net::UdpExchangeResult> coilpath_relay_datagram(
    std::shared_ptr<CoilPathDatagramRelay> relay, std::string host, std::uint16_t port, Bytes payload);

}  // namespace quorb::connector::coilpath
