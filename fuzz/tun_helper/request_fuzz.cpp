// Helper requests as any local client may write them: the action line, the
// create parser, and the failure reply that quotes arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol.h"

namespace {

bool all_pass(const EntryTable& t, int (*valid)(const char*)) {
  if (t.count > TH_TABLE_SLOTS) return false;
  for (std::uint64_t i = 0; i < t.count; ++i)
    if (!valid(t.items[i]) || t.items[i][0] == '-') return false;
  return true;
}

int host_item(const char* s) { return th_is_ipv4(s) || th_is_host_name(s); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The daemon's view: at most 16383 bytes, text up to the first NUL.
  static char text[TH_REQUEST_SIZE];
  std::memset(text, 0, sizeof text);
  std::memcpy(text, data, size < sizeof text - 1 ? size : sizeof text - 1);
  (void)th_action_of(text);

  static auto req = std::make_unique<HelperRequest>();
  th_parse_create(text, req.get());
  // Kept items pass their checks; the address holds only allowed characters.
  if (!all_pass(req->routes, th_is_ipv4_network) || !all_pass(req->dns, th_is_ip_literal) || !all_pass(req->hosts, host_item)) std::abort();
  for (const char* p = req->address; *p; ++p)
    if (!th_is_allowed_char(static_cast<unsigned char>(*p))) std::abort();

  // Any text becomes one valid JSON reply that fits the client's buffer.
  static char reply[TH_REPLY_SIZE];
  std::size_t n = th_reply_error(reply, text);
  if (n > TH_REPLY_SIZE - 1 || !nlohmann::json::accept(std::string(reply, n))) std::abort();
  return 0;
}
