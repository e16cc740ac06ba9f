// VLESS Encryption through connect_stream against the stand-in server: every
// key chain in both masking modes over tcp and tls, 1 MiB each way, and the
// faults.
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connector/proxy_connector.h"
#include "crypto/hash.h"
#include "support/async_test.h"
#include "support/echo_server.h"
#include "support/free_port.h"
#include "support/process.h"
#include "tls/tls_test_util.h"

namespace quorb::connector {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using quorb::test::run_async;

constexpr std::string_view kEncUuid = "6f1c1a4e-8b2d-4c1e-9a57-0d3b9c2e7f10";
// 1 << 20 is 1,048,576 bytes; each echo call sends this many bytes and expects the same count
// back.
constexpr std::size_t kEncBody = 1 << 20;

// Runs one server process per test case. The constructor starts it, reads the client-side
// encryption setting from the line the server prints, and only then waits for the port to accept
// connections. That order ensures the setting exists before any connector is built from it.
struct EncNode {
  // Declared before process and encryption, so the port is already chosen when the constructor
  // body puts it on the command line.
  std::uint16_t port = quorb::test::free_tcp_port();
  quorb::test::PeerProcess process{"vless-enc"};
  std::string encryption;

  explicit EncNode(std::vector<std::string> args) {
    std::vector<std::string> argv{"node", (quorb::test::peers_dir() / "vless-enc-server.mjs").string(), "--port",
                                  std::to_string(port), "--uuid", std::string(kEncUuid)};
    // Test-specific flags go after the fixed port and uuid arguments.
    argv.insert(argv.end(), args.begin(), args.end());
    process.start(argv);
    auto line = process.wait_output("encryption ");
    // 11 is the length of "encryption ", so this keeps the rest of the line after that marker.
    encryption = line.substr(line.find("encryption ") + 11);
    while (!encryption.empty() && (encryption.back() == '\n' || encryption.back() == '\r')) encryption.pop_back();
    process.wait_tcp_listening(port);
  }
  // Rereads the whole log file on each call, so the result includes everything the server has
  // written so far.
  std::string log() const {
    std::ifstream in(process.log_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// With no override, the connector uses the setting the node printed; a caller can pass a different
// one. With no transport config, the connection is plain TCP.
ProxyConnector connector_for(const EncNode& node, std::optional<transport::TrojanTransportConfig> t = std::nullopt,
                             std::optional<std::string> encryption = std::nullopt) {
  // The second field is left empty here; the Vision test fills that slot with a flow name.
  OutboundKind kind = VlessKind{std::string(kEncUuid), std::nullopt, encryption.value_or(node.encryption), std::move(t)};
  return ProxyConnector("enc-node", {"127.0.0.1", std::move(kind), node.port});
}

// The i >> 10 term changes the pattern every 1024 bytes, so the data does not repeat every 256
// bytes. For example, byte 0 is 0, but byte 1024 is (29696 + 1) mod 256 = 1.
Bytes enc_pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 29 + (i >> 10));
  return b;
}

// connect_stream, then 1 MiB each way at once; the error text or "".
asio::awaitable<std::string> echo(const ProxyConnector& c, std::uint16_t origin) {
  auto stream = co_await c.connect_stream("127.0.0.1", origin);
  if (!stream) co_return stream.error().to_string();
  const Bytes body = enc_pattern(kEncBody);
  Bytes got(body.size());
  // The writer flushes after write_all so no buffered tail stays behind while the read still waits
  // for it.
  auto writer = [](net::ProxyStream& s, const Bytes& data) -> asio::awaitable<IoResult<void>> {
    auto w = co_await net::write_all(s, data);
    if (!w) co_return w;
    co_return co_await s.flush();
  };
  // The read and the write run at the same time, so the echo can come back while the 1 MiB is
  // still going out; the operator waits for both to finish.
  auto [read, sent] = co_await (net::read_exact(**stream, got) && writer(**stream, body));
  // When both sides fail, the write error is the one reported.
  if (!sent) co_return "write: " + sent.error().to_string();
  if (!read) co_return "read: " + read.error().to_string();
  // Only the SHA-256 digests are compared, so a mismatch shows as "echo differs" without a byte
  // offset.
  if (!(crypto::hash(crypto::HashAlg::Sha256, got) == crypto::hash(crypto::HashAlg::Sha256, body))) {
    co_return "echo differs";
  }
  co_return "";
}

// The first read's error text (or what it read).
asio::awaitable<std::string> first_read(const ProxyConnector& c, std::uint16_t origin) {
  auto stream = co_await c.connect_stream("127.0.0.1", origin);
  if (!stream) co_return stream.error().to_string();
  // A single read into 100 bytes is enough to expose a bad record header or an early end.
  Bytes buf(100);
  auto n = co_await (*stream)->read(buf);
  if (!n) co_return n.error().to_string();
  co_return fmt::format("read {}", *n);
}

// The PKI and its ECDSA P-256 leaf are built once for the whole suite and freed in reverse order.
// Each test gets its own TCP echo server as the origin.
class VlessEncryptionInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new tls::test::TestPki();
    leaf_ = new tls::test::CertFiles(pki_->leaf(tls::test::KeyKind::EcdsaP256));
  }
  static void TearDownTestSuite() {
    delete leaf_;
    delete pki_;
  }
  static tls::test::TestPki* pki_;
  static tls::test::CertFiles* leaf_;
  quorb::test::TcpEchoServer origin_;
};
tls::test::TestPki* VlessEncryptionInterop::pki_ = nullptr;
tls::test::CertFiles* VlessEncryptionInterop::leaf_ = nullptr;

TEST_F(VlessEncryptionInterop, EveryChainAndModeOverTcpAndTls) {
  // Two modes, four chains and two transports give 16 server runs, each on a new node.
  for (std::string mode : {"native", "xorpub"}) {
    for (std::string chain : {"x25519", "mlkem", "mlkem,x25519", "x25519,mlkem,x25519"}) {
      for (bool tls : {false, true}) {
        // The "--padding" range and "--discard 300" are checked through the server's "padding=111"
        // log line below.
        std::vector<std::string> args{"--chain", chain, "--mode", mode, "--padding", "100-111-1111", "--discard",
                                      "300"};
        std::optional<transport::TrojanTransportConfig> t;
        if (tls) {
          args.insert(args.end(), {"--tls", "--cert", leaf_->cert.string(), "--key", leaf_->key.string()});
          // TLS is turned on only on the client transport; the server gets the matching --tls,
          // cert and key flags just above.
          t.emplace();
          t->tls_enabled = true;
          // The SNI is "localhost" and trust comes from the suite's test CA.
          t->tls_sni = "localhost";
          t->ca_cert_path = pki_->ca_cert().string();
        }
        EncNode node(args);
        const std::string label = fmt::format("{} {} {}", mode, chain, tls ? "tls" : "tcp");
        EXPECT_EQ(run_async(echo(connector_for(node, t), origin_.port())), "") << label;
        // Maps each chain to the layer size the server must log; the final else covers
        // "x25519,mlkem,x25519" with 1216.
        const std::size_t layers = chain == "x25519" ? 32 : chain == "mlkem" ? 1088 : chain == "mlkem,x25519" ? 1152 : 1216;
        EXPECT_NE(node.log().find(fmt::format("flight layers={} padding=111", layers)), std::string::npos)
            << label << "\n" << node.log();
      }
    }
  }
}

TEST_F(VlessEncryptionInterop, NoPaddingAndNoDiscard) {
  // With only a chain given, the server logs its own padding and total for the flight and a
  // discard of 0.
  EncNode node({"--chain", "x25519"});
  EXPECT_EQ(run_async(echo(connector_for(node), origin_.port())), "");
  EXPECT_NE(node.log().find("flight layers=32 padding=35 total=1333"), std::string::npos) << node.log();
  EXPECT_NE(node.log().find("handshake ok discard=0"), std::string::npos);
}

// Vision over the encryption stream (form 3): frames inside the records.
TEST_F(VlessEncryptionInterop, VisionOverEncryption) {
  EncNode node({"--chain", "mlkem,x25519", "--vision"});
  // The flow string goes in the second VlessKind field, and no transport config is set, so this
  // runs over plain TCP.
  OutboundKind kind = VlessKind{std::string(kEncUuid), "xtls-rprx-vision", node.encryption, std::nullopt};
  ProxyConnector c("enc-vision", {"127.0.0.1", std::move(kind), node.port});
  EXPECT_EQ(run_async(echo(c, origin_.port())), "");
  EXPECT_NE(node.log().find("flow=xtls-rprx-vision"), std::string::npos) << node.log();
}

// Each block builds its own node with one fault flag and checks the exact error text the client
// surfaces.
TEST_F(VlessEncryptionInterop, Faults) {
  {
    EncNode node({"--chain", "mlkem,x25519", "--fault", "wrong-key"});
    EXPECT_EQ(run_async(echo(connector_for(node), origin_.port())),
              "handshake failed: VLESS Encryption handshake failed: VLESS Encryption cryptographic error");
  }
  {
    EncNode node({"--chain", "x25519", "--fault", "close-mid"});
    EXPECT_EQ(run_async(echo(connector_for(node), origin_.port())),
              "handshake failed: VLESS Encryption handshake failed: early eof");
  }
  {
    // The len16 fault shows up only on the first read of the stream, and the error quotes the five
    // header bytes.
    EncNode node({"--chain", "x25519", "--fault", "len16"});
    EXPECT_EQ(run_async(first_read(connector_for(node), origin_.port())),
              "invalid VLESS Encryption record header: [23, 3, 3, 0, 16]");
  }
  // A header cut off after 1 byte and after 4 bytes must both give the same early-end error.
  for (std::string k : {"1", "4"}) {
    EncNode node({"--chain", "x25519", "--fault", "partial-header-" + k});
    EXPECT_EQ(run_async(first_read(connector_for(node), origin_.port())),
              "VLESS Encryption stream ended during framed read")
        << k;
  }
}

}  // namespace
}  // namespace quorb::connector
