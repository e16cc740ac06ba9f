// AnyTlsClientSession and AnyTlsStream against the AnyTLS stand-in server.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "crypto/hash.h"
#include "protocol/anytls/stream.h"
#include "support/anytls_standin.h"
#include "support/async_test.h"
#include "support/echo_server.h"
#include "support/temp_dir.h"

namespace quorb::protocol::anytls {
namespace {

namespace asio = boost::asio;
using test::AnyTlsStandIn;
using test::run_async;
using SessionPtr = std::shared_ptr<AnyTlsClientSession>;
using StreamPtr = std::unique_ptr<AnyTlsStream>;

AnyTlsSessionSettings settings_for(const AnyTlsStandIn& s) {
  AnyTlsSessionSettings out;
  out.server = "127.0.0.1";
  out.server_port = s.port;
  out.password = AnyTlsStandIn::kPassword;
  out.sni = "localhost";
  out.ca_cert_path = s.cert.cert.string();
  return out;
}

// Runs session creation to completion. A failure is recorded with its text and gives null, so
// callers assert on the pointer.
SessionPtr create(AnyTlsSessionSettings settings) {
  auto r = run_async(AnyTlsClientSession::create(std::move(settings)));
  if (!r) ADD_FAILURE() << r.error().to_string();
  return r ? *r : nullptr;
}

// open_stream takes the session pointer itself, and udp selects the UDP-over-TCP destination form.
StreamPtr open(SessionPtr session, std::string host, std::uint16_t port, bool udp = false) {
  auto r = run_async(AnyTlsClientSession::open_stream(session, AnyTlsDestination::from_host(host, port), udp));
  if (!r) ADD_FAILURE() << r.error().to_string();
  return r ? std::move(*r) : nullptr;
}

struct ReadOutcome {
  std::string data;
  std::optional<IoError> error;  // none: a clean end
};

// Reads until a zero-byte read, counted as a clean end, or an error, which is kept along with all
// data read before it.
asio::awaitable<ReadOutcome> read_to_end_task(AnyTlsStream* s) {
  ReadOutcome out;
  Bytes buf(40000);
  for (;;) {
    auto n = co_await s->read(buf);
    if (!n) {
      out.error = n.error();
      break;
    }
    if (*n == 0) break;
    out.data.append(as_chars(ByteView(buf).first(*n)));
  }
  co_return out;
}
ReadOutcome read_to_end(AnyTlsStream& s) { return run_async(read_to_end_task(&s)); }

// Each read is limited to the bytes still wanted, so nothing past want is taken from the stream. A
// clean end stops the loop early and returns the shorter text.
asio::awaitable<IoResult<std::string>> read_some_task(AnyTlsStream* s, std::size_t want) {
  std::string out;
  Bytes buf(want);
  while (out.size() < want) {
    auto n = co_await s->read(MutableByteView(buf).first(want - out.size()));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(as_chars(ByteView(buf).first(*n)));
  }
  co_return out;
}
std::string read_n(AnyTlsStream& s, std::size_t n) {
  auto r = run_async(read_some_task(&s, n));
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : "";
}

// Makes one write call only, so the result may be less than the size of data;
// DataBothWaysHashChecked relies on this.
IoResult<std::size_t> write(AnyTlsStream& s, std::string data) {
  return run_async([](AnyTlsStream* st, std::string d) -> asio::awaitable<IoResult<std::size_t>> {
    co_return co_await st->write(as_bytes(d));
  }(&s, std::move(data)));
}
IoResult<void> shutdown(AnyTlsStream& s) {
  return run_async([](AnyTlsStream* st) -> asio::awaitable<IoResult<void>> { co_return co_await st->shutdown(); }(&s));
}

// write_all keeps writing until every byte is out, then shutdown sends the stream's end so the
// peer's echo can finish.
asio::awaitable<IoResult<void>> send_all_then_fin(AnyTlsStream* s, std::string data) {
  auto w = co_await net::write_all(*s, as_bytes(data));
  if (!w) co_return w;
  co_return co_await s->shutdown();
}

asio::awaitable<std::pair<IoResult<void>, ReadOutcome>> round_trip_task(AnyTlsStream* s, std::string data) {
  using namespace asio::experimental::awaitable_operators;
  // The && operator runs sending and reading at once and waits for both. Echoed data is thus
  // drained while the 1 MiB is still going out, not only after it.
  auto both = co_await (send_all_then_fin(s, std::move(data)) && read_to_end_task(s));
  co_return std::make_pair(std::get<0>(both), std::get<1>(both));
}

std::string sha256_hex(std::string_view s) { return hex_encode(crypto::hash(crypto::HashAlg::Sha256, as_bytes(s))); }

// Produces deterministic pseudo-random bytes, one linear congruential step per byte, keeping the
// top eight bits. A different seed gives a different sequence, so matching hashes show both order
// and content survived.
std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// The stand-in's hex of a frame it received, from its log line.
std::string frame_hex(AnyTlsStandIn& s, std::string_view what) {
  const std::string line = s.wait(what);
  const auto at = line.find(" hex=");
  return at == std::string::npos ? line : line.substr(at + 5);
}

void wait_closed(AnyTlsStream& trigger) {
  // The trigger stream's read ends once the session has closed.
  auto r = read_to_end(trigger);
  EXPECT_TRUE(r.error.has_value());
}

TEST(AnyTlsSessionInterop, AuthPacketSettingsAndFirstFrames) {
  AnyTlsStandIn node;
  auto session = create(settings_for(node));
  ASSERT_TRUE(session);
  const std::string digest = sha256_hex(AnyTlsStandIn::kPassword);
  EXPECT_EQ(frame_hex(node, "conn 1 auth "), digest + "001e" + std::string(60, '0'));
  EXPECT_NE(node.wait("conn 1 auth ").find("auth ok padding=30 zeros=1"), std::string::npos);
  EXPECT_EQ(node.wait("conn 1 settings "),
            "conn 1 settings client=quorb-anytls/0.1;padding-md5=75cff2ad89aadf5e257059ee571ebe11;v=2");

  auto s1 = open(session, "echo.ctl", 80);
  auto s2 = open(session, "127.0.0.1", 443);
  auto s3 = open(session, "::1", 9);
  ASSERT_TRUE(s1 && s2 && s3);
  // Stream ids count up from 1 in opening order.
  EXPECT_EQ(s1->stream_id(), 1u);
  EXPECT_EQ(s3->stream_id(), 3u);
  for (int id = 1; id <= 3; ++id)
    EXPECT_EQ(frame_hex(node, fmt::format("frame in cmd=1 Syn sid={} ", id)), fmt::format("010000000{}0000", id));
  // Length 0x000c is 12: type 03, length byte 8, "echo.ctl" and port 0050 (80). Stream 2's length
  // of 7 is type, four IPv4 bytes and port. Stream 3's 0x13 is 19, with sixteen IPv6 bytes.
  EXPECT_EQ(frame_hex(node, "frame in cmd=2 Psh sid=1 "), "0200000001000c0308" + hex_encode(as_bytes("echo.ctl")) + "0050");
  EXPECT_EQ(frame_hex(node, "frame in cmd=2 Psh sid=2 "), "02000000020007" "017f000001" "01bb");
  EXPECT_EQ(frame_hex(node, "frame in cmd=2 Psh sid=3 "), "02000000030013" "04" + std::string(30, '0') + "01" "0009");

  // A blank configured scheme counts as absent; one whose stop is 0 sends no padding.
  auto blank = settings_for(node);
  blank.padding_scheme = " \n ";
  ASSERT_TRUE(create(blank));
  EXPECT_NE(node.wait("conn 2 settings ").find("padding-md5=75cff2ad89aadf5e257059ee571ebe11"), std::string::npos);
  auto stop0 = settings_for(node);
  stop0.padding_scheme = "stop=0\n0=30-30";
  ASSERT_TRUE(create(stop0));
  // No padding bytes follow the length field 0000.
  EXPECT_EQ(frame_hex(node, "conn 3 auth "), digest + "0000");
  auto scheme = AnyTlsPaddingScheme::parse("stop=0\n0=30-30");
  EXPECT_NE(node.wait("conn 3 settings ").find("padding-md5=" + scheme->md5_hex), std::string::npos);
  // The stand-in's different scheme comes back as UpdatePaddingScheme, which changes nothing.
  node.wait("conn 3 frame out cmd=6 ");
  EXPECT_NE(node.wait("conn 1 frame out cmd=10 ").find("hex=0a000000000003763d32"), std::string::npos);
}

TEST(AnyTlsSessionInterop, CreationFailures) {
  AnyTlsStandIn node;
  test::TempDir other_dir;
  const auto other = test::make_test_certificate(other_dir.path());
  struct Case {
    std::string name;
    std::function<void(AnyTlsSessionSettings&)> change;
    net::ConnectorError::Kind kind;
    std::string text_prefix;
  };
  // Scheme errors and an unreadable CA file fail as Config. An unrecognized CA or a closed port
  // fail as Handshake.
  const std::vector<Case> cases = {
      {"no stop line", [](auto& s) { s.padding_scheme = "0=30-30"; }, net::ConnectorError::Kind::Config,
       "missing 'stop' in padding scheme"},
      {"bad stop", [](auto& s) { s.padding_scheme = "stop=x"; }, net::ConnectorError::Kind::Config,
       "invalid 'stop' value in padding scheme"},
      {"missing CA file", [](auto& s) { s.ca_cert_path = "/nonexistent/ca.pem"; }, net::ConnectorError::Kind::Config,
       "invalid anytls tls config: "},
      {"unknown CA", [&](auto& s) { s.ca_cert_path = other.cert.string(); }, net::ConnectorError::Kind::Handshake,
       "anytls tls connect failed: "},
      {"closed port", [](auto& s) { s.server_port = test::free_tcp_port(); }, net::ConnectorError::Kind::Handshake,
       "anytls tls connect failed: "},
  };
  for (const auto& c : cases) {
    auto settings = settings_for(node);
    c.change(settings);
    auto r = run_async(AnyTlsClientSession::create(settings));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    // Each message must begin with its kind's lead and then the case's prefix, so the check is for
    // position 0, not mere presence.
    const std::string lead = c.kind == net::ConnectorError::Kind::Config ? "config error: " : "handshake failed: ";
    EXPECT_EQ(r.error().to_string().find(lead + c.text_prefix), 0u) << c.name << ": " << r.error().to_string();
  }
  // allow_insecure skips the certificate check, even with an unknown CA.
  auto insecure = settings_for(node);
  insecure.ca_cert_path = other.cert.string();
  insecure.allow_insecure = true;
  EXPECT_TRUE(create(insecure));
}

TEST(AnyTlsSessionInterop, DataBothWaysHashChecked) {
  AnyTlsStandIn node({"--quiet-data"});
  test::TcpEchoServer echo;
  auto session = create(settings_for(node));
  ASSERT_TRUE(session);

  // A write takes at most one frame's worth.
  auto big = open(session, "echo.ctl", 1);
  ASSERT_TRUE(big);
  const std::string data = pattern(70000);
  // One write accepts at most 65535 bytes, a frame's payload limit, leaving the caller to send the
  // other 4465 of the 70000.
  auto first = write(*big, data);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 65535u);
  auto second = write(*big, data.substr(65535));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 4465u);
  // echo.ctl returns the bytes, which are read back as one 70000-byte run and compared by hash.
  EXPECT_EQ(sha256_hex(read_n(*big, 70000)), sha256_hex(data));

  // 1 MiB each way through the stand-in's relay to a TCP echo.
  auto relay = open(session, "127.0.0.1", echo.port());
  ASSERT_TRUE(relay);
  const std::string mib = pattern(1 << 20, 7);
  auto [sent, got] = run_async(round_trip_task(relay.get(), mib));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_FALSE(got.error.has_value());
  EXPECT_EQ(got.data.size(), mib.size());
  EXPECT_EQ(sha256_hex(got.data), sha256_hex(mib));
  // The session stays open after a stream ends cleanly.
  EXPECT_FALSE(session->closed());
}

TEST(AnyTlsSessionInterop, ServerFramesThatChangeNothing) {
  AnyTlsStandIn node;
  auto session = create(settings_for(node));
  ASSERT_TRUE(session);
  auto heart = open(session, "heart.ctl", 7);
  ASSERT_TRUE(heart);
  // Opening heart.ctl leads the client to send a HeartResponse frame for stream 7 with no payload.
  EXPECT_EQ(frame_hex(node, "frame in cmd=9 HeartResponse sid=7 "), "09000000070000");
  for (const char* name : {"unknown.ctl", "server-settings.ctl", "update-padding.ctl", "waste.ctl"}) {
    auto s = open(session, name, 700);
    ASSERT_TRUE(s);
    ASSERT_TRUE(write(*s, std::string("ping ") + name));
    EXPECT_EQ(read_n(*s, 5 + std::strlen(name)), std::string("ping ") + name);
  }
  EXPECT_FALSE(session->closed());
  EXPECT_FALSE(node.lines("frame out cmd=0 Waste").empty());
  EXPECT_FALSE(node.lines("frame out cmd=3 Fin sid=4294967281").empty());

  // Fin and an empty Psh end reads after the data before them.
  for (const char* name : {"fin.ctl", "empty-psh.ctl"}) {
    auto s = open(session, name, 1);
    ASSERT_TRUE(s);
    auto r = read_to_end(*s);
    EXPECT_EQ(r.data, "before-end") << name;
    EXPECT_FALSE(r.error.has_value()) << name;
  }

  // A SynAck with a text fails only its stream.
  auto refused = open(session, "synack-error.ctl", 1);
  ASSERT_TRUE(refused);
  // The stream ends with the SynAck's text as a ConnectionAborted error rather than a clean end.
  auto r = read_to_end(*refused);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->kind(), IoErrorKind::ConnectionAborted);
  EXPECT_EQ(r.error->to_string(), "stand-in refused the stream");

  // After shutdown writes fail, reads go on until the server's Fin.
  auto half = open(session, "echo.ctl", 1);
  ASSERT_TRUE(write(*half, "hello"));
  // shutdown ends only the sending side: the echo of "hello" is still read, then a clean end after
  // the server's Fin.
  ASSERT_TRUE(shutdown(*half));
  auto late = write(*half, "more");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "anytls stream already closed");
  auto rest = read_to_end(*half);
  EXPECT_EQ(rest.data, "hello");
  EXPECT_FALSE(rest.error.has_value());
  EXPECT_FALSE(session->closed());
}

TEST(AnyTlsSessionInterop, SessionEndings) {
  struct Case {
    const char* trigger;
    const char* reason_prefix;
  };
  // Each trigger ends the whole session. The text after "anytls session closed: " begins with the
  // given prefix, which is empty for a plain close.
  const Case cases[] = {
      {"cmd11.ctl", "unknown command: 11"},
      {"alert.ctl", "anytls peer sent alert: stand-in alert"},
      {"close.ctl", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    AnyTlsStandIn node;
    auto session = create(settings_for(node));
    ASSERT_TRUE(session);
    auto open_stream = open(session, "echo.ctl", 1);
    ASSERT_TRUE(write(*open_stream, "buffered"));
    node.wait("frame out cmd=2 Psh sid=1 ");
    auto trigger = open(session, c.trigger, 1);
    // Reading the trigger stream until it fails waits for the session to close.
    wait_closed(*trigger);
    EXPECT_TRUE(session->closed());
    // Buffered data first, then the session's end; never a clean end.
    auto r = read_to_end(*open_stream);
    EXPECT_EQ(r.data, "buffered");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->kind(), IoErrorKind::ConnectionAborted);
    EXPECT_EQ(r.error->to_string().find(std::string("anytls session closed: ") + c.reason_prefix), 0u)
        << r.error->to_string();
    auto w = write(*open_stream, "x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), IoErrorKind::BrokenPipe);
    EXPECT_EQ(w.error().to_string(), "anytls session already closed");
    // On a closed session shutdown still succeeds, while writes fail with BrokenPipe and new
    // streams are refused.
    EXPECT_TRUE(shutdown(*open_stream));
    auto again = run_async(AnyTlsClientSession::open_stream(session, AnyTlsDestination::from_host("a", 1), false));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "anytls client session is closed");
  }
}

TEST(AnyTlsSessionInterop, UdpOverTcpDestination) {
  AnyTlsStandIn node;
  test::UdpEchoServer echo;
  auto session = create(settings_for(node));
  ASSERT_TRUE(session);
  auto s = open(session, "127.0.0.1", echo.port(), true);
  ASSERT_TRUE(s);
  Bytes port(2);
  // The echo server's port is chosen at run time, so the expected big-endian bytes are built here.
  store_be16(port.data(), echo.port());
  // Length 0x23 is 35: 2 + 23 for the marker domain, 2 for its port 0, one 01 byte, 5 for the IPv4
  // address and 2 for the echo port.
  EXPECT_EQ(frame_hex(node, "frame in cmd=2 Psh sid=1 "),
            "0200000001" "0023" "0317" + hex_encode(as_bytes("sp.v2.udp-over-tcp.arpa")) + "0000" "01" "017f000001" +
                hex_encode(port));
  // Writes five bytes, a two-byte length of 3 and then "abc", and expects the same five bytes
  // back.
  ASSERT_TRUE(write(*s, std::string("\x00\x03" "abc", 5)));
  EXPECT_EQ(read_n(*s, 5), std::string("\x00\x03" "abc", 5));
}

}  // namespace
}  // namespace quorb::protocol::anytls
