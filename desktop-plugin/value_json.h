// Channel values to and from JSON, for the host program.
#pragma once

#include <nlohmann/json.hpp>

#include "channel.h"

namespace quorb::plugin {

ChannelValue value_from_json(const nlohmann::json& j);
nlohmann::json value_to_json(const ChannelValue& v);
// {"result": …}, {"error": {"code", "message", "details"}} or {"notImplemented": true}.
nlohmann::json reply_to_json(const ChannelReply& reply);

}  // namespace quorb::plugin
