// Runs a LocalProxy until SIGINT or SIGTERM.
//   quorb_proxy_runner [LISTEN_ADDR] [THREADS]
// Loopback targets go direct; others would need an outbound node, which this
// program does not configure yet, so they fail.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/named_runtime.h"
#include "proxy/local_proxy.h"

namespace {

class NoNode final : public quorb::proxy::ProxyUpstream {
 public:
  std::string protocol_name() const override { return "none"; }
  std::string server() const override { return "none"; }
  std::uint16_t server_port() const override { return 0; }
  boost::asio::awaitable<quorb::net::ConnectorResult<quorb::net::ProxyStreamPtr>> connect_stream(std::string,
                                                                                               std::uint16_t) override {
    co_return std::unexpected(quorb::net::ConnectorError::config("no outbound node configured"));
  }
  boost::asio::awaitable<quorb::net::ConnectorResult<quorb::Bytes>> relay_udp(std::string, std::uint16_t,
                                                                              quorb::Bytes) override {
    co_return std::unexpected(quorb::net::ConnectorError::config("no outbound node configured"));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string listen = argc > 1 ? argv[1] : "127.0.0.1:1080";
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the runtime threads start

  quorb::NamedRuntime runtime("quorb-proxy-run", threads == 0 ? 1 : threads);
  quorb::policy::PolicyConfig policy;
  policy.mode = quorb::policy::ProxyMode::Global;
  quorb::proxy::LocalProxy proxy(listen, std::make_shared<NoNode>(), policy);
  auto started = runtime.block_on(proxy.start());
  if (!started) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }
  if (!*started) {
    std::fprintf(stderr, "start failed: %s\n", started->error().to_string().c_str());
    return 1;
  }
  std::printf("listening on port %u\n", static_cast<unsigned>(**started));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  (void)proxy.stop();
  return 0;
}
