/*
 * Adapts one connector::ProxyConnector, held by value, to the ProxyUpstream interface so that code
 * written against ProxyUpstream dials through it. The server name, port and protocol name are read
 * from that connector on every call.
 */
#pragma once
// The outbound connector as the local proxy's upstream.
#include "connector/proxy_connector.h"
#include "proxy/upstream.h"

namespace quorb::proxy {

class ConnectorUpstream final : public ProxyUpstream {
 public:
  explicit ConnectorUpstream(connector::ProxyConnector connector) : connector_(std::move(connector)) {}

  // The name comes from the connector's kind and is copied into a string the caller owns.
  std::string protocol_name() const override { return std::string(connector::protocol_name(connector_.kind())); }
  std::string server() const override { return connector_.server(); }
  std::uint16_t server_port() const override { return connector_.server_port(); }
  boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> connect_stream(std::string host,
                                                                                   std::uint16_t port) override;
  // connector::connect_with_initial_payload.
  boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> connect_with_initial_payload(
      std::string host, std::uint16_t port, Bytes payload) override;
  boost::asio::awaitable<net::ConnectorResult<Bytes>> relay_udp(std::string host, std::uint16_t port,
                                                                Bytes payload) override;

  // Read-only access to the held connector; the reference is valid only while this upstream lives.
  const connector::ProxyConnector& connector() const { return connector_; }

 private:
  connector::ProxyConnector connector_;
};

}  // namespace quorb::proxy
