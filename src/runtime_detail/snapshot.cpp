/*
 * Parses a RuntimeSnapshot from JSON text through json::from_text.
 */
#include "runtime_detail/snapshot.h"

namespace quorb::runtime_detail {

json::Result<RuntimeSnapshot> RuntimeSnapshot::from_json(std::string_view text) {
  return json::from_text<RuntimeSnapshot>(text);
}

}  // namespace quorb::runtime_detail
