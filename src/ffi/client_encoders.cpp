/*
 * Encodes the first bytes a client sends through its node: a TCP connect request with optional
 * early payload, or one UDP datagram. The two public builders visit the OutboundClient variant
 * with ConnectBuilder or UdpBuilder, whose per-protocol operators call the matching protocol
 * encoder. VLESS and VMess output is then wrapped by build_transport_handshake for the node's
 * transport. Multiplexed or runtime-only protocols refuse with a protocol error, and SOCKS5 and
 * HTTP CONNECT requests are assembled here directly from the host text.
 */
#include "ffi/client_encoders.h"

#include <fmt/format.h>

#include "ffi/client_helpers.h"
#include "protocol/shadowsocks/tcp.h"
#include "protocol/shadowsocks/udp.h"
#include "protocol/trojan/request.h"
#include "protocol/vless/request.h"
#include "protocol/vmess/body.h"
#include "protocol/vmess/request.h"

namespace quorb::ffi {
namespace {

namespace ss = protocol::shadowsocks;
namespace trojan = protocol::trojan;
namespace vless = protocol::vless;
namespace vmess = protocol::vmess;
using Node = connector::OutboundClient;
using Built = Result<Bytes, SdkError>;

// Refusals are protocol errors, kept apart from encoder failures, which go through encoder_error.
Built refused(std::string_view reason) { return fail(SdkError::protocol(std::string(reason))); }

template <class R>
Built encoded(R r) {
  // Converts any protocol encoder result: its error text becomes an encoder_error, and its value
  // is moved out.
  if (!r) return fail(encoder_error(r.error().to_string()));
  return std::move(*r);
}

ss::ShadowsocksClientConfig ss_config(const Node::Shadowsocks& n) { return {n.node_name, n.settings, n.obfs}; }

vmess::VmessSettings vmess_settings(const Node::Vmess& n) { return {n.node_name, n.uuid, n.security}; }

Built vmess_udp(const Node::Vmess& n, const net::TargetAddress& target, std::uint16_t port, ByteView payload) {
  auto hs = vmess::vmess_build_udp_request(vmess_settings(n), {{}, target, port});
  if (!hs) return fail(encoder_error(hs.error().to_string()));
  Bytes out = std::move(hs->bytes);
  // An empty payload gives just the handshake; otherwise one datagram frame is appended after it.
  if (!payload.empty()) {
    const auto effective = n.security.effective();
    // The cipher key comes from the handshake's request key, while the length mask and nonce both
    // start from its request IV with the effective security. This keeps the frame matched to the
    // handshake it follows.
    auto cipher = vmess::VmessChunkCipher::create(effective, hs->request_key);
    if (!cipher) return fail(encoder_error(cipher.error().to_string()));
    vmess::VmessLengthMask mask(hs->request_iv);
    vmess::VmessNonceState nonce(hs->request_iv, effective);
    auto frame = vmess::vmess_encode_datagram(*cipher, mask, nonce, payload);
    if (!frame) return fail(encoder_error(frame.error().to_string()));
    out.insert(out.end(), frame->begin(), frame->end());
  }
  return out;
}

// Bytes that would end the request line or start a header line early.
bool unsafe_in_request_line(char c) {
  // Control bytes include CR and LF, which would end the line and let host text start a header,
  // and a space would split the request line. Bytes from 0x80 up pass, since the char is read as
  // unsigned.
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f || b == ' ';
}

}  // namespace

Result<Bytes, SdkError> socks5_connect_request(std::string_view host, std::uint16_t port) {
  // The host length has to fit the single length byte that precedes it.
  if (host.size() > 255) return refused(fmt::format("SOCKS5 目标域名过长: {} > 255", host.size()));
  Bytes out{0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(host.size())};
  out.insert(out.end(), host.begin(), host.end());
  // The port goes high byte first: 8080 gives 0x1F, then 0x90.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  return out;
}

Result<Bytes, SdkError> http_connect_request(std::string_view host, std::uint16_t port) {
  for (char c : host)
    if (unsafe_in_request_line(c)) return refused("HTTP CONNECT host must not contain control characters or blanks");
  // An IPv6 literal is bracketed so its colons are not read as the port separator: ::1 with port
  // 443 gives [::1]:443, used in both the request line and Host.
  const bool v6 = net::TargetAddress::from_host(host).kind() == net::TargetAddress::Kind::Ipv6;
  const std::string authority = v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  const std::string text = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", authority, authority);
  return Bytes(text.begin(), text.end());
}

namespace {

// One request for the node, by protocol.
struct ConnectBuilder {
  // The parsed form of host, for the protocol encoders; SOCKS5 and HTTP take the raw host text
  // instead.
  net::TargetAddress target;
  std::string_view host;
  std::uint16_t port;
  // A view, so the bytes must outlive the visit; VLESS and VMess copy them into their request.
  ByteView payload;

  Built operator()(const Node::Shadowsocks& n) const {
    return encoded(ss::shadowsocks_build_tcp_request(ss_config(n), target, port, payload));
  }
  Built operator()(const Node::Trojan& n) const {
    // Trojan takes its transport inside its own builder, so its wire bytes are not passed to
    // build_transport_handshake.
    auto hs = trojan::trojan_build_tcp_request({n.key, n.transport}, target, port, payload);
    if (!hs) return fail(encoder_error(std::move(hs.error())));
    return std::move(hs->wire);
  }
  Built operator()(const Node::Vless& n) const {
    auto r = vless::vless_build_tcp_request(n.uuid, {Bytes(payload.begin(), payload.end()), n.flow, target, port});
    if (!r) return fail(encoder_error(r.error().to_string()));
    return build_transport_handshake(n.transport, std::move(*r));
  }
  Built operator()(const Node::Vmess& n) const {
    auto hs = vmess::vmess_build_tcp_request(vmess_settings(n), {Bytes(payload.begin(), payload.end()), target, port});
    if (!hs) return fail(encoder_error(hs.error().to_string()));
    return build_transport_handshake(n.transport, std::move(hs->bytes));
  }
  Built operator()(const Node::AnyTls&) const {
    return refused(
        "AnyTLS uses multiplexed streams and cannot emit standalone build_connect bytes; use "
        "ProxyConnector::connect_stream(), local proxy, or TUN instead");
  }
  Built operator()(const Node::Socks5&) const { return socks5_connect_request(host, port); }
  Built operator()(const Node::Http&) const { return http_connect_request(host, port); }
  Built operator()(const Node::Zephel&) const {
    return refused(
        "Zephel uses multiplexed streams and cannot emit standalone build_connect bytes; use "
        "ProxyConnector::connect_stream() instead");
  }
  Built operator()(const Node::CoilPath&) const {
    return refused("CoilPath uses a local-proxy H2/TLS runtime worker and cannot emit standalone build_connect bytes");
  }
};

// One datagram for the node, by protocol.
struct UdpBuilder {
  net::TargetAddress target;
  std::uint16_t port;
  ByteView payload;

  Built operator()(const Node::Shadowsocks& n) const {
    return encoded(ss::shadowsocks_encrypt_udp_packet(ss_config(n), target, port, payload));
  }
  Built operator()(const Node::Trojan&) const {
    // Only the packet framing is built here; no key is involved.
    return encoded(trojan::trojan_encode_udp_packet(target, port, payload));
  }
  Built operator()(const Node::Vless& n) const {
    auto r = vless::vless_encode_request(n.uuid, vless::VlessCommand::Udp, target, port, payload, n.flow);
    if (!r) return fail(encoder_error(r.error().to_string()));
    return build_transport_handshake(n.transport, std::move(*r));
  }
  Built operator()(const Node::Vmess& n) const {
    auto r = vmess_udp(n, target, port, payload);
    if (!r) return r;
    return build_transport_handshake(n.transport, std::move(*r));
  }
  Built operator()(const Node::AnyTls&) const {
    return refused(
        "AnyTLS uses multiplexed UDP-over-stream sessions and cannot emit standalone build_udp bytes; use "
        "ProxyConnector::relay_udp(), local proxy, or TUN instead");
  }
  // A fixed request: target, port and payload are not used.
  Built operator()(const Node::Socks5&) const { return Bytes{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }
  Built operator()(const Node::Http&) const { return refused("HTTP CONNECT 协议不支持 UDP 转发"); }
  Built operator()(const Node::Zephel&) const {
    return refused("Zephel UDP should use send_datagram via the SDK Zephel client");
  }
  Built operator()(const Node::CoilPath&) const {
    return refused("CoilPath UDP is not wired into the local-proxy runtime yet");
  }
};

}  // namespace

Result<Bytes, SdkError> build_connect_request(const Node& node, std::string_view host, std::uint16_t port,
                                              ByteView payload) {
  // std::visit needs an operator for every alternative of node.value, so a new node kind fails to
  // compile until both builders handle it.
  return std::visit(ConnectBuilder{net::TargetAddress::from_host(host), host, port, payload}, node.value);
}

Result<Bytes, SdkError> build_udp_request(const Node& node, std::string_view host, std::uint16_t port,
                                          ByteView payload) {
  return std::visit(UdpBuilder{net::TargetAddress::from_host(host), port, payload}, node.value);
}

}  // namespace quorb::ffi
