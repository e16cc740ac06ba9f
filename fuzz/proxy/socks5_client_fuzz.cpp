// The SOCKS5 client's reply reader and datagram reader on server bytes. Fed
// whole or one byte at a time, the reply reader ends the same way and takes
// the same bytes; a finished reply's address fits its type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proxy/socks5_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorb;
  using namespace quorb::proxy;
  ByteView input(data, size);

  Socks5ReplyReader whole;
  auto fed = whole.feed(input);
  Socks5ReplyReader bytewise;
  std::size_t taken = 0;
  bool failed = false;
  for (std::size_t i = 0; i < size && bytewise.step() != Socks5ReplyReader::Step::Done; ++i) {
    auto one = bytewise.feed(input.subspan(i, 1));
    if (!one) {
      failed = true;
      break;
    }
    taken += *one;
  }
  if (fed.has_value() == failed || whole.step() != bytewise.step()) std::abort();
  if (fed && (*fed != taken || *fed > size)) std::abort();
  if (whole.step() == Socks5ReplyReader::Step::Done) {
    const std::size_t n = whole.address().size();
    const std::uint8_t type = whole.address_type();
    if ((type == 1 && n != 4) || (type == 4 && n != 16) || (type == 3 && n > 255)) std::abort();
    if (*fed != 4 + (type == 3 ? 1 : 0) + n + 2) std::abort();
  }

  if (auto payload = socks5_udp_payload(input)) {
    if (payload->data() < input.data() || payload->data() + payload->size() != input.data() + input.size()) std::abort();
  }
  return 0;
}
