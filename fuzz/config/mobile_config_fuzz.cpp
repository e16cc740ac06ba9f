// Mobile configuration inputs and built documents from outside text. The
// parse must fail cleanly or give a configuration whose canonical text is
// stable (reading the written nodes back writes the same text) and which
// builds; a built document that reads must survive writing and reading back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/built_config.h"

namespace {

using namespace quorb;
using namespace quorb::config;

void check(bool ok) {
  if (!ok) std::abort();
}

void built_round_trip(const QuorbMobileBuiltConfig& b) {
  auto again = read_built_config(json::dump(built_config_to_value(b)));
  check(again.has_value());
  check(*again == b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = parse_mobile_config(text)) {
    check(parsed->config_digest.size() == 16);
    check(parsed->config_digest == config_digest(parsed->config.to_canonical_json()));
    for (const auto& w : parsed->warnings) check(w.severity == QuorbSeverity::warning);

    // The written nodes read back to the same canonical text.
    auto nodes = read_node_list(node_list_to_value(parsed->config.nodes));
    check(nodes.has_value());
    QuorbMobileConfigInput copy = parsed->config;
    copy.nodes = std::move(*nodes);
    check(copy.to_canonical_json() == parsed->config.to_canonical_json());

    auto built = build_mobile_config(*parsed);
    check(built.has_value());
    check(built->config_digest == parsed->config_digest);
    built_round_trip(*built);
  }
  if (auto built = read_built_config(text)) built_round_trip(*built);
  return 0;
}
