// The relay's idle memory per connection: N relays between a local TCP
// client and an upstream that is either plain TCP or TLS 1.3 over TCP, each
// to a Node echo peer in a process of its own (so that no peer's buffers
// count here). Each connection carries one small
// round trip and then stays idle. Printed per connection: the heap the
// upstream streams hold before the relays start, and what the idle relays
// add on top (mallinfo2 bytes in use), plus the process's resident memory.
//   relay_idle_memory [CONNECTIONS]
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/named_runtime.h"
#include "base/timeout.h"
#include "net/tcp_stream.h"
#include "proxy/relay.h"
#include "support/free_port.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tls/tls_stream.h"

namespace {

namespace asio = boost::asio;
using namespace quorb;

long heap_bytes() { return static_cast<long>(mallinfo2().uordblks); }

long rss_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Held {
  std::vector<asio::ip::tcp::socket> clients;  // the bench's ends of the local connections
  std::vector<net::ProxyStreamPtr> locals, upstreams;
};

asio::awaitable<net::ProxyStreamPtr> open_upstream(std::uint16_t port, const tls::TlsClient* tls_client) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  co_await s.async_connect(to, asio::use_awaitable);
  net::ProxyStreamPtr lower = std::make_unique<net::TcpStream>(std::move(s));
  if (!tls_client) co_return lower;
  auto t = co_await tls::tls_connect(std::move(lower), *tls_client, std::string("localhost"));
  if (!t) throw std::runtime_error(t.error().to_string());
  // The peer's greeting line.
  std::uint8_t c = 0;
  for (;;) {
    auto n = co_await (*t)->read(MutableByteView(&c, 1));
    if (!n || *n == 0) throw std::runtime_error("tls peer closed");
    if (c == '\n') break;
  }
  co_return std::move(*t);
}

asio::awaitable<void> open_all(Held& held, int n, std::uint16_t port, const tls::TlsClient* tls_client) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  for (int i = 0; i < n; ++i) {
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto local = co_await acceptor.async_accept(asio::use_awaitable);
    held.clients.push_back(std::move(client));
    held.locals.push_back(std::make_unique<net::TcpStream>(std::move(local)));
    held.upstreams.push_back(co_await open_upstream(port, tls_client));
  }
}

asio::awaitable<void> round_trips(Held& held) {
  for (auto& c : held.clients) {
    std::uint8_t buf[4] = {'p', 'i', 'n', 'g'};
    co_await asio::async_write(c, asio::buffer(buf), asio::use_awaitable);
    co_await asio::async_read(c, asio::buffer(buf), asio::use_awaitable);
  }
}

void measure(const char* name, NamedRuntime& rt, int n, std::uint16_t port, const tls::TlsClient* tls_client) {
  Held held;
  const long heap0 = heap_bytes(), rss0 = rss_kib();
  (void)rt.block_on(open_all(held, n, port, tls_client));
  const long heap1 = heap_bytes();
  auto stats = std::make_shared<proxy::LocalProxyStats>();
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < n; ++i)
    proxy::start_relay(rt.executor(), std::move(held.locals[i]), std::move(held.upstreams[i]), stats, {},
                       [ended](proxy::RelayResult) { ++*ended; });
  (void)rt.block_on(round_trips(held));
  (void)rt.block_on(round_trips(held));  // every relay has passed data and gone idle again
  const long heap2 = heap_bytes(), rss2 = rss_kib();
  std::printf("%-14s %6d conns  streams %8.0f B/conn  idle relay %7.0f B/conn  RSS %7.1f KiB/conn\n", name, n,
              static_cast<double>(heap1 - heap0) / n, static_cast<double>(heap2 - heap1) / n,
              static_cast<double>(rss2 - rss0) / n);
  held.clients.clear();  // the relays end with their clients
  while (*ended < n) (void)rt.block_on(sleep_for(std::chrono::milliseconds(10)));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  try {
    NamedRuntime rt("quorb-idle-bench", 1);
    test::PeerProcess tcp_echo("tcp-echo");
    const std::uint16_t tcp_port = test::free_tcp_port();
    tcp_echo.start({"node", "-e",
                    "require('net').createServer((s) => { s.pipe(s); s.on('error', () => {}); })"
                    ".listen(Number(process.argv[1]), '127.0.0.1')",
                    std::to_string(tcp_port)});
    tcp_echo.wait_tcp_listening(tcp_port);
    test::TempDir dir;
    auto cert = test::make_test_certificate(dir.path());
    test::PeerProcess node("tls-node-server");
    const std::uint16_t tls_port = test::free_tcp_port();
    node.start({"node", (test::peers_dir() / "tls-node-server.mjs").string(), std::to_string(tls_port),
                cert.cert.string(), cert.key.string(), "-"});
    node.wait_tcp_listening(tls_port);
    auto client = tls::build_tls_client_config_with_ca({}, cert.cert.string());
    if (!client) throw std::runtime_error(client.error().to_string());

    measure("plain TCP", rt, n, tcp_port, nullptr);
    measure("TLS over TCP", rt, n, tls_port, &*client);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_idle_memory: %s\n", e.what());
    return 1;
  }
  return 0;
}
