#pragma once
// Certificates made with openssl at test time, openssl s_server and Node.js
// TLS peers, and a loopback connect through the TLS client.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "tls/tls_stream.h"

namespace quorb::tls::test {

enum class KeyKind { Rsa, EcdsaP256, EcdsaP384, Ed25519 };
const char* key_kind_name(KeyKind k);

struct CertFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A test CA and leaf certificates it signs (SANs localhost, origin.test,
// 127.0.0.1, ::1 unless told otherwise).
class TestPki {
 public:
  TestPki();
  const std::filesystem::path& ca_cert() const { return ca_.cert; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // days < 0 makes a certificate that has already expired.
  CertFiles leaf(KeyKind kind, const std::string& name = "leaf", int days = 30,
                 const std::string& san = "DNS:localhost,DNS:origin.test,IP:127.0.0.1,IP:::1") const;

 private:
  quorb::test::TempDir dir_;
  CertFiles ca_;
};

// openssl s_server with one TLS version (TLS 1.3 unless told), echoing lines
// reversed (-rev). env entries are "NAME=value".
class OpensslServer {
 public:
  OpensslServer(const CertFiles& cert, std::vector<std::string> extra_args = {}, std::string version = "-tls1_3",
                std::vector<std::string> env = {});
  std::uint16_t port() const { return port_; }
  quorb::test::PeerProcess& process() { return *process_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<quorb::test::PeerProcess> process_;
};

// A Node.js script from tests/peers started as `node <script> <port> args...`;
// ready when it listens.
class NodePeer {
 public:
  NodePeer(const std::string& script, std::vector<std::string> args);
  std::uint16_t port() const { return port_; }
  quorb::test::PeerProcess& process() { return *process_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<quorb::test::PeerProcess> process_;
};

// TCP to 127.0.0.1:port, then tls_connect.
boost::asio::awaitable<TransportResult<std::unique_ptr<TlsStream>>> connect_tls(
    std::uint16_t port, const TlsClient& client, std::optional<std::string> server_name = std::nullopt);

// Writes text, flushes, then reads until `until` bytes arrived (or the end).
boost::asio::awaitable<IoResult<std::string>> exchange(net::ProxyStream& s, std::string text, std::size_t until);

// A plaintext record with one ServerHello (a HelloRetryRequest with its
// random).
Bytes server_hello_record(ByteView random, ByteView session_id, std::uint16_t suite, ByteView extensions,
                          std::uint16_t version = 0x0303);

TlsClient client_with_ca(const std::filesystem::path& ca, std::vector<std::string> alpn = {},
                         std::string fingerprint = "chrome");

// A test CA with one leaf per key kind, made once per test suite.
class PkiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static const CertFiles& leaf(KeyKind k) { return leaves_[static_cast<int>(k)]; }

  // Connects to 127.0.0.1:port; a failure is reported and gives null.
  static std::unique_ptr<TlsStream> connect_ok(std::uint16_t port, const TlsClient& client,
                                               std::optional<std::string> name = "localhost");
  // The error text, or "connected".
  static std::string connect_error(std::uint16_t port, const TlsClient& client,
                                   std::optional<std::string> name = "localhost");

  static TestPki* pki_;
  static CertFiles leaves_[4];
};

// One line read byte by byte (without its newline).
std::string read_line(TlsStream& s);

}  // namespace quorb::tls::test
