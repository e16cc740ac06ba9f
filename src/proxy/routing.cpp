/*
 * Decides where the local proxy sends a target and keeps connections from looping back into its
 * own listener. decide_route answers loopback probes itself and asks the shared policy for
 * everything else. The listener checks compare an address, or a host as the client wrote it, with
 * the listener's endpoint. connect_direct_target repeats that check on the address the dial
 * actually reached. The remaining functions turn a relay's ConnectorError into a category, decide
 * whether it only means the peer left, and log and report it.
 */
#include "proxy/routing.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "net/protected_dial.h"
#include "net/tcp_stream.h"
#include "policy/ip.h"
#include "policy/matcher.h"
#include "proxy/log.h"

namespace quorb::proxy {

LoopbackClass classify_loopback_target(std::string_view host) {
  // Brackets are stripped repeatedly from both ends, then trailing dots, so " [::1] " becomes
  // "::1" and "Foo.LocalHost." becomes "foo.localhost".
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
  // Names such as "localhost.example" or "a.localhost" get LocalhostName, which decide_route
  // rejects instead of dialling locally.
  if (name.starts_with("localhost.") || name.ends_with(".localhost") || name.find(".localhost.") != std::string::npos)
    return LoopbackClass::LocalhostName;
  return LoopbackClass::NotLoopback;
}

policy::RouteDecision decide_route(const policy::SharedPolicy& policy, const EventSinkPtr& sink,
                                   std::string_view host, std::uint16_t port, std::string_view source_label) {
  policy::RouteDecision decision;
  auto cls = classify_loopback_target(host);
  // Loopback targets never reach the policy. A literal loopback goes direct, and a localhost-style
  // name is rejected at once. The decision is marked Rule mode, with an explanation naming the
  // strategy.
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
    // The policy sees the host only as a domain, plus the port, even when the host is an IP
    // literal.
    policy::RouteQuery query;
    query.domain = std::string(host);
    query.port = port;
    decision = policy.decide(query);
  }
  emit_route_decision(sink, decision, host, port, source_label);
  return decision;
}

namespace {

boost::asio::ip::address unmapped(const boost::asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

// Loopback, unspecified (which Linux connects to the host itself), or an
// address of one of this host's interfaces.
bool is_local_address(const boost::asio::ip::address& ip) {
  if (ip.is_loopback() || ip.is_unspecified()) return true;
  ifaddrs* list = nullptr;
  // If the interface list cannot be read, only loopback and unspecified addresses count as local.
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  // The scan stops at the first match and passes over entries without an address or of the other
  // family.
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET && ip.is_v4()) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // ntohl brings the kernel's network-order address into the host order that to_uint uses.
      found = ntohl(in->sin_addr.s_addr) == ip.to_v4().to_uint();
    } else if (a->ifa_addr->sa_family == AF_INET6 && ip.is_v6()) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      found = std::memcmp(in6->sin6_addr.s6_addr, ip.to_v6().to_bytes().data(), 16) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

bool reaches_listener(const boost::asio::ip::address& target, std::uint16_t port,
                      const boost::asio::ip::tcp::endpoint& listener) {
  // A different port never reaches the listener, whatever the addresses.
  if (port != listener.port()) return false;
  const auto ip = unmapped(target);
  const auto own = unmapped(listener.address());
  if (ip == own) return true;
  if (own.is_unspecified()) return is_local_address(ip);
  // An unspecified target reaches a loopback or local listener.
  return ip.is_unspecified() && is_local_address(own);
}

bool targets_listener(std::string_view host, std::uint16_t port, const boost::asio::ip::tcp::endpoint& listener) {
  if (port != listener.port()) return false;
  std::string_view text = trim_white_space(host);
  // Only one outer pair of brackets is removed, so "[::1]" parses as ::1.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (ascii_iequal(policy::without_root_dot(text), "localhost"))
    return reaches_listener(boost::asio::ip::address_v4::loopback(), port, listener) ||
           reaches_listener(boost::asio::ip::address_v6::loopback(), port, listener);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(text), ec);
  // Any host that does not parse as an address yields false.
  return !ec && reaches_listener(ip, port, listener);
}

boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> connect_direct_target(
    std::string host, std::uint16_t port, std::optional<boost::asio::ip::tcp::endpoint> listener) {
  // An IPv6 literal goes in brackets, so that the dial sees a literal.
  const bool v6_literal = host.find(':') != std::string::npos && host.front() != '[';
  const std::string addr = v6_literal ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  auto socket = co_await net::connect_protected_tcp(addr);
  if (!socket) co_return std::unexpected(net::ConnectorError::connect(std::move(socket.error())));
  boost::system::error_code ec;
  const auto remote = socket->remote_endpoint(ec);
  // The check uses the peer address the connection actually reached, so a name resolving to the
  // listener is caught. When remote_endpoint fails, the check is skipped.
  if (listener && !ec && reaches_listener(remote.address(), remote.port(), *listener))
    co_return std::unexpected(net::ConnectorError::connect(
        IoError(IoErrorKind::PermissionDenied, "target is the local proxy's own listener")));
  // A target that vanished without a FIN is found by the kernel's probes.
  socket->set_option(boost::asio::socket_base::keep_alive(true), ec);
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
  // The code reads an I/O error from Connect and Relay errors.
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
  // Kinds not matched above fall back to the raw OS code, and unlisted codes become io_error.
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
  // These are the kinds and codes that have their own categories above, except TimedOut, so a
  // relay ended by a time limit is reported as a failure.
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
  // This is sent after either branch, so every reported relay error also closes the connection in
  // the sink.
  emit_connection_closed(sink, protocol, host, 0, 0);
}

}  // namespace quorb::proxy
