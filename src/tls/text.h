#pragma once
// Small text helpers for option words.
#include <string>
#include <string_view>

namespace quorb::tls {

// Removes Unicode white space (UTF-8) at both ends.
std::string_view trim_whitespace(std::string_view s);
// Lower-cases the ASCII letters A to Z only.
std::string ascii_lower(std::string_view s);

}  // namespace quorb::tls
