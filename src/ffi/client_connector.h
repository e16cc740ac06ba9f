#pragma once
// The dialling connector of a client's node, built afresh from the kept
// configuration document at every start of its local proxy.
#include <string>

#include "base/result.h"
#include "connector/proxy_connector.h"
#include "ffi/client_config.h"

namespace quorb::ffi {

Result<connector::ProxyConnector, std::string> build_protocol_config(const ClientConfigJson& config);

// Hexadecimal text (either case, even length) to bytes; the failure is the
// reason: "Odd number of digits" or "Invalid character 'c' at position n".
Result<Bytes, std::string> decode_hex_key(std::string_view text);

}  // namespace quorb::ffi
