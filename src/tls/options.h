#pragma once
// Definitions the connector's TLS and REALITY layers share: the REALITY key
// share choice, the REALITY options record, the CA-path builder, the
// fingerprint profile log and the REALITY failure context.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/connector_error.h"
#include "tls/client_config.h"

namespace quorb::tls {

enum class RealityKeyShare : std::uint8_t { Auto = 0, X25519 = 1, X25519MlKem768 = 2 };

// "auto", "x25519", "x25519mlkem768".
std::string_view reality_keyshare_name(RealityKeyShare k);
// The one list of key-share words: the empty word and "auto", "x25519", and
// "x25519mlkem768" / "x25519_mlkem768" / "x25519-mlkem768" / "mlkem768" /
// "pq". The word must be trimmed and lower-cased already.
std::optional<RealityKeyShare> reality_keyshare_word(std::string_view word);
// Config error "unsupported REALITY keyshare: '{}'" for an unknown word.
net::ConnectorResult<RealityKeyShare> parse_reality_keyshare(std::string_view text);

struct RealityClientOptions {
  std::string server_name;
  std::string public_key;
  std::string short_id;
  std::string fingerprint;
  std::vector<std::string> alpn;
  std::optional<std::string> spider_x;
  RealityKeyShare keyshare = RealityKeyShare::Auto;
};

TransportResult<TlsClient> build_tls_client_config_with_ca_path(TlsClientOptions options, std::string_view ca_path);

// Logs which ClientHello profile a REALITY fingerprint name selects.
void reality_fingerprint_profile(std::string_view connector_name, std::string_view fingerprint);

// "{lead} (server_name='..', fingerprint='..', alpn='..', keyshare='..', short_id_len=N)".
std::string reality_error_context(std::string_view lead, const RealityClientOptions& options);

}  // namespace quorb::tls
