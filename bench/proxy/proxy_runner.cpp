// Runs a LocalProxy until SIGINT or SIGTERM; SPDLOG_LEVEL sets the log level.
//   quorb_proxy_runner LISTEN_ADDR THREADS [ss SERVER PORT METHOD PASSWORD]
//   quorb_proxy_runner LISTEN_ADDR THREADS node PROTOCOL TRANSPORT SERVER PORT SECRET [PATH SNI CA_CERT]
// PROTOCOL is vmess, vless or trojan (SECRET: uuid or password); TRANSPORT is
// tcp, tls, ws, ws-tls or h2-tls. With a node every target but loopback goes
// through it; without one such targets fail.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/cfg/env.h>

#include "base/named_runtime.h"
#include "proxy/local_proxy.h"

namespace {

// Without a node: refused before any I/O (an HTTPUpgrade transport has no
// live relay); direct and rejected routes never dial it.
quorb::connector::ProxyConnector no_node() {
  quorb::connector::TrojanTransportConfig t;
  t.transport = quorb::transport::TransportKind::HttpUpgrade;
  return quorb::connector::ProxyConnector("none", {"none", quorb::connector::TrojanKind{"none", t}, 0});
}

// A node of v2ray's kinds; the transport named as the bench names v2ray's
// stream settings.
quorb::connector::OutboundKind v2ray_kind(int argc, char** argv) {
  using quorb::transport::TransportKind;
  const std::string protocol = argv[4], transport = argv[5], secret = argv[8];
  const std::string path = argc > 9 ? argv[9] : "/", sni = argc > 10 ? argv[10] : "localhost";
  quorb::connector::TrojanTransportConfig t;
  if (transport == "ws" || transport == "ws-tls") {
    t.transport = TransportKind::WebSocket;
    t.ws_path = path;
  } else if (transport == "h2-tls") {
    t.transport = TransportKind::Http2;
    t.ws_path = path;
    t.tls_alpn = "h2";
  }
  if (transport.find("tls") != std::string::npos) {
    t.tls_enabled = true;
    t.tls_sni = sni;
    if (argc > 11) t.ca_cert_path = argv[11];
  }
  if (protocol == "vmess") return quorb::connector::VmessKind{secret, "aes-128-gcm", t};
  if (protocol == "vless") return quorb::connector::VlessKind{secret, std::nullopt, std::nullopt, t};
  if (protocol == "trojan") return quorb::connector::TrojanKind{secret, t};
  std::fprintf(stderr, "unknown protocol %s\n", protocol.c_str());
  std::exit(2);
}

quorb::connector::ProxyConnector node_from_args(int argc, char** argv) {
  if (argc >= 9 && std::string(argv[3]) == "node") {
    quorb::connector::ProxyConnectorConfig config;
    config.server = argv[6];
    config.server_port = static_cast<std::uint16_t>(std::atoi(argv[7]));
    config.kind = v2ray_kind(argc, argv);
    return quorb::connector::ProxyConnector("bench", config);
  }
  if (argc < 8 || std::string(argv[3]) != "ss") return no_node();
  auto cipher = quorb::protocol::shadowsocks::ShadowsocksCipher::parse(argv[6]);
  if (!cipher) {
    std::fprintf(stderr, "bad method %s\n", argv[6]);
    std::exit(2);
  }
  quorb::connector::ProxyConnectorConfig config;
  config.server = argv[4];
  config.server_port = static_cast<std::uint16_t>(std::atoi(argv[5]));
  config.kind = quorb::connector::ShadowsocksKind{{"bench", argv[7], *cipher}, std::nullopt};
  return quorb::connector::ProxyConnector("bench", config);
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::cfg::load_env_levels();  // SPDLOG_LEVEL=warn and the like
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
  quorb::proxy::LocalProxy proxy(listen, node_from_args(argc, argv), policy);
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
