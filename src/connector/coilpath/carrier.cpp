/*
 * Builds what the CoilPath local proxy needs to reach its carrier. It makes the HTTP/2 POST
 * request from the carrier's authority, path and content type, and a settings bundle that compiles
 * the profile once to keep its digest. It also makes target metadata bytes, a per-session
 * identity, and a TLS client config taken from the compiled profile's first SNI authority and
 * ALPN. A caller-supplied dial runs under a time limit. Identities take their nonce from a
 * process-wide atomic counter, so each one made in this process differs.
 */
#include "connector/coilpath/carrier.h"

#include <atomic>
#include <charconv>

#include "base/timeout.h"
#include "base/utf8.h"

namespace quorb::connector::coilpath {
namespace {

// Filler bytes of the local-proxy identity.
constexpr std::uint8_t kNonceFiller = 0xA5;
constexpr std::uint8_t kDeviceFiller = 0x5A;

// Starts at 1 and is advanced atomically, so concurrent identity builds get distinct values.
std::atomic<std::uint64_t> g_session_counter{1};

}  // namespace

pc::IngressResult<transport::H2Request> coilpath_carrier_request(const CoilPathCarrier& carrier) {
  transport::H2Request request;
  request.method = "POST";
  request.scheme = "https";
  request.authority = carrier.authority;
  request.path = carrier.path;
  request.headers = {{"content-type", carrier.content_type}};
  // The request is expected to build from a validated profile, so a problem here is reported as a
  // bridge error rather than a profile error.
  if (transport::h2_request_problem(request)) {
    return fail(pc::CoilPathIngressError::bridge("CoilPath H2 request should build from validated profile"));
  }
  return request;
}

Result<CoilPathLocalProxySettings, pc::CoilPathIngressError> CoilPathLocalProxySettings::make(
    std::string server_host, std::uint16_t server_port, std::string ca_cert_path, pc::ProfileDocument profile,
    Bytes target_meta) {
  // Compiling validates the profile and yields its digest; on failure no settings are returned and
  // the error is a profile error.
  auto compiled = profile.compile();
  if (!compiled) return fail(pc::CoilPathIngressError::profile(compiled.error()));
  CoilPathLocalProxySettings s;
  s.server_host = std::move(server_host);
  s.server_port = server_port;
  s.ca_cert_path = std::move(ca_cert_path);
  s.profile = std::move(profile);
  s.profile_digest = compiled->profile_digest;
  s.target_meta = std::move(target_meta);
  return s;
}

// Layout is meta, a zero byte, the trimmed host, a zero byte, then the port in unpadded decimal:
// meta "m", host " a.b ", port 443 gives "m\0a.b\0443".
Bytes coilpath_target_meta(ByteView meta, std::string_view host, std::uint16_t port) {
  Bytes out(meta.begin(), meta.end());
  out.push_back(0);
  put_bytes(out, trim_white_space(host));
  out.push_back(0);
  // Five characters hold the largest port, 65535.
  char digits[5];
  const auto r = std::to_chars(digits, digits + sizeof digits, port);
  out.insert(out.end(), digits, r.ptr);
  return out;
}

pc::CoilPathSessionIdentity coilpath_local_proxy_identity(const CoilPathLocalProxySettings& settings) {
  pc::CoilPathSessionIdentity id;
  id.auth_id = "user:local-proxy-coilpath";
  id.capabilities = {"traffic_flush"};
  // The first 8 bytes are the counter in big-endian, so counter 1 gives seven zero bytes, then
  // 0x01, and the rest is filler.
  store_be64(id.client_nonce.data(), g_session_counter.fetch_add(1));
  std::fill(id.client_nonce.begin() + 8, id.client_nonce.end(), kNonceFiller);
  // Fixed value, not read from a clock.
  id.timestamp_ms = 1000;
  id.device_id_hash.fill(kDeviceFiller);
  id.profile_digest = settings.profile_digest;
  return id;
}

pc::IngressResult<CoilPathIngressClientConfig> build_coilpath_ingress_client_config(
    const CoilPathLocalProxySettings& settings, const std::string& ca_cert_path) {
  // The profile is compiled again on each call; a failure is a profile error.
  auto compiled = settings.profile.compile();
  if (!compiled) return fail(pc::CoilPathIngressError::profile(compiled.error()));
  // The first SNI authority serves both as the TLS server name and as the authority returned with
  // the config.
  if (compiled->sni_authorities.empty()) return fail(pc::CoilPathIngressError::of(pc::CoilPathIngressError::Kind::NoSniAuthority));
  std::string authority = compiled->sni_authorities.front();
  tls::TlsClientOptions options;
  options.alpn = compiled->alpn;
  options.server_name = authority;
  auto client = tls::build_tls_client_config_with_ca(std::move(options),
                                                     ca_cert_path.empty() ? std::nullopt : std::optional(ca_cert_path));
  if (!client) return fail(pc::CoilPathIngressError::tls(client.error().to_string()));
  return CoilPathIngressClientConfig{std::move(*compiled), std::move(*client), std::move(authority)};
}

boost::asio::awaitable<std::optional<CarrierDialResult>> coilpath_connect_with_timeout(
    const CoilPathCarrierDial& dial, const CoilPathIngressClientConfig& config, std::string host, std::uint16_t port,
    std::chrono::steady_clock::duration limit) {
  // The dial is called first to create the attempt, which is then awaited under the limit; an
  // empty result means with_timeout produced no dial result.
  auto attempt = dial(config, std::move(host), port);
  auto out = co_await with_timeout(std::move(attempt), limit);
  co_return out;
}

}  // namespace quorb::connector::coilpath
