// The DNS detour's and the UDP bridge's wire readers. The first byte picks
// the reader, the rest is its input:
//   0  a query: when it parses, its name fits DNS's limit without control
//      characters, the local answers carry its question and id, and each
//      matches the query (an answer of the query is its own)
//   1  an upstream answer checked against a fixed query of the input's name
//   2  a datagram from the bridge's relay: the payload lies inside it
//   3  a UDP ASSOCIATE reply head and address
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/text.h"
#include "proxy/socks5_client.h"
#include "tun/dns.h"
#include "tun/udp_bridge.h"

using namespace quorb;
using namespace quorb::tun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto q = parse_dns_query(in);
      if (!q) break;
      if (q->question.size() + 12 > in.size() || q->name.empty()) std::abort();
      if (q->name.size() > 253 || find_control_char(q->name)) std::abort();
      for (const Bytes& answer : {build_dns_a_answer(*q, kFakeIpBase, 60), build_dns_empty_answer(*q)}) {
        if (load_be16(answer.data()) != q->id) std::abort();
        if (!dns_answer_matches(*q, answer)) std::abort();
      }
      break;
    }
    case 1: {
      static const auto query = [] {
        const std::uint8_t q[] = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
        return *parse_dns_query(q);
      }();
      if (dns_answer_matches(query, in) && (in.size() < 12 || load_be16(in.data()) != 7)) std::abort();
      break;
    }
    case 2: {
      auto payload = proxy::socks5_udp_payload(in);
      if (payload && (payload->data() < in.data() || payload->data() + payload->size() != in.data() + in.size()))
        std::abort();
      break;
    }
    case 3: {
      const ByteView head = in.first(std::min<std::size_t>(4, in.size()));
      const std::size_t want = socks5_associate_address_size(head);
      auto relay = parse_socks5_associate_reply(head, in.subspan(head.size()));
      if (relay && want == 0) std::abort();
      break;
    }
  }
  return 0;
}
