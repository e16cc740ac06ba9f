/*
 * Opens proxied streams and relays UDP datagrams through a Zephel node. connect_zephel_stream
 * tries sessions from the connector's shared pool first, and only when none is usable, while
 * holding the pool's create lock, dials protected TCP, runs the HTTP/2 carrier handshake, spawns a
 * driver and inserts the new session into the pool. UDP uses a separate per-connector cache keyed
 * by "host:port", where each entry owns its own carrier with one UDP stream, is reused while
 * fresh, and is torn down when stale or after a failed exchange. Session ids, session settings and
 * carrier configs come from free functions that both paths use.
 */
#include "connector/zephel_connect.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/timeout.h"
#include "net/protected_dial.h"

namespace quorb::connector {

namespace asio = boost::asio;
using zephel::ZephelError;
using zephel::ZephelMessageType;

namespace {

// A cached UDP entry not refreshed for longer than this is ended before the next relay to its key.
constexpr auto kZephelUdpStale = std::chrono::seconds(60);
// Bounds the goodbye flush, so ending an entry cannot hold up the relay for long.
constexpr auto kZephelUdpGoodbyeLimit = std::chrono::seconds(1);
// Upper bound on loop passes in connect_zephel_stream; a stream or a creation error ends it
// earlier.
constexpr int kZephelAttempts = 3;

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  // IPv6 addresses are bracketed so the port stays separable, giving "[addr]:port".
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The node's first address, or the Config failure.
asio::awaitable<ConnectorResult<asio::ip::tcp::endpoint>> resolve_zephel_node(const ProxyConnector& c) {
  using R = ConnectorResult<asio::ip::tcp::endpoint>;
  // The port is passed to the resolver as decimal text.
  auto addrs = co_await c.zephel_pool()->resolver(c.server(), std::to_string(c.server_port()));
  if (!addrs)
    co_return R(std::unexpected(ConnectorError::config(fmt::format(
        "failed to resolve Zephel server address {}:{}: {}", c.server(), c.server_port(), addrs.error().to_string()))));
  if (addrs->empty())
    co_return R(std::unexpected(ConnectorError::config(
        fmt::format("no address resolved for Zephel server {}:{}", c.server(), c.server_port()))));
  // Only the first resolved address is used; the others are not tried.
  co_return R(addrs->front());
}

// One open attempt on a pooled entry: the stream, or why not.
struct ZephelAttempt {
  std::unique_ptr<zephel::ZephelStream> stream;
  std::optional<std::string> error;  // the driver's answer
  // Set when the pooled entry gave neither a stream nor a driver error; callers treat it as "no
  // usable pooled session" and go on to create one.
  bool gone = false;
};

// The entry is consumed; on any failure the pool is pruned before returning, so the next acquire
// does not see it again as-is.
asio::awaitable<ZephelAttempt> try_open(zephel::ZephelSessionPool& pool, zephel::PooledSession entry, std::string target) {
  auto outcome = co_await zephel::open_pooled_stream(std::move(entry), std::move(target));
  ZephelAttempt a;
  if (auto* s = std::get_if<std::unique_ptr<zephel::ZephelStream>>(&outcome)) {
    a.stream = std::move(*s);
    co_return a;
  }
  // An outcome that is neither a stream nor a ZephelError counts as gone.
  if (auto* e = std::get_if<ZephelError>(&outcome))
    a.error = e->to_string();
  else
    a.gone = true;
  co_await pool.prune();
  co_return a;
}

// The first usable pooled session's attempt; gone when there is none.
asio::awaitable<ZephelAttempt> open_from_pool(zephel::ZephelSessionPool& pool, std::string target) {
  auto entry = co_await pool.acquire();
  // An empty pool reads as gone, which sends the caller on to create a session.
  if (!entry) co_return ZephelAttempt{nullptr, std::nullopt, true};
  auto a = co_await try_open(pool, std::move(*entry), std::move(target));
  co_return a;
}

// Ends a cached UDP session: its stream closed, then a GoAway, then the
// request body; failures are ignored.
asio::awaitable<void> flush_udp_goodbye(zephel::ZephelCarrierSession* carrier) {
  auto sent = co_await carrier->writer.send_frame(carrier->session);
  (void)sent;
}

// Does nothing for an entry without a carrier. close_stream and go_away only queue frames on the
// session; the flush sends them within kZephelUdpGoodbyeLimit, and the writer is shut down whether
// or not the flush finished.
asio::awaitable<void> end_udp_entry(ZephelUdpEntry entry) {
  if (!entry.carrier) co_return;
  auto closed = entry.carrier->session.close_stream(entry.stream_id);
  (void)closed;
  auto gone = entry.carrier->session.go_away();
  (void)gone;
  const bool flushed = co_await with_timeout(flush_udp_goodbye(entry.carrier.get()), kZephelUdpGoodbyeLimit);
  (void)flushed;
  entry.carrier->writer.shutdown();
}

// Every UDP failure reaches the caller as a relay error wrapping an IoError of the given kind.
std::unexpected<ConnectorError> udp_relay_error(IoErrorKind kind, std::string text) {
  return std::unexpected(ConnectorError::relay(IoError(kind, std::move(text))));
}

// A new session with its one UDP stream for key.
asio::awaitable<ConnectorResult<ZephelUdpEntry>> open_udp_entry(const ProxyConnector& c, const ZephelKind& kind,
                                                                std::string key) {
  using R = ConnectorResult<ZephelUdpEntry>;
  // Uses the pool driver's clock, so UDP entries and pooled sessions read the same time source.
  const Clock& clock = *c.zephel_pool()->driver.clock;
  auto node = co_await resolve_zephel_node(c);
  if (!node) co_return R(std::unexpected(std::move(node.error())));
  // Fresh settings per entry, so each UDP carrier gets its own session id.
  auto settings = zephel_session_settings(kind, clock);
  auto config = zephel_carrier_config(kind, *node, clock);
  // Dials the resolved node directly, bypassing the pool.
  auto tcp = co_await net::connect_protected_tcp(endpoint_text(*node));
  if (!tcp) co_return R(std::unexpected(ConnectorError::connect(std::move(tcp.error()))));
  auto carrier = co_await zephel::zephel_connect_http2_session(std::move(*tcp), std::move(config), std::move(settings));
  if (!carrier)
    co_return R(std::unexpected(
        ConnectorError::handshake(fmt::format("Zephel handshake failed: {}", carrier.error().to_string()))));
  auto& session = (*carrier)->session;
  // The key, "host:port", travels as the stream-open payload.
  auto id = session.queue_stream_open(zephel::ZephelStreamKind::Udp, zephel::kZephelUdpStreamWindow, as_bytes(key));
  std::optional<std::string> failure;
  // A queueing error and a send error fold into the same handshake failure.
  if (!id) {
    failure = id.error().to_string();
  } else {
    auto sent = co_await (*carrier)->writer.send_frame(session);
    if (!sent) failure = sent.error().to_string();
  }
  if (failure)
    co_return R(std::unexpected(ConnectorError::handshake(fmt::format("Zephel UDP stream open failed: {}", *failure))));
  // The stream is recorded as Open only after its open frame was sent; read_udp_reply later looks
  // it up to apply a remote FIN.
  session.streams[*id] = zephel::ZephelStreamEntry{zephel::ZephelStreamState::Open, zephel::ZephelStreamKind::Udp};
  // refreshed_at starts at creation, so staleness is measured from here until the first successful
  // reply.
  co_return R(ZephelUdpEntry{std::move(*carrier), clock.now(), *id});
}

// Reads the session's frames until the reply of the entry's stream.
asio::awaitable<ConnectorResult<Bytes>> read_udp_reply(ZephelUdpEntry* entry) {
  using R = ConnectorResult<Bytes>;
  // No driver is spawned for the UDP carrier in open_udp_entry, so this loop reads the carrier's
  // frames itself until it finds the reply.
  auto& session = entry->carrier->session;
  const auto other = [](std::string text) { return R(udp_relay_error(IoErrorKind::Other, std::move(text))); };
  // Session faults read as carrier faults: "carrier protocol error: ...".
  const auto carrier = [](ZephelError e) {
    return R(udp_relay_error(IoErrorKind::Other, zephel::ZephelCarrierError(std::move(e)).to_string()));
  };
  for (;;) {
    // Checked on every pass, so a session closed by an earlier GoAway fails at once.
    if (auto active = zephel::ensure_active(session.state); !active) co_return carrier(std::move(active.error()));
    auto frame = co_await entry->carrier->reader.read_frame();
    if (!frame) co_return other(frame.error().to_string());
    auto processed = session.process_inbound_frame(std::move(*frame));
    // Only an authentication failure aborts the read; other processing errors are skipped.
    if (!processed) {
      if (processed.error().kind() == ZephelError::Kind::AuthenticationFailed)
        co_return carrier(std::move(processed.error()));
      continue;  // a Ping or Pong body
    }
    // Marking the session Closed makes later activity checks fail, and the caller's error path
    // then discards the entry.
    if (std::holds_alternative<zephel::ZephelInboundGoAway>(*processed)) {
      session.state = zephel::ZephelSessionState::Closed;
      co_return other(zephel::ZephelCarrierError(zephel::ZephelCarrierError::Closed{}).to_string());
    }
    auto* f = std::get_if<zephel::ZephelFrame>(&*processed);
    if (!f) continue;
    // Both message types can carry the reply, but only StreamData is counted for flow control.
    if (f->message_type == ZephelMessageType::Datagram || f->message_type == ZephelMessageType::StreamData) {
      auto body = zephel::decode_stream_data_body(f->body);
      if (!body) co_return carrier(std::move(body.error()));
      if (f->message_type == ZephelMessageType::StreamData) {
        // Window updates are sent before any return, including for data on other streams.
        auto updates = session.flow.on_data_received(body->stream_id, body->data.size());
        if (!updates) co_return carrier(std::move(updates.error()));
        if (!updates->empty()) {
          if (auto q = session.queue_window_updates(*updates); !q) co_return other(q.error().to_string());
          auto sent = co_await entry->carrier->writer.send_frame(session);
          if (!sent) co_return other(sent.error().to_string());
        }
      }
      // Data for another stream is dropped; e.g. data on stream 3 while the entry waits on stream
      // 5 keeps the loop reading.
      if (body->stream_id == entry->stream_id) co_return R(Bytes(body->data.view().begin(), body->data.view().end()));
      continue;
    }
    if (f->message_type == ZephelMessageType::StreamFin) {
      auto id = zephel::decode_u64_body(f->body);
      // A FIN that cannot be decoded or names another stream is ignored.
      if (!id || *id != entry->stream_id) continue;
      if (auto s = session.streams.find(*id); s != session.streams.end()) {
        // The stream's state moves on only when on_remote_fin allows a transition; the end with no
        // reply is then reported as unexpected EOF.
        if (auto next = zephel::on_remote_fin(s->second.state, *id)) s->second.state = *next;
      }
      co_return R(udp_relay_error(IoErrorKind::UnexpectedEof, "zephel UDP stream closed before reply"));
    }
  }
}

// Steps 5 to 7: the datagram out, the reply back within the limit.
asio::awaitable<ConnectorResult<Bytes>> exchange_udp(ZephelUdpEntry* entry, std::string key, Bytes payload) {
  using R = ConnectorResult<Bytes>;
  auto& session = entry->carrier->session;
  // This check's error is passed on as-is, not reworded as a carrier error as in read_udp_reply.
  if (auto active = zephel::ensure_active(session.state); !active)
    co_return R(udp_relay_error(IoErrorKind::Other, active.error().to_string()));
  if (auto q = session.queue_datagram(entry->stream_id, payload); !q)
    co_return R(udp_relay_error(IoErrorKind::Other, q.error().to_string()));
  auto sent = co_await entry->carrier->writer.send_frame(session);
  if (!sent) co_return R(udp_relay_error(IoErrorKind::Other, sent.error().to_string()));
  // An empty result means the time limit ran out; errors raised inside the limit pass through
  // unchanged in *reply.
  auto reply = co_await with_timeout(read_udp_reply(entry), zephel_udp_time_limit(key));
  if (!reply)
    co_return R(udp_relay_error(IoErrorKind::TimedOut, fmt::format("Zephel UDP relay to {} timed out", key)));
  co_return std::move(*reply);
}

}  // namespace

// Trims white space, maps a missing or blank path to nullopt and adds a leading slash if needed: "
// api " gives "/api", "/x" stays "/x".
std::optional<std::string> normalize_request_path(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  const std::string_view t = trim_white_space(*path);
  if (t.empty()) return std::nullopt;
  if (t.starts_with('/')) return std::string(t);
  return "/" + std::string(t);
}

// Builds 16 bytes from id{} zeros: bytes 0 to 7 hold a wall-clock nanosecond reading,
// little-endian; 8 to 11 the first ticket bytes; 12 to 15 a mix of a second reading. A clock
// before the epoch reads as 0.
zephel::ZephelSessionId zephel_session_id(ByteView ticket_id, const Clock& clock) {
  const auto nanos = [&clock]() -> unsigned __int128 {
    const auto since = clock.wall_now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
  };
  zephel::ZephelSessionId id{};
  const auto first = static_cast<std::uint64_t>(nanos());
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(first >> (8 * i));
  // A ticket shorter than four bytes leaves the rest of this range zero.
  std::copy_n(ticket_id.begin(), std::min<std::size_t>(4, ticket_id.size()), id.begin() + 8);
  const unsigned __int128 n = nanos();
  // The second reading may differ from the first; it is folded with its own 17-bit shift and
  // truncated to 32 bits.
  const auto mixed = static_cast<std::uint32_t>(n ^ (n >> 17));
  for (int i = 0; i < 4; ++i) id[12 + i] = static_cast<std::uint8_t>(mixed >> (8 * i));
  return id;
}

zephel::ZephelSessionSettings zephel_session_settings(const ZephelKind& kind, const Clock& clock) {
  zephel::ZephelSessionSettings s;
  s.key = kind.psk;
  s.key_id = kind.key_id;
  s.ticket_id = Bytes(kind.ticket_id.begin(), kind.ticket_id.end());
  s.session_id = zephel_session_id(s.ticket_id, clock);
  // created is whole unix seconds, read separately from the id's clock readings.
  s.created = clock.unix_seconds();
  return s;
}

zephel::ZephelHttp2CarrierConfig zephel_carrier_config(const ZephelKind& kind, const asio::ip::tcp::endpoint& server,
                                                       const Clock& clock) {
  std::optional<zephel::ZephelCarrierTls> tls;
  // TLS is configured only when a carrier authority is set; otherwise no TLS settings are passed.
  if (kind.carrier_authority) {
    tls = zephel::ZephelCarrierTls::from_authority(*kind.carrier_authority);
    tls->allow_insecure = kind.allow_insecure;
    // The CA path is set only when verification stays on; allow_insecure leaves it unset.
    if (!kind.allow_insecure) tls->ca_path = kind.ca_cert_path;
  }
  auto config = zephel::ZephelHttp2CarrierConfig::make(server, std::move(tls));
  // The config's default path is kept when carrier_path is absent or blank.
  if (auto path = normalize_request_path(kind.carrier_path)) config.path = std::move(*path);
  config.anti_fingerprint = kind.anti_fingerprint;
  if (kind.server_psk) config.server_key = zephel::ZephelServerKey{*kind.server_psk, kind.server_key_id};
  // The config stores the clock's address, so the clock must outlive it.
  config.clock = &clock;
  return config;
}

// Splits at the first colon: "example.com:443" gives 1 second, "example.com:53" or a key without a
// colon gives 10 seconds.
std::chrono::steady_clock::duration zephel_udp_time_limit(std::string_view key) {
  const auto colon = key.find(':');
  if (colon != std::string_view::npos) {
    const auto port = parse_decimal<unsigned>(key.substr(colon + 1));
    if (port && *port == 443) return std::chrono::seconds(1);
  }
  return std::chrono::seconds(10);
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_zephel_stream(const ProxyConnector& c,
                                                                            const ZephelKind& kind,
                                                                            net::TargetAddress address,
                                                                            std::uint16_t port) {
  using R = ConnectorResult<net::ProxyStreamPtr>;
  auto log = proxy_stream_logger();
  zephel::ZephelSessionPool& pool = *c.zephel_pool();
  const Clock& clock = *pool.driver.clock;

  // Resolving happens before the loop, so a resolve failure returns a config error without
  // touching the pool.
  auto node = co_await resolve_zephel_node(c);
  if (!node) co_return R(std::unexpected(std::move(node.error())));
  const std::string target = fmt::format("{}:{}", address, port);
  const std::string addr = endpoint_text(*node);
  log->info("proxy connector '{}' starting zephel connect via {} target {}", c.name(), addr, target);
  if (kind.carrier_authority && !kind.allow_insecure && kind.ca_cert_path)
    log->debug("proxy connector '{}' zephel will verify TLS peer using CA from '{}'", c.name(), *kind.ca_cert_path);
  // Built once and reused by every creation pass in this call, so sessions it creates share one
  // session id.
  const auto settings = zephel_session_settings(kind, clock);
  const auto config = zephel_carrier_config(kind, *node, clock);

  std::unique_ptr<zephel::ZephelStream> stream;
  std::optional<std::string> last_error;
  std::optional<std::string> creation_error;
  for (int attempt = 0; attempt < kZephelAttempts && !stream && !creation_error; ++attempt) {
    // A pooled session first; again once the creation permit is ours.
    auto pooled = co_await open_from_pool(pool, target);
    // Not gone means a pooled session answered, with a stream or a driver error; an error replaces
    // last_error, and without one the earlier error is kept.
    if (!pooled.gone) {
      stream = std::move(pooled.stream);
      last_error = pooled.error ? std::move(pooled.error) : std::move(last_error);
      continue;
    }
    auto creating = co_await pool.create_lock.lock();
    // The pool is checked again after taking the create lock, since another caller may have
    // inserted a session during the wait.
    pooled = co_await open_from_pool(pool, target);
    if (!pooled.gone) {
      stream = std::move(pooled.stream);
      last_error = pooled.error ? std::move(pooled.error) : std::move(last_error);
      continue;
    }
    auto tcp = co_await net::connect_protected_tcp(addr);
    // Creation failures break out at once and are not retried.
    if (!tcp) {
      log->error("proxy connector '{}' zephel protected TCP connect to {} failed: {}", c.name(), addr,
                 tcp.error().to_string());
      creation_error = tcp.error().to_string();
      break;
    }
    auto carrier = co_await zephel::zephel_connect_http2_session(std::move(*tcp), config, settings);
    if (!carrier) {
      creation_error = carrier.error().to_string();
      break;
    }
    log->info("proxy connector '{}' zephel pooled session established to {}", c.name(), addr);
    // A copy of the pool's driver settings, named after the connector and node.
    zephel::ZephelDriverSettings driver = pool.driver;
    driver.name = fmt::format("{} to {}", c.name(), addr);
    auto entry = zephel::spawn_zephel_driver(std::move(*carrier), std::move(driver), co_await asio::this_coro::executor);
    // Inserted before the first open, so other callers can use the session even if this open
    // fails.
    co_await pool.insert(entry);
    auto a = co_await try_open(pool, std::move(entry), target);
    if (a.stream) {
      stream = std::move(a.stream);
      break;
    }
    // A failed open on the fresh session records its error and the loop moves to the next pass.
    if (a.error) last_error = std::move(a.error);
  }

  if (stream) {
    log->info("proxy connector '{}' zephel stream {} opened to {}", c.name(), stream->stream_id(), target);
    co_return R(net::ProxyStreamPtr(std::move(stream)));
  }
  // Precedence: a creation error, then the last open error, then a generic connection-aborted
  // error.
  const std::string error = creation_error ? *creation_error
                            : last_error   ? *last_error
                                           : IoError(IoErrorKind::ConnectionAborted,
                                                     "Zephel TCP pool could not open a logical stream")
                                                 .to_string();
  log->error("proxy connector '{}' zephel pooled stream open to {} failed: {}", c.name(), target, error);
  co_return R(std::unexpected(ConnectorError::handshake(fmt::format("Zephel pooled stream open failed: {}", error))));
}

asio::awaitable<ConnectorResult<Bytes>> zephel_relay_udp(const ProxyConnector& c, const ZephelKind& kind,
                                                         std::string host, std::uint16_t port, Bytes payload) {
  using R = ConnectorResult<Bytes>;
  ZephelUdpSessionCache& cache = *c.zephel_udp_sessions();
  const Clock& clock = *c.zephel_pool()->driver.clock;
  const std::string key = fmt::format("{}:{}", host, port);

  // The guard spans entry creation and the exchange, so relays through one connector's UDP cache
  // run one at a time.
  auto guard = co_await cache.mutex.lock();
  if (auto it = cache.entries.find(key);
      it != cache.entries.end() && clock.now() - it->second.refreshed_at > kZephelUdpStale) {
    ZephelUdpEntry stale = std::move(it->second);
    cache.entries.erase(it);
    co_await end_udp_entry(std::move(stale));
  }
  if (!cache.entries.contains(key)) {
    auto made = co_await open_udp_entry(c, kind, key);
    // A failed creation leaves no entry for the key.
    if (!made) co_return R(std::unexpected(std::move(made.error())));
    cache.entries.emplace(key, std::move(*made));
  }
  auto it = cache.entries.find(key);
  if (it == cache.entries.end())
    co_return R(udp_relay_error(IoErrorKind::Other, "Zephel UDP cached session missing"));

  auto reply = co_await exchange_udp(&it->second, key, std::move(payload));
  // Any exchange failure, timeout included, discards the entry, so the next relay to this key
  // opens a new session.
  if (!reply) {
    ZephelUdpEntry failed = std::move(it->second);
    cache.entries.erase(it);
    co_await end_udp_entry(std::move(failed));
    co_return R(std::unexpected(std::move(reply.error())));
  }
  // Refreshed only after a successful reply.
  it->second.refreshed_at = clock.now();
  co_return reply;
}

}  // namespace quorb::connector
