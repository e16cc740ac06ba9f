#pragma once
// The outbound of each kind, each in its own <kind>_outbound.cpp, and the
// sequences of the protocols that ProxyConnector also offers by name.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "connector/outbound.h"

namespace quorb::connector::detail {

// Where kinds are made: one line per kind.
std::shared_ptr<const Outbound> outbound_for(const RawTcp& kind);
std::shared_ptr<const Outbound> outbound_for(const RawTcpTarget& kind);
std::shared_ptr<const Outbound> outbound_for(const ShadowsocksKind& kind);
std::shared_ptr<const Outbound> outbound_for(const TrojanKind& kind);
std::shared_ptr<const Outbound> outbound_for(const VlessKind& kind);
std::shared_ptr<const Outbound> outbound_for(const VmessKind& kind);
std::shared_ptr<const Outbound> outbound_for(const AnyTlsKind& kind);
std::shared_ptr<const Outbound> outbound_for(const ZephelKind& kind);

// TCP to the node, the Shadowsocks request with payload, the encrypted stream.
boost::asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> shadowsocks_stream(
    const ProxyConnector& c, const protocol::shadowsocks::ShadowsocksSettings& settings, net::TargetAddress target,
    Bytes payload, std::uint16_t port);
// The live transport, VLESS Encryption when set, the request with payload,
// the response reader (and Vision on it for the Vision flow).
boost::asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> vless_stream(const ProxyConnector& c,
                                                                          const VlessKind& vless,
                                                                          net::TargetAddress target,
                                                                          std::uint16_t port, Bytes payload);
// The live transport, the VMess request with payload, the authenticated stream.
boost::asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> vmess_stream(const ProxyConnector& c,
                                                                          net::TargetAddress target,
                                                                          std::uint16_t port, Bytes payload);

// The UDP exchanges of udp_relay.cpp: one datagram each way on a socket of
// its own (Shadowsocks), or on a fresh TCP connection (Trojan, VMess).
boost::asio::awaitable<ConnectorResult<Bytes>> relay_shadowsocks(const ProxyConnector& c, const ShadowsocksKind& k,
                                                                 std::string host, std::uint16_t port, Bytes payload,
                                                                 UdpRelayOptions options);
boost::asio::awaitable<ConnectorResult<Bytes>> relay_trojan(const ProxyConnector& c, const TrojanKind& k,
                                                            std::string host, std::uint16_t port, Bytes payload,
                                                            UdpRelayOptions options);
boost::asio::awaitable<ConnectorResult<Bytes>> relay_vmess(const ProxyConnector& c, const VmessKind& k,
                                                           std::string host, std::uint16_t port, Bytes payload,
                                                           UdpRelayOptions options);

}  // namespace quorb::connector::detail
