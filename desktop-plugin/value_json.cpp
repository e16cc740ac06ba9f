/*
 * Converts between ChannelValue trees and nlohmann::json, recursing through arrays and objects,
 * and wraps a ChannelReply in the one-key JSON object the host reads. value_from_json picks a
 * variant alternative by JSON type, and value_to_json visits the variant, handing scalars straight
 * to the json constructor.
 */
#include "value_json.h"

#include <limits>

namespace quorb::plugin {

ChannelValue value_from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return j.get<bool>();
    case nlohmann::json::value_t::number_integer: return j.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // Unsigned integers up to INT64_MAX stay integers; 2^63, one past 9223372036854775807,
      // becomes the double 9.223372036854775808e18, which is exact only up to 2^53.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
      return static_cast<double>(u);
    }
    case nlohmann::json::value_t::number_float: return j.get<double>();
    case nlohmann::json::value_t::string: return j.get<std::string>();
    case nlohmann::json::value_t::array: {
      ChannelList list;
      for (const auto& item : j) list.push_back(value_from_json(item));
      return list;
    }
    case nlohmann::json::value_t::object: {
      ChannelMap map;
      for (const auto& [k, item] : j.items()) map.emplace(k, value_from_json(item));
      return map;
    }
    // JSON null, and any type not listed above, yields a default-constructed ChannelValue.
    default: return {};
  }
}

nlohmann::json value_to_json(const ChannelValue& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, ChannelList>) {
          nlohmann::json out = nlohmann::json::array();
          for (const ChannelValue& item : x) out.push_back(value_to_json(item));
          return out;
        } else if constexpr (std::is_same_v<T, ChannelMap>) {
          nlohmann::json out = nlohmann::json::object();
          for (const auto& [k, item] : x) out[k] = value_to_json(item);
          return out;
        } else {
          return x;
        }
      },
      static_cast<const ChannelValue::variant&>(v));
}

nlohmann::json reply_to_json(const ChannelReply& reply) {
  switch (reply.kind) {
    case ChannelReply::Kind::success: return {{"result", value_to_json(reply.value)}};
    case ChannelReply::Kind::error:
      return {{"error", {{"code", reply.code}, {"message", reply.message}, {"details", value_to_json(reply.details)}}}};
    case ChannelReply::Kind::not_implemented: break;
  }
  // The not_implemented kind, and any kind value outside the three cases, ends here.
  return {{"notImplemented", true}};
}

}  // namespace quorb::plugin
