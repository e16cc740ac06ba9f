/*
 * Starts shadowsocks-libev, v2ray and trojan peers as child processes for tests. Each wrapper
 * constructor hands launch a lambda that picks a free TCP port, fills a config template, writes it
 * into its PeerProcess's directory, starts the program and waits until it listens. When the log
 * shows the port was taken meanwhile, launch retries with a fresh PeerProcess, up to three times
 * in all. Client wrappers read their server's port, options and certificate, so the server object
 * must exist first. v2ray configs are filled in two passes: the transport's stream template first,
 * then the protocol template that takes it as STREAM.
 */
#include "support/peers.h"

#include <algorithm>
#include <cctype>

#include "support/free_port.h"

namespace quorb::test {
namespace {

bool mentions_port_in_use(std::string text) {
  // Lowercasing first makes the match case-insensitive, so "Address already in use" matches as
  // well.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("address already in use") != std::string::npos;
}

// Runs start on a new PeerProcess; when the peer failed because a port was
// taken between choosing and binding it, tries again (start picks new ports).
template <class Start>
std::unique_ptr<PeerProcess> launch(const std::string& name, Start start) {
  // attempt counts from 1, so at most three peers are started; a third failure, or any failure
  // whose last 100 log lines lack the phrase, rethrows the PeerError.
  for (int attempt = 1;; ++attempt) {
    // Each attempt builds a new PeerProcess; a failed one is destroyed, and so stopped, when its
    // loop iteration ends.
    auto peer = std::make_unique<PeerProcess>(name);
    try {
      // Only PeerError is caught and maybe retried; any other exception leaves launch at once.
      start(*peer);
      return peer;
    } catch (const PeerError&) {
      if (attempt >= 3 || !mentions_port_in_use(peer->log_tail(100))) throw;
    }
  }
}

std::string v2ray_config(const V2rayOptions& o, std::string_view role, TemplateValues values) {
  // insert keeps any key the caller already set, and values is a by-value copy, so the caller's
  // map is untouched.
  values.insert({{"UUID", o.uuid},
                 {"PASSWORD", o.password},
                 {"METHOD", o.method},
                 {"PATH", o.path},
                 {"SNI", o.sni},
                 {"VMESS_SECURITY", o.vmess_security},
                 {"LOGLEVEL", o.log_level}});
  // The stream template is filled first, so STREAM holds finished text; fill_template does not
  // rescan inserted values, so its contents are not expanded again. E.g. ws_tls reads
  // v2ray/stream-ws-tls.json.
  values["STREAM"] = fill_template(peer_template(std::string("v2ray/stream-") + to_string(o.transport) + ".json"), values);
  // E.g. role "client" with protocol trojan reads v2ray/client-trojan.json.
  return fill_template(peer_template("v2ray/" + std::string(role) + "-" + to_string(o.protocol) + ".json"), values);
}

}  // namespace

TestCertificate make_test_certificate(const std::filesystem::path& dir, const std::vector<std::string>& extra_dns_names) {
  TestCertificate out{dir / "cert.pem", dir / "key.pem"};
  std::string names = "subjectAltName=DNS:localhost,DNS:origin.test";
  for (const auto& n : extra_dns_names) names += ",DNS:" + n;
  names += ",IP:127.0.0.1,IP:::1";
  // -nodes leaves the key unencrypted. The certificate is valid for 30 days, and a nonzero openssl
  // exit throws with its stderr.
  auto r = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "30", "-subj", "/CN=localhost", "-addext", names, "-keyout",
                        out.key.string(), "-out", out.cert.string()});
  if (r.exit_code != 0) throw PeerError("openssl req failed: " + r.err);
  return out;
}

SsServer::SsServer(ShadowsocksOptions options) : options_(std::move(options)) {
  // The lambda captures by reference and may run up to three times, choosing port_ again on each
  // attempt.
  process_ = launch("ss-server", [&](PeerProcess& p) {
    port_ = free_tcp_port();
    TemplateValues values{{"PORT", std::to_string(port_)},
                          {"PASSWORD", options_.password},
                          {"METHOD", options_.method},
                          {"MODE", options_.udp ? "tcp_and_udp" : "tcp_only"},
                          {"OBFS", options_.obfs}};
    // Without obfs the plain template is used, and OBFS is filled with the empty string.
    auto config = p.write_config("ss-server.json",
                                 options_.obfs.empty() ? "shadowsocks/server.json" : "shadowsocks/server-obfs.json",
                                 values);
    p.start({"ss-server", "-c", config.string(), "-v"});
    p.wait_tcp_listening(port_);
    // UDP is waited for only in tcp_and_udp mode.
    if (options_.udp) p.wait_udp_bound(port_);
  });
}

SsLocal::SsLocal(const SsServer& server, std::string obfs_host, bool verbose)
    : SsLocal(server.port(), server.options(), std::move(obfs_host), verbose) {}

// o and obfs_host are only read while the constructor runs; nothing keeps a reference to them.
SsLocal::SsLocal(std::uint16_t server_port, const ShadowsocksOptions& o, std::string obfs_host, bool verbose) {
  process_ = launch("ss-local", [&](PeerProcess& p) {
    socks_port_ = free_tcp_port();
    TemplateValues values{{"SERVER_PORT", std::to_string(server_port)},
                          {"SOCKS_PORT", std::to_string(socks_port_)},
                          {"PASSWORD", o.password},
                          {"METHOD", o.method},
                          {"MODE", o.udp ? "tcp_and_udp" : "tcp_only"},
                          {"OBFS", o.obfs},
                          {"OBFS_HOST", obfs_host}};
    auto config = p.write_config("ss-local.json",
                                 o.obfs.empty() ? "shadowsocks/local.json" : "shadowsocks/local-obfs.json", values);
    std::vector<std::string> argv{"ss-local", "-c", config.string()};
    // -v only when verbose.
    if (verbose) argv.push_back("-v");
    p.start(argv);
    p.wait_tcp_listening(socks_port_);
  });
}

// The names match the template file names; "?" only comes back for a value outside the
// enumerators.
const char* to_string(V2rayProtocol protocol) {
  switch (protocol) {
    case V2rayProtocol::vmess: return "vmess";
    case V2rayProtocol::vless: return "vless";
    case V2rayProtocol::trojan: return "trojan";
    case V2rayProtocol::shadowsocks: return "shadowsocks";
  }
  return "?";
}

const char* to_string(V2rayTransport transport) {
  switch (transport) {
    case V2rayTransport::tcp: return "tcp";
    case V2rayTransport::tls: return "tls";
    case V2rayTransport::ws: return "ws";
    case V2rayTransport::ws_tls: return "ws-tls";
    case V2rayTransport::h2_tls: return "h2-tls";
  }
  return "?";
}

bool uses_tls(V2rayTransport transport) {
  return transport == V2rayTransport::tls || transport == V2rayTransport::ws_tls ||
         transport == V2rayTransport::h2_tls;
}

V2rayServer::V2rayServer(V2rayOptions options) : options_(std::move(options)) {
  process_ = launch("v2ray-server", [&](PeerProcess& p) {
    port_ = free_tcp_port();
    // CERT and KEY start empty because fill_template throws on a placeholder without a value, so
    // templates naming them still fill when TLS is off.
    TemplateValues values{{"PORT", std::to_string(port_)}, {"CERT", ""}, {"KEY", ""}};
    if (uses_tls(options_.transport)) {
      // A fresh certificate is written into this attempt's peer directory; the client later reads
      // these paths through certificate().
      certificate_ = make_test_certificate(p.dir());
      values["CERT"] = certificate_.cert.string();
      values["KEY"] = certificate_.key.string();
    }
    auto config = p.write_file("config.json", v2ray_config(options_, "server", values));
    p.start({"v2ray", "-config", config.string()});
    p.wait_tcp_listening(port_);
    // Only the shadowsocks inbound is also waited for on UDP.
    if (options_.protocol == V2rayProtocol::shadowsocks) p.wait_udp_bound(port_);
  });
}

V2rayClient::V2rayClient(const V2rayServer& server) {
  process_ = launch("v2ray-client", [&](PeerProcess& p) {
    socks_port_ = free_tcp_port();
    // For a server without TLS, certificate() holds empty paths, so CERT and KEY become empty
    // strings.
    TemplateValues values{{"PORT", std::to_string(server.port())},
                          {"SOCKS_PORT", std::to_string(socks_port_)},
                          {"CERT", server.certificate().cert.string()},
                          {"KEY", server.certificate().key.string()}};
    auto config = p.write_file("config.json", v2ray_config(server.options(), "client", values));
    p.start({"v2ray", "-config", config.string()});
    p.wait_tcp_listening(socks_port_);
  });
}

TrojanServer::TrojanServer(TrojanOptions options) : options_(std::move(options)) {
  process_ = launch("trojan-server", [&](PeerProcess& p) {
    port_ = free_tcp_port();
    certificate_ = make_test_certificate(p.dir());
    // A zero fallback_port is replaced by a port that free_tcp_port returns, on which nothing here
    // then listens.
    std::uint16_t fallback = options_.fallback_port ? options_.fallback_port : free_tcp_port();
    TemplateValues values{{"PORT", std::to_string(port_)},
                          {"FALLBACK_PORT", std::to_string(fallback)},
                          {"PASSWORD", options_.password},
                          {"LOG_LEVEL", "1"},
                          {"CERT", certificate_.cert.string()},
                          {"KEY", certificate_.key.string()}};
    auto config = p.write_config("server.json", "trojan/server.json", values);
    // options_.env entries override the server's inherited environment; the client gets none.
    p.start({"trojan", "-c", config.string()}, options_.env);
    p.wait_tcp_listening(port_);
  });
}

TrojanClient::TrojanClient(const TrojanServer& server, bool reuse_session) {
  process_ = launch("trojan-client", [&](PeerProcess& p) {
    socks_port_ = free_tcp_port();
    TemplateValues values{{"PORT", std::to_string(server.port())},
                          {"SOCKS_PORT", std::to_string(socks_port_)},
                          {"PASSWORD", server.options().password},
                          {"LOG_LEVEL", "1"},
                          {"SNI", server.options().sni},
                          {"REUSE_SESSION", reuse_session ? "true" : "false"}};
    auto config = p.write_config("client.json", "trojan/client.json", values);
    p.start({"trojan", "-c", config.string()});
    p.wait_tcp_listening(socks_port_);
  });
}

}  // namespace quorb::test
