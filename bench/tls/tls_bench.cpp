// TLS client figures: full-handshake client CPU of this engine and of a
// libssl client against the same local `openssl s_server` (TLS 1.3; TLS 1.2
// with ECDHE-ECDSA P-256 and ECDHE-RSA-2048), and record seal/open
// throughput (both versions) against the bare AEAD.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include "crypto/aead.h"
#include "tls/client_config.h"
#include "tls/connection.h"
#include "tls/record.h"

namespace {

using namespace quorb;
using namespace quorb::tls;

// openssl s_server on a loopback port with a fresh certificate (`newkey`:
// openssl req's key options) and one TLS version.
class LocalServer {
 public:
  // Makes a temporary directory, writes a self-signed certificate for localhost there with openssl
  // req (key options from `newkey`), starts openssl s_server on a loopback port with it, and
  // returns only once that port accepts a connection; it throws if either step fails.
  LocalServer(const std::string& newkey, const char* version) {
    char tmpl[] = "/tmp/quorb-tls-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, so dir_ copies the name out before tmpl goes
    // out of scope.
    dir_ = mkdtemp(tmpl);
    std::string cmd = "openssl req -x509 " + newkey + " -nodes -days 2 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost -keyout " + dir_ + "/key.pem -out " + dir_ +
                      "/cert.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
    // Binding with port zero lets the kernel choose a free loopback port; getsockname reads it
    // back, and the socket is closed so s_server can bind the same port.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    close(s);
    // In the child, output goes to /dev/null and -naccept 1000000 keeps s_server accepting across
    // every benchmark connection; _exit(127) ends the child if exec fails without running the
    // parent's exit handlers.
    pid_ = fork();
    if (pid_ == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      std::string accept = "127.0.0.1:" + std::to_string(port_);
      std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
      execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key", key.c_str(),
             version, "-naccept", "1000000", "-quiet", nullptr);
      _exit(127);
    }
    // Up to 100 tries 50 ms apart, about 5 s, for s_server to start listening.
    for (int i = 0; i < 100; ++i) {
      int fd = connect_tcp();
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("openssl s_server did not start");
  }
  // Stops and reaps s_server, then deletes the directory holding the key and certificate.
  ~LocalServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  // The self-signed certificate is its own CA, so both the engine and libssl trust it directly.
  std::string ca() const { return dir_ + "/cert.pem"; }

  // Returns -1 when connect fails. TCP_NODELAY stops Nagle's algorithm from holding back the small
  // handshake flights.
  int connect_tcp() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

enum class Peer { Tls13, Tls12Ecdsa, Tls12Rsa };

// Each server is a function-local static, started on first use and stopped at program exit, so a
// peer that no benchmark asks for never runs. The TLS 1.3 and TLS 1.2 ECDSA servers both use P-256
// keys.
LocalServer& server(Peer peer = Peer::Tls13) {
  static const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
  switch (peer) {
    case Peer::Tls12Ecdsa: {
      static LocalServer s(ec, "-tls1_2");
      return s;
    }
    case Peer::Tls12Rsa: {
      static LocalServer s("-newkey rsa:2048", "-tls1_2");
      return s;
    }
    default: {
      static LocalServer s(ec, "-tls1_3");
      return s;
    }
  }
}

// Loops over partial writes. It returns false on an error or a zero-length write, and true at once
// for empty data.
bool send_all(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// One handshake over a blocking socket, driven by the sans-I/O core.
bool engine_handshake(const ClientConfigPtr& config, const ServerName& name, Peer peer = Peer::Tls13) {
  // Each pass first sends whatever output the connection holds, then stops if the handshake is
  // over, else reads into the connection's input space and commits it. Sending before the check
  // makes sure the client's last flight goes out. The result is true only if the connection
  // started, every send and read succeeded, and it ended connected.
  int fd = server(peer).connect_tcp();
  auto c = ClientConnection::start(config, name);
  bool ok = c.has_value();
  while (ok) {
    Bytes out = (*c)->take_output();
    if (!send_all(fd, out)) ok = false;
    if (!ok || !(*c)->is_handshaking()) break;
    MutableByteView space = (*c)->input_space();
    ssize_t n = read(fd, space.data(), space.size());
    if (n <= 0 || !(*c)->commit_input(static_cast<std::size_t>(n))) ok = false;
  }
  close(fd);
  return ok && (*c)->is_connected();
}

// Builds a chrome-fingerprint configuration that trusts this peer's certificate. For x25519_only
// it copies the provider and replaces its key-exchange groups with X25519, P-256 and P-384, so the
// built configuration's own provider is left unchanged.
ClientConfigPtr engine_config(bool x25519_only, Peer peer = Peer::Tls13) {
  TlsClientOptions o;
  o.fingerprint = "chrome";
  auto client = build_tls_client_config_with_ca(o, server(peer).ca());
  if (!client) throw std::runtime_error(client.error().to_string());
  auto config = std::make_shared<ClientConfig>(*client->config);
  if (x25519_only) {
    auto p = std::make_shared<CryptoProvider>(*config->provider);
    p->kx_groups = {x25519_group(), secp256r1_group(), secp384r1_group()};
    config->provider = p;
  }
  return config;
}

// Arg 0: the default groups (an X25519MLKEM768 share and an X25519 share);
// arg 1: X25519 only, as libssl offers.
void BM_HandshakeEngine(benchmark::State& state) {
  auto config = engine_config(state.range(0) == 1);
  auto name = *parse_server_name("localhost");
  for (auto _ : state)
    if (!engine_handshake(config, name)) state.SkipWithError("handshake failed");
}
// MeasureProcessCPUTime counts this process's CPU only; s_server's work, in its own process, is
// left out.
BENCHMARK(BM_HandshakeEngine)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// TLS 1.3 is set as the minimum version for that peer; the others cap at 1.2. The session cache
// and tickets are off, so each SSL_connect is a full handshake, verified against the server
// certificate and the host name localhost.
void libssl_handshakes(benchmark::State& state, Peer peer) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (peer == Peer::Tls13) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  } else {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  }
  SSL_CTX_load_verify_locations(ctx, server(peer).ca().c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  for (auto _ : state) {
    int fd = server(peer).connect_tcp();
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) != 1) state.SkipWithError("libssl handshake failed");
    SSL_free(ssl);
    close(fd);
  }
  SSL_CTX_free(ctx);
}

void BM_HandshakeLibssl(benchmark::State& state) { libssl_handshakes(state, Peer::Tls13); }
BENCHMARK(BM_HandshakeLibssl)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// TLS 1.2, arg 0: ECDHE-ECDSA P-256, arg 1: ECDHE-RSA-2048; both over X25519.
// The engine offers its X25519-only groups here, as libssl does.
void BM_Tls12HandshakeEngine(benchmark::State& state) {
  // Arg 0 picks the ECDSA server, any other value the RSA one.
  Peer peer = state.range(0) == 0 ? Peer::Tls12Ecdsa : Peer::Tls12Rsa;
  auto config = engine_config(true, peer);
  auto name = *parse_server_name("localhost");
  for (auto _ : state)
    if (!engine_handshake(config, name, peer)) state.SkipWithError("handshake failed");
}
BENCHMARK(BM_Tls12HandshakeEngine)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_Tls12HandshakeLibssl(benchmark::State& state) {
  libssl_handshakes(state, state.range(0) == 0 ? Peer::Tls12Ecdsa : Peer::Tls12Rsa);
}
BENCHMARK(BM_Tls12HandshakeLibssl)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// Records of the full size, against the AEAD over the same bytes.
constexpr std::size_t kRecord = 16384;

// Args are TLS 1.3 suite codes; the traffic secret is digest-size bytes of 7. Reserving out keeps
// clear() from freeing capacity, so the loop never reallocates.
void BM_RecordSeal(benchmark::State& state) {
  const Tls13Suite& suite = *find_tls13_suite(static_cast<std::uint16_t>(state.range(0)));
  auto p = RecordProtection::create(suite, Bytes(crypto::digest_size(suite.hash), 7));
  Bytes data(kRecord, 'x'), out;
  out.reserve(kRecord + 64);
  for (auto _ : state) {
    out.clear();
    (void)p->seal(ContentType::ApplicationData, data, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_RecordSeal)->Arg(0x1301)->Arg(0x1302)->Arg(0x1303);

// Opening works in place, so each round first copies the sealed record back
// (in both the record and the bare AEAD figure).
void BM_RecordOpen(benchmark::State& state) {
  const Tls13Suite& suite = *find_tls13_suite(static_cast<std::uint16_t>(state.range(0)));
  Bytes secret(crypto::digest_size(suite.hash), 7);
  // Records are sealed in batches of 64 by a writer w built from the same secret as the reader r.
  // Both are re-created before each batch, outside timing, so the reader's record sequence lines
  // up with the writer's.
  constexpr std::size_t kBatch = 64;
  std::vector<Bytes> wires(kBatch);
  Bytes data(kRecord, 'x'), body(kRecord + 1 + 16);
  // Starting i at kBatch makes the first iteration build the first batch.
  std::size_t i = kBatch;
  std::optional<RecordProtection> r;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      auto w = RecordProtection::create(suite, secret);
      r.emplace(std::move(*RecordProtection::create(suite, secret)));
      for (auto& wire : wires) {
        wire.clear();
        (void)w->seal(ContentType::ApplicationData, data, wire);
      }
      i = 0;
      state.ResumeTiming();
    }
    const Bytes& wire = wires[i++];
    // Opening works on body in place, so the 5-byte header is skipped and the rest copied in; body
    // holds 16384 bytes, the inner content type byte and the 16-byte tag.
    std::copy(wire.begin() + 5, wire.end(), body.begin());
    auto o = r->open(ByteView(wire).first(5), body);
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_RecordOpen)->Arg(0x1301)->Arg(0x1302)->Arg(0x1303);

// TLS 1.2 records: 0xC02B (AES-128-GCM), 0xC02C (AES-256-GCM), 0xCCA9
// (ChaCha20-Poly1305): the same AEADs as 0x1301, 0x1302 and 0x1303 below.
RecordProtection tls12_protection(std::uint16_t code) {
  // The key is key_len bytes of 7 and the IV iv_len bytes of 9, fixed so each call gives a
  // matching sealer and opener.
  const Tls12Suite& suite = *find_tls12_suite(code);
  return std::move(*RecordProtection::create_tls12(suite, Bytes(suite.key_len, 7), Bytes(suite.iv_len, 9)));
}

void BM_Tls12RecordSeal(benchmark::State& state) {
  auto p = tls12_protection(static_cast<std::uint16_t>(state.range(0)));
  Bytes data(kRecord, 'x'), out;
  out.reserve(kRecord + 64);
  for (auto _ : state) {
    out.clear();
    (void)p.seal(ContentType::ApplicationData, data, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_Tls12RecordSeal)->Arg(0xC02B)->Arg(0xC02C)->Arg(0xCCA9);

void BM_Tls12RecordOpen(benchmark::State& state) {
  auto code = static_cast<std::uint16_t>(state.range(0));
  constexpr std::size_t kBatch = 64;
  std::vector<Bytes> wires(kBatch);
  Bytes data(kRecord, 'x'), body(kRecord + 8 + 16);
  std::size_t i = kBatch;
  std::optional<RecordProtection> r;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      auto w = tls12_protection(code);
      r.emplace(tls12_protection(code));
      for (auto& wire : wires) {
        wire.clear();
        (void)w.seal(ContentType::ApplicationData, data, wire);
      }
      i = 0;
      state.ResumeTiming();
    }
    const Bytes& wire = wires[i++];
    // The GCM suites carry an 8-byte explicit nonce and ChaCha20-Poly1305 none, so body is sized
    // for the larger case and trimmed to this record's length less the 5-byte header.
    MutableByteView b = MutableByteView(body).first(wire.size() - 5);
    std::copy(wire.begin() + 5, wire.end(), b.begin());
    auto o = r->open(ByteView(wire).first(5), b);
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_Tls12RecordOpen)->Arg(0xC02B)->Arg(0xC02C)->Arg(0xCCA9);

// The bare AEAD over the same 16385 bytes (the record plus its content type byte), with a record
// header as AAD: 23, 3, 3 and length 0x4011 = 16385 + 16. It is sealed once and copied back before
// each in-place open. Throughput counts 16384 bytes per pass to match the record figures.
void BM_AeadOpenLimit(benchmark::State& state) {
  const Tls13Suite& suite = *find_tls13_suite(static_cast<std::uint16_t>(state.range(0)));
  auto aead = crypto::Aead::create(suite.aead, Bytes(suite.key_len, 7));
  Bytes data(kRecord + 1, 'x'), sealed(kRecord + 1 + 16), body(sealed.size());
  std::uint8_t nonce[12] = {}, aad[5] = {23, 3, 3, 0x40, 0x11};
  (void)aead->seal(nonce, aad, data, sealed);
  for (auto _ : state) {
    std::copy(sealed.begin(), sealed.end(), body.begin());
    auto o = aead->open(nonce, aad, body, MutableByteView(body).first(kRecord + 1));
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_AeadOpenLimit)->Arg(0x1301)->Arg(0x1302)->Arg(0x1303);

// The sealing counterpart: the same nonce, AAD and 16385 bytes each pass, with 16384 counted.
void BM_AeadSealLimit(benchmark::State& state) {
  const Tls13Suite& suite = *find_tls13_suite(static_cast<std::uint16_t>(state.range(0)));
  auto aead = crypto::Aead::create(suite.aead, Bytes(suite.key_len, 7));
  Bytes data(kRecord + 1, 'x'), out(kRecord + 1 + 16);
  std::uint8_t nonce[12] = {}, aad[5] = {23, 3, 3, 0x40, 0x11};
  for (auto _ : state) {
    (void)aead->seal(nonce, aad, data, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_AeadSealLimit)->Arg(0x1301)->Arg(0x1302)->Arg(0x1303);

}  // namespace
