// The VLESS user id parser and the request encoder over outside text: the
// first byte splits the input into a user id text, a flow and a domain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/vless/request.h"

using namespace quorb;
using namespace quorb::protocol::vless;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t cut1 = std::min<std::size_t>(data[0] & 0x3f, text.size());
  std::string_view id_text = text.substr(0, cut1);
  std::string_view rest = text.substr(cut1);
  std::size_t cut2 = rest.size() / 2;

  auto id = parse_vless_uuid(id_text);
  if (!id) {
    auto k = id.error().kind();
    if (k != VlessError::Kind::InvalidUuidLength && k != VlessError::Kind::InvalidUuidEncoding) std::abort();
    return 0;
  }
  std::optional<std::string> flow;
  if (data[0] & 0x40) flow = std::string(rest.substr(0, cut2));
  std::string domain(rest.substr(cut2));
  auto req = vless_encode_request(*id, VlessCommand::Tcp, net::TargetAddress::domain(domain), 443, {}, flow);
  if (!req) return 0;
  // version, id, M, addons, command, port, type, length, name
  std::size_t m = (*req)[17];
  if (req->size() != 1 + 16 + 1 + m + 1 + 2 + 1 + 1 + domain.size()) std::abort();
  if ((*req)[18 + m] != 1 || (*req)[21 + m] != 2) std::abort();
  return 0;
}
