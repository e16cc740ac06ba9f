#pragma once
// The CoilPath stand-in node (tests/peers/coilpath-server.mjs) for one test,
// with settings that reach it.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "connector/coilpath/carrier.h"
#include "support/free_port.h"
#include "support/peers.h"
#include "support/process.h"

namespace quorb::connector::coilpath {

// The default profile is an h2 carrier with gRPC content type, a fixed server name of localhost,
// no SPKI pins and padding off.
inline const std::string kProfile =
    R"({"version":1,"carrier":{"carrier_type":"h2","path":"/coil.v1.Tunnel/Flow","content_type":"application/grpc",)"
    R"("alpn":["h2"],"sni":{"mode":"fixed","server_name":"localhost"},"spki_pins":[],"padding":{"enabled":false}}})";

// One stand-in node for one test.
struct StandIn {
  std::unique_ptr<quorb::test::PeerProcess> process = std::make_unique<quorb::test::PeerProcess>("coilpath-server");
  std::uint16_t port = 0;
  quorb::test::TestCertificate cert;
  CoilPathLocalProxySettings settings;

  // Extra arguments go after the fixed ones. A caller's profile_json replaces kProfile for both
  // the server file and the client settings.
  explicit StandIn(std::vector<std::string> extra = {}, const std::string& profile_json = kProfile) {
    cert = quorb::test::make_test_certificate(process->dir());
    const auto profile = process->write_file("profile.json", profile_json);
    port = quorb::test::free_tcp_port();
    std::vector<std::string> argv = {"node",   (quorb::test::peers_dir() / "coilpath-server.mjs").string(),
                                     "--port", std::to_string(port),
                                     "--profile", profile.string(),
                                     "--cert", cert.cert.string(),
                                     "--key", cert.key.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process->start(argv);
    // The settings are only built once the server is listening, so a test can dial as soon as the
    // constructor returns.
    process->wait_tcp_listening(port);
    // The profile is parsed from the same string written at the start, so server and client read
    // one profile.
    auto doc = pc::ProfileDocument::from_json(as_bytes(profile_json));
    auto s = CoilPathLocalProxySettings::make("127.0.0.1", port, cert.cert.string(), std::move(*doc),
                                              Bytes{'p', 'f', 'x'});
    EXPECT_TRUE(s);
    settings = std::move(*s);
  }

  std::string wait(std::string_view needle) { return process->wait_output(needle); }
  // Lines of the log holding needle.
  std::vector<std::string> lines(std::string_view needle) const {
    // The whole log is reread on each call, so the result holds every matching line so far.
    std::ifstream in(process->log_path());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
};


}  // namespace quorb::connector::coilpath
