#pragma once
// TLS client configuration from a small set of options: ALPN, the profile
// name, SNI, and the certificate verifier over the built-in anchors, exactly
// a CA file, or none at all.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tls/config.h"
#include "tls/error.h"

namespace quorb::tls {

struct TlsClientOptions {
  std::vector<std::string> alpn;
  std::string fingerprint;
  std::optional<std::string> server_name;  // used by tls_connect when the caller passes none
  bool allow_insecure = false;
  bool disable_sni = false;
};

// A built configuration; copies share the engine configuration.
struct TlsClient {
  TlsClientOptions options;
  std::optional<std::string> ca_cert_path;
  ClientConfigPtr config;
};
using TlsClientConfig = TlsClient;

TransportResult<TlsClient> build_tls_client_config_with_ca(TlsClientOptions options,
                                                           std::optional<std::string> ca_cert_path);
TransportResult<TlsClient> build_tls_client_config(TlsClientOptions options);

// How many times a CA file was read to build a trust store. A CA file's
// store is built once and reused until the file changes (checked by stat).
std::uint64_t ca_file_reads();

// The certificates of a PEM file, in file order (other sections skipped).
TransportResult<std::vector<Bytes>> read_pem_certificates(const std::string& path);

}  // namespace quorb::tls
