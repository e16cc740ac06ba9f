#pragma once
// Validation of a typed mobile configuration input, and the protocol
// capability rows that follow the same split into enabled and
// recognised-but-disabled protocols.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/quorb_error.h"

namespace quorb::config {

struct QuorbMobileConfigInput;

// The warnings (recognised protocols this build does not run), or the first error.
Result<std::vector<QuorbError>, QuorbError> validate_mobile_config(const QuorbMobileConfigInput& config);

// Reads an inline CoilPath profile for validation only; the reader's error
// text when it cannot be read.
std::optional<std::string> coilpath_profile_json_error(std::string_view profile_json);

struct ProtocolCapability {
  std::string protocol;
  bool config_parse = false;
  bool build_config = false;
  bool sdk_exposed = false;
  bool tun_supported = false;
  bool url_test_supported = false;
  bool mobile_safe = false;
  bool experimental = false;

  static ProtocolCapability supported(std::string_view protocol, bool tun_supported, bool experimental);
  static ProtocolCapability unsupported(std::string_view protocol, bool experimental);
  bool operator==(const ProtocolCapability&) const = default;
};

// The capability query's rows, in their listed order.
std::vector<ProtocolCapability> protocol_capabilities();

}  // namespace quorb::config
