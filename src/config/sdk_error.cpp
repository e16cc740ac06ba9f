/*
 * Puts the kind's prefix before the text, so a Tun error with text "closed" renders as "tun error:
 * closed".
 */
#include "config/sdk_error.h"

#include <fmt/format.h>

namespace quorb::config {

std::string SdkError::to_string() const {
  switch (kind_) {
    case Kind::Policy: return fmt::format("policy error: {}", text_);
    case Kind::Protocol: return fmt::format("protocol error: {}", text_);
    case Kind::Tun: return fmt::format("tun error: {}", text_);
  }
  return text_;
}

}  // namespace quorb::config
