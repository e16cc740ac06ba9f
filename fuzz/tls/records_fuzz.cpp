// The TLS client's wire parsers: the handshake message decoders, the
// handshake joiner, and the connection's record input from the first
// ClientHello on (plaintext records, ServerHello, HelloRetryRequest, alerts,
// a TLS 1.2 server flight).
// The first byte picks the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tls/client_config.h"
#include "tls/connection.h"
#include "tls/messages.h"

namespace {

using namespace quorb;
using namespace quorb::tls;

// A fixed session id (all zero), so inputs can echo it.
class FixedSessionId final : public ClientHelloModifier {
 public:
  TlsResult<std::array<std::uint8_t, 32>> modify(std::span<const std::uint8_t, 32>, ByteView,
                                                 const ActiveKeyExchange&) const override {
    return std::array<std::uint8_t, 32>{};
  }
};

ClientConfigPtr config(bool fixed_session_id) {
  auto base = build_tls_client_config({});
  auto c = std::make_shared<ClientConfig>(*base->config);
  if (fixed_session_id) c->modifier = std::make_shared<FixedSessionId>();
  return c;
}

void parsers(std::uint8_t which, ByteView body) {
  switch (which % 13) {
    case 0: (void)parse_server_hello(body); break;
    case 1: (void)parse_encrypted_extensions(body); break;
    case 2: (void)parse_certificate(body); break;
    case 3: (void)parse_certificate_request(body); break;
    case 4: (void)parse_certificate_verify(body); break;
    case 5: (void)parse_new_session_ticket(body); break;
    case 6: (void)parse_key_update(body); break;
    case 7: (void)parse_extension_block(body); break;
    case 9: (void)parse_tls12_certificate(body); break;
    case 10: {
      auto ske = parse_server_key_exchange(body);
      // The signed part is the front of the message and holds the point.
      if (ske && (ske->params.data() != body.data() || ske->params.size() < 4 + ske->public_key.size())) std::abort();
      break;
    }
    case 11: (void)parse_tls12_certificate_request(body); break;
    case 12: (void)parse_certificate_status(body); break;
    case 8: {
      HandshakeJoiner j(1 << 16);
      for (std::size_t i = 0; i < body.size(); i += 7) {
        j.push(body.subspan(i, std::min<std::size_t>(7, body.size() - i)));
        for (;;) {
          auto m = j.next();
          if (!m || !*m) break;
          if ((*m)->size() < 4) std::abort();
        }
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  ByteView in(data, size);
  std::uint8_t mode = in[0] % 3;
  if (mode == 0) {
    parsers(in[1], in.subspan(2));
    return 0;
  }
  static const ClientConfigPtr fixed = config(true);
  static const ClientConfigPtr plain = config(false);
  auto conn = ClientConnection::start(mode == 1 ? fixed : plain, *parse_server_name("example.com"));
  if (!conn) std::abort();
  Bytes hello = (*conn)->take_output();
  // ServerHello records get the hello's session id, so their later checks
  // are reached too.
  Bytes input(in.begin() + 1, in.end());
  const std::size_t sid_at = 4 + 2 + 32 + 1;
  for (std::size_t p = 0; p + 5 <= input.size();) {
    std::size_t len = load_be16(&input[p + 3]);
    if (input[p] == 22 && len >= sid_at + 32 && p + 5 + len <= input.size() && input[p + 5] == 2 &&
        input[p + 5 + sid_at - 1] == 32)
      std::copy_n(hello.begin() + 5 + kClientHelloSessionIdOffset, 32, input.begin() + p + 5 + sid_at);
    p += 5 + len;
  }
  ByteView rest = input;
  while (!rest.empty()) {
    auto used = (*conn)->feed(rest);
    if (!used) break;
    if (*used == 0) break;
    if (*used > rest.size()) std::abort();
    rest = rest.subspan(*used);
    (void)(*conn)->take_output();
  }
  return 0;
}
