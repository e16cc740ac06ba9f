// VMess nodes: the request over the live transport and the authenticated
// stream after it, and UDP as one XUDP frame on a fresh plain TCP connection.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "connector/detail/outbounds.h"
#include "connector/detail/prepared_outbound.h"
#include "connector/proxy_connector.h"
#include "net/target_address.h"
#include "protocol/vmess/auth_stream.h"
#include "protocol/vmess/request.h"

namespace quorb::connector::detail {

namespace asio = boost::asio;
namespace vmess = protocol::vmess;

namespace {

// Adapts a VmessKind to the Outbound interface. prepare parses the settings once into the
// connector's prepared state, and the handshake and stream paths read that result back from
// c.prepared().vmess rather than parsing kind_ again.
class VmessOutbound final : public Outbound {
 public:
  explicit VmessOutbound(VmessKind kind) : kind_(std::move(kind)) {}

  std::string_view name() const override { return "vmess"; }
  // Exposes the optional transport config by address, with nullptr for absence; the pointer is
  // only valid while this outbound lives.
  const TrojanTransportConfig* transport() const override { return kind_.transport ? &*kind_.transport : nullptr; }

  // The user id's error first, then the security's.
  void prepare(const std::string& connector_name, PreparedOutbound& out) const override {
    auto id = vmess::parse_vmess_uuid(kind_.uuid);
    if (!id) {
      // A parse failure is stored instead of returned, so it surfaces later as a handshake error
      // on the first build_handshake or vmess_stream call.
      out.vmess = std::unexpected(ConnectorError::handshake(id.error().to_string()));
    } else if (auto security = vmess::VmessSecurity::parse(kind_.security); !security) {
      out.vmess = std::unexpected(ConnectorError::handshake(security.error().to_string()));
    } else {
      out.vmess = vmess::VmessSettings{connector_name, *id, *security};
    }
  }

  ConnectorResult<Bytes> build_handshake(const ProxyConnector& c, const net::TargetAddress& target, std::uint16_t port,
                                         ByteView payload) const override {
    // The outer wrapper is dereferenced without a check, so prepare must have run for this
    // connector first; the inner result carries any error prepare recorded.
    const auto& settings = *c.prepared().vmess;
    if (!settings) return std::unexpected(settings.error());
    // The payload view is copied into the request, so the caller's buffer need not outlive the
    // call; only the serialized bytes are returned, not the request object.
    auto r = vmess::vmess_build_tcp_request(*settings, {Bytes(payload.begin(), payload.end()), target, port});
    if (!r) return std::unexpected(ConnectorError::handshake(r.error().to_string()));
    return std::move(r->bytes);
  }

  // Always refuses a plain connect, because the bytes after the VMess header must pass through the
  // authenticated stream that connect_stream builds.
  std::optional<ConnectorError> plain_connect_refusal() const override {
    return ConnectorError::config("VMess uses encrypted streams; call connect_stream() instead");
  }

  asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_stream(const ProxyConnector& c, net::TargetAddress target,
                                                                       std::uint16_t port) const override {
    // Passes an empty initial payload, so the request carries no first chunk.
    auto r = co_await vmess_stream(c, std::move(target), port, {});
    co_return r;
  }

  // An initial payload takes the default path: VMess seals its first chunk
  // in the stream made after the header, so the payload follows at once as
  // that chunk.

  asio::awaitable<ConnectorResult<Bytes>> relay_udp(const ProxyConnector& c, std::string host, std::uint16_t port,
                                                    Bytes payload, UdpRelayOptions options) const override {
    // relay_vmess is handed kind_ directly, not the settings parsed in prepare.
    auto r = co_await relay_vmess(c, kind_, std::move(host), port, std::move(payload), std::move(options));
    co_return r;
  }

 private:
  VmessKind kind_;
};

}  // namespace

// Dials first, then builds and writes the request header, and only then wraps the stream, so the
// authenticated stream is built from the same request whose bytes were just sent.
asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> vmess_stream(const ProxyConnector& c, net::TargetAddress target,
                                                                   std::uint16_t port, Bytes payload) {
  const auto node = c.node_address();
  net::TargetAddress::HostBuffer buf;
  // The host view points into buf, which lives in the coroutine frame for the whole dial.
  auto stream = co_await c.dial_transport(target.host_view(buf), port);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // Settings are checked only after a successful dial, so a bad uuid or security value still
  // reports as a handshake error here.
  const auto& settings = *c.prepared().vmess;
  if (!settings) co_return std::unexpected(settings.error());
  const vmess::VmessSecurity security = settings->security;
  auto hs = vmess::vmess_build_tcp_request(*settings, {std::move(payload), target, port});
  if (!hs) co_return std::unexpected(ConnectorError::handshake(hs.error().to_string()));
  proxy_stream_logger()->debug("proxy connector '{}' built vmess handshake ({} bytes) for {}:{}", c.name(), hs->bytes.size(), target,
              port);
  // The whole header is written before anything is read; a failed write drops the dialed stream
  // and ends the connect as a handshake error.
  if (auto sent = co_await net::write_all(**stream, hs->bytes); !sent) {
    proxy_stream_logger()->error("proxy connector '{}' failed to send vmess handshake to {} for {}:{}: {}", c.name(), node, target, port,
                sent.error().to_string());
    co_return std::unexpected(ConnectorError::handshake(fmt::format("failed to send handshake: {}", sent.error().to_string())));
  }
  proxy_stream_logger()->info("proxy connector '{}' sent vmess handshake to {} for {}:{}, wrapping with VmessAuthStream", c.name(),
             node, target, port);
  // VmessAuthStream takes ownership of the dialed stream and receives the whole request object,
  // not just its bytes, together with the chosen security.
  auto wrapped = vmess::VmessAuthStream::create(std::move(*stream), *hs, security);
  if (!wrapped) co_return std::unexpected(ConnectorError::handshake(wrapped.error().to_string()));
  co_return net::ProxyStreamPtr(std::move(*wrapped));
}

// Each call makes a new outbound holding its own copy of kind.
std::shared_ptr<const Outbound> outbound_for(const VmessKind& kind) { return std::make_shared<VmessOutbound>(kind); }

}  // namespace quorb::connector::detail
