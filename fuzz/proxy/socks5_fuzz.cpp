// The SOCKS5 negotiation after the greeting, and UDP datagrams: both come
// from any local client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proxy/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorb;
  using namespace quorb::proxy;
  ByteView input(data, size);
  if (!input.empty()) {
    // The first byte is the greeting's method count; the rest feeds the reader.
    Socks5RequestReader reader(input[0]);
    std::size_t at = 1;
    while (reader.step() != Socks5RequestReader::Step::Done) {
      const std::size_t n = reader.wanted();
      if (input.size() - at < n) {
        (void)reader.read_error(IoError(IoErrorKind::UnexpectedEof));
        break;
      }
      if (!reader.feed(input.subspan(at, n))) break;
      at += n;
    }
    if (reader.step() == Socks5RequestReader::Step::Done && reader.host().size() > 255 + 39) std::abort();
  }
  if (auto d = parse_socks5_udp_datagram(input)) {
    // Every accepted datagram can be answered.
    auto answer = encode_socks5_udp_answer(d->host, d->port, d->payload);
    if (!answer || answer->size() < d->payload.size() + 7) std::abort();
  }
  return 0;
}
