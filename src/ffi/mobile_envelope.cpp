/*
 * Builds the JSON envelope string that the mobile exports return. Every helper here funnels into
 * mobile_json_response. It sets ok from whether an error is given, fills data and error with the
 * value or null, and records an error's message as the thread's last error before serializing.
 */
#include "ffi/mobile_envelope.h"

#include <fmt/format.h>

#include "ffi/ffi_support.h"
#include "json/record.h"
#include "json/writer.h"

namespace quorb::ffi {

char* mobile_json_response(std::optional<json::Value> data, std::optional<config::QuorbError> error) {
  try {
    if (error) set_last_error(error->message);
    json::Value envelope = json::Value::object();
    envelope["ok"] = !error.has_value();
    envelope["data"] = data ? std::move(*data) : json::Value(nullptr);
    envelope["error"] = error ? json::to_value(*error) : json::Value(nullptr);
    return to_c_string(json::dump(envelope));
  } catch (const std::exception& e) {
    set_last_error(fmt::format("failed to serialize mobile JSON response: {}", e.what()));
    // In this case the caller gets NULL, and only the last error explains why.
    return nullptr;
  }
}

char* mobile_data_response(json::Value data) { return mobile_json_response(std::move(data), std::nullopt); }

char* mobile_invalid_argument_response(std::string_view message) {
  return mobile_json_response(std::nullopt,
                              config::QuorbError::new_owned("ffi.invalid_argument", std::string(message), "mobile.cabi"));
}

char* mobile_serialize_failed_response(std::string_view message) {
  return mobile_json_response(std::nullopt,
                              config::QuorbError::new_owned("ffi.serialize_failed", std::string(message), "mobile.cabi"));
}

}  // namespace quorb::ffi
