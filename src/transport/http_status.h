#pragma once
// HTTP status codes shown with their standard reason phrase.
#include <cstdint>
#include <string>

namespace quorb::transport {

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string http_status_text(std::uint16_t code);

}  // namespace quorb::transport
