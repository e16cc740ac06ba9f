#pragma once
// The answer envelope of the mobile JSON exports:
// {"data":..,"error":..,"ok":..}, compact, members sorted at every depth.
#include <exception>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "config/quorb_error.h"
#include "json/reader.h"

namespace quorb::ffi {

// An error's message also becomes the thread's last error. NULL only when
// the envelope itself cannot be written (the last error says why).
char* mobile_json_response(std::optional<json::Value> data, std::optional<config::QuorbError> error);
char* mobile_data_response(json::Value data);
// "ffi.invalid_argument" / "ffi.serialize_failed", source "mobile.cabi".
char* mobile_invalid_argument_response(std::string_view message);
char* mobile_serialize_failed_response(std::string_view message);

// Runs a mobile JSON export's body; anything thrown becomes the
// "ffi.serialize_failed" envelope.
template <class Body>
char* mobile_guarded(Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return mobile_serialize_failed_response(fmt::format("failed to serialize mobile response data: {}", e.what()));
  } catch (...) {
    return mobile_serialize_failed_response("failed to serialize mobile response data: unknown error");
  }
}

}  // namespace quorb::ffi
