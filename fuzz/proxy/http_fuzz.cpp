// HTTP proxy requests as a local client sends them: the header block scan,
// the request line and the target parsers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "proxy/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorb;
  using namespace quorb::proxy;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto scan = scan_header_block(text);
  if (scan.status == HeaderBlockScan::Status::Complete) {
    if (scan.length > kMaxHttpHeaderBlock + 1 || !text.substr(0, scan.length).ends_with("\r\n\r\n")) std::abort();
    if (auto r = parse_http_proxy_request(text.substr(0, scan.length)); r && r->rewritten) {
      // The rewrite is valid UTF-8 and one header block.
      if (check_utf8(*r->rewritten) || !r->rewritten->ends_with("Connection: close\r\n\r\n")) std::abort();
    }
  }
  (void)parse_http_authority(text, 443);
  if (check_utf8(utf8_lossy(text))) std::abort();
  return 0;
}
