// VLESS Vision over REALITY through connect_stream, against the REALITY
// stand-in's Vision server: our TLS client inside the returned stream to a
// Node.js TLS origin (TLS 1.3 goes direct, TLS 1.2 ends with command 1),
// plain bytes, the wire seen by a recording tap, and the key-share fallback.
#include <filesystem>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "connector/proxy_connector.h"
#include "crypto/hash.h"
#include "crypto/key_exchange.h"
#include "net/protected_dial.h"
#include "net/tcp_stream.h"
#include "protocol/vless/vision_stream.h"
#include "reality_vision_node.h"
#include "support/async_test.h"
#include "support/cancelled_write.h"
#include "support/echo_server.h"
#include "support/free_port.h"
#include "support/gate_stream.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tls/reality_client.h"
#include "tls/reality_stream.h"
#include "tls/tls_stream.h"
#include "tls/tls_test_util.h"
#include "transport/transport_stack.h"

namespace quorb::connector {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using quorb::test::run_async;
using protocol::vless::parse_vision_uuid;
using protocol::vless::start_reality_vision;
using protocol::vless::VlessVisionStream;

constexpr std::string_view kUuid = "6f1c1a4e-8b2d-4c1e-9a57-0d3b9c2e7f10";
// 1 MiB (1048576 bytes), sent each way in every bulk exchange.
constexpr std::size_t kBody = 1 << 20;


// Byte i is i*131 + seed + (i >> 12) taken mod 256; for seed 7, byte 0 is 7, byte 1 is 138 and
// byte 4096 is 8, so each 4 KiB block is offset by one from the block before it.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + seed + (i >> 12));
  return b;
}

// The REALITY stand-in with Vision on.
struct VisionNode : quorb::test::RealityVisionNode {
  explicit VisionNode(std::vector<std::string> extra = {}) : RealityVisionNode(kUuid, std::move(extra)) {}
  // A node_port of 0 dials the node itself; a non-zero port dials elsewhere, such as the tap. The
  // public key defaults to the node's own, and a caller's string replaces it.
  ProxyConnector connector(std::uint16_t node_port = 0, std::string keyshare = "auto",
                           std::optional<std::string> public_key = std::nullopt) const {
    transport::TrojanTransportConfig t;
    t.reality = transport::TrojanRealityConfig{"www.example.com", public_key.value_or(quorb::test::reality_key_text(key.public_key)), "a1b2",
                                               "chrome", std::move(keyshare), std::nullopt};
    // A VLESS outbound with the Vision flow and no encryption.
    OutboundKind kind = VlessKind{std::string(kUuid), "xtls-rprx-vision", std::nullopt, t};
    return ProxyConnector("vision-node", {"127.0.0.1", std::move(kind), node_port ? node_port : port});
  }
};

// What the application wrote into and read from the Vision stream; it
// outlives the stream.
struct Record {
  // Bytes the application read, in order, from both read and try_read.
  Bytes reads;
  Bytes writes;
  std::optional<std::size_t> write_switch;  // bytes written when the framing had ended
};

// Sits between the inner TLS client and the stream that connect_stream returned, so it sees the
// inner TLS records exactly as the application moves them, and copies them into a shared Record.
class Recorder final : public net::ProxyStream {
 public:
  Recorder(net::ProxyStreamPtr inner, std::shared_ptr<Record> record)
      : inner_(std::move(inner)),
        vision_(dynamic_cast<const VlessVisionStream*>(inner_.get())),
        record_(std::move(record)) {}
  asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override {
    auto n = co_await inner_->read(buf);
    // Only the first *n bytes of buf were filled, so only those are recorded.
    if (n) record_->reads.insert(record_->reads.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write(ByteView data) override {
    auto n = co_await inner_->write(data);
    if (n) record_->writes.insert(record_->writes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(*n));
    // Checked after each write, so write_switch is the running total just after the first write
    // that finds the codec's padding off, and that write counts as before the switch.
    if (!record_->write_switch && vision_ && !vision_->codec().padding_on()) {
      record_->write_switch = record_->writes.size();
    }
    co_return n;
  }
  // Flush, shutdown and wait_readable move no data, so they pass straight through unrecorded.
  asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }
  asio::awaitable<IoResult<void>> wait_readable() override { return inner_->wait_readable(); }
  // Recorded like read, since a reader may take bytes by either path.
  IoResult<std::size_t> try_read(MutableByteView buf) override {
    auto n = inner_->try_read(buf);
    if (n) record_->reads.insert(record_->reads.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    return n;
  }

 private:
  net::ProxyStreamPtr inner_;
  const VlessVisionStream* vision_;
  std::shared_ptr<Record> record_;
};

// Writes `up` and reads as many bytes back, both in flight together.
asio::awaitable<IoResult<Bytes>> echo_both_ways(net::ProxyStream& s, const Bytes& up) {
  // Reads exactly n bytes into a fresh buffer and returns them, or the first read error.
  auto reader = [](net::ProxyStream& st, std::size_t n) -> asio::awaitable<IoResult<Bytes>> {
    Bytes got(n);
    auto r = co_await net::read_exact(st, got);
    if (!r) co_return std::unexpected(r.error());
    co_return got;
  };
  auto writer = [](net::ProxyStream& st, const Bytes& data) -> asio::awaitable<IoResult<void>> {
    auto w = co_await net::write_all(st, data);
    if (!w) co_return w;
    co_return co_await st.flush();
  };
  // Both halves run at once and this waits for both; a send error takes precedence over the read
  // result, and an error from the read is returned as it is.
  auto [got, sent] = co_await (reader(s, up.size()) && writer(s, up));
  if (!sent) co_return std::unexpected(sent.error());
  co_return got;
}

// One byte per read, so nothing past the newline is consumed; the line keeps its '\n', and a
// zero-byte read ends it early with whatever was gathered.
asio::awaitable<IoResult<std::string>> read_line(net::ProxyStream& s) {
  std::string line;
  std::uint8_t c = 0;
  while (c != '\n') {
    auto n = co_await s.read(MutableByteView(&c, 1));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    line.push_back(static_cast<char>(c));
  }
  co_return line;
}

// Reads until end of stream or the first error, dropping both the data and the error.
asio::awaitable<void> drain(net::ProxyStream& s) {
  Bytes rest(4096);
  for (;;) {
    auto n = co_await s.read(rest);
    if (!n || *n == 0) co_return;
  }
}

// An empty error means the whole exchange went through; echoed is false but error empty when the
// body came back with different bytes.
struct InnerResult {
  std::string greeting;
  bool echoed = false;
  std::string error;
};

// Compares the two buffers by their SHA-256 digests.
bool same_hash(const Bytes& a, const Bytes& b) {
  return crypto::hash(crypto::HashAlg::Sha256, a) == crypto::hash(crypto::HashAlg::Sha256, b);
}

// Over an established inner TLS stream: the greeting line, a ping, 1 MiB each
// way at once, close_notify, then reading to the end.
asio::awaitable<InnerResult> exchange(net::ProxyStream& tls) {
  InnerResult out;
  auto line = co_await read_line(tls);
  if (!line) {
    out.error = line.error().to_string();
    co_return out;
  }
  out.greeting = *line;
  // A small write first: one whole application-data record ends the framing.
  if (auto w = co_await net::write_all(tls, as_bytes("ping\n")); !w) {
    out.error = w.error().to_string();
    co_return out;
  }
  (void)co_await tls.flush();
  auto pong = co_await read_line(tls);
  // read_line keeps the newline, so the echo must be exactly the five bytes written.
  if (!pong || *pong != "ping\n") {
    out.error = pong ? "echo of ping: " + *pong : pong.error().to_string();
    co_return out;
  }
  const Bytes body = pattern(kBody, 7);
  auto got = co_await echo_both_ways(tls, body);
  if (!got) {
    out.error = got.error().to_string();
    co_return out;
  }
  out.echoed = same_hash(*got, body);
  // A shutdown failure is recorded but draining still runs.
  auto shut = co_await tls.shutdown();
  if (!shut) out.error = shut.error().to_string();
  // Read to the end, so that the record holds all the node sent.
  co_await drain(tls);
  co_return out;
}

// connect_stream, then our TLS client over the returned stream (through a
// recorder) and the exchange.
asio::awaitable<InnerResult> inner_tls(const ProxyConnector& c, std::uint16_t origin, const tls::TlsClient& client,
                                       std::shared_ptr<Record> record) {
  // The connect error text is the only thing reported; greeting and echo stay empty.
  auto stream = co_await c.connect_stream("127.0.0.1", origin);
  if (!stream) co_return InnerResult{"", false, stream.error().to_string()};
  auto recorder = std::make_unique<Recorder>(std::move(*stream), std::move(record));
  // Uses localhost as the server name, which the greeting check in the TLS 1.3 test expects to see
  // echoed back.
  auto tls = co_await tls::tls_connect(std::move(recorder), client, "localhost");
  if (!tls) co_return InnerResult{"", false, tls.error().to_string()};
  auto out = co_await exchange(**tls);
  co_return out;
}

// One PKI and two Node.js TLS origins shared by every test in the suite: one with default settings
// and one given the extra tls12 argument. They are deleted in reverse order of creation.
class VisionInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new tls::test::TestPki();
    auto leaf = pki_->leaf(tls::test::KeyKind::EcdsaP256);
    tls13_ = new tls::test::NodePeer("tls-node-server.mjs", {leaf.cert.string(), leaf.key.string(), "-"});
    tls12_ = new tls::test::NodePeer("tls-node-server.mjs", {leaf.cert.string(), leaf.key.string(), "-", "tls12"});
  }
  static void TearDownTestSuite() {
    delete tls12_;
    delete tls13_;
    delete pki_;
  }
  static tls::test::TestPki* pki_;
  static tls::test::NodePeer* tls13_;
  static tls::test::NodePeer* tls12_;
};
tls::test::TestPki* VisionInterop::pki_ = nullptr;
tls::test::NodePeer* VisionInterop::tls13_ = nullptr;
tls::test::NodePeer* VisionInterop::tls12_ = nullptr;

// Offsets where the TLS records that begin at 0 end, walking headers.
std::vector<std::size_t> record_ends(ByteView wire) {
  std::vector<std::size_t> ends;
  std::size_t at = 0;
  while (wire.size() - at >= 5) {
    at += 5 + load_be16(wire.data() + at + 3);
    if (at > wire.size()) break;
    ends.push_back(at);
  }
  return ends;
}

// The longest tail of wire that starts at a record boundary and ends the
// application's bytes too.
std::size_t raw_tail(ByteView wire, ByteView app) {
  // Length of the longest common suffix of wire and app.
  std::size_t common = 0;
  while (common < wire.size() && common < app.size() &&
         wire[wire.size() - 1 - common] == app[app.size() - 1 - common]) {
    ++common;
  }
  // Ends ascend, so the first end whose tail fits inside the common suffix gives the longest such
  // tail: with size 100, ends {30, 60, 100} and common 45, 70 is too long and 40 is returned.
  for (std::size_t end : record_ends(wire)) {
    if (wire.size() - end <= common) return wire.size() - end;
  }
  return 0;
}

// Whole file as binary; a file that cannot be opened reads as empty.
Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST_F(VisionInterop, InnerTls13GoesDirectAndTheWireShowsIt) {
  VisionNode node;
  quorb::test::TempDir dir;
  // The tap forwards to the node and writes each connection's traffic per direction into files in
  // dir, here up-1 and down-1.
  tls::test::NodePeer tap("tcp-tap.mjs", {fmt::format("127.0.0.1:{}", node.port), dir.path().string()});
  auto connector = node.connector(tap.port());
  auto recorder = std::make_shared<Record>();
  auto r = run_async(inner_tls(connector, tls13_->port(), tls::test::client_with_ca(pki_->ca_cert()), recorder));
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.greeting.starts_with("{\"servername\":\"localhost\"")) << r.greeting;
  EXPECT_TRUE(r.echoed);
  // Waits until the tap has seen the connection close, so both capture files are complete before
  // they are read.
  tap.process().wait_output("conn 1 closed");
  const std::string log = node.log();
  EXPECT_NE(log.find("vision got command 2"), std::string::npos) << log;
  EXPECT_NE(log.find("vision read switch raw"), std::string::npos) << log;
  EXPECT_NE(log.find("vision sent command 2"), std::string::npos) << log;
  EXPECT_NE(log.find("vision write switch raw"), std::string::npos) << log;

  // Up: after the record that carried command 2, the TCP bytes are exactly
  // the inner TLS records the application wrote after the switch.
  const Bytes up = read_file(dir.path() / "up-1");
  ASSERT_TRUE(recorder->write_switch);
  // Everything the application wrote after the codec's padding went off, which is more than kBody
  // since the whole body and its TLS overhead follow the ping.
  const std::size_t after_switch = recorder->writes.size() - *recorder->write_switch;
  EXPECT_GT(after_switch, kBody);
  // The tail of the upstream wire that starts at a record boundary and matches the application's
  // writes is exactly the post-switch bytes, so they crossed the wire without framing.
  EXPECT_EQ(raw_tail(up, recorder->writes), after_switch);
  // Down: after the stand-in's command-2 record, what the application read
  // is the raw wire.
  const Bytes down = read_file(dir.path() / "down-1");
  // No switch offset is recorded for reads, so the downstream check only requires a raw tail
  // longer than the body.
  EXPECT_GT(raw_tail(down, recorder->reads), kBody);
}

// Against the TLS 1.2 origin both sides end the padding with command 1 and neither logs a switch
// to raw.
TEST_F(VisionInterop, InnerTls12EndsTheFramingWithCommand1) {
  VisionNode node;
  auto r = run_async(inner_tls(node.connector(), tls12_->port(), tls::test::client_with_ca(pki_->ca_cert()),
                               std::make_shared<Record>()));
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.echoed);
  const std::string log = node.log();
  EXPECT_NE(log.find("vision got command 1"), std::string::npos) << log;
  EXPECT_NE(log.find("vision sent command 1"), std::string::npos) << log;
  EXPECT_EQ(log.find("switch raw"), std::string::npos) << log;
}

// The echo without an inner TLS layer; a connect failure becomes an Other error carrying its text,
// and the result is whether the body came back intact.
asio::awaitable<IoResult<bool>> plain_echo(const ProxyConnector& c, std::uint16_t origin) {
  auto stream = co_await c.connect_stream("127.0.0.1", origin);
  if (!stream) co_return io_fail(IoErrorKind::Other, stream.error().to_string());
  const Bytes body = pattern(kBody, 3);
  auto got = co_await echo_both_ways(**stream, body);
  if (!got) co_return std::unexpected(got.error());
  co_return same_hash(*got, body);
}

TEST_F(VisionInterop, PlainBytesEndWithCommand1) {
  for (std::string mode : {"normal", "no-echo", "command-7"}) {
    // Every mode must still echo the body and end with command 1; in command-7 mode our side must
    // log the unknown command exactly once.
    VisionNode node({"--vision-mode", mode});
    quorb::test::TcpEchoServer echo;
    test::LogCapture capture;
    auto r = run_async(plain_echo(node.connector(), echo.port()));
    ASSERT_TRUE(r) << mode << ": " << r.error().to_string();
    EXPECT_TRUE(*r) << mode;
    const std::string log = node.log();
    EXPECT_NE(log.find("vision got command 1"), std::string::npos) << mode << log;
    if (mode == "command-7") {
      EXPECT_EQ(capture.wait_for("unknown padding command 7").size(), 1u);
    }
  }
}

// Part of the key share rules: auto falls back once, a forced share does not.
TEST_F(VisionInterop, KeyShareFallback) {
  quorb::test::TcpEchoServer echo;
  {
    VisionNode node({"--mode", "refuse-hybrid"});
    test::LogCapture capture;
    auto r = run_async(plain_echo(node.connector(), echo.port()));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(*r);
    auto warns = capture.wait_for("REALITY XTLS auto keyshare failed with hybrid first attempt");
    EXPECT_EQ(warns.size(), 1u);
    const std::string log = node.log();
    EXPECT_NE(log.find("conn 1 refused hybrid"), std::string::npos);
    EXPECT_NE(log.find("conn 1 closed"), std::string::npos) << log;
    EXPECT_NE(log.find("conn 2 vision request"), std::string::npos) << log;
    EXPECT_EQ(log.find("conn 3"), std::string::npos);
  }
  {
    VisionNode node({"--mode", "refuse-hybrid"});
    test::LogCapture capture;
    // With the hybrid share forced, the refusal is a handshake failure with no retry and no second
    // connection.
    auto r = run_async(plain_echo(node.connector(0, "x25519mlkem768"), echo.port()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("REALITY XTLS handshake failed"), std::string::npos) << r.error().to_string();
    EXPECT_TRUE(capture.wait_for("retrying x25519-only").empty());
    const std::string log = node.log();
    EXPECT_EQ(log.find("conn 2"), std::string::npos) << log;
  }
  {
    VisionNode node;
    // An unusable public key fails as a configuration error before anything is dialed.
    auto r = run_async(plain_echo(node.connector(0, "auto", "not-a-key"), echo.port()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("invalid REALITY config"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(node.log().find("conn 1"), std::string::npos) << "no dial";
  }
}

// The REALITY handshake with the stand-in over a gate, then the Vision
// sequence on the record stream (what connect_stream runs after its dial).
asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> vision_over_gate(const VisionNode& node, std::uint16_t origin,
                                                                      quorb::test::GateStream** gate_out,
                                                                      bool fail_write, bool fail_flush) {
  const ProxyConnector connector = node.connector();
  const auto& vless = std::get<VlessKind>(connector.kind());
  // Builds and validates the REALITY options, dials and runs the REALITY handshake, each failure
  // mapped to its own ConnectorError kind.
  auto options = transport::reality_client_options(*vless.transport);
  if (!options) co_return std::unexpected(options.error());
  auto validated = tls::validate_reality_options(std::move(*options));
  if (!validated) co_return std::unexpected(ConnectorError::config(validated.error().to_string()));
  auto socket = co_await net::connect_protected_tcp(fmt::format("127.0.0.1:{}", node.port));
  if (!socket) co_return std::unexpected(ConnectorError::connect(socket.error()));
  auto gate = std::make_unique<quorb::test::GateStream>(std::make_unique<net::TcpStream>(std::move(*socket)));
  *gate_out = gate.get();
  auto reality = co_await tls::reality_connect_xtls(std::move(gate), std::move(*validated));
  if (!reality) co_return std::unexpected(ConnectorError::handshake(reality.error().to_string()));
  auto request = connector.build_handshake_only("127.0.0.1", origin);
  if (!request) co_return std::unexpected(request.error());
  // Armed only after the REALITY handshake, so the failure hits the Vision handshake's send or
  // flush and not REALITY's own traffic.
  if (fail_write) (*gate_out)->fail_next_write();
  if (fail_flush) (*gate_out)->fail_next_flush();
  co_return co_await start_reality_vision(std::move(*reality), std::move(*request), parse_vision_uuid(kUuid));
}

TEST_F(VisionInterop, HandshakeSendAndFlushFailures) {
  VisionNode node;
  quorb::test::TcpEchoServer echo;
  struct Row {
    bool fail_write;
    const char* text;
  } rows[] = {
      {true, "handshake failed: failed to send VLESS REALITY Vision handshake: gate reset"},
      {false, "handshake failed: failed to flush VLESS REALITY Vision handshake: gate reset"},
  };
  for (const Row& row : rows) {
    quorb::test::GateStream* gate = nullptr;
    // Passing !row.fail_write arms exactly one of the two failures per row.
    auto r = run_async(vision_over_gate(node, echo.port(), &gate, row.fail_write, !row.fail_write));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), row.text);
  }
}

// A write held back part-way below the REALITY record stream and cancelled,
// then repeated (other bytes refused first), flushed or shut down: the echo
// through the stand-in holds each write once.
TEST_F(VisionInterop, CancelledWriteIsFinishedOnce) {
  using quorb::test::AfterCancel;
  VisionNode node;
  quorb::test::TcpEchoServer echo;
  const Bytes a = pattern(3000, 1), b = pattern(5000, 2);
  for (auto then : {AfterCancel::Repeat, AfterCancel::Flush, AfterCancel::Shutdown}) {
    Bytes expected;
    // A fresh connection for each mode; expected is filled inside the coroutine with the bytes the
    // echo should return.
    auto got = run_async([&]() -> asio::awaitable<IoResult<Bytes>> {
      quorb::test::GateStream* gate = nullptr;
      auto stream = co_await vision_over_gate(node, echo.port(), &gate, false, false);
      if (!stream) co_return io_fail(IoErrorKind::Other, stream.error().to_string());
      expected = co_await quorb::test::write_through_a_cancel(**stream, *gate, a, b, then);
      Bytes echoed(expected.size());
      // The outer result is empty on timeout and otherwise holds the read's own result, checked
      // separately below.
      auto read = co_await with_timeout(net::read_exact(**stream, echoed), std::chrono::seconds(10));
      if (!read) co_return io_fail(IoErrorKind::TimedOut, "no echo");
      if (!*read) co_return std::unexpected(read->error());
      co_return echoed;
    }());
    ASSERT_TRUE(got) << to_string(then) << ": " << got.error().to_string();
    EXPECT_TRUE(*got == expected) << to_string(then);
  }
}

}  // namespace
}  // namespace quorb::connector
