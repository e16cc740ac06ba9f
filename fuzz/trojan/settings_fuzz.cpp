// Transport names and the REALITY check over outside text: the input is split
// at NUL bytes into the name and the REALITY fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/trojan/request.h"

using namespace quorb;
using namespace quorb::protocol::trojan;
using namespace quorb::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    std::size_t nul = text.find('\0', at);
    parts.emplace_back(text.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  parts.resize(8);
  auto kind = parse_transport_kind(parts[0]);
  TrojanTransportConfig cfg;
  if (kind) cfg.transport = *kind;
  TrojanRealityConfig reality{parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]};
  auto problems = validate_reality(reality);
  if (problems.size() > 6) std::abort();
  cfg.ws_host = parts[7];
  cfg.ws_path = parts[7];
  cfg.grpc_service_name = parts[7];
  cfg.tls_enabled = size % 2 == 1;
  cfg.tls_sni = parts[1];
  if (size % 3 == 0) cfg.reality = reality;
  auto wrapped = trojan_wrap_synthetic_transport(cfg, as_bytes("REQ"));
  if (wrapped && cfg.reality) std::abort();  // REALITY is never wrapped
  return 0;
}
