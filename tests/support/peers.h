#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace quorb::test {

struct TestCertificate {
  std::filesystem::path cert;  // PEM, self-signed, also the trust anchor
  std::filesystem::path key;   // PEM, P-256
};

// Makes a self-signed P-256 certificate (openssl req -x509) valid for
// localhost, origin.test, 127.0.0.1, ::1 and extra_dns_names, written into dir
// as cert.pem and key.pem. Test material only.
TestCertificate make_test_certificate(const std::filesystem::path& dir,
                                      const std::vector<std::string>& extra_dns_names = {});

// Every wrapper below starts its peer on a free loopback port (another port
// when that one was taken meanwhile), waits until it listens, and stops it on
// destruction. A missing program or a peer that does not come up throws
// PeerError with the peer's log tail.

struct ShadowsocksOptions {
  std::string method = "aes-256-gcm";
  std::string password = "quorb-test-password";
  bool udp = true;   // mode tcp_and_udp, else tcp_only
  std::string obfs;  // "", or "http" / "tls": simple-obfs in front of TCP
};

// shadowsocks-libev ss-server (with obfs-server as its plugin when asked).
// With a plugin, UDP stays on port() while obfs-server takes TCP there.
class SsServer {
 public:
  explicit SsServer(ShadowsocksOptions options = {});
  std::uint16_t port() const { return port_; }
  const ShadowsocksOptions& options() const { return options_; }
  PeerProcess& process() { return *process_; }

 private:
  ShadowsocksOptions options_;
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// ss-local for server: a SOCKS5 proxy (CONNECT, and UDP ASSOCIATE when the
// server relays UDP) on socks_port(). obfs_host is the Host / SNI that
// obfs-local presents.
class SsLocal {
 public:
  // verbose: ss-local's -v (a log line per connection; tests keep it for
  // their logs, benchmarks leave it out).
  explicit SsLocal(const SsServer& server, std::string obfs_host = "origin.test", bool verbose = true);
  // ss-local in front of any Shadowsocks node on loopback.
  SsLocal(std::uint16_t server_port, const ShadowsocksOptions& node, std::string obfs_host, bool verbose);
  std::uint16_t socks_port() const { return socks_port_; }
  PeerProcess& process() { return *process_; }

 private:
  std::uint16_t socks_port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

enum class V2rayProtocol { vmess, vless, trojan, shadowsocks };
enum class V2rayTransport { tcp, tls, ws, ws_tls, h2_tls };

const char* to_string(V2rayProtocol protocol);
const char* to_string(V2rayTransport transport);  // as in stream-<name>.json
bool uses_tls(V2rayTransport transport);

struct V2rayOptions {
  V2rayProtocol protocol = V2rayProtocol::vmess;
  V2rayTransport transport = V2rayTransport::tcp;
  std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";  // vmess (alterId 0), vless
  std::string password = "quorb-test-password";               // trojan, shadowsocks
  std::string method = "aes-256-gcm";                         // shadowsocks
  std::string path = "/quorb";                                // ws, h2
  std::string sni = "localhost";                              // tls; h2 host
  std::string vmess_security = "aes-128-gcm";                 // the client's choice
  std::string log_level = "warning";
};

// v2ray 4.34 with one inbound (tests/peers/v2ray/server-<protocol>.json with
// stream-<transport>.json) and a freedom outbound. With TLS, certificate()
// holds its self-signed certificate.
class V2rayServer {
 public:
  explicit V2rayServer(V2rayOptions options = {});
  std::uint16_t port() const { return port_; }
  const V2rayOptions& options() const { return options_; }
  const TestCertificate& certificate() const { return certificate_; }
  PeerProcess& process() { return *process_; }

 private:
  V2rayOptions options_;
  std::uint16_t port_ = 0;
  TestCertificate certificate_;
  std::unique_ptr<PeerProcess> process_;
};

// v2ray as a client of server: a SOCKS5 inbound (CONNECT and UDP) on
// socks_port() and the matching outbound.
class V2rayClient {
 public:
  explicit V2rayClient(const V2rayServer& server);
  std::uint16_t socks_port() const { return socks_port_; }
  PeerProcess& process() { return *process_; }

 private:
  std::uint16_t socks_port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

struct TrojanOptions {
  std::string password = "quorb-test-password";
  // Where the server sends what is not a trojan request (its fallback).
  // 0: a port where nothing listens.
  std::uint16_t fallback_port = 0;
  std::string sni = "localhost";  // the client's SNI
  std::vector<std::string> env = {};  // "NAME=value" for the server process
};

// trojan-gfw server (TLS with a self-signed certificate()).
class TrojanServer {
 public:
  explicit TrojanServer(TrojanOptions options = {});
  std::uint16_t port() const { return port_; }
  const TrojanOptions& options() const { return options_; }
  const TestCertificate& certificate() const { return certificate_; }
  PeerProcess& process() { return *process_; }

 private:
  TrojanOptions options_;
  std::uint16_t port_ = 0;
  TestCertificate certificate_;
  std::unique_ptr<PeerProcess> process_;
};

// trojan-gfw in client mode for server: a SOCKS5 proxy on socks_port().
// reuse_session: its TLS session resumption (its default: on).
class TrojanClient {
 public:
  explicit TrojanClient(const TrojanServer& server, bool reuse_session = true);
  std::uint16_t socks_port() const { return socks_port_; }
  PeerProcess& process() { return *process_; }

 private:
  std::uint16_t socks_port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace quorb::test
