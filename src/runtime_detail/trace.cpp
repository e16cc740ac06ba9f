/*
 * Parses a stored mixed-listener trace by passing its whole text to json::from_text.
 */
#include "runtime_detail/trace.h"

namespace quorb::runtime_detail {

json::Result<MixedListenerTrace> MixedListenerTrace::from_json(std::string_view text) {
  return json::from_text<MixedListenerTrace>(text);
}

}  // namespace quorb::runtime_detail
