// Raw TCP nodes: the payload as it is, or after the raw-target header.
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "connector/detail/outbounds.h"
#include "connector/proxy_connector.h"
#include "net/protected_dial.h"
#include "net/tcp_stream.h"

namespace quorb::connector::detail {

namespace asio = boost::asio;

namespace {

// One Outbound serves both raw kinds. A present target prefix selects raw-target mode; its absence
// selects plain raw TCP.
class RawOutbound final : public Outbound {
 public:
  explicit RawOutbound(std::optional<Bytes> target_prefix) : target_prefix_(std::move(target_prefix)) {}

  std::string_view name() const override { return target_prefix_ ? "rawtcp-target" : "rawtcp"; }

  // The raw-target header carries the host as text.
  ConnectorResult<Bytes> build_handshake(const ProxyConnector&, const net::TargetAddress& target, std::uint16_t port,
                                         ByteView payload) const override {
    // Plain raw TCP ignores the target and the port. The node receives the payload bytes
    // unchanged, so with an empty payload nothing is sent at all.
    if (!target_prefix_) return Bytes(payload.begin(), payload.end());
    net::TargetAddress::HostBuffer buf;
    return build_raw_target_header(*target_prefix_, target.host_view(buf), port, payload);
  }

  // No refusal: for raw kinds, a bare TCP connection with the first bytes written is the whole
  // protocol.
  std::optional<ConnectorError> plain_connect_refusal() const override { return std::nullopt; }

  asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_stream(const ProxyConnector& c, net::TargetAddress target,
                                                                       std::uint16_t port) const override {
    // Reuses ProxyConnector::connect, which writes build_handshake_only. That is the raw-target
    // header, or zero bytes for plain raw.
    auto tcp = co_await c.connect(std::move(target), port);
    if (!tcp) co_return std::unexpected(std::move(tcp.error()));
    co_return net::ProxyStreamPtr(std::move(*tcp));
  }

  // The node gets the header and the payload in one write.
  asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_with_payload(const ProxyConnector& c,
                                                                             net::TargetAddress target,
                                                                             std::uint16_t port,
                                                                             Bytes payload) const override {
    const std::string node = c.node_address();
    proxy_stream_logger()->info(
        "proxy connector '{}' starting {} tcp connect with initial payload: local target {}:{} via {}", c.name(),
        name(), target, port, node);
    // Built before the dial, so a header that cannot be built fails without opening a connection.
    // Header and payload then leave in a single write.
    auto first = c.build_handshake(target, port, payload);
    if (!first) co_return std::unexpected(std::move(first.error()));
    auto socket = co_await net::connect_protected_tcp(node);
    // Dial failures become Connect errors and write failures Handshake errors, as in
    // ProxyConnector::connect.
    if (!socket) co_return std::unexpected(ConnectorError::connect(std::move(socket.error())));
    auto stream = std::make_unique<net::TcpStream>(std::move(*socket));
    if (auto w = co_await net::write_all(*stream, *first); !w)
      co_return std::unexpected(ConnectorError::handshake(
          fmt::format("failed to send handshake and initial payload: {}", w.error().to_string())));
    co_return net::ProxyStreamPtr(std::move(stream));
  }

  asio::awaitable<ConnectorResult<Bytes>> relay_udp(const ProxyConnector&, std::string, std::uint16_t, Bytes,
                                                    UdpRelayOptions) const override {
    // Raw nodes carry TCP only, so a UDP relay is a config error.
    co_return std::unexpected(ConnectorError::config("raw TCP connector does not support UDP relay"));
  }

 private:
  std::optional<Bytes> target_prefix_;
};

}  // namespace

std::shared_ptr<const Outbound> outbound_for(const RawTcp&) { return std::make_shared<RawOutbound>(std::nullopt); }

// The prefix is copied, so this Outbound does not depend on how long the kind lives.
std::shared_ptr<const Outbound> outbound_for(const RawTcpTarget& kind) {
  return std::make_shared<RawOutbound>(kind.target_prefix);
}

}  // namespace quorb::connector::detail
