#include "transport/transport_stack.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "net/tcp_stream.h"
#include "transport/h2_client.h"
#include "transport/h2_transport_stream.h"
#include "transport/host_text.h"
#include "transport/log.h"
#include "transport/websocket.h"

namespace quorb::transport {
namespace asio = boost::asio;

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The trimmed text when it is not blank.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string grpc_service(const TrojanTransportConfig& s) { return trimmed(s.grpc_service_name).value_or("GunService"); }

}  // namespace

std::optional<net::ConnectorError> transport_refusal(const TrojanTransportConfig& s) {
  using net::ConnectorError;
  if (s.reality) {
    switch (s.transport) {
      case TransportKind::WebSocket:
        return ConnectorError::config("REALITY over WebSocket is not supported by the live relay; use tcp/raw or grpc");
      case TransportKind::Http2:
        return ConnectorError::config("REALITY over H2 is not supported; use tcp/raw or grpc");
      case TransportKind::HttpUpgrade:
        return ConnectorError::config(
            "REALITY over HTTPUpgrade is not supported by the live relay; use tcp/raw or grpc");
      case TransportKind::SplitHttp:
        return ConnectorError::config("SplitHTTP/XHTTP REALITY is parsed but not supported by the live relay yet");
      case TransportKind::Tcp:
      case TransportKind::Grpc:
        return std::nullopt;
    }
  }
  if (s.transport == TransportKind::HttpUpgrade)
    return ConnectorError::config("HTTPUpgrade transport is parsed but not supported by the live relay yet");
  if (s.transport == TransportKind::SplitHttp)
    return ConnectorError::config("SplitHTTP/XHTTP transport is parsed but not supported by the live relay yet");
  return std::nullopt;
}

std::string node_address(const TransportNode& node) { return fmt::format("{}:{}", node.server, node.server_port); }

std::vector<std::string> alpn_list(const std::optional<std::string>& tls_alpn) {
  std::vector<std::string> out;
  if (!tls_alpn) return out;
  std::string_view rest = *tls_alpn;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string tls_server_name(const TrojanTransportConfig& s, std::string_view server) {
  return trimmed(s.tls_sni).value_or(std::string(server));
}

std::string ws_connect_host(const TrojanTransportConfig& s, std::string_view server) {
  if (auto host = trimmed(s.ws_host)) return *host;
  if (s.tls_sni) return *s.tls_sni;
  return std::string(server);
}

std::string ws_request_path(const TrojanTransportConfig& s) { return trimmed(s.ws_path).value_or("/"); }

std::string h2_request_path(const TrojanTransportConfig& s) {
  if (s.transport == TransportKind::Grpc) return fmt::format("/{}/Tun", grpc_service(s));
  return trimmed(s.ws_path).value_or("/");
}

std::string h2_authority(const TrojanTransportConfig& s, std::string_view server) {
  std::string host = trimmed(s.ws_host) ? *trimmed(s.ws_host)
                     : s.tls_sni        ? *s.tls_sni
                     : s.reality        ? s.reality->server_name
                                        : std::string(server);
  return authority_host(host);
}

asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> dial_transport(const TransportNode& node,
                                                                          std::string_view target_host,
                                                                          std::uint16_t target_port,
                                                                          const TrojanTransportConfig* settings,
                                                                          const net::HostResolver& resolver) {
  using net::ConnectorError;
  auto& log = proxy_stream_log();
  if (settings)
    if (auto refusal = transport_refusal(*settings)) co_return std::unexpected(std::move(*refusal));

  const std::string addr = node_address(node);
  log.info("proxy connector '{}' starting {} live transport connect: local target {}:{} via {}", node.name,
           node.protocol_name, target_host, target_port, addr);
  auto socket = co_await net::connect_protected_tcp(addr, resolver);
  if (!socket) {
    log.error("proxy connector '{}' failed to connect to {} for {}:{}: {}", node.name, addr, target_host, target_port,
              socket.error().to_string());
    co_return std::unexpected(ConnectorError::connect(socket.error()));
  }
  net::ProxyStreamPtr stream = std::make_unique<net::TcpStream>(std::move(*socket));
  if (!settings) co_return stream;
  const TrojanTransportConfig& s = *settings;

  // Security layer.
  if (s.reality) {
    // TODO(reality): REALITY handshake with the auto key-share fallback, once the REALITY client lands.
    co_return std::unexpected(ConnectorError::config("REALITY client is not available in this build"));
  } else if (s.tls_enabled) {
    // TODO(tls): client options, configuration builder and tls_connect, once the TLS engine lands.
    co_return std::unexpected(ConnectorError::config("TLS client is not available in this build"));
  }

  // Upper layer.
  switch (s.transport) {
    case TransportKind::WebSocket: {
      WsClientConfig config;
      config.path = ws_request_path(s);
      std::string host = ws_connect_host(s, node.server);
      std::string path = config.path;
      auto ws = co_await websocket_connect(std::move(stream), host, node.server_port, s.tls_enabled, std::move(config));
      if (!ws) co_return std::unexpected(ConnectorError::handshake(ws.error()));
      log.info("proxy connector '{}' established WebSocket transport host='{}' path='{}'", node.name, host, path);
      co_return std::move(*ws);
    }
    case TransportKind::Http2:
    case TransportKind::Grpc: {
      const bool grpc = s.transport == TransportKind::Grpc;
      std::string path = h2_request_path(s);
      std::string authority = h2_authority(s, node.server);
      auto hs = co_await h2_client_handshake(std::move(stream));
      if (!hs)
        co_return std::unexpected(
            ConnectorError::handshake(fmt::format("h2 client handshake failed: {}", hs.error().to_string())));
      spawn_h2_carrier_task(std::move(hs->connection), co_await asio::this_coro::executor);
      auto opened = co_await open_h2_transport_stream(hs->sender, authority, path, grpc);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      log.info("proxy connector '{}' established {} transport authority='{}' path='{}'", node.name,
               grpc ? "gRPC" : "HTTP/2", authority, grpc ? "<service>/Tun" : "configured");
      co_return std::move(*opened);
    }
    default:
      co_return stream;
  }
}

}  // namespace quorb::transport
