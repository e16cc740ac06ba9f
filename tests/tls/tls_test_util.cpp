/*
 * Sets up TLS test fixtures by running the openssl command line: a throwaway CA and leaf
 * certificates in a temp directory, openssl s_server and Node.js peers on free loopback ports, and
 * coroutine helpers that connect, exchange bytes and read lines through the TLS client. leaf()
 * signs with the CA that the TestPki constructor made, so a TestPki must exist before any leaf is
 * made. PkiTest keeps one TestPki and one leaf per key kind in static storage, from SetUpTestSuite
 * until TearDownTestSuite.
 */
#include "tls_test_util.h"

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tcp_stream.h"
#include "support/async_test.h"
#include "support/free_port.h"

namespace quorb::tls::test {
namespace asio = boost::asio;
using quorb::test::run_command;

namespace {

// Puts "openssl" in front of args and throws on a nonzero exit. The message names args[0], which
// every caller passes as the subcommand, and includes the captured stderr.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_command(argv);
  if (r.exit_code != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

// RSA keys are 2048 bits, EC keys use the named curve and Ed25519 takes no parameters; each is
// written as a file at out.
void make_key(KeyKind kind, const std::filesystem::path& out) {
  switch (kind) {
    case KeyKind::Rsa: openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", out}); break;
    case KeyKind::EcdsaP256:
      openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", out});
      break;
    case KeyKind::EcdsaP384:
      openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", out});
      break;
    case KeyKind::Ed25519: openssl({"genpkey", "-algorithm", "ED25519", "-out", out}); break;
  }
}

}  // namespace

const char* key_kind_name(KeyKind k) {
  switch (k) {
    case KeyKind::Rsa: return "rsa";
    case KeyKind::EcdsaP256: return "p256";
    case KeyKind::EcdsaP384: return "p384";
    case KeyKind::Ed25519: return "ed25519";
  }
  return "?";
}

// dir_ is initialised before the body runs, so ca_ can name files inside it. The CA key is always
// P-256, and the self-signed CA is valid for 30 days.
TestPki::TestPki() : dir_("quorb-tls-pki") {
  ca_ = {dir_.file("ca.pem"), dir_.file("ca.key")};
  make_key(KeyKind::EcdsaP256, ca_.key);
  openssl({"req", "-x509", "-new", "-key", ca_.key, "-out", ca_.cert, "-days", "30", "-subj", "/CN=Quorb Test CA",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

// The key, CSR, extension file and certificate all take their names from name, so two leaves made
// with the same name overwrite each other's files.
CertFiles TestPki::leaf(KeyKind kind, const std::string& name, int days, const std::string& san) const {
  CertFiles out{dir_.file(name + ".pem"), dir_.file(name + ".key")};
  make_key(kind, out.key);
  auto csr = dir_.file(name + ".csr");
  openssl({"req", "-new", "-key", out.key, "-subj", "/CN=" + name, "-out", csr});
  auto ext = dir_.write(name + ".ext", "subjectAltName=" + san +
                                           "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
  openssl({"x509", "-req", "-in", csr, "-CA", ca_.cert, "-CAkey", ca_.key, "-CAcreateserial", "-days",
           std::to_string(days), "-extfile", ext, "-out", out.cert});
  return out;
}

// The version flag comes before extra_args. The constructor returns only once the port accepts
// TCP, so tests may connect straight away.
OpensslServer::OpensslServer(const CertFiles& cert, std::vector<std::string> extra_args, std::string version,
                             std::vector<std::string> env) {
  process_ = std::make_unique<quorb::test::PeerProcess>("openssl-s_server");
  port_ = quorb::test::free_tcp_port();
  std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                                cert.cert, "-key", cert.key, version, "-rev", "-ign_eof"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  process_->start(argv, env);
  process_->wait_tcp_listening(port_);
}

NodePeer::NodePeer(const std::string& script, std::vector<std::string> args) {
  process_ = std::make_unique<quorb::test::PeerProcess>(script);
  port_ = quorb::test::free_tcp_port();
  std::vector<std::string> argv{"node", (quorb::test::peers_dir() / script).string(), std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  process_->start(argv);
  process_->wait_tcp_listening(port_);
}

// as_tuple turns a failed TCP connect into an io transport error that carries the system message,
// instead of an exception.
asio::awaitable<TransportResult<std::unique_ptr<TlsStream>>> connect_tls(std::uint16_t port, const TlsClient& client,
                                                                         std::optional<std::string> server_name) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(TlsTransportError::io(ec.message()));
  co_return co_await tls_connect(std::make_unique<net::TcpStream>(std::move(s)), client, std::move(server_name));
}

// The loop stops once got holds at least until bytes, so it can return more than until: with until
// 10 and a single 4096-byte read, all 4096 bytes come back. A 0-byte read ends early and returns a
// short string.
asio::awaitable<IoResult<std::string>> exchange(net::ProxyStream& s, std::string text, std::size_t until) {
  if (auto w = co_await net::write_all(s, as_bytes(text)); !w) co_return std::unexpected(w.error());
  if (auto f = co_await s.flush(); !f) co_return std::unexpected(f.error());
  std::string got;
  std::uint8_t buf[4096];
  while (got.size() < until) {
    auto n = co_await s.read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  co_return got;
}

// The narrowing casts are exact only while session_id fits in one length byte and the body fits in
// two.
Bytes server_hello_record(ByteView random, ByteView session_id, std::uint16_t suite, ByteView extensions,
                          std::uint16_t version) {
  Bytes body;
  put_be16(body, version);
  put_bytes(body, random);
  put_u8(body, static_cast<std::uint8_t>(session_id.size()));
  put_bytes(body, session_id);
  put_be16(body, suite);
  put_u8(body, 0);
  put_be16(body, static_cast<std::uint16_t>(extensions.size()));
  put_bytes(body, extensions);
  // The record has type 22 (handshake) and version 3,3, and wraps a 4-byte handshake header: type
  // 2 (ServerHello), then a 3-byte length whose top byte is 0. Example: a 32-byte random with no
  // session id and no extensions gives a 40-byte body, a record length of 44 and 49 bytes in all.
  Bytes rec = {22, 3, 3};
  put_be16(rec, static_cast<std::uint16_t>(body.size() + 4));
  put_u8(rec, 2);
  put_u8(rec, 0);
  put_be16(rec, static_cast<std::uint16_t>(body.size()));
  put_bytes(rec, body);
  return rec;
}

TlsClient client_with_ca(const std::filesystem::path& ca, std::vector<std::string> alpn, std::string fingerprint) {
  TlsClientOptions o;
  o.alpn = std::move(alpn);
  o.fingerprint = std::move(fingerprint);
  auto c = build_tls_client_config_with_ca(std::move(o), ca.string());
  if (!c) throw std::runtime_error(c.error().to_string());
  return *c;
}

TestPki* PkiTest::pki_ = nullptr;
// Indexed by KeyKind, which relies on Rsa through Ed25519 being 0 through 3.
CertFiles PkiTest::leaves_[4];

void PkiTest::SetUpTestSuite() {
  pki_ = new TestPki();
  for (KeyKind k : {KeyKind::Rsa, KeyKind::EcdsaP256, KeyKind::EcdsaP384, KeyKind::Ed25519})
    leaves_[static_cast<int>(k)] = pki_->leaf(k, key_kind_name(k));
}

void PkiTest::TearDownTestSuite() {
  delete pki_;
  pki_ = nullptr;
}

// ADD_FAILURE is non-fatal, so the test keeps running and the caller must check for null.
std::unique_ptr<TlsStream> PkiTest::connect_ok(std::uint16_t port, const TlsClient& client,
                                               std::optional<std::string> name) {
  auto s = quorb::test::run_async(connect_tls(port, client, std::move(name)));
  if (!s) {
    ADD_FAILURE() << s.error().to_string();
    return nullptr;
  }
  return std::move(*s);
}

std::string PkiTest::connect_error(std::uint16_t port, const TlsClient& client, std::optional<std::string> name) {
  auto s = quorb::test::run_async(connect_tls(port, client, std::move(name)));
  return s ? std::string("connected") : s.error().to_string();
}

// Each byte costs its own run_async round trip. End of stream and a read error both simply end the
// line, and what was read so far is returned.
std::string read_line(TlsStream& s) {
  std::string line;
  std::uint8_t c;
  while (true) {
    auto n = quorb::test::run_async(s.read(MutableByteView(&c, 1)));
    if (!n || *n == 0 || c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  return line;
}

}  // namespace quorb::tls::test
