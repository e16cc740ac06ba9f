#include "proxy/routing.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "net/protected_dial.h"
#include "net/tcp_stream.h"
#include "policy/ip.h"
#include "proxy/log.h"

namespace quorb::proxy {

LoopbackClass classify_loopback_target(std::string_view host) {
  std::string_view t = trim_white_space(host);
  while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  const std::string name = ascii_lower(t);

  if (auto ip = policy::IpAddress::parse(name)) {
    auto o = ip->octets();
    if (ip->is_v4() ? o[0] == 127 : *ip == policy::IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}))
      return LoopbackClass::LoopbackLiteral;
    return LoopbackClass::NotLoopback;
  }
  if (name == "localhost") return LoopbackClass::LoopbackLiteral;
  if (name.starts_with("localhost.") || name.ends_with(".localhost") || name.find(".localhost.") != std::string::npos)
    return LoopbackClass::LocalhostName;
  return LoopbackClass::NotLoopback;
}

policy::RouteDecision decide_route(const policy::SharedPolicy& policy, const EventSinkPtr& sink,
                                   std::string_view host, std::uint16_t port, std::string_view source_label) {
  policy::RouteDecision decision;
  auto cls = classify_loopback_target(host);
  if (cls != LoopbackClass::NotLoopback) {
    const bool literal = cls == LoopbackClass::LoopbackLiteral;
    std::string_view strategy = literal ? "direct_local" : "fast_reject";
    local_proxy_log().info("loopback_probe source='{}' target='{}:{}' strategy='{}'", source_label, host, port,
                           strategy);
    decision.action = literal ? policy::RuleAction::direct() : policy::RuleAction::reject();
    decision.explanation = {"category=loopback_probe", fmt::format("strategy={}", strategy),
                            fmt::format("special_route_source={}", source_label)};
    decision.mode = policy::ProxyMode::Rule;
  } else {
    policy::RouteQuery query;
    query.domain = std::string(host);
    query.port = port;
    decision = policy.decide(query);
  }
  emit_route_decision(sink, decision, host, port, source_label);
  return decision;
}

boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> connect_direct_target(std::string host,
                                                                                        std::uint16_t port) {
  auto socket = co_await net::connect_protected_tcp(fmt::format("{}:{}", host, port));
  if (!socket) co_return std::unexpected(net::ConnectorError::connect(std::move(socket.error())));
  co_return std::make_unique<net::TcpStream>(std::move(*socket));
}

namespace {

bool early_close_kind(IoErrorKind k) {
  return k == IoErrorKind::ConnectionReset || k == IoErrorKind::ConnectionAborted || k == IoErrorKind::NotConnected ||
         k == IoErrorKind::BrokenPipe || k == IoErrorKind::UnexpectedEof;
}

}  // namespace

std::string_view relay_error_category(const net::ConnectorError& error) {
  using Kind = net::ConnectorError::Kind;
  switch (error.kind()) {
    case Kind::Handshake: return "handshake_error";
    case Kind::Config: return "config_error";
    case Kind::Mux: return "mux_error";
    case Kind::Connect:
    case Kind::Relay: break;
  }
  const IoError& io = *error.io_error();
  switch (io.kind()) {
    case IoErrorKind::ConnectionReset: return "connection_reset";
    case IoErrorKind::ConnectionAborted: return "connection_aborted";
    case IoErrorKind::NotConnected: return "not_connected";
    case IoErrorKind::BrokenPipe: return "broken_pipe";
    case IoErrorKind::TimedOut: return "timed_out";
    case IoErrorKind::UnexpectedEof: return "unexpected_eof";
    default: break;
  }
  switch (io.os_error()) {
    case 10054: return "wsa_connection_reset";
    case 10053: return "wsa_connection_aborted";
    case 995: return "operation_aborted";
    default: return "io_error";
  }
}

bool relay_closed_early(const net::ConnectorError& error) {
  if (error.kind() != net::ConnectorError::Kind::Relay) return false;
  const IoError& io = *error.io_error();
  return early_close_kind(io.kind()) || io.os_error() == 10053 || io.os_error() == 10054 || io.os_error() == 995;
}

void report_relay_error(const EventSinkPtr& sink, std::string_view source, std::string_view protocol,
                        std::string_view host, std::uint16_t port, const net::ConnectorError& error) {
  auto category = relay_error_category(error);
  auto detail = error.to_string();
  if (relay_closed_early(error)) {
    local_proxy_log().debug("relay closed early source='{}' protocol='{}' target='{}:{}' category='{}' detail='{}'",
                            source, protocol, host, port, category, detail);
  } else {
    local_proxy_log().warn("relay failed source='{}' protocol='{}' target='{}:{}' category='{}' detail='{}'", source,
                           protocol, host, port, category, detail);
    emit_error_event(sink, source, fmt::format("{}:{} [{}] ({})", host, port, category, detail));
  }
  emit_connection_closed(sink, protocol, host, 0, 0);
}

}  // namespace quorb::proxy
