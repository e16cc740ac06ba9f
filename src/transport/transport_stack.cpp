/*
 * Dials a node and stacks its layers in a fixed order: a protected TCP connection, then REALITY or
 * TLS, then WebSocket or an HTTP/2 request stream. Settings the relay cannot carry are refused
 * before any connection is made. Hosts, paths, authority and ALPN come from helpers that trim
 * optional settings and fall back along a chain. REALITY options and keys can be prepared once in
 * PreparedReality and reused by every dial; when none is given, a dial prepares its own. Each
 * failure becomes a ConnectorError of kind Config, Connect or Handshake.
 */
#include "transport/transport_stack.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/utf8.h"
#include "net/tcp_stream.h"
#include "base/log.h"
#include "tls/options.h"
#include "tls/reality_client.h"
#include "tls/reality_stream.h"
#include "tls/tls_stream.h"
#include "transport/h2_client.h"
#include "transport/h2_transport_stream.h"
#include "transport/host_text.h"
#include "transport/websocket.h"

namespace quorb::transport {
namespace asio = boost::asio;

namespace {

// The trimmed text when it is not blank.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// An absent or blank service name gives "GunService", so the path becomes "/GunService/Tun".
std::string grpc_service(const TrojanTransportConfig& s) { return trimmed(s.grpc_service_name).value_or("GunService"); }

}  // namespace

namespace {

// TLS over the TCP stream, with the options the settings give.
asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> tls_layer(const TransportNode& node,
                                                                     const TrojanTransportConfig& s,
                                                                     net::ProxyStreamPtr stream) {
  using net::ConnectorError;
  auto log = proxy_stream_logger();
  tls::TlsClientOptions options;
  options.alpn = alpn_list(s.tls_alpn);
  // The fingerprint is passed on even when blank; only the debug log below tests the trimmed
  // value.
  options.fingerprint = s.tls_fingerprint.value_or("");
  options.server_name = tls_server_name(s, node.server);
  options.allow_insecure = s.allow_insecure;
  options.disable_sni = s.disable_sni;
  if (trimmed(s.tls_fingerprint))
    log->debug("proxy connector '{}' tls_fingerprint='{}' for {}: the TLS client's own ClientHello profile is in use",
               node.name, *s.tls_fingerprint, node.protocol_name);
  auto ca_path = trimmed(s.ca_cert_path);
  // A CA path that is still non-blank after trimming selects the build that loads that file;
  // otherwise the default build is used.
  auto client =
      ca_path ? tls::build_tls_client_config_with_ca_path(options, *ca_path) : tls::build_tls_client_config(options);
  // A client config that cannot be built is a Config error, while a failed connect below is a
  // Handshake error.
  if (!client) co_return std::unexpected(ConnectorError::config(client.error().to_string()));
  auto connected = co_await tls::tls_connect(std::move(stream), *client);
  if (!connected) co_return std::unexpected(ConnectorError::handshake(connected.error().to_string()));
  log->info("proxy connector '{}' established TLS transport to {} with server_name='{}'", node.name, node_address(node),
            *options.server_name);
  co_return std::move(*connected);
}

// Config "{context}: {error}" for REALITY options the validator refuses.
net::ConnectorError invalid_reality(const tls::RealityClientOptions& options, const tls::TlsTransportError& e) {
  return net::ConnectorError::config(
      fmt::format("{}: {}", tls::reality_error_context("invalid REALITY config", options), e.to_string()));
}

}  // namespace

net::ConnectorResult<tls::RealityClientOptions> reality_client_options(const TrojanTransportConfig& s) {
  // Precondition: s.reality is set, because it is dereferenced without a check.
  const TrojanRealityConfig& r = *s.reality;
  // The key share is parsed first; its error is returned unchanged and no options are built.
  auto keyshare = tls::parse_reality_keyshare(r.keyshare);
  if (!keyshare) return std::unexpected(std::move(keyshare.error()));
  tls::RealityClientOptions options;
  options.server_name = r.server_name;
  options.public_key = r.public_key;
  options.short_id = r.short_id;
  options.fingerprint = r.fingerprint;
  options.alpn = alpn_list(s.tls_alpn);
  // gRPC with no configured ALPN offers "h2" alone. Plain HTTP/2 over REALITY never gets here,
  // because transport_refusal rejects it.
  if (options.alpn.empty() && s.transport == TransportKind::Grpc) options.alpn.emplace_back("h2");
  options.spider_x = r.spider_x;
  options.keyshare = *keyshare;
  return options;
}

PreparedReality PreparedReality::make(const TrojanTransportConfig& s) {
  PreparedReality p;
  p.options = reality_client_options(s);
  if (!p.options) {
    // Both fields carry the options' error, so either one reports the same refusal.
    p.keys = std::unexpected(p.options.error());
    return p;
  }
  auto valid = tls::validate_reality_options(*p.options);
  // A validation failure is turned into a TransportResult error, so both failure paths go through
  // invalid_reality below.
  auto keys = valid ? tls::decode_reality_keys(*valid)
                    : tls::TransportResult<tls::RealityKeys>(std::unexpected(std::move(valid.error())));
  if (keys)
    p.keys = *keys;
  else
    p.keys = std::unexpected(invalid_reality(*p.options, keys.error()));
  return p;
}

namespace {

// REALITY over the TCP stream. With the "auto" key share a failed first
// handshake (hybrid group offered first) is retried once, x25519 only, on a
// new TCP connection.
asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> reality_layer(const TransportNode& node,
                                                                         const TrojanTransportConfig& s,
                                                                         const PreparedReality& prepared,
                                                                         net::ProxyStreamPtr stream,
                                                                         const std::string& addr,
                                                                         const net::HostResolver& resolver) {
  using net::ConnectorError;
  auto log = proxy_stream_logger();
  // Errors kept in the preparation come out here, after the TCP connection is already open.
  if (!prepared.options) co_return std::unexpected(prepared.options.error());
  const tls::RealityClientOptions& options = *prepared.options;
  tls::reality_fingerprint_profile(node.name, s.reality->fingerprint);

  if (!prepared.keys) co_return std::unexpected(prepared.keys.error());
  const tls::RealityKeys& keys = *prepared.keys;
  // The first attempt uses the configured key share; Auto offers the hybrid group first.
  auto first = co_await tls::reality_connect(std::move(stream), options, keys);
  if (first) {
    log->info("proxy connector '{}' established REALITY transport to {} with server_name='{}' keyshare='{}'", node.name,
              addr, s.reality->server_name, tls::reality_keyshare_name(options.keyshare));
    co_return std::move(*first);
  }
  const std::string first_error = first.error().to_string();
  // Only Auto retries. A forced share fails at once, with a hint chosen by which share was forced.
  if (options.keyshare != tls::RealityKeyShare::Auto) {
    const char* hint = options.keyshare == tls::RealityKeyShare::X25519
                           ? "; forced x25519 failed, check REALITY public_key/short_id/server_name/fingerprint/alpn"
                           : "; forced x25519mlkem768 failed, so this node or its REALITY stack may not support the "
                             "hybrid group; retry with reality_keyshare=auto or x25519";
    co_return std::unexpected(ConnectorError::handshake(fmt::format(
        "{}: {}{}", tls::reality_error_context("REALITY TLS handshake failed", options), first_error, hint)));
  }

  log->warn("proxy connector '{}' REALITY auto keyshare failed with hybrid first attempt ({}); retrying x25519-only",
            node.name, first_error);
  // The first stream was moved into the failed handshake, so the retry needs a fresh TCP
  // connection to the same address.
  auto socket = co_await net::connect_protected_tcp(addr, resolver);
  if (!socket) {
    log->error("proxy connector '{}' failed to reconnect to {} for REALITY x25519 fallback: {}", node.name, addr,
               socket.error().to_string());
    co_return std::unexpected(ConnectorError::connect(socket.error()));
  }
  // The retry copies the options and changes only the key share; the decoded keys are reused.
  tls::RealityClientOptions retry = options;
  retry.keyshare = tls::RealityKeyShare::X25519;
  auto second =
      co_await tls::reality_connect(std::make_unique<net::TcpStream>(std::move(*socket)), std::move(retry), keys);
  if (!second) {
    // Both attempts' errors go into one Handshake message.
    co_return std::unexpected(ConnectorError::handshake(fmt::format(
        "{}; hybrid attempt error: {}; x25519 fallback error: {}",
        tls::reality_error_context("REALITY auto keyshare failed", options), first_error, second.error().to_string())));
  }
  log->info("proxy connector '{}' established REALITY transport to {} with server_name='{}' keyshare='{}'", node.name,
            addr, s.reality->server_name, tls::reality_keyshare_name(options.keyshare));
  co_return std::move(*second);
}

}  // namespace

std::optional<net::ConnectorError> transport_refusal(const TrojanTransportConfig& s) {
  using net::ConnectorError;
  // With REALITY, only Tcp and Grpc pass; each other kind gets its own Config message.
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
  // Without REALITY, only HttpUpgrade and SplitHttp are refused. Tcp, WebSocket, Http2 and Grpc
  // pass.
  if (s.transport == TransportKind::HttpUpgrade)
    return ConnectorError::config("HTTPUpgrade transport is parsed but not supported by the live relay yet");
  if (s.transport == TransportKind::SplitHttp)
    return ConnectorError::config("SplitHTTP/XHTTP transport is parsed but not supported by the live relay yet");
  return std::nullopt;
}

// An IPv6 server is not bracketed here, unlike in h2_authority: "::1" with port 443 gives
// "::1:443".
std::string node_address(const TransportNode& node) { return fmt::format("{}:{}", node.server, node.server_port); }

std::vector<std::string> alpn_list(const std::optional<std::string>& tls_alpn) {
  std::vector<std::string> out;
  if (!tls_alpn) return out;
  std::string_view rest = *tls_alpn;
  // " h2, ,http/1.1," gives ["h2", "http/1.1"]: blank pieces and the trailing empty piece are
  // dropped; an absent value gives an empty list.
  for (;;) {
    auto comma = rest.find(',');
    auto piece = trim_white_space(rest.substr(0, comma));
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
  // Unlike ws_host, tls_sni is used untrimmed, so a blank value is returned as it is.
  if (s.tls_sni) return *s.tls_sni;
  return std::string(server);
}

std::string ws_request_path(const TrojanTransportConfig& s) { return trimmed(s.ws_path).value_or("/"); }

std::string h2_request_path(const TrojanTransportConfig& s) {
  // A service of " Foo " is trimmed, giving "/Foo/Tun"; ws_path is ignored for gRPC.
  if (s.transport == TransportKind::Grpc) return fmt::format("/{}/Tun", grpc_service(s));
  return trimmed(s.ws_path).value_or("/");
}

std::string h2_authority(const TrojanTransportConfig& s, std::string_view server) {
  // ws_host is tested and then read through a second trimmed call; tls_sni is taken without
  // trimming.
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
  // A null preparation makes the REALITY block get prepared anew on every dial through this
  // overload.
  co_return co_await dial_transport(node, target_host, target_port, settings, nullptr, resolver);
}

asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> dial_transport(const TransportNode& node,
                                                                          std::string_view target_host,
                                                                          std::uint16_t target_port,
                                                                          const TrojanTransportConfig* settings,
                                                                          const PreparedReality* reality,
                                                                          const net::HostResolver& resolver) {
  using net::ConnectorError;
  auto log = proxy_stream_logger();
  // The refusal check runs before any socket is opened; with no settings there is nothing to
  // refuse.
  if (settings)
    if (auto refusal = transport_refusal(*settings)) co_return std::unexpected(std::move(*refusal));

  const std::string addr = node_address(node);
  log->info("proxy connector '{}' starting {} live transport connect: local target {}:{} via {}", node.name,
            node.protocol_name, target_host, target_port, addr);
  auto socket = co_await net::connect_protected_tcp(addr, resolver);
  if (!socket) {
    log->error("proxy connector '{}' failed to connect to {} for {}:{}: {}", node.name, addr, target_host, target_port,
               socket.error().to_string());
    co_return std::unexpected(ConnectorError::connect(socket.error()));
  }
  net::ProxyStreamPtr stream = std::make_unique<net::TcpStream>(std::move(*socket));
  // Without settings the caller gets the bare protected TCP stream.
  if (!settings) co_return stream;
  const TrojanTransportConfig& s = *settings;

  // Security layer.
  if (s.reality) {
    std::optional<PreparedReality> here;
    // here lives until this coroutine ends, so the pointer stays valid through reality_layer.
    if (!reality) reality = &here.emplace(PreparedReality::make(s));
    auto secured = co_await reality_layer(node, s, *reality, std::move(stream), addr, resolver);
    if (!secured) co_return std::unexpected(std::move(secured.error()));
    stream = std::move(*secured);
  } else if (s.tls_enabled) {
    auto tls_stream = co_await tls_layer(node, s, std::move(stream));
    if (!tls_stream) co_return std::unexpected(std::move(tls_stream.error()));
    stream = std::move(*tls_stream);
  }

  // Upper layer.
  switch (s.transport) {
    case TransportKind::WebSocket: {
      WsClientConfig config;
      config.path = ws_request_path(s);
      std::string host = ws_connect_host(s, node.server);
      // The path is copied before config is moved into the connect call, so the log line can still
      // print it.
      std::string path = config.path;
      auto ws = co_await websocket_connect(std::move(stream), host, node.server_port, s.tls_enabled, std::move(config));
      // The WebSocket error is plain text, reported as a Handshake error.
      if (!ws) co_return std::unexpected(ConnectorError::handshake(ws.error()));
      log->info("proxy connector '{}' established WebSocket transport host='{}' path='{}'", node.name, host, path);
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
      // The connection is handed to a spawned task before the request goes out; only the sender
      // stays here.
      spawn_h2_carrier_task(std::move(hs->connection));
      auto opened = co_await open_h2_transport_stream(hs->sender, authority, path, grpc);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      // For gRPC the log prints the "<service>/Tun" placeholder rather than the actual path.
      log->info("proxy connector '{}' established {} transport authority='{}' path='{}'", node.name,
                grpc ? "gRPC" : "HTTP/2", authority, grpc ? "<service>/Tun" : "configured");
      co_return std::move(*opened);
    }
    // Tcp returns the secured stream as is. HttpUpgrade and SplitHttp never get here, because the
    // refusal check already returned for them.
    default:
      co_return stream;
  }
}

}  // namespace quorb::transport
