// Zephel nodes: streams on pooled sessions, and datagrams on one cached
// session per destination.
#include "connector/detail/outbounds.h"
#include "connector/zephel_connect.h"

namespace quorb::connector::detail {

namespace asio = boost::asio;

namespace {

// Outbound for Zephel nodes: the handshake and plain-connect routes are refused, and streams and
// datagrams go to connect_zephel_stream and zephel_relay_udp with the stored kind.
class ZephelOutbound final : public Outbound {
 public:
  explicit ZephelOutbound(ZephelKind kind) : kind_(std::move(kind)) {}

  std::string_view name() const override { return "zephel"; }

  // Always fails with a config error, so a caller that tries to build a plain-connection handshake
  // is told to use connect_stream.
  ConnectorResult<Bytes> build_handshake(const ProxyConnector&, const net::TargetAddress&, std::uint16_t,
                                         ByteView) const override {
    return std::unexpected(
        ConnectorError::config("Zephel does not use build_handshake(); call connect_stream() instead"));
  }

  std::optional<ConnectorError> plain_connect_refusal() const override {
    return ConnectorError::config("Zephel uses multiplexed streams; call connect_stream() instead");
  }

  asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_stream(const ProxyConnector& c, net::TargetAddress target,
                                                                       std::uint16_t port) const override {
    auto r = co_await connect_zephel_stream(c, kind_, std::move(target), port);
    co_return r;
  }

  // The UdpRelayOptions argument is ignored; zephel_relay_udp takes only the host, port and
  // payload.
  asio::awaitable<ConnectorResult<Bytes>> relay_udp(const ProxyConnector& c, std::string host, std::uint16_t port,
                                                    Bytes payload, UdpRelayOptions) const override {
    auto r = co_await zephel_relay_udp(c, kind_, std::move(host), port, std::move(payload));
    co_return r;
  }

 private:
  ZephelKind kind_;
};

}  // namespace

// Each call makes a new outbound that holds its own copy of kind.
std::shared_ptr<const Outbound> outbound_for(const ZephelKind& kind) { return std::make_shared<ZephelOutbound>(kind); }

}  // namespace quorb::connector::detail
