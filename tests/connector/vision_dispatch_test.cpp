// Which sequence connect_stream takes for a VLESS node: dispatch seen from the log.
#include <gtest/gtest.h>

#include "connector/proxy_connector.h"
#include "crypto/key_exchange.h"
#include "support/async_test.h"
#include "support/log_capture.h"

namespace quorb::connector {
namespace {

using quorb::test::run_async;

// Which sequence connect_stream takes for a VLESS node, seen from its log
// against a port where nothing listens: the general transport path logs its
// "live transport connect" line, the REALITY Vision sequence does not.
TEST(VisionDispatch, Table) {
  auto x = crypto::x25519_generate();
  const std::string key = base64_encode(x.public_key, Base64Alphabet::UrlSafe, false);
  auto reality = [&](transport::TransportKind kind) {
    transport::TrojanTransportConfig t;
    t.transport = kind;
    t.reality = transport::TrojanRealityConfig{"www.example.com", key, "a1b2", "chrome", "auto", std::nullopt};
    return t;
  };
  const std::string enc = "mlkem768x25519plus.native.1rtt." + key;
  struct Row {
    const char* name;
    std::optional<std::string> flow;
    std::optional<std::string> encryption;
    transport::TransportKind kind;
    bool vision_path;
  };
  const Row rows[] = {
      {"vision", "xtls-rprx-vision", std::nullopt, transport::TransportKind::Tcp, true},
      {"vision case and blanks", " XTLS-RPRX-Vision\t", " none ", transport::TransportKind::Tcp, true},
      {"no flow", std::nullopt, std::nullopt, transport::TransportKind::Tcp, false},
      {"blank flow", "  ", std::nullopt, transport::TransportKind::Tcp, false},
      {"vision over grpc: form 3", "xtls-rprx-vision", std::nullopt, transport::TransportKind::Grpc, false},
      {"vision with encryption: general path", "xtls-rprx-vision", enc, transport::TransportKind::Tcp, false},
  };
  for (const auto& row : rows) {
    test::LogCapture log;
    ProxyConnector c("dispatch", {"127.0.0.1", VlessKind{"6f1c1a4e-8b2d-4c1e-9a57-0d3b9c2e7f10", row.flow,
                                                         row.encryption, reality(row.kind)},
                                  9});
    auto r = run_async(c.connect_stream("example.com", 443));
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().kind(), net::ConnectorError::Kind::Connect) << row.name << ": " << r.error().to_string();
    bool general = false;
    for (const auto& line : log.lines()) general = general || line.find("live transport connect") != std::string::npos;
    EXPECT_EQ(general, !row.vision_path) << row.name;
  }
}


}  // namespace
}  // namespace quorb::connector
