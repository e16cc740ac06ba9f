// Heap per idle connection through the CoilPath ingress: N local clients,
// each carried as one CoilPath stream on the shared carrier to the stand-in
// node (tests/peers/coilpath-server.mjs) and on to a Node echo peer, both in
// processes of their own. Each client makes two small round trips and then
// stays idle. Printed: the heap (mallinfo2 bytes in use) per connection and
// the resident memory per connection. Compare with bench/proxy's
// relay_idle_memory (the local proxy's relays).
//   ingress_idle_memory [CONNECTIONS]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/named_runtime.h"
#include "base/timeout.h"
#include "proxy/coilpath/ingress.h"
#include "support/free_port.h"
#include "support/peers.h"
#include "support/process.h"

namespace {

namespace asio = boost::asio;
using namespace quorb;
using namespace quorb::connector::coilpath;
using namespace quorb::proxy::coilpath;

const std::string kProfile =
    R"({"version":1,"carrier":{"carrier_type":"h2","path":"/coil.v1.Tunnel/Flow","content_type":"application/grpc",)"
    R"("alpn":["h2"],"sni":{"mode":"fixed","server_name":"localhost"},"spki_pins":[],"padding":{"enabled":false}}})";

long heap_bytes() { return static_cast<long>(mallinfo2().uordblks); }

long rss_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

asio::awaitable<std::vector<asio::ip::tcp::socket>> open_clients(int n, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<asio::ip::tcp::socket> out;
  for (int i = 0; i < n; ++i) {
    asio::ip::tcp::socket s(ex);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    out.push_back(std::move(s));
  }
  co_return out;
}

asio::awaitable<void> round_trips(std::vector<asio::ip::tcp::socket>& clients) {
  for (auto& c : clients) {
    std::uint8_t buf[4] = {'p', 'i', 'n', 'g'};
    co_await asio::async_write(c, asio::buffer(buf), asio::use_awaitable);
    co_await asio::async_read(c, asio::buffer(buf), asio::use_awaitable);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  try {
    NamedRuntime rt("quorb-idle-bench", 1);
    test::PeerProcess echo("tcp-echo");
    const std::uint16_t echo_port = test::free_tcp_port();
    echo.start({"node", "-e",
                "require('net').createServer((s) => { s.pipe(s); s.on('error', () => {}); })"
                ".listen(Number(process.argv[1]), '127.0.0.1')",
                std::to_string(echo_port)});
    echo.wait_tcp_listening(echo_port);
    test::PeerProcess node("coilpath-server");
    const auto cert = test::make_test_certificate(node.dir());
    const auto profile = node.write_file("profile.json", kProfile);
    const std::uint16_t node_port = test::free_tcp_port();
    node.start({"node", (test::peers_dir() / "coilpath-server.mjs").string(), "--port", std::to_string(node_port),
                "--profile", profile.string(), "--cert", cert.cert.string(), "--key", cert.key.string()});
    node.wait_tcp_listening(node_port);

    auto settings = CoilPathLocalProxySettings::from_node_settings(
        {{"coilpath_profile_json", kProfile},
         {"coilpath_server_host", "127.0.0.1"},
         {"coilpath_server_port", std::to_string(node_port)},
         {"coilpath_ca_cert_path", cert.cert.string()},
         {"coilpath_target_meta", "127.0.0.1:" + std::to_string(echo_port)},
         {"coilpath_tcp_ingress_max_connections", std::to_string(n + 1)}});
    if (!settings || !*settings) throw std::runtime_error(settings ? "no settings" : settings.error());
    // 1000 streams open at once on one carrier: under load a head can take more
    // than the usual 2 s, and its time-out would evict the carrier under all of them.
    CoilPathIngressOptions options;
    options.head_limit = std::chrono::seconds(30);
    auto started = rt.block_on(start_coilpath_ingress(**settings, options));
    if (!started || !*started) throw std::runtime_error(started && !*started ? started->error() : "start failed");
    auto ingress = std::move(**started);
    // The carrier is opened by a first connection, outside the figure.
    auto warm = rt.block_on(open_clients(1, ingress->local_addr().port()));
    (void)rt.block_on(round_trips(*warm));
    while (ingress->events()->try_receive()) {
    }

    const long heap0 = heap_bytes(), rss0 = rss_kib();
    auto clients = rt.block_on(open_clients(n, ingress->local_addr().port()));
    (void)rt.block_on(round_trips(*clients));
    (void)rt.block_on(round_trips(*clients));  // every connection has carried data and gone idle again
    (void)rt.block_on(sleep_for(std::chrono::milliseconds(200)));
    // A connection that ended before the figure makes it meaningless (its memory is free again).
    int closed = 0;
    std::string first_error;
    while (auto event = ingress->events()->try_receive()) {
      if (std::holds_alternative<CoilPathIngressEvent::ConnectionClosed>(event->value)) ++closed;
      auto* error = std::get_if<CoilPathIngressEvent::ConnectionError>(&event->value);
      if (error && first_error.empty()) first_error = error->message;
    }  // the service's event pump drains them as they come
    const long heap1 = heap_bytes(), rss1 = rss_kib();
    std::printf("CoilPath ingress %6d conns  idle %8.0f B/conn  RSS %7.1f KiB/conn\n", n,
                static_cast<double>(heap1 - heap0) / n, static_cast<double>(rss1 - rss0) / n);
    if (closed > 0) {
      std::printf("  NOT IDLE: %d connections closed before the figure (first error: %s)\n", closed,
                  first_error.c_str());
    }
    // Under heaptrack: leave at once, so that what the idle connections hold shows as leaked.
    if (std::getenv("QUORB_BENCH_EXIT_AT_IDLE")) {
      std::fflush(stdout);
      std::_Exit(0);
    }
    ingress->abort_all();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ingress_idle_memory: %s\n", e.what());
    return 1;
  }
  return 0;
}
