#pragma once
// The dialling connector of a client's node, built afresh from the kept
// configuration document at every start of its local proxy.
#include <string>

#include "base/result.h"
#include "connector/outbound_factory.h"
#include "connector/proxy_connector.h"
#include "ffi/client_config.h"

namespace quorb::ffi {

Result<connector::ProxyConnector, std::string> build_protocol_config(const ClientConfigJson& config);

using connector::decode_hex_key;

}  // namespace quorb::ffi
