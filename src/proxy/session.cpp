/*
 * Serves one accepted client connection from its first byte to the hand-off. It reads a SOCKS5
 * greeting and request, or an HTTP proxy request when the first byte is a letter. It then refuses
 * targets that reach the proxy's own listener, applies the routing decision, opens a direct or
 * node upstream and answers the client. A Session is driven by two calls in order: negotiate(),
 * which fills target_, upstream_, protocol_ and relay_source_, then finish(), which moves them
 * into the relay or runs a UDP association. Client bytes pass through the small ahead_ block, so
 * bytes the client sent past its SOCKS5 request are kept and sent upstream first.
 */
#include "proxy/session.h"

#include <array>
#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/timeout.h"
#include "connector/initial_payload.h"
#include "net/tcp_stream.h"
#include "proxy/http_request.h"
#include "proxy/log.h"
#include "proxy/relay.h"
#include "proxy/routing.h"
#include "proxy/socks5.h"
#include "proxy/udp_relay.h"

namespace quorb::proxy {
namespace asio = boost::asio;
using asio::ip::tcp;

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

asio::awaitable<Result<void, std::string>> send_socks5_reply(net::ProxyStream& client, std::uint8_t code) {
  // Always the fixed ten-byte form from socks5_reply, with a zero bound address and port; only the
  // code varies.
  auto reply = socks5_reply(code);
  if (auto w = co_await net::write_all(client, reply); !w)
    co_return std::unexpected(fmt::format("failed to send SOCKS5 reply: {}", w.error().to_string()));
  co_return Result<void, std::string>{};
}

namespace {

using SessionResult = Result<void, std::string>;

// Reports the end of a session's relay.
struct RelayEnd {
  // A copy of the shared handles, so reporting does not depend on the Session, which is gone by
  // the time the relay ends.
  SessionShared shared;
  std::string host;
  std::uint16_t port;
  std::string protocol;
  // Refers to one of the string literals set as relay_source_ in serve_direct or serve_proxied, so
  // it outlives the session.
  std::string_view source;
  bool socks5;
  // Moved in from finish(); the counts it holds are given back when this object is destroyed.
  ActiveConnection active;

  void operator()(RelayResult totals) {
    // A failed relay is reported only as an error; no closed event is emitted for it.
    if (!totals) {
      report_relay_error(shared.sink, source, protocol, host, port, totals.error());
      return;
    }
    // Only SOCKS5 clients relayed through the node raise this extra event when nothing moved
    // either way; direct relays and HTTP clients with zero bytes get just the closed event.
    if (socks5 && source == "local_proxy.proxy_relay" && totals->up == 0 && totals->down == 0)
      emit_error_event(shared.sink, "local_proxy.proxy_relay",
                       fmt::format("{}:{} via {} closed with zero relay bytes", host, port, protocol));
    emit_connection_closed(shared.sink, protocol, host, totals->up, totals->down);
  }
};

// Wraps the text as the error side of a SessionResult, so callers can write co_return fail(...).
SessionResult fail(std::string text) { return std::unexpected(std::move(text)); }

using UpstreamResult = net::ConnectorResult<net::ProxyStreamPtr>;

// The attempt under the connect limit; none when the limit passed first.
asio::awaitable<std::optional<UpstreamResult>> within_connect_limit(asio::awaitable<UpstreamResult> attempt) {
  try {
    // with_timeout gives an empty optional when the limit passes first, which is passed on
    // unchanged as the timeout case.
    co_return co_await with_timeout(std::move(attempt), std::chrono::seconds(kProxyConnectLimitSeconds));
  } catch (...) {
  }
  // An exception from the attempt becomes an ordinary connect error, so callers report it as a
  // failed connect (502 or SOCKS5 failure), not as a timeout.
  co_return UpstreamResult(
      std::unexpected(net::ConnectorError::connect(IoError(IoErrorKind::Other, "connect task failed"))));
}

// Filled by socks5() or http() during negotiation; serve() and its helpers read it, and finish()
// moves its host and prefix into the relay.
struct Target {
  std::string host;
  std::uint16_t port = 0;
  std::string_view source_label;               // "socks5", "http", "http_connect"
  std::optional<std::string> rewritten;        // a forwarded HTTP request
  Bytes client_prefix;                         // client bytes read past the request
  // True for both HTTP labels, "http" and "http_connect"; it chooses HTTP responses over SOCKS5
  // replies.
  bool http() const { return source_label != "socks5"; }
};

class Session {
 public:
  // tcp: the client as a TCP stream (for a UDP association), when it is one.
  Session(net::ProxyStreamPtr client, net::TcpStream* tcp, tcp::endpoint peer, const SessionShared& shared)
      : client_(std::move(client)), tcp_(tcp), peer_(peer), peer_text_(endpoint_text(peer)), shared_(shared) {}

  // Reads the request within the negotiation limit (a client that takes
  // longer is closed quietly: a debug line and a counter), then decides,
  // opens the upstream and answers the client. Its frames are gone before
  // the long part (relay or UDP association) starts in finish().
  asio::awaitable<SessionResult> negotiate() {
    // The outer optional is the time limit; the inner Result is the outcome of reading the
    // request.
    auto read = co_await with_timeout(read_request(), shared_.negotiation_limit);
    if (!read) {
      bump(shared_.stats->negotiation_timeouts);
      local_proxy_log().debug("local proxy client {} closed: no complete request within {} ms", peer_text_,
                              std::chrono::duration_cast<std::chrono::milliseconds>(shared_.negotiation_limit).count());
      // A timeout ends the session as a success, so no error text is produced for it.
      co_return SessionResult{};
    }
    // Returns here on a read or parse error, and also when the request named no target (UDP
    // ASSOCIATE), leaving finish() to act on udp_association_.
    if (!*read || !serve_) co_return std::move(*read);
    co_return co_await serve();
  }

 private:
  // Reads the SOCKS5 or HTTP request; serve_ tells whether it asks for a
  // target (set in target_).
  asio::awaitable<SessionResult> read_request() {
    local_proxy_log().debug("new local proxy connection from {}", peer_text_);
    // The node used for the whole session, including a UDP association, is the one loaded here.
    connector_ = shared_.connector->load();
    // For SOCKS5 these are the version and the method count; for HTTP they are the first two
    // characters of the method, such as "CO" of CONNECT.
    auto head = co_await take(2);
    if (!head) co_return fail(fmt::format("failed to read SOCKS5 header: {}", head.error().to_string()));
    const std::uint8_t first = (*head)[0], second = (*head)[1];
    if (first == kSocks5Version) co_return co_await socks5(second);
    const char c = static_cast<char>(first);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      std::string start(as_chars(*head));
      // The two taken bytes plus whatever the block read already brought are rebuilt into the
      // start of the header text; http() reads the rest straight from the client.
      start.append(as_chars(ByteView(ahead_.data() + ahead_begin_, ahead_end_ - ahead_begin_)));
      co_return co_await http(std::move(start));
    }
    // The byte is formatted as a decimal number.
    co_return fail(fmt::format("unsupported protocol version: {}", first));
  }

  asio::awaitable<SessionResult> socks5(std::uint8_t method_count) {
    Socks5RequestReader reader(method_count);
    // Each round takes exactly the count the reader asks for; the step is sampled before feed()
    // because feed() moves the reader to the next step.
    while (reader.step() != Socks5RequestReader::Step::Done) {
      auto bytes = co_await take(reader.wanted());
      if (!bytes) co_return fail(reader.read_error(bytes.error()));
      const bool methods = reader.step() == Socks5RequestReader::Step::Methods;
      if (auto r = reader.feed(*bytes); !r) co_return fail(std::move(r.error()));
      if (methods) {
        // The answer is always "no authentication", whatever methods the client listed.
        static constexpr std::uint8_t kNoAuth[] = {kSocks5Version, 0};
        if (auto w = co_await net::write_all(*client_, kNoAuth); !w)
          co_return fail(fmt::format("failed to write SOCKS5 auth reply: {}", w.error().to_string()));
      }
    }
    switch (reader.command()) {
      case kSocks5CommandConnect:
        // Bytes the client sent after its request go upstream first.
        target_.client_prefix.assign(ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_begin_),
                                     ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_end_));
        local_proxy_log().debug("SOCKS5 CONNECT request {}:{} from {}", reader.host(), reader.port(), peer_text_);
        target_.host = reader.host();
        target_.port = reader.port();
        target_.source_label = "socks5";
        serve_ = true;
        co_return SessionResult{};
      case kSocks5CommandUdpAssociate:
        // serve_ stays false, so negotiate() skips serve() and no reply is written here.
        udp_association_ = true;
        co_return SessionResult{};
      default:
        // The client gets reply 7 before the session fails; if that write fails, its error is
        // returned instead.
        if (auto r = co_await send_socks5_reply(*client_, kSocks5ReplyCommandNotSupported); !r) co_return r;
        co_return fail(fmt::format("unsupported SOCKS5 command: {}", reader.command()));
    }
  }

  // The next n bytes of the client (n at most half of ahead_). The client
  // is read in blocks, so that a request takes few reads; the bytes after
  // it stay in ahead_.
  asio::awaitable<IoResult<ByteView>> take(std::size_t n) {
    // When too few bytes remain, they are moved to the front first so the whole block is free for
    // reading.
    if (ahead_end_ - ahead_begin_ < n) {
      std::memmove(ahead_.data(), ahead_.data() + ahead_begin_, ahead_end_ - ahead_begin_);
      ahead_end_ -= ahead_begin_;
      ahead_begin_ = 0;
      // Example: begin 300, end 302, n 4: two bytes move to the front, end becomes 2, and reads
      // continue until at least 4 bytes are held.
      while (ahead_end_ < n) {
        // A read may bring more than n bytes; the surplus stays in ahead_ for the next take().
        auto r = co_await client_->read(MutableByteView(ahead_).subspan(ahead_end_));
        // A zero-byte read means the client closed; it is turned into an error so the loop cannot
        // spin forever.
        if (r && *r == 0) r = io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
        if (!r) co_return std::unexpected(r.error());
        ahead_end_ += *r;
      }
    }
    // The view points into ahead_ and stays valid only until the next take(), which may move the
    // bytes.
    ByteView bytes(ahead_.data() + ahead_begin_, n);
    ahead_begin_ += n;
    co_return bytes;
  }

  asio::awaitable<SessionResult> http(std::string buffer) {
    HeaderBlockScan scan;
    for (;;) {
      scan = scan_header_block(buffer);
      // The buffer is scanned again after every read until the header block is complete or too
      // large.
      if (scan.status == HeaderBlockScan::Status::Complete) break;
      if (scan.status == HeaderBlockScan::Status::TooLarge) co_return fail("HTTP request headers too large");
      // Never read past the largest block the scan can accept.
      const std::size_t old = buffer.size();
      // Example: with buffer.size() at kMaxHttpHeaderBlock - 100, want is 101, so the buffer ends
      // at most one byte past the limit. That one byte is enough for the scan to report TooLarge.
      const std::size_t want = std::min<std::size_t>(4096, kMaxHttpHeaderBlock + 1 - old);
      buffer.resize(old + want);
      auto n = co_await client_->read(MutableByteView(reinterpret_cast<std::uint8_t*>(buffer.data()) + old, want));
      if (n && *n == 0) n = io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
      if (!n) co_return fail(fmt::format("failed to read HTTP CONNECT request: {}", n.error().to_string()));
      // Shrinks back to what the read actually delivered.
      buffer.resize(old + *n);
    }
    // Only the header block goes to the parser; any body or pipelined bytes after it become
    // client_prefix below.
    auto request = parse_http_proxy_request(std::string_view(buffer).substr(0, scan.length));
    if (!request) {
      // Some parse failures close the connection without any response; only those that ask for it
      // get a 400.
      if (request.error().send_bad_request) {
        if (auto w = co_await write_response(kHttpBadRequest); !w)
          co_return fail(fmt::format("failed to write HTTP error response: {}", w.error().to_string()));
      }
      co_return fail(std::move(request.error().message));
    }
    local_proxy_log().debug("HTTP proxy request {}:{} from {} source={}", request->host, request->port, peer_text_,
                            request->source_label);
    target_.host = std::move(request->host);
    target_.port = request->port;
    target_.source_label = request->source_label;
    // Set for a plain forwarded request and empty for CONNECT; serve_direct and serve_proxied
    // branch on it.
    target_.rewritten = std::move(request->rewritten);
    target_.client_prefix.assign(buffer.begin() + static_cast<std::ptrdiff_t>(scan.length), buffer.end());
    std::string().swap(buffer);
    serve_ = true;
    co_return SessionResult{};
  }

  asio::awaitable<IoResult<void>> write_response(std::string_view response) {
    co_return co_await net::write_all(*client_, as_bytes(response));
  }

  // An HTTP response whose failure ends the session with what_failed.
  asio::awaitable<SessionResult> respond(std::string_view response, std::string_view what_failed) {
    if (auto w = co_await write_response(response); !w)
      co_return fail(fmt::format("{}: {}", what_failed, w.error().to_string()));
    co_return SessionResult{};
  }

  asio::awaitable<SessionResult> serve() {
    Target& t = target_;
    // A chain through the proxy itself would hold a descriptor per hop.
    if (targets_listener(t.host, t.port, shared_.listener)) {
      local_proxy_log().info("connection to the local proxy itself refused for {}:{}", t.host, t.port);
      co_return co_await refuse();
    }
    // The default branch covers every action other than Reject and Direct, which go through the
    // node.
    auto decision = decide_route(*shared_.policy, shared_.sink, t.host, t.port, t.source_label);
    switch (decision.action.kind) {
      case policy::RuleAction::Kind::Reject:
        local_proxy_log().info("connection rejected for {}:{}", t.host, t.port);
        co_return co_await refuse();
      case policy::RuleAction::Kind::Direct: co_return co_await serve_direct();
      default: co_return co_await serve_proxied();
    }
  }

  // The rule set's refusal: 403, or SOCKS5 reply 2.
  asio::awaitable<SessionResult> refuse() {
    // Counted before the reply is written, so a refusal counts even when the write fails.
    bump(shared_.stats->rejected_connections);
    if (target_.http()) co_return co_await respond(kHttpForbidden, "failed to write reject response");
    co_return co_await send_socks5_reply(*client_, kSocks5ReplyNotAllowed);
  }

  asio::awaitable<SessionResult> serve_direct() {
    Target& t = target_;
    // The dial override from SessionShared is used when set; otherwise connect_direct_target.
    auto dial = shared_.direct_dial ? shared_.direct_dial(t.host, t.port, shared_.listener)
                                    : connect_direct_target(t.host, t.port, shared_.listener);
    auto upstream = co_await std::move(dial);
    if (!upstream) {
      auto error = upstream.error().to_string();
      // The client is answered before the event is emitted; the event is emitted even when that
      // answer fails, and then the write error is returned instead of the connect error.
      auto answered = co_await answer_failure(kHttpBadGateway, "failed to write bad gateway response");
      emit_error_event(shared_.sink, "local_proxy.direct_connect", fmt::format("{}:{} ({})", t.host, t.port, error));
      if (!answered) co_return answered;
      co_return fail(fmt::format("failed to connect directly to {}:{} ({})", t.host, t.port, error));
    }
    // A forwarded plain HTTP request is written and flushed upstream, and the client gets no
    // success line: the upstream's own response answers it.
    if (t.rewritten) {
      if (auto w = co_await net::write_all(**upstream, as_bytes(*t.rewritten)); !w)
        co_return fail(fmt::format("failed to forward HTTP request: {}", w.error().to_string()));
      if (auto f = co_await (*upstream)->flush(); !f)
        co_return fail(fmt::format("failed to flush forwarded HTTP request: {}", f.error().to_string()));
    } else if (auto r = co_await answer_open(); !r) {
      co_return r;
    }
    // Counted and announced only after the client has been answered.
    bump(shared_.stats->direct_connections);
    emit_connection_established(shared_.sink, "direct", t.host, t.port);
    upstream_ = std::move(*upstream);
    protocol_ = "direct";
    relay_source_ = "local_proxy.direct_relay";
    co_return SessionResult{};
  }

  asio::awaitable<SessionResult> serve_proxied() {
    Target& t = target_;
    auto& node = *connector_;
    // HTTP clients connect with the rewritten request as initial payload (empty for CONNECT);
    // SOCKS5 clients use a plain stream connect.
    auto attempt = t.http() ? connector::connect_with_initial_payload(
                                  node, t.host, t.port,
                                  t.rewritten ? Bytes(t.rewritten->begin(), t.rewritten->end()) : Bytes{})
                            : node.connect_stream(t.host, t.port);
    // The request bytes were copied into the attempt, so the text is no longer needed.
    t.rewritten.reset();
    auto upstream = co_await within_connect_limit(std::move(attempt));
    const std::string server = node.server();
    const std::uint16_t server_port = node.server_port();
    // No result at all means the connect limit passed (504); a result holding an error means the
    // connect failed (502).
    if (!upstream) {
      auto answered = co_await answer_failure(kHttpGatewayTimeout, "failed to write gateway timeout response");
      emit_error_event(shared_.sink, "local_proxy.proxy_connect",
                       fmt::format("{}:{} via {}:{} timed out after {}s", t.host, t.port, server, server_port,
                                   kProxyConnectLimitSeconds));
      if (!answered) co_return answered;
      co_return fail(fmt::format("timed out connecting upstream {}:{} via {}:{} after {}s", t.host, t.port, server,
                                 server_port, kProxyConnectLimitSeconds));
    }
    if (!*upstream) {
      auto error = upstream->error().to_string();
      auto answered = co_await answer_failure(kHttpBadGateway, "failed to write bad gateway response");
      emit_error_event(shared_.sink, "local_proxy.proxy_connect",
                       fmt::format("{}:{} via {}:{} ({})", t.host, t.port, server, server_port, error));
      if (!answered) co_return answered;
      co_return fail(fmt::format("failed to connect upstream {}:{} via {}:{} ({})", t.host, t.port, server,
                                 server_port, error));
    }
    auto stream = std::move(**upstream);
    // Only the plain "http" label skips the success answer, because its request already went
    // upstream as the initial payload.
    if (t.source_label != "http") {
      if (auto r = co_await answer_open(); !r) co_return r;
    }
    bump(shared_.stats->proxied_connections);
    protocol_ = std::string(connector::protocol_name(node.kind()));
    emit_connection_established(shared_.sink, protocol_, t.host, t.port);
    upstream_ = std::move(stream);
    relay_source_ = "local_proxy.proxy_relay";
    co_return SessionResult{};
  }

  // Tells the client its upstream failed: the SOCKS5 failure reply (whose own
  // failure is not reported) or the HTTP response.
  asio::awaitable<SessionResult> answer_failure(std::string_view response, std::string_view what_failed) {
    if (target_.http()) co_return co_await respond(response, what_failed);
    (void)co_await send_socks5_reply(*client_, kSocks5ReplyFailure);
    co_return SessionResult{};
  }

  // Tells a SOCKS5 or HTTP CONNECT client that its tunnel is open.
  asio::awaitable<SessionResult> answer_open() {
    if (target_.http()) co_return co_await respond(kHttpConnectEstablished, "failed to write success response");
    co_return co_await send_socks5_reply(*client_, kSocks5ReplySucceeded);
  }

 public:
  // The relay or the UDP association that negotiate() set up, if any.
  asio::awaitable<SessionResult> finish(ActiveConnection& active) {
    if (upstream_) {
      // The relay does not use the node, so the session's reference is dropped before the relay
      // starts.
      connector_.reset();
      auto ex = co_await asio::this_coro::executor;
      // Host, protocol and active are moved out, so the Session must not be used for another relay
      // after this.
      RelayEnd end{shared_, std::move(target_.host), target_.port, std::move(protocol_), relay_source_,
                   !target_.http(), std::move(active)};
      // The relay is started, not awaited: finish() returns at once and the relay reports its own
      // end through RelayEnd.
      start_relay(ex, std::move(client_), std::move(upstream_), shared_.stats, std::move(target_.client_prefix),
                  std::move(end));
      co_return SessionResult{};
    }
    if (udp_association_) {
      if (!tcp_) co_return fail("UDP ASSOCIATE needs a TCP client");
      // tcp_ is still valid here because only the relay branch moves client_ away.
      co_return co_await run_udp_association(*tcp_, peer_, shared_, connector_);
    }
    co_return SessionResult{};
  }

 private:

  net::ProxyStreamPtr client_;
  net::TcpStream* tcp_;
  // One block of client bytes; the unread part is [ahead_begin_, ahead_end_).
  std::array<std::uint8_t, 512> ahead_;
  std::size_t ahead_begin_ = 0, ahead_end_ = 0;
  tcp::endpoint peer_;
  std::string peer_text_;
  // A reference: SessionShared must outlive the session, while RelayEnd keeps its own copy.
  const SessionShared& shared_;
  connector::ConnectorPtr connector_;
  Target target_;
  // Set by negotiate() for finish().
  net::ProxyStreamPtr upstream_;
  std::string protocol_;
  std::string_view relay_source_;
  bool udp_association_ = false;
  // True only after a CONNECT or HTTP request has set target_; negotiate() calls serve() only
  // then.
  bool serve_ = false;
};

}  // namespace

asio::awaitable<Result<void, std::string>> handle_client_session(tcp::socket client, tcp::endpoint peer,
                                                                 const SessionShared& shared,
                                                                 ActiveConnection& active) {
  auto stream = std::make_unique<net::TcpStream>(std::move(client));
  // The raw pointer is taken before ownership moves into the session and is used only for a UDP
  // association.
  net::TcpStream* tcp = stream.get();
  Session session(std::move(stream), tcp, peer, shared);
  // A failed negotiation returns its error and skips finish().
  if (auto r = co_await session.negotiate(); !r) co_return r;
  co_return co_await session.finish(active);
}

asio::awaitable<Result<void, std::string>> handle_client_stream(net::ProxyStreamPtr client, tcp::endpoint peer,
                                                                const SessionShared& shared,
                                                                ActiveConnection& active) {
  // Without a TCP client, a UDP ASSOCIATE request fails in finish().
  Session session(std::move(client), nullptr, peer, shared);
  if (auto r = co_await session.negotiate(); !r) co_return r;
  co_return co_await session.finish(active);
}

}  // namespace quorb::proxy
