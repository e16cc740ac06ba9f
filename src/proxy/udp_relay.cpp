/*
 * Carries SOCKS5 UDP ASSOCIATE traffic. run_udp_association binds a loopback relay socket, sends
 * the client that address on the control connection, then switches between watching the control
 * connection for its close and taking one client datagram at a time. Each datagram is routed by
 * policy: dropped, sent directly through exchange_udp_direct, or handed to the connector's
 * relay_udp, and its single answer goes back to the sender in a SOCKS5 header. A direct exchange
 * binds a fresh protected IPv4 socket, resolves the target, sends under one time limit and waits
 * for an answer under another. Its failures carry the stage, so each caller words its own message.
 */
#include "proxy/udp_relay.h"

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/timeout.h"
#include "net/protected_dial.h"
#include "policy/ip.h"
#include "proxy/log.h"
#include "proxy/routing.h"
#include "proxy/socks5.h"

namespace quorb::proxy {
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

using SessionResult = Result<void, std::string>;

// The protocol and target texts of this association's established and closed events; an
// association has no single target host, so the events carry these fixed texts.
constexpr std::string_view kUdpProtocol = "socks5-udp";
constexpr std::string_view kUdpTargetHost = "udp-associate";

std::string io_text(const boost::system::error_code& ec) { return IoError::from_error_code(ec).to_string(); }

// The address to send a direct datagram to: a literal, or the first IPv4
// address of the name (the direct socket is IPv4), else its first address;
// none when the name has no address.
asio::awaitable<IoResult<std::optional<udp::endpoint>>> direct_udp_endpoint(const std::string& host, std::uint16_t port) {
  // A literal is used with no lookup; asio parses its text again, and a failure there becomes an
  // I/O error.
  if (auto ip = policy::IpAddress::parse(host)) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(ip->to_string(), ec);
    if (ec) co_return std::unexpected(IoError::from_error_code(ec));
    co_return std::optional<udp::endpoint>(udp::endpoint(address, port));
  }
  auto resolved = co_await net::system_resolve(host, std::to_string(port));
  if (!resolved) co_return std::unexpected(resolved.error());
  // A lookup that succeeds with no addresses is not an error here: it yields none, which
  // direct_destination turns into the NoAddress stage.
  if (resolved->empty()) co_return std::optional<udp::endpoint>();
  const tcp::endpoint* pick = &resolved->front();
  for (const auto& ep : *resolved) {
    if (ep.address().is_v4()) {
      pick = &ep;
      break;
    }
  }
  co_return std::optional<udp::endpoint>(udp::endpoint(pick->address(), pick->port()));
}

// One association's state. It holds references to the client's control stream, the session's
// shared policy, sink and stats, and the connector; all of them must outlive run().
class UdpAssociation {
 public:
  UdpAssociation(net::TcpStream& control, const SessionShared& shared, const connector::ConnectorPtr& connector)
      : control_(control), shared_(shared), connector_(connector) {}

  asio::awaitable<SessionResult> run(const tcp::endpoint& peer) {
    auto ex = co_await asio::this_coro::executor;
    udp::socket relay(ex);
    // A dual-stack listener shows an IPv4 client as ::ffff:a.b.c.d.
    const auto& from = peer.address();
    // The relay listens on the loopback of the client's own family, so the address in the bound
    // reply is one the client can reach.
    const bool v4 = from.is_v4() || from.to_v6().is_v4_mapped();
    const udp::endpoint bind_at(v4 ? asio::ip::address(asio::ip::address_v4::loopback())
                                   : asio::ip::address(asio::ip::address_v6::loopback()),
                                0);
    boost::system::error_code ec;
    // Port 0 lets the system pick a free port; local_endpoint then reads the chosen one for the
    // reply.
    relay.open(bind_at.protocol(), ec);
    if (!ec) relay.bind(bind_at, ec);
    if (ec) co_return std::unexpected(fmt::format("failed to bind SOCKS5 UDP relay socket: {}", io_text(ec)));
    auto local = relay.local_endpoint(ec);
    if (ec) co_return std::unexpected(fmt::format("failed to read SOCKS5 UDP relay address: {}", io_text(ec)));
    // Non-blocking, so the synchronous receive_from after a readiness wait returns would_block
    // instead of stalling the coroutine when no datagram is there.
    relay.non_blocking(true, ec);
    if (ec) co_return std::unexpected(fmt::format("failed to bind SOCKS5 UDP relay socket: {}", io_text(ec)));

    // The reply carries the loopback address (4 or 16 bytes by family) and the picked port.
    Bytes reply = local.address().is_v4() ? socks5_bound_reply(local.address().to_v4().to_bytes(), local.port())
                                          : socks5_bound_reply(local.address().to_v6().to_bytes(), local.port());
    if (auto w = co_await net::write_all(control_, reply); !w)
      co_return std::unexpected(fmt::format("failed to send SOCKS5 bound reply: {}", w.error().to_string()));
    emit_connection_established(shared_.sink, kUdpProtocol, kUdpTargetHost, local.port());

    using namespace asio::experimental::awaitable_operators;
    auto token = asio::as_tuple(asio::use_awaitable);
    // Exchanges run one at a time: while handle awaits an answer, neither the control connection
    // nor further datagrams are read.
    for (;;) {
      // Readiness only: whichever side loses the race has consumed nothing.
      auto ready = co_await (control_.socket().async_wait(tcp::socket::wait_read, token) ||
                             relay.async_wait(udp::socket::wait_read, token));
      // Index 0 is the control connection. Any byte the client sends there is read and dropped;
      // only end of stream (0 bytes) ends the association, as a normal close with zero byte
      // counts.
      if (ready.index() == 0) {
        std::uint8_t byte;
        auto n = co_await control_.read(MutableByteView(&byte, 1));
        if (!n) co_return std::unexpected(fmt::format("SOCKS5 UDP control connection failed: {}", n.error().to_string()));
        if (*n == 0) {
          emit_connection_closed(shared_.sink, kUdpProtocol, kUdpTargetHost, 0, 0);
          co_return SessionResult{};
        }
        continue;
      }
      if (auto [wait_ec] = std::get<1>(ready); wait_ec)
        co_return std::unexpected(fmt::format("SOCKS5 UDP relay recv failed: {}", io_text(wait_ec)));
      // A fresh buffer for each datagram, not zero-filled; only the n bytes received are read from
      // it.
      auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kUdpDatagramLimit);
      udp::endpoint source;
      std::size_t n = relay.receive_from(asio::buffer(buffer.get(), kUdpDatagramLimit), source, 0, ec);
      // Readiness can be stale by the time of the receive; such a wake-up just waits again.
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec) co_return std::unexpected(fmt::format("SOCKS5 UDP relay recv failed: {}", io_text(ec)));
      auto request = parse_socks5_udp_datagram({buffer.get(), n});
      // A datagram that does not parse as a SOCKS5 UDP request is dropped without a reply.
      if (!request) continue;
      // Only an error from handle ends the association; a failed exchange with one target is
      // reported inside handle, which then returns success.
      if (auto r = co_await handle(*request, relay, source); !r) co_return r;
    }
  }

 private:
  asio::awaitable<SessionResult> handle(const Socks5UdpRequest& request, udp::socket& relay,
                                        const udp::endpoint& source) {
    auto& stats = *shared_.stats;
    // The route is decided per datagram, from that datagram's own target host and port.
    auto decision = decide_route(*shared_.policy, shared_.sink, request.host, request.port, kUdpProtocol);
    Result<Bytes, std::string> answer;
    Bytes payload(request.payload.begin(), request.payload.end());
    switch (decision.action.kind) {
      // A rejected datagram is counted and dropped; the client gets no answer and the association
      // goes on.
      case policy::RuleAction::Kind::Reject: bump(stats.rejected_connections); co_return SessionResult{};
      case policy::RuleAction::Kind::Direct:
        bump(stats.direct_connections);
        answer = co_await relay_udp_direct(request.host, request.port, std::move(payload));
        break;
      // Any action other than Reject and Direct goes through the connector, whose error is turned
      // into text here.
      default: {
        bump(stats.proxied_connections);
        auto r = co_await connector_->relay_udp(request.host, request.port, std::move(payload));
        if (r) {
          answer = std::move(*r);
        } else {
          answer = std::unexpected(r.error().to_string());
        }
      }
    }
    // A failed exchange becomes an error event and a log line but keeps the association open; the
    // byte counters only count exchanges that got an answer.
    if (!answer) {
      report_failure(request, answer.error());
      co_return SessionResult{};
    }
    bump(stats.bytes_up, request.payload.size());
    bump(stats.bytes_down, answer->size());
    // The answer is wrapped in a SOCKS5 UDP header built from the request's host and port; a
    // failure to build it ends the association.
    auto datagram = encode_socks5_udp_answer(request.host, request.port, *answer);
    if (!datagram) co_return std::unexpected(std::move(datagram.error()));
    // Sent back to the address the request came from.
    auto [ec, sent] = co_await relay.async_send_to(asio::buffer(*datagram), source, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::string failed = fmt::format("SOCKS5 UDP relay send failed: {}", io_text(ec));
      // An answer that does not fit in one datagram with its header is this
      // datagram's failure alone.
      if (ec != asio::error::message_size) co_return std::unexpected(std::move(failed));
      report_failure(request, failed);
    }
    co_return SessionResult{};
  }

  void report_failure(const Socks5UdpRequest& request, const std::string& error) {
    emit_error_event(shared_.sink, "local_proxy.udp_relay", fmt::format("{}:{} ({})", request.host, request.port, error));
    local_proxy_log().debug("SOCKS5 UDP relay failed for {}:{}: {}", request.host, request.port, error);
  }

  // References only: the association owns none of these, so the caller's objects must live until
  // run completes.
  net::TcpStream& control_;
  const SessionShared& shared_;
  const connector::ConnectorPtr& connector_;
};

}  // namespace

// The association lives in this coroutine's frame, so control, shared and connector must stay
// alive for the whole co_await.
asio::awaitable<Result<void, std::string>> run_udp_association(net::TcpStream& control, const tcp::endpoint& peer,
                                                               const SessionShared& shared,
                                                               const connector::ConnectorPtr& connector) {
  UdpAssociation association(control, shared, connector);
  co_return co_await association.run(peer);
}

namespace {

using DirectResult = Result<Bytes, DirectUdpFailure>;

std::unexpected<DirectUdpFailure> direct_fail(DirectUdpStage stage, IoError error) {
  return std::unexpected(DirectUdpFailure{stage, std::move(error)});
}

// The target's address: a literal, or the name's address the direct
// socket can reach.
asio::awaitable<Result<udp::endpoint, DirectUdpFailure>> direct_destination(const std::string& host,
                                                                          std::uint16_t port) {
  // A failed lookup is reported as the Send stage; a lookup with no address is NoAddress.
  auto resolved = co_await direct_udp_endpoint(host, port);
  if (!resolved) co_return direct_fail(DirectUdpStage::Send, resolved.error());
  if (!*resolved)
    co_return direct_fail(DirectUdpStage::NoAddress,
                          IoError(IoErrorKind::InvalidInput, "could not resolve to any address"));
  co_return **resolved;
}

// host is taken by value so the name lives in this coroutine's frame while direct_destination,
// which takes it by reference, is suspended in the lookup.
asio::awaitable<Result<void, DirectUdpFailure>> send_direct(udp::socket& socket, std::string host, std::uint16_t port,
                                                            ByteView payload, bool connect) {
  auto destination = co_await direct_destination(host, port);
  if (!destination) co_return std::unexpected(std::move(destination.error()));
  auto token = asio::as_tuple(asio::use_awaitable);
  // A connect failure is reported as the Send stage, like a failed send.
  if (connect) {
    boost::system::error_code ec;
    socket.connect(*destination, ec);
    if (ec) co_return direct_fail(DirectUdpStage::Send, IoError::from_error_code(ec));
    auto [send_ec, sent] = co_await socket.async_send(asio::buffer(payload.data(), payload.size()), token);
    if (send_ec) co_return direct_fail(DirectUdpStage::Send, IoError::from_error_code(send_ec));
    co_return Result<void, DirectUdpFailure>{};
  }
  auto [send_ec, sent] =
      co_await socket.async_send_to(asio::buffer(payload.data(), payload.size()), *destination, token);
  if (send_ec) co_return direct_fail(DirectUdpStage::Send, IoError::from_error_code(send_ec));
  co_return Result<void, DirectUdpFailure>{};
}

// Waits until an answer passes accept or the socket fails; a refused answer restarts the wait, and
// the caller's receive limit bounds the whole loop. On an unconnected socket an answer from any
// address is taken, since from is not checked.
asio::awaitable<DirectResult> receive_direct(udp::socket& socket, const DirectUdpOptions& options) {
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(options.buffer);
  auto token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer.get(), options.buffer), from, token);
    if (ec) co_return direct_fail(DirectUdpStage::Receive, IoError::from_error_code(ec));
    ByteView answer(buffer.get(), n);
    if (options.accept && !options.accept(answer)) continue;
    // Only the n received bytes are copied out; the buffer is freed on return.
    co_return Bytes(answer.begin(), answer.end());
  }
}

}  // namespace

asio::awaitable<DirectResult> exchange_udp_direct(std::string host, std::uint16_t port, Bytes payload,
                                                  DirectUdpOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // A new socket on every call, bound to the IPv4 any address with a system-picked port.
  auto socket = net::bind_protected_udp(ex, "0.0.0.0:0");
  if (!socket) co_return direct_fail(DirectUdpStage::Bind, socket.error());
  // with_timeout gives none when the limit passes first, and otherwise send_direct's own result,
  // unwrapped on the next lines; the limit covers the name lookup too.
  auto sent = co_await with_timeout(send_direct(*socket, std::move(host), port, payload, options.connect),
                                    options.send_limit);
  if (!sent) co_return direct_fail(DirectUdpStage::SendTimeout, IoError(IoErrorKind::TimedOut));
  if (!*sent) co_return std::unexpected(std::move(sent->error()));
  // The payload is not needed once it is sent, so its memory is released before the wait for the
  // answer.
  Bytes().swap(payload);
  auto received = co_await with_timeout(receive_direct(*socket, options), options.receive_limit);
  if (!received) co_return direct_fail(DirectUdpStage::ReceiveTimeout, IoError(IoErrorKind::TimedOut));
  co_return std::move(*received);
}

// The same bind and destination steps as exchange_udp_direct, without a send or a time limit; the
// connected socket is handed to the caller.
asio::awaitable<Result<udp::socket, DirectUdpFailure>> open_udp_direct(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = net::bind_protected_udp(ex, "0.0.0.0:0");
  if (!socket) co_return direct_fail(DirectUdpStage::Bind, socket.error());
  auto destination = co_await direct_destination(host, port);
  if (!destination) co_return std::unexpected(std::move(destination.error()));
  boost::system::error_code ec;
  socket->connect(*destination, ec);
  if (ec) co_return direct_fail(DirectUdpStage::Send, IoError::from_error_code(ec));
  co_return std::move(*socket);
}

asio::awaitable<Result<Bytes, std::string>> relay_udp_direct(std::string host, std::uint16_t port, Bytes payload) {
  // The target text is formatted before host is moved into the exchange.
  const std::string target = fmt::format("{}:{}", host, port);
  // A name server that never answers must not hold the association.
  DirectUdpOptions options;
  // Both the lookup-and-send and the receive wait get five seconds, the receive through its
  // default.
  options.send_limit = kDirectUdpAnswerLimit;
  auto answer = co_await exchange_udp_direct(std::move(host), port, std::move(payload), std::move(options));
  if (answer) co_return std::move(*answer);
  const auto& f = answer.error();
  const std::string text = f.error.to_string();
  // NoAddress, Send and SendTimeout share one message, followed by the error's own text.
  switch (f.stage) {
    case DirectUdpStage::Bind: co_return std::unexpected(fmt::format("failed to bind protected UDP socket: {}", text));
    case DirectUdpStage::NoAddress:
    case DirectUdpStage::Send:
    case DirectUdpStage::SendTimeout:
      co_return std::unexpected(fmt::format("failed to send UDP packet to {}: {}", target, text));
    case DirectUdpStage::ReceiveTimeout: co_return std::unexpected(fmt::format("UDP relay timed out for {}", target));
    // Receive leaves the switch and takes the message after it, as does any stage value outside
    // the list.
    case DirectUdpStage::Receive: break;
  }
  co_return std::unexpected(fmt::format("failed to receive UDP response from {}: {}", target, text));
}

}  // namespace quorb::proxy
