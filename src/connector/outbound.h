#pragma once
// The seam between ProxyConnector and the protocols: one Outbound per kind of
// node, made once with the connector and shared by its copies. Each call
// gets the connector for its name, node address, pools and prepared state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "connector/outbound_kind.h"
#include "connector/udp_relay.h"
#include "net/connector_error.h"
#include "net/proxy_stream.h"
#include "net/target_address.h"

namespace quorb::connector {

namespace detail {
struct PreparedOutbound;
}

class Outbound {
 public:
  virtual ~Outbound() = default;

  // "vless", as protocol_name gives it.
  virtual std::string_view name() const = 0;
  // The transport settings of a kind that runs over them (Trojan, VLESS, VMess).
  virtual const TrojanTransportConfig* transport() const { return nullptr; }
  // Fills in what every dial of this kind shares (keys, user ids, settings).
  virtual void prepare(const std::string& connector_name, detail::PreparedOutbound& out) const;

  // The first bytes that make the node forward a new connection to
  // target:port.
  virtual ConnectorResult<Bytes> build_handshake(const ProxyConnector& c, const net::TargetAddress& target,
                                                 std::uint16_t port, ByteView payload) const = 0;
  // Why ProxyConnector::connect (plain TCP, first bytes written) does not
  // serve this node; none where it does.
  virtual std::optional<ConnectorError> plain_connect_refusal() const = 0;

  // The streams carry the target in binary form down to where the request
  // is written.
  virtual boost::asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_stream(const ProxyConnector& c,
                                                                                      net::TargetAddress target,
                                                                                      std::uint16_t port) const = 0;
  // A stream whose first bytes (non-empty payload) reach the target before
  // any later byte. By default: connect_stream, then the payload written
  // and flushed.
  virtual boost::asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_with_payload(const ProxyConnector& c,
                                                                                            net::TargetAddress target,
                                                                                            std::uint16_t port,
                                                                                            Bytes payload) const;
  // The stream a URL test sends its requests on. By default connect_stream.
  virtual boost::asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_probe_stream(const ProxyConnector& c,
                                                                                            net::TargetAddress target,
                                                                                            std::uint16_t port) const;
  // One datagram to host:port and the payload of the first reply.
  virtual boost::asio::awaitable<ConnectorResult<Bytes>> relay_udp(const ProxyConnector& c, std::string host,
                                                                   std::uint16_t port, Bytes payload,
                                                                   UdpRelayOptions options) const = 0;
};

// The outbound of the kind held by kind.
std::shared_ptr<const Outbound> make_outbound(const OutboundKind& kind);

}  // namespace quorb::connector
