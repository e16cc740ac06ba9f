// The TCP path: the accept loop and one task per connection that screens
// it, asks the route decision, connects (direct, SOCKS5 bridge or
// connector), relays and reports.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/timeout.h"
#include "net/protected_dial.h"
#include "net/target_address.h"
#include "net/tcp_stream.h"
#include "proxy/relay.h"
#include "tun/detail/internal.h"
#include "tun/engine.h"
#include "tun/socks5_bridge.h"

namespace quorb::tun::detail {

namespace asio = boost::asio;
using net::ConnectorError;
using telemetry::SdkEvent;

namespace {

// Floor for the proxied relay's idle timeout: a configured value below 100 ms, zero included, is
// raised to 100 ms.
constexpr auto kMinIdle = std::chrono::milliseconds(100);

// Timeouts and cache fast-fails are both reported as connect errors of kind TimedOut.
ConnectorError timed_out(std::string text) { return ConnectorError::connect(IoError(IoErrorKind::TimedOut, std::move(text))); }

// A default outcome carrying only the error, for failures before any relay started.
proxy::RelayOutcome failed_outcome(ConnectorError error) {
  proxy::RelayOutcome outcome;
  outcome.error = std::move(error);
  return outcome;
}

// Remembers whether the open counter was raised, so the handler raises the close counter only for
// streams counted as opened.
struct Opened {
  const Reporting* report;
  bool opened = false;
  void open(std::string_view counter) {
    // Without a collector, nothing is counted and opened stays false, so the handler's later
    // tcp_closed() calls happen only when stats exists.
    if (!report->stats) return;
    report->stats->tcp_opened();
    report->stats->incr(counter);
    opened = true;
  }
};

// The kernel's keep-alive on a direct target's socket, with the stack's
// times (whole seconds, at least 1); a refusal is logged and not fatal.
void keep_alive(asio::ip::tcp::socket& socket, const netstack::TcpKeepAlive& k) {
  // A zero or negative idle time leaves the socket's keep-alive settings untouched.
  if (k.idle <= netstack::Duration{0}) return;
  const auto secs = [](netstack::Duration d) {
    // Rounds up to whole seconds, at least 1: 1500 ms gives 2, and 200 ms gives 1.
    return static_cast<int>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count()));
  };
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  // Each option is set only after the previous one succeeded. The first refusal stops the chain
  // and is the one logged.
  if (!ec) socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(secs(k.idle)), ec);
  if (!ec) socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(secs(k.interval)), ec);
  if (!ec)
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(static_cast<int>(k.probes)), ec);
  if (ec) tun_log().debug("TCP keep-alive not set on a direct target's socket: {}", ec.message());
}

// An address target is dialled as it is; a domain is looked up.
asio::awaitable<IoResult<asio::ip::tcp::socket>> dial_direct(net::TargetAddress target, std::uint16_t port) {
  using Kind = net::TargetAddress::Kind;
  // A domain goes to connect_protected_tcp as host-and-port text, which resolves and connects it.
  if (target.kind() == Kind::Domain) {
    auto r = co_await net::connect_protected_tcp(target_text(target.domain_name(), port));
    co_return r;
  }
  asio::ip::address ip;
  if (target.kind() == Kind::Ipv4) {
    ip = asio::ip::make_address_v4(target.ipv4_bytes());
  } else {
    ip = asio::ip::make_address_v6(target.ipv6_bytes());
  }
  // A single endpoint built from the target's raw bytes, so no lookup happens.
  net::TcpEndpoints addrs{asio::ip::tcp::endpoint(ip, port)};
  auto r = co_await net::connect_addrs_protected(std::move(addrs));
  co_return r;
}

asio::awaitable<proxy::RelayOutcome> relay_direct(std::shared_ptr<TcpPath> path, netstack::TcpStream* tun,
                                                  std::string host, net::TargetAddress address, std::uint16_t port,
                                                  Opened* opened) {
  // Direct streams are counted and announced before the dial. A failed dial therefore still counts
  // as opened, and the handler later counts it as closed.
  opened->open("direct");
  path->report.emit({SdkEvent::ConnectionEstablished{"direct", host, port}});
  auto socket = co_await dial_direct(std::move(address), port);
  if (!socket) {
    auto failed = failed_outcome(ConnectorError::connect(std::move(socket.error())));
    co_return failed;
  }
  // Applied before the relay, which has no idle limit of its own below.
  keep_alive(*socket, path->settings.keepalive);
  net::TcpStream target(std::move(*socket));
  proxy::RelayLimits limits;
  // No idle limit and no stop signal; the end of the TUN-side connection
  // (reset, the stack stopped) ends it even when the target stays silent.
  limits.watch = [tun] { return tun->wait_failed(); };
  auto outcome = co_await proxy::relay_streams(*tun, target, limits);
  co_return outcome;
}

// Limits for proxied relays: an idle timeout and the runtime's stop signal, each with its own
// error text, so the failure says which one ended the relay.
proxy::RelayLimits proxied_limits(const TcpPath& path, const std::shared_ptr<StopSignal>& stop) {
  proxy::RelayLimits limits;
  const auto idle = std::max<std::chrono::nanoseconds>(path.settings.tcp_idle_timeout, kMinIdle);
  limits.idle = bounded(idle);
  limits.idle_error = IoError(IoErrorKind::TimedOut, fmt::format("TCP relay idle timeout after {}", duration_text(idle)));
  limits.stop = stop;
  limits.stop_error = IoError(IoErrorKind::Interrupted, "TCP relay cancelled by TUN runtime stop");
  return limits;
}

// How a proxied connection goes out: through the local proxy's SOCKS5 port
// or through the connector.
struct ProxiedWay {
  std::string label;        // failed-target key's route label
  std::string protocol;     // counter and ConnectionEstablished protocol
  std::string source;       // of the fast-fail event
  std::string fast_fail;    // "TCP bridge" / "TCP relay"
  std::string open_timeout; // what timed out
};

// Shared by the bridge way and the connector way. The failed-target cache is checked first.
// Because an asio awaitable does not run until it is awaited, a cache hit skips the connection
// attempt entirely. Otherwise open is awaited under the connect timeout; a timeout or a connect
// error records the key. Later streams to the same label, host and port then fast-fail until the
// TTL passes.
asio::awaitable<proxy::RelayOutcome> relay_proxied(std::shared_ptr<TcpPath> path, netstack::TcpStream* tun,
                                                   std::shared_ptr<const ProxiedWay> way_ptr,
                                                   asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> open,
                                                   std::string host, std::uint16_t port,
                                                   std::shared_ptr<StopSignal> stop, Opened* opened) {
  const auto& s = path->settings;
  const ProxiedWay& way = *way_ptr;
  // E.g. label "local_proxy", host "example.com", port 443 give "local_proxy:example.com:443".
  std::string key = FailedTargetCache::key(way.label, host, port);
  if (path->failed_targets->is_failed(key, s.failed_target_cache_ttl)) {
    path->report.incr("tcp.failed_target_cache_hit");
    path->report.error(way.source, fmt::format("{} fast-failed for {}:{}: target is in failed cache", way.fast_fail,
                                               host, port));
    auto failed = failed_outcome(timed_out("target is in failed cache"));
    co_return failed;
  }
  auto connected = co_await with_timeout(std::move(open), bounded(s.connect_timeout));
  if (!connected) {
    path->failed_targets->record(std::move(key), s.failed_target_cache_ttl);
    auto failed =
        failed_outcome(timed_out(fmt::format("{} timed out after {}", way.open_timeout, duration_text(s.connect_timeout))));
    co_return failed;
  }
  // The open finished in time but failed; its own connector error is passed on unchanged.
  if (!*connected) {
    path->failed_targets->record(std::move(key), s.failed_target_cache_ttl);
    auto failed = failed_outcome(std::move(connected->error()));
    co_return failed;
  }
  // Counted as opened only once upstream is connected, unlike the direct way, which counts before
  // dialling.
  opened->open(way.protocol);
  path->report.emit({SdkEvent::ConnectionEstablished{way.protocol, host, port}});
  // Two unwraps: the outer one for the timeout result, the inner one for the connector result.
  net::ProxyStreamPtr upstream = std::move(**connected);
  // Built per stream, with this stream's own stop signal.
  const auto limits = proxied_limits(*path, stop);
  auto outcome = co_await proxy::relay_streams(*tun, *upstream, limits);
  co_return outcome;
}

// Direct, through the SOCKS5 bridge, or through the connector snapshot.
// target: host in binary form (the address, or the domain behind a fake IP).
asio::awaitable<proxy::RelayOutcome> relay_one_way(std::shared_ptr<TcpPath> path, netstack::TcpStream* tun,
                                                   std::shared_ptr<const connector::ProxyConnector> snapshot,
                                                   std::string host, net::TargetAddress target, std::uint16_t port,
                                                   bool direct, std::shared_ptr<StopSignal> stop, Opened* opened) {
  if (direct) {
    auto outcome = co_await relay_direct(path, tun, host, std::move(target), port, opened);
    co_return outcome;
  }
  // A configured bridge address takes precedence over the connector for every proxied stream.
  if (const auto& bridge = path->settings.local_proxy_bridge_addr) {
    auto way = std::make_shared<const ProxiedWay>(
        ProxiedWay{"local_proxy", "local_proxy_bridge", "tun.tcp_bridge", "TCP bridge", "local proxy bridge connect"});
    auto open = socks5_bridge_connect(*bridge, host, port);
    auto outcome = co_await relay_proxied(path, tun, way, std::move(open), host, port, stop, opened);
    co_return outcome;
  }
  // The connector's protocol name serves as both the cache label and the counter name.
  const std::string protocol(connector::protocol_name(snapshot->kind()));
  auto way =
      std::make_shared<const ProxiedWay>(ProxiedWay{protocol, protocol, "tun.tcp_relay", "TCP relay", "upstream stream open"});
  // target may be the domain behind a fake IP, so the connector receives the name rather than the
  // fake address.
  auto open = snapshot->connect_stream(std::move(target), port);
  auto outcome = co_await relay_proxied(path, tun, way, std::move(open), host, port, stop, opened);
  co_return outcome;
}

// Screens the stream in order: invalid address, stale fake-DNS address, private DNS, policy
// reject. Each screen ends the stream with a decision event or counter. A stream that passes is
// registered in the NAT and session tables, relayed, and reported with its bytes and outcome. Then
// the handler removes its table entries.
asio::awaitable<void> handle_tun_tcp_stream(std::shared_ptr<TcpPath> path, std::unique_ptr<netstack::TcpStream> tun,
                                            asio::ip::tcp::endpoint source, asio::ip::tcp::endpoint destination) {
  const auto& s = path->settings;
  // Loaded once: the protocol name and the connection both come from this snapshot.
  auto snapshot = path->connector->load();
  const auto dst_ip = destination.address();
  const std::uint16_t port = destination.port();
  const std::string dst_text = dst_ip.to_string();

  if (is_invalid_tun_target(to_policy(dst_ip))) {
    path->report.plain_decision(target_text(dst_text, port), "tcp-reject-invalid-target", "Reject invalid TUN TCP target");
    tun_log().debug("rejecting invalid TUN TCP target: {}:{}", dst_text, port);
    co_return;
  }
  std::string host = dst_text;
  // Starts from the literal address; a fake-IP mapping below replaces it with the domain.
  auto target = dst_ip.is_v4() ? net::TargetAddress::ipv4(dst_ip.to_v4().to_bytes())
                               : net::TargetAddress::ipv6(dst_ip.to_v6().to_bytes());
  if (dst_ip.is_v4()) {
    const Ipv4 v4 = dst_ip.to_v4().to_uint();
    // Only IPv4 destinations are looked up in the fake IP pool.
    if (auto domain = path->fake_ip_pool->domain_of(v4)) {
      host = std::move(*domain);
      target = net::TargetAddress::domain(host);
    } else if (path->fake_ip_pool->in_range(v4)) {
      path->report.plain_decision(target_text(dst_text, port), "tcp-reject-stale-fake-dns",
                                  "Reject stale Fake DNS TCP target without an active domain mapping");
      tun_log().debug("rejecting stale Fake DNS TCP target without mapping: {}:{}", dst_text, port);
      co_return;
    }
  }
  // Checked on the host after fake-DNS mapping, so a resolver name reached through a fake IP is
  // caught too.
  if (s.block_private_dns && is_private_dns_target(host, port)) {
    path->report.incr("tcp.dns_privacy.block");
    path->report.incr("tcp.dns_privacy.doh_block");
    path->report.plain_decision(target_text(host, port), "tcp-reject-private-dns",
                                "Reject private DNS over TCP inside mobile TUN because block_private_dns is enabled");
    tun_log().debug("rejecting private DNS TCP stream inside TUN: {}:{}", host, port);
    co_return;
  }

  // The flow's texts, made once: the table key and the target the events show.
  FlowKey flow{source.address().to_string(), source.port(), dst_text, port, "tcp"};
  const std::string label = target_text(host, port);
  // The IP in the query is the destination as seen on the TUN, which is the fake address when the
  // host came from the pool.
  const auto query = build_tun_route_query(host, to_policy(dst_ip), port, *path->geoip, *path->geosite);
  std::string default_action;
  const auto decision = decide_route(*path->policy, query, default_action);
  const auto kind = decision.action.kind;
  if (kind == policy::RuleAction::Kind::Reject) {
    path->report.emit(decision_event(label, "tcp-reject", "TCP stream rejected by policy", decision,
                                   default_action, query));
    tun_log().debug("TCP stream rejected by policy: {}:{}", host, port);
    co_return;
  }

  const std::string protocol(connector::protocol_name(snapshot->kind()));
  (void)path->nat_table->upsert(flow, host, port);
  auto stop = std::make_shared<StopSender>();
  auto stop_signal = stop->signal();
  // The entry starts with zero bytes and holds the stop sender. The accept loop's max_tcp_sessions
  // check counts these entries.
  path->tcp_sessions->insert(flow, TcpSessionEntry{path->clock->now(), 0, 0, stop, port, true});
  const bool direct = kind == policy::RuleAction::Kind::Direct;
  path->report.emit(decision_event(label, direct ? "tcp-direct-start" : "tcp-proxy-start",
                                 fmt::format("TCP relay start via {}", direct ? std::string("direct") : protocol),
                                 decision, default_action, query));
  // The sender's address identifies this stream's entry later, even if another stream has since
  // inserted one under the same flow key.
  const StopSender* own = stop.get();
  stop.reset();  // the table holds the sender

  Opened opened{&path->report};
  auto outcome =
      co_await relay_one_way(path, tun.get(), snapshot, host, std::move(target), port, direct, stop_signal, &opened);

  // Bytes count whether or not the relay failed.
  if (path->report.stats) {
    path->report.stats->add_bytes_up(outcome.totals.up);
    path->report.stats->add_bytes_down(outcome.totals.down);
  }
  // Failure: the close is counted and the error is logged and reported, but the session entry's
  // bytes are not filled and no ConnectionClosed event is sent.
  if (outcome.error) {
    if (opened.opened) path->report.stats->tcp_closed();
    const std::string text = fmt::format("TCP relay failed for {}: {}", label, outcome.error->to_string());
    path->report.error("tun.tcp_relay", text);
    tun_log().warn("{}", text);
  } else {
    if (opened.opened) path->report.stats->tcp_closed();
    path->tcp_sessions->update(flow, [&](TcpSessionEntry& e) {
      // Updates only an entry that is still this stream's; a newer stream on the same flow keeps
      // its own figures.
      if (e.stop.get() != own) return;
      e.bytes_up = outcome.totals.up;
      e.bytes_down = outcome.totals.down;
    });
    path->report.emit({SdkEvent::ConnectionClosed{protocol, host, outcome.totals.up, outcome.totals.down}});
  }
  // The same ownership check on removal, so this stream's cleanup leaves another stream's session
  // entry in place.
  path->tcp_sessions->remove_if(flow, [own](const TcpSessionEntry& e) { return e.stop.get() == own; });
  path->nat_table->remove(flow);
}

}  // namespace

// Accepts TUN streams until a stop is requested or the stack's accept fails, and starts one
// detached handler per stream.
asio::awaitable<void> run_tcp_accept_loop(std::shared_ptr<StopSignal> stop, std::shared_ptr<netstack::NetStack> stack,
                                          std::shared_ptr<TcpPath> path) {
  for (;;) {
    // Checked before each accept, so a stop seen between streams ends the loop without waiting for
    // another connection.
    if (stop->stop_requested()) co_return;
    // The stack stops with the engine (its runner ends on the stop), which
    // ends this accept.
    auto accepted = co_await stack->accept();
    // A failed accept, as when the stack stops, ends the loop.
    if (!accepted) co_return;
    const std::size_t count = path->tcp_sessions->size();
    // With a limit of 1024 and 1024 session entries, the next stream is refused.
    if (count >= path->settings.max_tcp_sessions) {
      tun_log().warn("dropping TCP stream because max sessions reached: {}/{}", count,
                     path->settings.max_tcp_sessions);
      // The refused stream is released at the end of this pass without a handler ever running for
      // it.
      continue;
    }
    // Each connection runs on the stack's worker: a relay there reads and
    // writes its TUN side without a hop between threads (spread over the
    // workers, every stream operation crossed threads and cost over twice
    // the CPU per byte).
    asio::co_spawn(co_await asio::this_coro::executor,
                   on_stack_worker(stack, handle_tun_tcp_stream(path, std::move(accepted->stream), accepted->source,
                                                                accepted->destination)),
                   asio::detached);
  }
}

}  // namespace quorb::tun::detail
