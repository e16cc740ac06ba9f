// Stored runtime-detail documents from outside text, tried as each of the
// four documents: a document that reads survives writing and reading back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "properties.h"
#include "runtime_detail/documents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorb::runtime_detail;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto write = [](const auto& doc) { return to_pretty_json(doc); };
  fuzz::round_trip<AnyTlsRuntimeDetail>(text, write);
  fuzz::round_trip<TrojanRuntimeDetail>(text, write);
  fuzz::round_trip<ShadowsocksRuntimeDetail>(text, write);
  fuzz::round_trip<VlessRuntimeDetail>(text, write);
  return 0;
}
