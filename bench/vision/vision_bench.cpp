// Inner TLS 1.3 downloads through the local proxy, two ways to one nginx
// origin: VLESS over TLS to a v2ray server (every inner record is encrypted a
// second time) and VLESS Vision over REALITY to the Vision stand-in (after
// the inner handshake the records pass through unchanged). Prints, per path,
// curl's throughput and the CPU time this process (the proxy) spent per GiB;
// rounds take the paths in turn so that a change of the machine's load
// touches both alike.
//   vision_bench [MIB] [ROUNDS]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/named_runtime.h"
#include "connector/proxy_connector.h"
#include "crypto/key_exchange.h"
#include "proxy/local_proxy.h"
#include "support/free_port.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "../process_figures.h"

namespace {

using quorb::bench::cpu_seconds;

using namespace quorb;
using namespace quorb::test;

constexpr const char* kUuid = "6f1c1a4e-8b2d-4c1e-9a57-0d3b9c2e7f10";

// nginx serving one file of mib MiB over TLS 1.3 only.
class TlsOrigin {
 public:
  TlsOrigin(const TestCertificate& cert, std::uint64_t mib) : process_("nginx") {
    const auto dir = process_.dir();
    std::filesystem::create_directories(dir / "www");
    std::filesystem::create_directories(dir / "logs");
    std::filesystem::create_directories(dir / "tmp");
    {
      std::ofstream blob(dir / "www" / "blob");
    }
    std::filesystem::resize_file(dir / "www" / "blob", mib << 20);
    port_ = free_tcp_port();
    const std::string d = dir.string();
    process_.write_file("nginx.conf",
                        "daemon off;\nuser root;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                            "/logs/error.log;\nevents {}\nhttp {\n  access_log off;\n  sendfile on;\n"
                            "  client_body_temp_path " + d + "/tmp;\n  proxy_temp_path " + d + "/tmp;\n"
                            "  fastcgi_temp_path " + d + "/tmp;\n  uwsgi_temp_path " + d + "/tmp;\n"
                            "  scgi_temp_path " + d + "/tmp;\n  server {\n    listen 127.0.0.1:" +
                            std::to_string(port_) + " ssl;\n    ssl_protocols TLSv1.3;\n    ssl_certificate " +
                            cert.cert.string() + ";\n    ssl_certificate_key " + cert.key.string() +
                            ";\n    root " + d + "/www;\n  }\n}\n");
    process_.start({"nginx", "-p", d, "-e", d + "/logs/error.log", "-c", d + "/nginx.conf"});
    process_.wait_tcp_listening(port_);
  }
  std::uint16_t port() const { return port_; }

 private:
  PeerProcess process_;
  std::uint16_t port_ = 0;
};

// One local proxy in global mode over one node, on its own two threads.
class Path {
 public:
  Path(std::string name, connector::ProxyConnectorConfig config)
      : name_(std::move(name)), runtime_("quorb-bench", 2) {
    auto upstream = connector::ProxyConnector(name_, std::move(config));
    policy::PolicyConfig policy;
    policy.mode = policy::ProxyMode::Global;
    proxy_ = std::make_unique<proxy::LocalProxy>("127.0.0.1:0", upstream, policy);
    auto started = runtime_.block_on(proxy_->start());
    if (!started || !*started) {
      std::fprintf(stderr, "%s: the local proxy did not start\n", name_.c_str());
      std::exit(1);
    }
    port_ = **started;
  }
  ~Path() { (void)proxy_->stop(); }

  const std::string& name() const { return name_; }

  // curl's MiB/s and this process's CPU seconds for one download; a failed
  // download ends the run.
  std::pair<double, double> download(std::uint16_t origin, std::uint64_t mib) {
    const double before = cpu_seconds();
    // The IPv4-mapped origin address is not a loopback target, so it goes
    // through the node.
    auto r = run_command({"curl", "-sS", "-k", "--noproxy", "", "-o", "/dev/null", "-w", "%{size_download} %{speed_download}",
                          "--socks5", "127.0.0.1:" + std::to_string(port_),
                          "https://[::ffff:127.0.0.1]:" + std::to_string(origin) + "/blob"},
                         std::chrono::minutes(10));
    const double cpu = cpu_seconds() - before;
    double size = 0;
    double speed = 0;
    if (r.exit_code != 0 || std::sscanf(r.out.c_str(), "%lf %lf", &size, &speed) != 2 ||
        size != static_cast<double>(mib << 20)) {
      std::fprintf(stderr, "%s: download failed (%d): %s %s\n", name_.c_str(), r.exit_code, r.out.c_str(),
                   r.err.c_str());
      std::exit(1);
    }
    return {speed / (1 << 20), cpu};
  }

 private:
  std::string name_;
  NamedRuntime runtime_;
  std::unique_ptr<proxy::LocalProxy> proxy_;
  std::uint16_t port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;

  TempDir certs("quorb-vision-bench");
  const auto cert = make_test_certificate(certs.path());
  TlsOrigin origin(cert, mib);

  // VLESS over TLS to v2ray.
  V2rayOptions options;
  options.protocol = V2rayProtocol::vless;
  options.transport = V2rayTransport::tls;
  V2rayServer v2ray(options);
  connector::ProxyConnectorConfig tls_config;
  tls_config.server = "127.0.0.1";
  tls_config.server_port = v2ray.port();
  connector::TrojanTransportConfig tls{};
  tls.tls_enabled = true;
  tls.tls_sni = v2ray.options().sni;
  tls.ca_cert_path = v2ray.certificate().cert.string();
  tls_config.kind = connector::VlessKind{v2ray.options().uuid, std::nullopt, std::nullopt, tls};

  // VLESS Vision over REALITY to the stand-in.
  PeerProcess standin("vision");
  const std::uint16_t standin_port = free_tcp_port();
  auto key = crypto::x25519_generate();
  const auto key_text = [](ByteView k) { return base64_encode(k, Base64Alphabet::UrlSafe, false); };
  standin.start({"node", (peers_dir() / "reality-server.mjs").string(), "--port", std::to_string(standin_port),
                 "--private-key=" + key_text(key.private_key), "--short-ids", "a1b2", "--server-names",
                 "www.example.com", "--vision", "--uuid", kUuid});
  standin.wait_output("listening");
  connector::ProxyConnectorConfig vision_config;
  vision_config.server = "127.0.0.1";
  vision_config.server_port = standin_port;
  connector::TrojanTransportConfig reality{};
  reality.reality =
      transport::TrojanRealityConfig{"www.example.com", key_text(key.public_key), "a1b2", "chrome", "auto", std::nullopt};
  vision_config.kind = connector::VlessKind{kUuid, "xtls-rprx-vision", std::nullopt, reality};

  std::vector<std::unique_ptr<Path>> paths;
  paths.push_back(std::make_unique<Path>("vless+tls (v2ray)", tls_config));
  paths.push_back(std::make_unique<Path>("vision+reality (stand-in)", vision_config));

  std::printf("%llu MiB of inner TLS 1.3 per download, %d rounds\n", static_cast<unsigned long long>(mib), rounds);
  std::vector<double> cpu(paths.size()), speed(paths.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto [s, c] = paths[i]->download(origin.port(), mib);
      const double per_gib = c * 1024.0 / static_cast<double>(mib);
      std::printf("round %d  %-26s %8.1f MiB/s  %6.2f CPU s/GiB\n", round + 1, paths[i]->name().c_str(), s, per_gib);
      std::fflush(stdout);
      cpu[i] += per_gib;
      speed[i] += s;
    }
  }
  for (std::size_t i = 0; i < paths.size(); ++i)
    std::printf("mean     %-26s %8.1f MiB/s  %6.2f CPU s/GiB\n", paths[i]->name().c_str(), speed[i] / rounds,
                cpu[i] / rounds);
  std::printf("vision / tls CPU per GiB: %.2f (goal <= 0.6)\n", cpu[1] / cpu[0]);
  return 0;
}
