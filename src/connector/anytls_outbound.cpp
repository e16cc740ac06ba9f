// AnyTLS nodes: streams on the connector's pooled session, and UDP over one
// stream of it.
#include "connector/anytls_connect.h"
#include "connector/detail/outbounds.h"

namespace quorb::connector::detail {

namespace asio = boost::asio;

namespace {

// Shared text of both refusals, because AnyTLS traffic runs only inside streams of the pooled
// session.
constexpr std::string_view kMultiplexed = "AnyTLS uses multiplexed streams; call connect_stream() instead";

class AnyTlsOutbound final : public Outbound {
 public:
  explicit AnyTlsOutbound(AnyTlsKind kind) : kind_(std::move(kind)) {}

  std::string_view name() const override { return "anytls"; }

  // Always fails with a Config error; no standalone handshake bytes exist for AnyTLS.
  ConnectorResult<Bytes> build_handshake(const ProxyConnector&, const net::TargetAddress&, std::uint16_t,
                                         ByteView) const override {
    return std::unexpected(ConnectorError::config(std::string(kMultiplexed)));
  }

  // A non-empty result is this outbound's refusal of a plain connection, with the same Config
  // message.
  std::optional<ConnectorError> plain_connect_refusal() const override {
    return ConnectorError::config(std::string(kMultiplexed));
  }

  asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_stream(const ProxyConnector& c, net::TargetAddress target,
                                                                       std::uint16_t port) const override {
    auto r = co_await connect_anytls_stream(c, kind_, std::move(target), port);
    co_return r;
  }

  // UdpRelayOptions is ignored, so the relay has no time limit beyond what relay_anytls_udp itself
  // applies.
  asio::awaitable<ConnectorResult<Bytes>> relay_udp(const ProxyConnector& c, std::string host, std::uint16_t port,
                                                    Bytes payload, UdpRelayOptions) const override {
    auto r = co_await relay_anytls_udp(c, kind_, std::move(host), port, std::move(payload));
    co_return r;
  }

 private:
  AnyTlsKind kind_;
};

}  // namespace

// Each call makes a new outbound holding its own copy of kind.
std::shared_ptr<const Outbound> outbound_for(const AnyTlsKind& kind) { return std::make_shared<AnyTlsOutbound>(kind); }

}  // namespace quorb::connector::detail
