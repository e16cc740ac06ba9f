#pragma once
// What the CoilPath transport and datagram relay need of the local ingress:
// node settings, the session identity, the carrier's client configuration,
// the carrier record and a time-limited carrier dial.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/bytes.h"
#include "protocol/coilpath/messages.h"
#include "protocol/coilpath/profile.h"
#include "tls/client_config.h"
#include "transport/h2_client.h"

namespace quorb::connector::coilpath {

namespace pc = protocol::coilpath;

// The settings map of a CoilPath node (text keys and values).
using CoilPathSettingsMap = std::map<std::string, std::string>;

inline constexpr std::size_t kCoilPathDefaultMaxConnections = 32;

struct CoilPathLocalProxySettings {
  std::string server_host;
  std::uint16_t server_port = 0;
  std::string ca_cert_path;
  pc::ProfileDocument profile;
  pc::Bytes32 profile_digest{};  // of the compiled profile
  Bytes target_meta;             // opaque, configured
  boost::asio::ip::tcp::endpoint listen_addr{boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  std::size_t max_connections = kCoilPathDefaultMaxConnections;

  // The settings of a node's map; none when the map names no profile, else
  // the first failing check's text (settings.cpp).
  static Result<std::optional<CoilPathLocalProxySettings>, std::string> from_node_settings(
      const CoilPathSettingsMap& map);

  // Settings with the profile's digest filled in; the profile must compile.
  static Result<CoilPathLocalProxySettings, pc::CoilPathIngressError> make(std::string server_host,
                                                                           std::uint16_t server_port,
                                                                           std::string ca_cert_path,
                                                                           pc::ProfileDocument profile,
                                                                           Bytes target_meta);
};

// The ingress listens on loopback addresses only (127.0.0.0/8, ::1).
bool coilpath_listen_addr_allowed(const boost::asio::ip::tcp::endpoint& addr);

// meta, 0x00, the host trimmed, 0x00, the port in decimal.
Bytes coilpath_target_meta(ByteView meta, std::string_view host, std::uint16_t port);

// The identity of one local-proxy session: a fresh process-wide counter in the nonce.
pc::CoilPathSessionIdentity coilpath_local_proxy_identity(const CoilPathLocalProxySettings& settings);

struct CoilPathIngressClientConfig {
  pc::CompiledProfile profile;
  tls::TlsClient tls;
  std::string authority;  // the first SNI authority: TLS server name and :authority
};

pc::IngressResult<CoilPathIngressClientConfig> build_coilpath_ingress_client_config(
    const CoilPathLocalProxySettings& settings, const std::string& ca_cert_path);

// One carrier connection to the node. Dropping it stops its connection task.
struct CoilPathCarrier {
  std::string authority;
  std::string path;
  std::string content_type;
  transport::H2SendRequest sender;
  transport::H2ConnectionTask task;

  CoilPathCarrier() = default;
  CoilPathCarrier(const CoilPathCarrier&) = delete;
  CoilPathCarrier& operator=(const CoilPathCarrier&) = delete;
  ~CoilPathCarrier() { task.stop(); }
};
using CarrierPtr = std::shared_ptr<CoilPathCarrier>;

// The POST that opens an exchange on a carrier (its authority, path and
// content type); a bridge error when it does not build.
pc::IngressResult<transport::H2Request> coilpath_carrier_request(const CoilPathCarrier& carrier);

// Dials a carrier: TCP, TLS (with the profile's checks), HTTP/2 handshake,
// connection task started on the caller's executor; the error text.
using CarrierDialResult = Result<CarrierPtr, std::string>;
using CoilPathCarrierDial = std::function<boost::asio::awaitable<CarrierDialResult>(
    const CoilPathIngressClientConfig& config, std::string host, std::uint16_t port)>;

inline constexpr std::chrono::seconds kCoilPathConnectLimit{10};

// The dial under a time limit; none when the limit passed.
boost::asio::awaitable<std::optional<CarrierDialResult>> coilpath_connect_with_timeout(
    const CoilPathCarrierDial& dial, const CoilPathIngressClientConfig& config, std::string host, std::uint16_t port,
    std::chrono::steady_clock::duration limit = kCoilPathConnectLimit);

}  // namespace quorb::connector::coilpath
