#pragma once
// Small text helpers for option words.
#include <string>
#include <string_view>

namespace quorb::tls {

// Lower-cases the ASCII letters A to Z only.
std::string ascii_lower(std::string_view s);

}  // namespace quorb::tls
