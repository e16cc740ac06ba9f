// Every stream layer over the scripted fault stream: reads of every split
// (through read and through wait_readable / try_read), writes accepted in
// parts, end of stream at a unit boundary and inside a unit, a cancelled
// write repeated, and a read and a write at once.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "connector/vless_stream.h"
#include "protocol/shadowsocks/stream.h"
#include "protocol/vmess/auth_stream.h"
#include "support/async_test.h"
#include "support/fault_stream.h"
#include "tls/reality_stream.h"
#include "tls/tls_test_util.h"

#include "../protocol/shadowsocks/node_side.h"
#include "../protocol/vmess/test_node.h"

namespace quorb::test {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Bytes seq(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return b;
}

// The far side of one layer: builds the layer over a lower stream, encodes
// what the layer should read, decodes what it wrote.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual net::ProxyStreamPtr wrap(net::ProxyStreamPtr lower) = 0;
  // The wire of `payload`, ending at a unit boundary.
  virtual Bytes inbound(ByteView payload) = 0;
  // Where in that wire a cut falls inside a unit.
  virtual std::size_t inside_unit(const Bytes& wire) const { return wire.size() - 1; }
  virtual std::optional<Bytes> outbound(const Bytes& wire) = 0;
};

class ShadowsocksPeer final : public Peer {
 public:
  explicit ShadowsocksPeer(protocol::shadowsocks::ShadowsocksCipher::Value cipher) : cipher_(cipher) {}
  net::ProxyStreamPtr wrap(net::ProxyStreamPtr lower) override {
    using namespace protocol::shadowsocks;
    ShadowsocksCipher c(cipher_);
    std::string password = "conformance";
    if (c.family() == ShadowsocksFamily::Aead2022) password = "AQIDBAUGBwgJCgsMDQ4PEA==";
    ShadowsocksClientConfig config{"test", ShadowsocksSettings{"node", password, c}, std::nullopt};
    auto state = ShadowsocksTcpState::new_client(config).value();
    request_ = state.build_request(net::TargetAddress::domain("origin.test"), 80, {}).value();
    auto s = std::make_unique<ShadowsocksStream>(std::move(lower), std::move(state));
    stream_ = s.get();
    return s;
  }
  Bytes inbound(ByteView payload) override { return protocol::shadowsocks::test::response_for(stream_->state(), payload); }
  std::optional<Bytes> outbound(const Bytes& wire) override {
    Bytes all = request_;
    put_bytes(all, wire);
    return protocol::shadowsocks::test::node_read_client_stream(stream_->state(), all);
  }

 private:
  protocol::shadowsocks::ShadowsocksCipher::Value cipher_;
  Bytes request_;
  protocol::shadowsocks::ShadowsocksStream* stream_ = nullptr;
};

class VmessPeer final : public Peer {
 public:
  // unit: plaintext bytes per chunk the node sends.
  explicit VmessPeer(std::size_t unit = 4000) : unit_(unit) {}
  net::ProxyStreamPtr wrap(net::ProxyStreamPtr lower) override {
    using namespace protocol::vmess;
    const VmessSecurity sec = *VmessSecurity::parse("aes-128-gcm");
    VmessSettings settings{"n", *parse_vmess_uuid("b831381d-6324-4d53-ad4f-8cda48b30811"), sec};
    auto hs = *vmess_build_tcp_request(settings, {{}, net::TargetAddress::ipv4({127, 0, 0, 1}), 80});
    node_.emplace(hs, sec);
    return std::move(*VmessAuthStream::create(std::move(lower), hs, sec));
  }
  Bytes inbound(ByteView payload) override {
    Bytes wire = node_->response_header();
    for (std::size_t at = 0; at < payload.size(); at += unit_)
      put_bytes(wire, node_->seal_chunk(payload.subspan(at, std::min(unit_, payload.size() - at))));
    put_bytes(wire, node_->seal_chunk({}));  // the end marker
    return wire;
  }
  std::optional<Bytes> outbound(const Bytes& wire) override {
    Bytes rest = wire;
    Bytes out;
    for (const Bytes& chunk : node_->open_chunks(rest)) put_bytes(out, chunk);
    if (!rest.empty()) return std::nullopt;
    return out;
  }

 private:
  std::size_t unit_;
  std::optional<protocol::vmess::test::TestNode> node_;
};

// The VLESS response header (version 0, two addon bytes), then raw bytes.
class VlessPeer final : public Peer {
 public:
  explicit VlessPeer(bool lazy) : lazy_(lazy) {}
  net::ProxyStreamPtr wrap(net::ProxyStreamPtr lower) override {
    auto response = std::make_unique<connector::VlessResponseStream>(std::move(lower));
    if (!lazy_) return response;
    return std::make_unique<connector::VlessLazyRequestStream>(request_, std::move(response));
  }
  Bytes inbound(ByteView payload) override {
    Bytes wire{0, 2, 0xaa, 0xbb};
    put_bytes(wire, payload);
    return wire;
  }
  std::size_t inside_unit(const Bytes&) const override { return 3; }  // inside the header
  std::optional<Bytes> outbound(const Bytes& wire) override {
    if (!lazy_) return wire;
    if (wire.size() < request_.size() || !std::equal(request_.begin(), request_.end(), wire.begin()))
      return std::nullopt;
    return Bytes(wire.begin() + static_cast<std::ptrdiff_t>(request_.size()), wire.end());
  }

 private:
  bool lazy_;
  Bytes request_{0, 1, 2, 3, 4, 5, 6, 7};
};

// OpenSSL's TLS server in memory, one BIO each way: the far side of the TLS
// layers, answering each client flight at once.
class SslServer {
 public:
  SslServer(const tls::test::CertFiles& cert, bool tls12) : ctx_(SSL_CTX_new(TLS_server_method())) {
    if (tls12) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("openssl server key");
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~SslServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  SslServer(const SslServer&) = delete;
  SslServer& operator=(const SslServer&) = delete;

  void receive(ByteView bytes) {
    BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
    if (!SSL_is_init_finished(ssl_)) SSL_do_handshake(ssl_);
  }
  Bytes take_output() {
    Bytes out(BIO_ctrl_pending(out_));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  // payload in records of at most `unit` bytes, then close_notify.
  Bytes seal(ByteView payload, std::size_t unit) {
    for (std::size_t at = 0; at < payload.size(); at += unit)
      SSL_write(ssl_, payload.data() + at, static_cast<int>(std::min(unit, payload.size() - at)));
    SSL_shutdown(ssl_);
    return take_output();
  }
  // What the client sent in `wire`; none unless it was whole records.
  std::optional<Bytes> open(ByteView wire) {
    BIO_write(in_, wire.data(), static_cast<int>(wire.size()));
    Bytes out;
    std::uint8_t buf[4096];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.insert(out.end(), buf, buf + n);
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_ZERO_RETURN) return std::nullopt;
      break;
    }
    if (BIO_ctrl_pending(in_) != 0) return std::nullopt;
    return out;
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// Carries the handshake to the in-memory server, then hands every call to
// the scripted stream below.
class HandshakeBridge final : public net::ProxyStream {
 public:
  HandshakeBridge(net::ProxyStreamPtr lower, SslServer& server) : lower_(std::move(lower)), server_(&server) {}
  void end_handshake() { server_ = nullptr; }

  asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override {
    if (!server_) co_return co_await lower_->read(buf);
    co_return try_read(buf);
  }
  asio::awaitable<IoResult<std::size_t>> write(ByteView data) override {
    if (!server_) co_return co_await lower_->write(data);
    server_->receive(data);
    co_return data.size();
  }
  asio::awaitable<IoResult<void>> flush() override { co_return co_await lower_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await lower_->shutdown(); }
  asio::awaitable<IoResult<void>> wait_readable() override {
    if (!server_) co_return co_await lower_->wait_readable();
    co_return IoResult<void>{};
  }
  IoResult<std::size_t> try_read(MutableByteView buf) override {
    if (!server_) return lower_->try_read(buf);
    put_bytes(from_server_, server_->take_output());
    if (from_server_.empty()) return io_fail(IoErrorKind::Other, "the server has nothing to send");
    const std::size_t n = std::min(buf.size(), from_server_.size());
    std::copy_n(from_server_.begin(), n, buf.begin());
    from_server_.erase(from_server_.begin(), from_server_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

 private:
  net::ProxyStreamPtr lower_;
  SslServer* server_;
  Bytes from_server_;
};

// The TLS client (1.3 or 1.2), or the REALITY record stream taking over a
// TLS 1.3 connection, against the in-memory OpenSSL server; the server
// sends its records `unit` plaintext bytes at a time.
class TlsPeer final : public Peer {
 public:
  enum class Kind { Tls13, Tls12, RealityRecords };
  explicit TlsPeer(Kind kind, std::size_t unit = 4000) : kind_(kind), unit_(unit) {}
  net::ProxyStreamPtr wrap(net::ProxyStreamPtr lower) override {
    static const tls::test::TestPki pki;
    static const tls::test::CertFiles cert = pki.leaf(tls::test::KeyKind::EcdsaP256);
    server_ = std::make_unique<SslServer>(cert, kind_ == Kind::Tls12);
    auto bridge = std::make_unique<HandshakeBridge>(std::move(lower), *server_);
    HandshakeBridge* view = bridge.get();
    auto client = tls::build_tls_client_config_with_ca({}, pki.ca_cert().string()).value();
    auto stream = run_async(tls::tls_connect(std::move(bridge), client, "localhost"));
    if (!stream) throw std::runtime_error("handshake: " + stream.error().to_string());
    view->end_handshake();
    if (kind_ != Kind::RealityRecords) return std::move(*stream);
    auto parts = (*stream)->release();
    return std::make_unique<tls::RealityRecordStream>(std::move(parts.lower), std::move(parts.conn), "localhost",
                                                      std::vector<std::string>{}, std::move(parts.read_ahead));
  }
  Bytes inbound(ByteView payload) override { return server_->seal(payload, unit_); }
  std::optional<Bytes> outbound(const Bytes& wire) override { return server_->open(wire); }

 private:
  Kind kind_;
  std::size_t unit_;
  std::unique_ptr<SslServer> server_;
};

struct Layer {
  const char* name;
  std::function<std::unique_ptr<Peer>()> make;
};

const Layer kLayers[] = {
    {"shadowsocks_aes128gcm",
     [] { return std::make_unique<ShadowsocksPeer>(protocol::shadowsocks::ShadowsocksCipher::Aes128Gcm); }},
    {"shadowsocks_2022",
     [] { return std::make_unique<ShadowsocksPeer>(protocol::shadowsocks::ShadowsocksCipher::Blake3Aes128Gcm); }},
    {"vmess", [] { return std::make_unique<VmessPeer>(); }},
    {"vmess_2k_chunks", [] { return std::make_unique<VmessPeer>(2048); }},
    {"vless_response", [] { return std::make_unique<VlessPeer>(false); }},
    {"vless_lazy_request", [] { return std::make_unique<VlessPeer>(true); }},
    {"tls13", [] { return std::make_unique<TlsPeer>(TlsPeer::Kind::Tls13); }},
    {"tls13_2k_records", [] { return std::make_unique<TlsPeer>(TlsPeer::Kind::Tls13, 2048); }},
    {"tls12", [] { return std::make_unique<TlsPeer>(TlsPeer::Kind::Tls12); }},
    {"reality_record_stream", [] { return std::make_unique<TlsPeer>(TlsPeer::Kind::RealityRecords); }},
};

// A layer over a fresh fault stream, which the test keeps a view of.
struct Rig {
  std::unique_ptr<Peer> peer;
  FaultStream* lower = nullptr;
  net::ProxyStreamPtr stream;
};

Rig rig(const Layer& layer, FaultStream::Script script, ByteView payload, std::optional<std::size_t> cut = {}) {
  Rig r;
  r.peer = layer.make();
  auto lower = std::make_unique<FaultStream>(FaultStream::Script{});
  r.lower = lower.get();
  r.stream = r.peer->wrap(std::move(lower));
  script.inbound = r.peer->inbound(payload);
  if (cut) script.inbound.resize(*cut == FaultStream::kAll ? r.peer->inside_unit(script.inbound) : *cut);
  r.lower->set_script(std::move(script));
  return r;
}

// Everything up to the end of stream, or the first error, read `chunk` bytes
// at a time.
asio::awaitable<IoResult<Bytes>> read_all(net::ProxyStream& s, bool by_readiness, std::size_t chunk = 3000) {
  Bytes all;
  Bytes buf(chunk);
  for (;;) {
    IoResult<std::size_t> n;
    if (by_readiness) {
      n = s.try_read(buf);
      if (net::would_block(n)) {
        auto w = co_await s.wait_readable();
        if (!w) co_return std::unexpected(w.error());
        continue;
      }
    } else {
      n = co_await s.read(buf);
    }
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

class StreamConformance : public ::testing::TestWithParam<Layer> {};

TEST_P(StreamConformance, ReadsOfEverySplit) {
  const Bytes payload = seq(20000, 1);
  for (bool by_readiness : {false, true}) {
    for (std::size_t split : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{17}, std::size_t{4096},
                              FaultStream::kAll}) {
      FaultStream::Script script;
      script.read_sizes = {split};
      if (split == 3) script.read_sizes = {3, 1, 700, 2};
      Rig r = rig(GetParam(), script, payload);
      auto got = run_async(read_all(*r.stream, by_readiness));
      ASSERT_TRUE(got) << split << ": " << got.error().to_string();
      EXPECT_EQ(*got, payload) << "split " << split << (by_readiness ? " by readiness" : "");
    }
  }
}

TEST_P(StreamConformance, WritesAcceptedInParts) {
  const Bytes payload = seq(30000, 2);
  for (std::size_t max : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    FaultStream::Script script;
    script.write_max = max;
    Rig r = rig(GetParam(), script, {});
    EXPECT_TRUE(run_async(net::write_all(*r.stream, payload)));
    EXPECT_TRUE(run_async(r.stream->flush()));
    auto got = r.peer->outbound(r.lower->written());
    ASSERT_TRUE(got) << max;
    EXPECT_EQ(*got, payload) << "write_max " << max;
  }
}

TEST_P(StreamConformance, EndOfStreamAtBoundaryAndInsideUnit) {
  const Bytes payload = seq(9000, 3);
  for (bool by_readiness : {false, true}) {
    Rig whole = rig(GetParam(), {}, payload);
    auto got = run_async(read_all(*whole.stream, by_readiness));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, payload);

    Rig cut = rig(GetParam(), {}, payload, FaultStream::kAll);
    auto bad = run_async(read_all(*cut.stream, by_readiness));
    ASSERT_FALSE(bad) << "an end inside a unit reads as a clean end";
    EXPECT_EQ(bad.error().kind(), IoErrorKind::UnexpectedEof) << bad.error().to_string();

    FaultStream::Script reset;
    reset.error_after = 5;
    Rig broken = rig(GetParam(), reset, payload);
    auto failed = run_async(read_all(*broken.stream, by_readiness));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), IoErrorKind::ConnectionReset) << failed.error().to_string();
  }
}

// The write hangs below (before any byte, or after a few), is cancelled, and
// is repeated once the lower stream takes bytes again: the peer sees the
// data exactly once.
asio::awaitable<IoResult<std::size_t>> write_with_cancels(net::ProxyStream& s, FaultStream& lower, ByteView data) {
  std::size_t sent = 0;
  std::size_t cancels = 0;
  while (sent < data.size()) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer now(ex, std::chrono::seconds(0));
    auto r = co_await (s.write(data.subspan(sent)) || now.async_wait(asio::use_awaitable));
    if (r.index() == 1) {
      ++cancels;
      lower.release_writes();
      continue;  // the same write again
    }
    auto n = std::get<0>(r);
    if (!n) co_return std::unexpected(n.error());
    sent += *n;
  }
  co_return cancels;
}

TEST_P(StreamConformance, CancelledWriteRepeated) {
  const Bytes payload = seq(5000, 4);
  for (std::size_t hang_after : {std::size_t{0}, std::size_t{3}}) {
    FaultStream::Script script;
    script.hang_writes_after = hang_after;
    Rig r = rig(GetParam(), script, {});
    auto cancels = run_async(write_with_cancels(*r.stream, *r.lower, payload));
    ASSERT_TRUE(cancels) << cancels.error().to_string();
    EXPECT_EQ(*cancels, 1u) << "hang after " << hang_after;
    EXPECT_EQ(r.lower->hung_writes(), 1u);
    auto got = r.peer->outbound(r.lower->written());
    ASSERT_TRUE(got) << "hang after " << hang_after;
    EXPECT_EQ(*got, payload) << "hang after " << hang_after;
  }
}

TEST_P(StreamConformance, ReadAndWriteAtOnce) {
  const Bytes down = seq(40000, 5);
  const Bytes up = seq(40000, 6);
  FaultStream::Script script;
  script.read_sizes = {100, 5000};
  script.write_max = 333;
  Rig r = rig(GetParam(), script, down);
  auto both = run_async([](net::ProxyStream& s, const Bytes& data) -> asio::awaitable<std::pair<IoResult<Bytes>, bool>> {
    auto [got, sent] = co_await (read_all(s, true) && net::write_all(s, data));
    co_return std::make_pair(std::move(got), static_cast<bool>(sent));
  }(*r.stream, up));
  ASSERT_TRUE(both.first);
  EXPECT_EQ(*both.first, down);
  EXPECT_TRUE(both.second);
  auto got = r.peer->outbound(r.lower->written());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, up);
}

// 1 MiB arriving at once in small units (as a node that writes 2 KiB at a
// time sends them) costs at most one lower read per 16 KiB of wire bytes,
// plus a few.
TEST_P(StreamConformance, LargeLowerReads) {
  const Bytes payload = seq(1 << 20, 7);
  for (bool by_readiness : {false, true}) {
    Rig r = rig(GetParam(), {}, payload);
    const std::size_t wire = r.lower->inbound_size();
    auto got = run_async(read_all(*r.stream, by_readiness, 32 * 1024));  // as the relay reads
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, payload);
    EXPECT_LE(r.lower->read_calls(), wire / 16384 + 4) << (by_readiness ? "by readiness" : "by read");
  }
}

// A record read in part when the TLS stream hands its connection on (as for
// the REALITY record stream): the rest of its plaintext comes first, then
// the records read ahead.
TEST(TlsHandOver, UnreadPlaintextGoesWithTheConnection) {
  const Bytes payload = seq(40000, 8);
  TlsPeer peer(TlsPeer::Kind::Tls13, 16000);
  auto lower = std::make_unique<FaultStream>(FaultStream::Script{});
  FaultStream* fault = lower.get();
  auto stream = peer.wrap(std::move(lower));
  FaultStream::Script script;
  script.inbound = peer.inbound(payload);
  fault->set_script(std::move(script));
  auto* tls = dynamic_cast<tls::TlsStream*>(stream.get());
  ASSERT_NE(tls, nullptr);
  Bytes got(100);
  auto n = run_async(tls->read(got));
  ASSERT_TRUE(n) << n.error().to_string();
  ASSERT_EQ(*n, got.size());
  auto parts = tls->release();
  tls::RealityRecordStream rest(std::move(parts.lower), std::move(parts.conn), "localhost", {},
                                std::move(parts.read_ahead));
  auto tail = run_async(read_all(rest, false));
  ASSERT_TRUE(tail) << tail.error().to_string();
  got.insert(got.end(), tail->begin(), tail->end());
  EXPECT_EQ(got, payload);
}

INSTANTIATE_TEST_SUITE_P(Layers, StreamConformance, ::testing::ValuesIn(kLayers),
                         [](const ::testing::TestParamInfo<Layer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorb::test
