/*
 * Builds QuorbError records. The constructor and new_owned both give severity error, and
 * unsupported_protocol lowers it to warning. The rvalue builders add detail entries and return the
 * moved record, so calls chain on a temporary without copying the details map.
 */
#include "config/quorb_error.h"

namespace quorb::config {

QuorbError::QuorbError(std::string_view code, std::string message, std::string_view source)
    : code(code), message(std::move(message)), source(source) {}

QuorbError QuorbError::new_owned(std::string_view code, std::string message, std::string_view source) {
  return QuorbError(code, std::move(message), source);
}

QuorbError QuorbError::unsupported_protocol(std::string message) {
  QuorbError e("config.unsupported_protocol", std::move(message), "mobile.validate");
  e.severity = QuorbSeverity::warning;
  return e;
}

QuorbError QuorbError::with_detail(std::string_view key, std::string value) && {
  details.insert_or_assign(std::string(key), std::move(value));
  return std::move(*this);
}

QuorbError QuorbError::with_field(std::string_view name) && {
  return std::move(*this).with_detail("field", std::string(name));
}

}  // namespace quorb::config
