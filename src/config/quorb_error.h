#pragma once
// The error record of the control plane and of every JSON answer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace quorb::config {

enum class QuorbSeverity : std::uint8_t { info, warning, error, fatal };

constexpr auto describe(json::Tag<QuorbSeverity>) {
  return json::enumeration<QuorbSeverity>("QuorbSeverity", "info", "warning", "error", "fatal");
}

struct QuorbError {
  std::string code;     // dotted lower-case path, "config.invalid_json"
  std::string message;
  std::string source;   // reporting component, "mobile.parse"
  QuorbSeverity severity = QuorbSeverity::error;
  bool retryable = false;
  std::optional<std::string> user_action;
  std::map<std::string, std::string> details;

  QuorbError() = default;
  // Severity error, not retryable, no user action, no details.
  QuorbError(std::string_view code, std::string message, std::string_view source);
  static QuorbError new_owned(std::string_view code, std::string message, std::string_view source);
  // Severity warning, code "config.unsupported_protocol", source "mobile.validate".
  static QuorbError unsupported_protocol(std::string message);

  // details[key] = value, replacing an earlier value.
  QuorbError with_detail(std::string_view key, std::string value) &&;
  // details["field"] = name.
  QuorbError with_field(std::string_view name) &&;

  bool operator==(const QuorbError&) const = default;
};

// Written as a generic value (members sorted: code, details, message,
// retryable, severity, source, user_action; user_action null when absent).
// Read from text or a value in object or array form (7 elements).
constexpr auto describe(json::Tag<QuorbError>) {
  using E = QuorbError;
  return json::record<E>("QuorbError",
                         json::required("code", &E::code),
                         json::required("message", &E::message),
                         json::required("source", &E::source),
                         json::required("severity", &E::severity),
                         json::required("retryable", &E::retryable),
                         json::optional("user_action", &E::user_action),
                         json::required("details", &E::details));
}

}  // namespace quorb::config
