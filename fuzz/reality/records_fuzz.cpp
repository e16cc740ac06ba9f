// The REALITY client's parsers of untrusted input: the record framer, the
// record stream read path over a pipe (records go to a connection that has
// just sent its hello), the certificate verifier, and the option decoders.
// The first byte picks the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/pipe_stream.h"
#include "tls/reality_client.h"
#include "tls/reality_stream.h"
#include "tls/reality_verifier.h"

namespace {

using namespace quorb;
using namespace quorb::tls;
namespace asio = boost::asio;

// Passed as the REALITY public key text on every stream() run, so each run builds the same client
// config.
constexpr const char* kKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";

void check(bool ok) {
  if (!ok) std::abort();
}

// Records come out whole, never above the limit, and in input order.
void framer(std::size_t step, ByteView in) {
  RealityRecordFramer f;
  Bytes framed;
  std::size_t used = 0;
  while (used < in.size()) {
    MutableByteView space = f.space();
    // An empty space while input remains would make no progress and loop forever, so it aborts.
    check(!space.empty());
    std::size_t n = std::min({step, space.size(), in.size() - used});
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(used), n, space.begin());
    used += n;
    if (!f.commit(n)) return;
    if (f.complete()) {
      check(f.body().size() <= kRealityMaxRecordBody);
      // Header bytes 3 and 4 hold the body length big-endian, e.g. 0x01 0x00 means a 256-byte
      // body.
      check(f.body().size() == load_be16(f.header().data() + 3));
      put_bytes(framed, f.header());
      put_bytes(framed, f.body());
      f.clear();
      check(std::equal(framed.begin(), framed.end(), in.begin()));
    }
  }
  (void)f.end_of_stream();
}

// Bit 0 of flags picks the key share, and bit 1 switches the stream to direct reads before its
// third read. The server end of a 4096-byte pipe writes the input and then shuts down. The reader
// coroutine reads until an error or end of stream, and the running total may never exceed the
// input size.
void stream(std::uint8_t flags, ByteView in) {
  RealityClientOptions o;
  o.server_name = "www.example.com";
  o.public_key = kKey;
  o.keyshare = (flags & 1) ? RealityKeyShare::X25519 : RealityKeyShare::Auto;
  auto built = build_reality_client_config(o);
  auto conn = ClientConnection::start(built->config, ServerName::dns("www.example.com"));
  check(conn.has_value());
  auto [client, server] = net::make_pipe_streams(4096);
  RealityRecordStream s(std::move(client), std::move(*conn), "www.example.com", {});
  asio::io_context ctx;
  Bytes input(in.begin(), in.end());
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    (void)co_await net::write_all(*server, input);
    co_await server->shutdown();
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    std::uint8_t buf[512];
    std::size_t total = 0;
    for (int i = 0;; ++i) {
      if (i == 2 && (flags & 2)) s.set_read_direct();
      auto n = co_await s.read(buf);
      if (!n || *n == 0) break;
      total += *n;
      check(total <= input.size());
    }
    (void)co_await s.flush();
  }, asio::detached);
  // Both coroutines run on this one io_context, so run() returns once neither has work left.
  ctx.run();
}

// The auth key is fixed, so the result depends only on the certificate bytes; success must match
// exactly whether the shared state reports verified.
void verifier(ByteView der) {
  auto state = std::make_shared<RealityTlsState>();
  std::array<std::uint8_t, 32> key;
  key.fill(0x5A);
  state->set_auth_key(RealityAuthKey(std::span<const std::uint8_t, 32>(key)));
  RealityServerCertVerifier v(state, default_crypto_provider());
  auto r = v.verify_server_cert(der, {}, ServerName::dns("www.example.com"), {}, {});
  check(r.has_value() == state->verified());
}

// Splits the text at newlines into server name, public key, short id and spider_x, with absent
// lines left empty. Whenever validation passes, the key and short id must also decode on their
// own.
void options(ByteView in) {
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  std::string_view fields[4];
  for (auto& f : fields) {
    std::size_t nl = text.find('\n');
    f = text.substr(0, nl);
    // With no newline left, text becomes empty, so later fields are empty rather than repeating
    // the last line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  RealityClientOptions o;
  o.server_name = std::string(fields[0]);
  o.public_key = std::string(fields[1]);
  o.short_id = std::string(fields[2]);
  o.spider_x = std::string(fields[3]);
  auto r = validate_reality_options(o);
  if (r) {
    check(decode_reality_public_key(o.public_key).has_value());
    check(decode_reality_short_id(o.short_id).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  ByteView rest(data + 2, size - 2);
  // Byte 0 modulo 4 picks the target and byte 1 is its parameter, e.g. data[1] = 200 gives framer
  // step 1 + 200 % 64 = 9; inputs under two bytes are skipped.
  switch (data[0] % 4) {
    case 0: framer(1 + data[1] % 64, rest); break;
    case 1: stream(data[1], rest); break;
    case 2: verifier(rest); break;
    case 3: options(rest); break;
  }
  return 0;
}
