/*
 * Relays one UDP payload to host:port through a proxy node and returns the single reply payload,
 * for Shadowsocks, Trojan and VMess nodes. ProxyConnector::relay_udp and relay_udp_with pass the
 * call to the node's outbound, and the detail functions here do the exchange for each protocol.
 * Shadowsocks sends one encrypted datagram on a connected UDP socket. Trojan and VMess work only
 * over plain TCP: they open a fresh TCP connection, send the protocol request and one framed
 * packet, and read back one framed reply. In each case an ExchangeDeadline built from
 * options.reply_limit bounds both the lookup or dial and the reply wait, and keys come from the
 * connector's prepared state.
 */
#include "connector/udp_relay.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/timeout.h"
#include "connector/detail/outbounds.h"
#include "connector/detail/prepared_outbound.h"
#include "connector/xudp.h"
#include "net/target_address.h"
#include "net/tcp_stream.h"
#include "protocol/shadowsocks/udp.h"
#include "protocol/trojan/request.h"
#include "protocol/vmess/body.h"
#include "protocol/vmess/request.h"
#include "base/log.h"

namespace quorb::connector {

namespace asio = boost::asio;
namespace ss = protocol::shadowsocks;
namespace trojan = protocol::trojan;
namespace vmess = protocol::vmess;
using asio::ip::udp;

namespace {

// This is at least the size limit of a single UDP datagram, so one receive call takes a whole
// reply.
constexpr std::size_t kShadowsocksReceiveBuffer = 65536;
// The Trojan reply buffer grows by this step. A frame longer than this is gathered over several
// reads.
constexpr std::size_t kTrojanReadChunk = 2048;
// UDP relay messages go to the same logger as proxy streams.
spdlog::logger& udp_log() { return *proxy_stream_logger(); }

// These helpers wrap an error in its ConnectorError category. relay is for I/O during the
// exchange, handshake for encode or decode failures, and config for setups that are not supported.
std::unexpected<ConnectorError> relay_fail(IoError e) { return std::unexpected(ConnectorError::relay(std::move(e))); }
std::unexpected<ConnectorError> relay_fail(IoErrorKind kind, std::string message) {
  return relay_fail(IoError(kind, std::move(message)));
}
std::unexpected<ConnectorError> handshake_fail(std::string text) {
  return std::unexpected(ConnectorError::handshake(std::move(text)));
}
std::unexpected<ConnectorError> config_fail(std::string text) {
  return std::unexpected(ConnectorError::config(std::move(text)));
}

// Trojan and VMess carry UDP only over plain TCP.
bool plain_tcp(const std::optional<TrojanTransportConfig>& t) {
  // A missing transport block counts as plain TCP. Otherwise only the kind, the TLS flag and
  // REALITY are checked, and the other TLS fields are not looked at.
  return !t || (t->transport == transport::TransportKind::Tcp && !t->tls_enabled && !t->reality);
}

// ---- Shadowsocks: one datagram each way on a socket of its own ----

// The whole exchange (lookup, connect, reply) falls under one limit.
class ExchangeDeadline {
 public:
  // The end time is fixed when the object is built, so every left() call draws on one budget. For
  // example, a 5 s limit with 1.2 s spent on the lookup leaves 3.8 s for the reply.
  explicit ExchangeDeadline(std::chrono::steady_clock::duration limit)
      : at_(std::chrono::steady_clock::now() + limit) {}
  std::chrono::steady_clock::duration left() const {
    // The result is clamped at zero once the end has passed, so a late step is given a zero
    // duration and never a negative one.
    return std::max<std::chrono::steady_clock::duration>(at_ - std::chrono::steady_clock::now(), {});
  }

 private:
  std::chrono::steady_clock::time_point at_;
};

// The protected dial, in an optional so that it can run under a time limit.
asio::awaitable<std::optional<IoResult<asio::ip::tcp::socket>>> dial_node(std::string node,
                                                                          net::HostResolver resolver) {
  // The parameters are taken by value, so the coroutine frame owns its own copies for as long as
  // it runs under with_timeout.
  auto socket = co_await net::connect_protected_tcp(node, resolver);
  std::optional<IoResult<asio::ip::tcp::socket>> out(std::move(socket));
  co_return out;
}

// The lookup timeout names the configured server and port. connect_timed_out below names
// node_address instead, which is the string Trojan and VMess dial.
ConnectorResult<Bytes> lookup_timed_out(const ProxyConnector& c) {
  return std::unexpected(ConnectorError::connect(
      IoError(IoErrorKind::TimedOut, fmt::format("timed out looking up {}:{}", c.server(), c.server_port()))));
}

ConnectorResult<Bytes> connect_timed_out(const ProxyConnector& c) {
  return std::unexpected(
      ConnectorError::connect(IoError(IoErrorKind::TimedOut, fmt::format("timed out connecting to {}", c.node_address()))));
}

// With as_tuple the error arrives as a value, so a failed receive becomes an IoError instead of an
// exception.
asio::awaitable<IoResult<std::size_t>> receive_one(udp::socket& socket, MutableByteView buf) {
  auto [ec, n] = co_await socket.async_receive(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  co_return n;
}

}  // namespace

namespace detail {

// Encryption runs first, so a bad key or target fails before any lookup or socket. The function
// then resolves the server, binds a local socket of the matching family, connects it, sends one
// packet and waits for one reply.
asio::awaitable<ConnectorResult<Bytes>> relay_shadowsocks(const ProxyConnector& c, const ShadowsocksKind& k,
                                                          std::string host, std::uint16_t port, Bytes payload,
                                                          UdpRelayOptions options) {
  const ss::ShadowsocksClientConfig config{c.name(), k.settings, std::nullopt};
  // The key result stored by preparation is dereferenced, and a stored error is returned
  // unchanged.
  const auto& keys = *c.prepared().shadowsocks_keys;
  if (!keys) co_return std::unexpected(keys.error());
  auto packet = ss::shadowsocks_encrypt_udp_packet(config, *keys, net::TargetAddress::from_host(host), port, payload);
  if (!packet) co_return handshake_fail(packet.error().to_string());
  udp_log().info("proxy connector '{}' sending shadowsocks UDP to {}:{} via {}:{} (payload={} bytes, packet={} bytes)",
             c.name(), host, port, c.server(), c.server_port(), payload.size(), packet->size());

  // The deadline starts after encryption, so only the lookup, the send and the reply wait count
  // against reply_limit.
  const ExchangeDeadline deadline(options.reply_limit);
  // An empty outer result means the lookup did not finish in time. The inner result carries any
  // lookup error.
  auto looked_up = co_await with_timeout(options.resolver(c.server(), std::to_string(c.server_port())), deadline.left());
  if (!looked_up) co_return lookup_timed_out(c);
  auto addrs = std::move(*looked_up);
  if (!addrs) co_return std::unexpected(ConnectorError::connect(std::move(addrs.error())));
  if (addrs->empty()) {
    co_return std::unexpected(ConnectorError::connect(IoError(
        IoErrorKind::AddrNotAvailable, fmt::format("no UDP address resolved for {}:{}", c.server(), c.server_port()))));
  }
  // Only the first resolved address is used, and no other is tried.
  const udp::endpoint node(addrs->front().address(), addrs->front().port());
  // Binding the unspecified address of the node's family with port 0 lets the system choose the
  // local port. An IPv4 socket could not send to an IPv6 node.
  auto socket = net::bind_protected_udp(co_await asio::this_coro::executor,
                                        node.address().is_v6() ? "[::]:0" : "0.0.0.0:0");
  if (!socket) co_return std::unexpected(ConnectorError::connect(std::move(socket.error())));
  boost::system::error_code ec;
  // Connecting the UDP socket fixes the peer, so async_send needs no endpoint and the socket
  // accepts datagrams only from that address.
  socket->connect(node, ec);
  if (ec) co_return std::unexpected(ConnectorError::connect(IoError::from_error_code(ec)));

  auto [send_ec, sent] = co_await socket->async_send(asio::buffer(*packet), asio::as_tuple(asio::use_awaitable));
  // The byte count is not checked, because a datagram send goes out whole or fails.
  if (send_ec) co_return relay_fail(IoError::from_error_code(send_ec));
  (void)sent;

  Bytes buf(kShadowsocksReceiveBuffer);
  // The receive gets whatever time the deadline has left, not a fresh reply_limit.
  auto received = co_await with_timeout(receive_one(*socket, buf), deadline.left());
  if (!received) {
    udp_log().warn("proxy connector '{}' timed out waiting for shadowsocks UDP response from {}:{} for {}:{}", c.name(),
               c.server(), c.server_port(), host, port);
    co_return relay_fail(IoErrorKind::TimedOut, "timed out waiting for shadowsocks UDP response");
  }
  // The outer result is present but holds an error: the receive itself failed before the deadline.
  if (!*received) co_return relay_fail(std::move(received->error()));

  // Only the n bytes received are decoded, not the whole 64 KiB buffer.
  auto reply = ss::decode_shadowsocks_udp_reply(config, *keys, ByteView(buf).first(**received));
  if (!reply) co_return handshake_fail(reply.error().to_string());
  udp_log().info("proxy connector '{}' received shadowsocks UDP response for {}:{} ({} bytes)", c.name(), host, port,
             reply->payload.size());
  co_return std::move(reply->payload);
}

}  // namespace detail

namespace {

// ---- Trojan: a UDP association on a fresh TCP connection ----

// The length of the reply frame at the start of buf, judged from its address
// type and length field; none while too few bytes tell it.
IoResult<std::optional<std::size_t>> trojan_frame_length(ByteView buf) {
  // Empty input cannot show the address type yet, so the caller reads more.
  if (buf.empty()) return std::nullopt;
  std::size_t address_part = 0;
  switch (buf[0]) {
    // Offsets count from the type byte. The length field starts at byte 7 for 0x01 and at byte 19
    // for 0x04. For 0x03 it starts at the domain length plus 4, so a length byte of 11 gives 15.
    case 0x01: address_part = 7; break;
    case 0x03:
      if (buf.size() < 2) return std::nullopt;
      address_part = std::size_t{buf[1]} + 4;
      break;
    case 0x04: address_part = 19; break;
    default:
      // An unknown type byte is an error at once, because the length field cannot be located.
      return io_fail(IoErrorKind::InvalidData, fmt::format("unsupported trojan UDP address type {}", buf[0]));
  }
  // The total is address_part + 4 + the big-endian length, counting the two length bytes and the
  // two bytes after them. For example, type 0x01 with length 100 gives 7 + 4 + 100 = 111 bytes.
  if (buf.size() < address_part + 4) return std::nullopt;
  return address_part + 4 + load_be16(buf.data() + address_part);
}

// Reads until one whole reply frame is in; bytes after it are dropped.
asio::awaitable<IoResult<Bytes>> read_trojan_frame(net::ProxyStream& stream) {
  Bytes buf;
  buf.reserve(kTrojanReadChunk);
  for (;;) {
    // The frame length is worked out again after every read, since the type byte or the domain
    // length may arrive only in a later chunk.
    auto need = trojan_frame_length(buf);
    if (!need) co_return std::unexpected(std::move(need.error()));
    if (*need && buf.size() >= **need) {
      // Bytes past the frame, such as a second reply or part of one, are cut off here.
      buf.resize(**need);
      co_return buf;
    }
    const std::size_t at = buf.size();
    // The buffer grows by one chunk and the read fills its tail. The resize that follows brings
    // size back to the bytes that actually arrived.
    buf.resize(at + kTrojanReadChunk);
    auto n = co_await stream.read(MutableByteView(buf).subspan(at));
    if (!n) co_return std::unexpected(std::move(n.error()));
    buf.resize(at + *n);
    // A zero-byte read means the peer closed the connection, and any partial frame is discarded
    // along with the error.
    if (*n == 0) {
      co_return io_fail(IoErrorKind::UnexpectedEof, "trojan UDP stream closed before a complete response frame arrived");
    }
  }
}

}  // namespace

namespace detail {

// Refuses a non-plain transport before dialling. It then dials under the deadline, sends the
// Trojan request with the UDP command and no payload, sends the payload as one UDP packet, and
// decodes the first reply frame.
asio::awaitable<ConnectorResult<Bytes>> relay_trojan(const ProxyConnector& c, const TrojanKind& k, std::string host,
                                                     std::uint16_t port, Bytes payload, UdpRelayOptions options) {
  if (!plain_tcp(k.transport)) co_return config_fail("Trojan UDP relay currently supports only raw TCP transport");
  const ExchangeDeadline deadline(options.reply_limit);
  auto dialled = co_await with_timeout(dial_node(c.node_address(), options.resolver), deadline.left());
  // A dial that does not finish in time becomes a connect timeout. A dial that fails in time is
  // handled on the next check.
  if (!dialled || !*dialled) co_return connect_timed_out(c);
  auto socket = std::move(**dialled);
  if (!socket) co_return std::unexpected(ConnectorError::connect(std::move(socket.error())));
  net::TcpStream stream(std::move(*socket));

  const net::TargetAddress target = net::TargetAddress::from_host(host);
  // Unlike the TCP handshake, these settings carry the node's transport, which
  // trojan_apply_transport then receives.
  const trojan::TrojanSettings settings{c.prepared().trojan_key, k.transport};
  auto request = trojan::trojan_encode_request(settings.password_key, trojan::kTrojanCommandUdp, target, port, {});
  if (!request) co_return handshake_fail(request.error().to_string());
  auto handshake = trojan::trojan_apply_transport(settings, std::move(*request));
  if (!handshake) co_return handshake_fail(std::move(handshake.error()));
  auto sent = co_await net::write_all(stream, handshake->wire);
  if (!sent) co_return relay_fail(std::move(sent.error()));

  // The payload travels in its own packet encoded for the same target and port, after the request
  // bytes.
  auto packet = trojan::trojan_encode_udp_packet(target, port, payload);
  if (!packet) co_return handshake_fail(packet.error().to_string());
  sent = co_await net::write_all(stream, *packet);
  if (!sent) co_return relay_fail(std::move(sent.error()));

  // The dial and this read are bounded by the deadline, so their times add up against one limit.
  auto frame = co_await with_timeout(read_trojan_frame(stream), deadline.left());
  if (!frame) co_return relay_fail(IoErrorKind::TimedOut, "timed out waiting for trojan UDP response");
  if (!*frame) co_return relay_fail(std::move(frame->error()));
  // The decoder receives exactly one frame as cut by read_trojan_frame and returns only its
  // payload.
  auto reply = trojan::trojan_decode_udp_packet(**frame);
  if (!reply) co_return handshake_fail(reply.error().to_string());
  co_return std::move(reply->payload);
}

}  // namespace detail

namespace {

// ---- VMess: one XUDP frame in one datagram on a fresh TCP connection ----

struct VmessUdpRequest {
  // Holds the request bytes plus the key and IV from which the datagram's cipher state is built.
  vmess::VmessHandshake handshake;
  // The security setting as configured. seal_vmess_datagram resolves it through effective() before
  // building the cipher.
  vmess::VmessSecurity security;
};

// Builds the request from the prepared settings before any dial, so a settings or request error
// returns without network traffic.
ConnectorResult<VmessUdpRequest> build_vmess_udp_request(const ProxyConnector& c, const net::TargetAddress& target,
                                                         std::uint16_t port) {
  const auto& settings = *c.prepared().vmess;
  if (!settings) return std::unexpected(settings.error());
  auto hs = vmess::vmess_build_udp_request(*settings, {{}, target, port});
  if (!hs) return handshake_fail(hs.error().to_string());
  return VmessUdpRequest{std::move(*hs), settings->security};
}

// The first client datagram: the XUDP frame of a new session, sealed.
IoResult<Bytes> seal_vmess_datagram(const VmessUdpRequest& request, const net::TargetAddress& target,
                                    std::uint16_t port, ByteView payload) {
  // Each call builds fresh cipher, length-mask and nonce state from the request key and IV, so the
  // sealed bytes must be the first body data written after the handshake.
  const vmess::VmessSecurity effective = request.security.effective();
  auto cipher = vmess::VmessChunkCipher::create(effective, request.handshake.request_key);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  vmess::VmessLengthMask mask(request.handshake.request_iv);
  vmess::VmessNonceState nonce(request.handshake.request_iv, effective);
  XudpFrame frame;
  // Session 1 with status New opens an XUDP session that carries the target and port along with
  // the payload.
  frame.session_id = 1;
  frame.status = XudpStatus::New;
  frame.network = kXudpNetworkUdp;
  frame.port = port;
  frame.target = target;
  frame.data.assign(payload.begin(), payload.end());
  auto bytes = encode_xudp_frame(frame);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return vmess::vmess_encode_datagram(*cipher, mask, nonce, *bytes);
}

// The response header, then exactly one datagram, opened (possibly empty).
asio::awaitable<IoResult<Bytes>> read_vmess_datagram(net::ProxyStream& stream, vmess::VmessResponseReader& reader) {
  // Loops until the reader has opened some plaintext or reached the end marker. A read that stops
  // partway through the header or a chunk simply loops again.
  while (reader.plaintext().empty() && !reader.at_end_marker()) {
    auto n = co_await stream.read(reader.unit_space());
    if (!n) co_return std::unexpected(std::move(n.error()));
    // Zero bytes means the node closed before any datagram or end marker arrived.
    if (*n == 0) co_return io_fail(IoErrorKind::UnexpectedEof, "early eof");
    auto committed = reader.commit(*n);
    if (!committed) co_return std::unexpected(std::move(committed.error()));
  }
  const ByteView plain = reader.plaintext();
  // The plaintext is copied out of the reader's view. After an end marker with no data the result
  // is empty.
  co_return Bytes(plain.begin(), plain.end());
}

}  // namespace

namespace detail {

// Refuses a non-plain transport, builds the request, and dials under the deadline. It then writes
// the handshake followed by the sealed datagram, reads one opened datagram, and returns the data
// of the XUDP frame inside it.
asio::awaitable<ConnectorResult<Bytes>> relay_vmess(const ProxyConnector& c, const VmessKind& k, std::string host,
                                                    std::uint16_t port, Bytes payload, UdpRelayOptions options) {
  if (!plain_tcp(k.transport)) co_return config_fail("VMess UDP relay currently supports only raw TCP transport");
  const net::TargetAddress target = net::TargetAddress::from_host(host);
  // The request is built before logging and dialling, so bad VMess settings fail without a
  // connection.
  auto request = build_vmess_udp_request(c, target, port);
  if (!request) co_return std::unexpected(std::move(request.error()));
  const std::string node = c.node_address();
  udp_log().info("proxy connector '{}' starting vmess UDP relay to {}:{} via {}", c.name(), host, port, node);

  const ExchangeDeadline deadline(options.reply_limit);
  auto dialled = co_await with_timeout(dial_node(node, options.resolver), deadline.left());
  if (!dialled || !*dialled) co_return connect_timed_out(c);
  auto socket = std::move(**dialled);
  if (!socket) co_return std::unexpected(ConnectorError::connect(std::move(socket.error())));
  net::TcpStream stream(std::move(*socket));
  // The handshake bytes go first, then the sealed datagram as the first body chunk, matching the
  // fresh nonce state.
  auto sent = co_await net::write_all(stream, request->handshake.bytes);
  if (!sent) co_return relay_fail(std::move(sent.error()));

  auto datagram = seal_vmess_datagram(*request, target, port, payload);
  if (!datagram) co_return relay_fail(std::move(datagram.error()));
  sent = co_await net::write_all(stream, *datagram);
  if (!sent) co_return relay_fail(std::move(sent.error()));

  // The reader is built from the same handshake and security that sealed the outgoing datagram.
  auto reader = vmess::VmessResponseReader::create(request->handshake, request->security);
  if (!reader) co_return relay_fail(std::move(reader.error()));
  // Kept off the coroutine frame, as the other cipher states.
  auto owned_reader = std::make_unique<vmess::VmessResponseReader>(std::move(*reader));
  // The reply wait shares one deadline with the dial, and the writes between them are not timed.
  auto plain = co_await with_timeout(read_vmess_datagram(stream, *owned_reader), deadline.left());
  if (!plain) {
    udp_log().warn("proxy connector '{}' timed out waiting for vmess UDP response from {} for {}:{}", c.name(), node, host,
               port);
    co_return relay_fail(IoErrorKind::TimedOut, "timed out waiting for vmess UDP response");
  }
  if (!*plain) co_return relay_fail(std::move(plain->error()));

  // The plaintext is decoded as one XUDP frame, and only its data is returned.
  auto frame = decode_xudp_frame(**plain);
  if (!frame) co_return relay_fail(std::move(frame.error()));
  udp_log().info("proxy connector '{}' received vmess UDP response for {}:{} ({} bytes)", c.name(), host, port,
             frame->data.size());
  co_return std::move(frame->data);
}

}  // namespace detail

asio::awaitable<ConnectorResult<Bytes>> relay_udp_with(const ProxyConnector& connector, std::string host,
                                                       std::uint16_t port, Bytes payload, UdpRelayOptions options) {
  // Dispatches through the connector's outbound, so each protocol's relay_udp decides the result.
  // VLESS, for example, returns a config error.
  auto r = co_await connector.outbound().relay_udp(connector, std::move(host), port, std::move(payload),
                                                   std::move(options));
  co_return r;
}

asio::awaitable<ConnectorResult<Bytes>> ProxyConnector::relay_udp(std::string host, std::uint16_t port,
                                                                  Bytes payload) const {
  // The default options are kUdpReplyLimit (5 s) for the whole exchange and net::system_resolve
  // for the lookup.
  UdpRelayOptions options;
  auto r = co_await relay_udp_with(*this, std::move(host), port, std::move(payload), std::move(options));
  co_return r;
}

}  // namespace quorb::connector
