#pragma once
// The transport stack of one connection to a node: protected TCP, then TLS or
// REALITY, then WebSocket or an HTTP/2 request stream (plain or gRPC), as far
// as the node's transport settings ask.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/connector_error.h"
#include "net/protected_dial.h"
#include "net/proxy_stream.h"
#include "tls/options.h"
#include "tls/reality_client.h"
#include "transport/transport_config.h"

namespace quorb::transport {

// What the stack reads of the connector.
struct TransportNode {
  std::string name;    // first placeholder of every log line
  std::string server;  // host or address text
  std::uint16_t server_port = 0;
  std::string protocol_name;  // the kind's log name ("trojan", "vless", "vmess")
};

// A Config refusal of settings the live relay cannot carry; none otherwise.
std::optional<net::ConnectorError> transport_refusal(const TrojanTransportConfig& settings);

// "{server}:{port}", written as is.
std::string node_address(const TransportNode& node);
// tls_alpn split at "," with each piece trimmed; empty pieces dropped.
std::vector<std::string> alpn_list(const std::optional<std::string>& tls_alpn);
// tls_sni trimmed when that leaves text; else the server.
std::string tls_server_name(const TrojanTransportConfig& settings, std::string_view server);
// ws_host trimmed when that leaves text; else tls_sni as configured; else the server.
std::string ws_connect_host(const TrojanTransportConfig& settings, std::string_view server);
// ws_path trimmed, or "/" when absent or blank.
std::string ws_request_path(const TrojanTransportConfig& settings);
// gRPC: "/{service}/Tun" (service trimmed, "GunService" when absent or blank);
// HTTP/2: ws_path trimmed, or "/" when absent or blank.
std::string h2_request_path(const TrojanTransportConfig& settings);
// ws_host trimmed when that leaves text; else tls_sni as configured; else the
// REALITY server name when REALITY is set; else the server. An IPv6 literal
// is bracketed.
std::string h2_authority(const TrojanTransportConfig& settings, std::string_view server);

// The REALITY options of settings with a REALITY block: the ALPN list, or
// "h2" alone for gRPC when it is empty; Config "unsupported REALITY keyshare:
// '{}'" for an unknown key share.
net::ConnectorResult<tls::RealityClientOptions> reality_client_options(const TrojanTransportConfig& settings);

// The REALITY block of settings made ready once for every dial of a node.
// A refusal is kept and returned by each dial at its step (after the TCP
// connection).
struct PreparedReality {
  // The options, or the key share's refusal.
  net::ConnectorResult<tls::RealityClientOptions> options;
  // For valid options the decoded server key and short id; else Config
  // "invalid REALITY config (...): {error}" (the options' own refusal when
  // they failed).
  net::ConnectorResult<tls::RealityKeys> keys;

  // settings must hold a REALITY block.
  static PreparedReality make(const TrojanTransportConfig& settings);
};

// Dials the node and stacks the layers the settings ask for; without
// settings the result is the protected TCP stream. reality is the
// preparation of settings' REALITY block; when it is null the block is
// prepared for this dial alone.
boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> dial_transport(
    const TransportNode& node, std::string_view target_host, std::uint16_t target_port,
    const TrojanTransportConfig* settings, const PreparedReality* reality,
    const net::HostResolver& resolver = net::system_resolve);
boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> dial_transport(
    const TransportNode& node, std::string_view target_host, std::uint16_t target_port,
    const TrojanTransportConfig* settings, const net::HostResolver& resolver = net::system_resolve);

}  // namespace quorb::transport
