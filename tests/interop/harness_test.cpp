// The test harness itself: peer processes (with sh standing in for a peer),
// the echo servers and the HTTP origin over plain sockets.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "support/echo_server.h"
#include "support/http_origin.h"
#include "support/process.h"
#include "support/test_socket.h"

namespace quorb::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Signal 0 only probes for existence. Only `ESRCH` counts as gone, so an `EPERM` reply (the
// process exists but belongs to someone else) is treated as still running.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Returns the `PeerError` message, or a fixed marker when nothing was thrown, so `HasSubstr`
// failures print a readable value. Other exception types propagate.
std::string peer_error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const PeerError& e) {
    return e.what();
  }
  return "(no PeerError)";
}

TEST(FillTemplate, SubstitutesOnceAndRefusesUnknownNames) {
  TemplateValues values{{"PORT", "1080"}, {"NESTED", "{{PORT}}"}};
  // Substitution is single-pass: `NESTED` becomes the literal text `{{PORT}}` and is not expanded
  // again. Plain JSON braces such as `{}` are left untouched.
  EXPECT_EQ(fill_template(R"({"port": {{PORT}}, "x": "{{NESTED}}", "o": {"a": {}}})", values),
            R"({"port": 1080, "x": "{{PORT}}", "o": {"a": {}}})");
  // Text between double braces that is empty or contains spaces is not a placeholder and stays
  // verbatim.
  EXPECT_EQ(fill_template("{{ not a name }} {{}}", values), "{{ not a name }} {{}}");
  EXPECT_THAT(peer_error_text([&] { fill_template("{{PORT}} {{MISSING}}", values); }), HasSubstr("{{MISSING}}"));
}

TEST(PeerProcess, ExitBeforeReadyFailsWithLogTail) {
  PeerProcess peer("quick-exit");
  // The shell exits with code 3 without ever listening. The wait must report that exit at once
  // rather than run out its 60 s, and the error must include both stdout and stderr lines in
  // order.
  peer.start({"sh", "-c", "echo starting; echo 'cannot bind: boom' >&2; exit 3"});
  std::string error = peer_error_text([&] { peer.wait_tcp_listening(1, 60s); });
  EXPECT_THAT(error, HasSubstr("quick-exit"));
  EXPECT_THAT(error, HasSubstr("exited with code 3 before listening on TCP port 1"));
  EXPECT_THAT(error, HasSubstr("starting\ncannot bind: boom"));
  EXPECT_FALSE(peer.running());
  EXPECT_EQ(peer.status(), "exited with code 3");
}

TEST(PeerProcess, PortHeldByAnotherProcessIsNotReady) {
  TcpEchoServer someone_else;
  PeerProcess peer("idle");
  peer.start({"sleep", "30"});
  // The port is taken by an echo server in this process, so something is listening, but not the
  // peer. The wait must still time out after 200 ms.
  std::string error = peer_error_text([&] { peer.wait_tcp_listening(someone_else.port(), 200ms); });
  EXPECT_THAT(error, HasSubstr("still not listening on TCP port " + std::to_string(someone_else.port()) +
                               " after 200 ms"));
  EXPECT_TRUE(peer.running());
}

TEST(PeerProcess, MissingProgramIsReported) {
  PeerProcess peer("missing");
  EXPECT_THAT(peer_error_text([&] { peer.start({"quorb-no-such-peer"}); }),
              HasSubstr("\"quorb-no-such-peer\" not found in PATH"));
}

TEST(PeerProcess, WaitsForOutputAndPassesEnvironment) {
  PeerProcess peer("talker");
  peer.start({"sh", "-c", "echo starting; sleep 0.1; echo \"ready on $QUORB_TEST_PORT\"; exec sleep 30"},
             {"QUORB_TEST_PORT=4321"});
  // Environment entries are `NAME=value` strings. `wait_output` returns the whole matching line.
  EXPECT_EQ(peer.wait_output("ready on"), "ready on 4321");
  EXPECT_TRUE(peer.running());
}

TEST(PeerProcess, StopKillsStubbornPeerAndItsChildren) {
  pid_t leader = -1, child = -1;
  {
    PeerProcess peer("stubborn");
    // Ignores SIGTERM (so does its child, which inherits that) and forks.
    peer.start({"sh", "-c", "trap '' TERM; sleep 60 & echo $! > child.pid; echo up; wait"});
    peer.wait_output("up");
    leader = peer.pid();
    child = std::stoi(read_file(peer.dir() / "child.pid"));
    // `SIGTERM` is ignored, so after the 200 ms grace period the stop escalates to `SIGKILL`. The
    // forked child, whose pid was written to `child.pid` in the peer directory, must be killed as
    // well.
    peer.stop(200ms);
    EXPECT_EQ(peer.status(), "stopped: killed by signal 9 (SIGKILL)");
    EXPECT_TRUE(gone(leader));
    EXPECT_TRUE(gone(child));
  }
  // The leader stays gone after the already-stopped peer is destroyed.
  EXPECT_TRUE(gone(leader));
}

TEST(PeerProcess, DestructorStopsAndRemovesItsDirectory) {
  pid_t pid = -1;
  std::filesystem::path dir;
  {
    PeerProcess peer("scoped");
    dir = peer.dir();
    // `write_file` puts files in `dir()`. The destructor must both kill the process and delete
    // that directory with its contents.
    peer.write_file("x.conf", "x");
    peer.start({"sleep", "30"});
    pid = peer.pid();
  }
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(RunCommand, CollectsOutputAndExitCode) {
  auto r = run_command({"sh", "-c", "echo out; echo err >&2; exit 4"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  // With a 200 ms limit, a command still running throws `PeerError` instead of blocking.
  EXPECT_THAT(peer_error_text([] { run_command({"sleep", "30"}, 200ms); }), HasSubstr("still running after 200 ms"));
}

// Each connection sends its own payload, half-closes, and must read back the
// same bytes followed by EOF.
TEST(TcpEchoServer, EchoesManyConnectionsUntilHalfClose) {
  TcpEchoServer echo;
  std::vector<TestSocket> sockets;
  std::vector<std::string> payloads;
  // All 100 connections are open at once. Sizes of 1000 + 97 * i bytes (1000, 1097, ...) with
  // pattern offset i make each payload distinct, so crossed streams would fail the comparison.
  for (int i = 0; i < 100; ++i) {
    sockets.push_back(TestSocket::connect_tcp(echo.port()));
    payloads.push_back(pattern_bytes(1000 + 97 * i, i));
    sockets.back().send_all(payloads.back());
  }
  for (int i = 0; i < 100; ++i) {
    // Still open: a second round goes through before the half-close.
    EXPECT_EQ(sockets[i].read_exactly(payloads[i].size()), payloads[i]);
    sockets[i].send_all("tail");
    sockets[i].shutdown_write();
  }
  for (auto& s : sockets) EXPECT_EQ(s.read_to_eof(), "tail");
  // The server records exactly one accept per socket.
  EXPECT_EQ(echo.accepted(), 100u);
}

TEST(TcpEchoServer, LargeTransferWithBackPressure) {
  TcpEchoServer echo;
  auto s = TestSocket::connect_tcp(echo.port());
  // 8 << 20 is 8 MiB. A separate writer thread is needed because the echo sends data back while
  // input is still arriving. Sending everything before reading could stall once both directions'
  // socket buffers fill.
  const std::string payload = pattern_bytes(8 << 20);
  std::thread writer([&] {
    s.send_all(payload);
    s.shutdown_write();
  });
  std::string back = s.read_to_eof();
  writer.join();
  EXPECT_TRUE(back == payload) << "echoed " << back.size() << " bytes";
}

TEST(TcpEchoServer, ServesBothFamiliesOnOnePortAndStops) {
  // Constructed with `true`, the server answers IPv4 and IPv6 on the same port.
  TcpEchoServer echo(true);
  for (bool v6 : {false, true}) {
    auto s = TestSocket::connect_tcp(echo.port(), v6);
    s.send_all(v6 ? "six" : "four");
    s.shutdown_write();
    EXPECT_EQ(s.read_to_eof(), v6 ? "six" : "four");
  }
  echo.stop();
  // Once stopped, the port refuses connections, and `connect_tcp` throws.
  EXPECT_THROW(TestSocket::connect_tcp(echo.port()), std::runtime_error);
}

TEST(UdpEchoServer, EchoesDatagramsOnBothFamilies) {
  UdpEchoServer echo(true);
  for (bool v6 : {false, true}) {
    auto s = TestSocket::udp(v6);
    s.send_to(echo.port(), v6 ? "six" : "four");
    EXPECT_EQ(s.receive(), v6 ? "six" : "four");
  }
  EXPECT_EQ(echo.datagrams(), 2u);
}

TEST(PatternBytes, OffsetsLineUp) {
  const std::string whole = pattern_bytes(200000);
  // `pattern_bytes(n, offset)` equals the slice starting at `offset` of a longer run. The byte
  // values cycle through 0 to 250: index 250 holds 250 and index 251 wraps to 0.
  EXPECT_EQ(pattern_bytes(150000, 777), whole.substr(777, 150000));
  EXPECT_EQ(static_cast<std::uint8_t>(whole[251]), 0);
  EXPECT_EQ(static_cast<std::uint8_t>(whole[250]), 250);
}

TEST(HttpOrigin, KeepAliveHeadAnd204OnOneConnection) {
  HttpOrigin origin;
  auto s = TestSocket::connect_tcp(origin.port());
  const std::string hello = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
  s.send_all("GET / HTTP/1.1\r\nHost: origin.test\r\n\r\n");
  EXPECT_EQ(s.read_exactly(hello.size()), hello);

  const std::string bytes_head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 300000\r\n\r\n";
  // Two requests pipelined: the body, then HEAD of the same.
  s.send_all("GET /bytes?n=300000 HTTP/1.1\r\nHost: a\r\n\r\nHEAD /bytes?n=300000 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(s.read_exactly(bytes_head.size()), bytes_head);
  EXPECT_TRUE(s.read_exactly(300000) == pattern_bytes(300000));
  // The HEAD answer repeats the headers, including `Content-Length`, but carries no body. The next
  // `send_all` therefore starts on a clean stream.
  EXPECT_EQ(s.read_exactly(bytes_head.size()), bytes_head);

  s.send_all("GET /generate_204 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // `Connection: close` makes the origin close after answering, which is what lets `read_to_eof`
  // return.
  EXPECT_EQ(s.read_to_eof(), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");

  auto requests = origin.requests();
  // Requests are logged in arrival order. Header lookup uses a lower-case name, and a single
  // accept shows that all four shared one connection.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].header("host"), "origin.test");
  EXPECT_EQ(requests[2].method, "HEAD");
  EXPECT_EQ(requests[3].target, "/generate_204");
  EXPECT_EQ(origin.accepted(), 1u);
}

struct HttpCase {
  const char* request;
  const char* status_line;
};

TEST(HttpOrigin, RefusesWhatItDoesNotServe) {
  HttpOrigin origin;
  const HttpCase cases[] = {
      {"GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"GET /bytes?n=12x HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},  // 1.0: closes after the answer
  };
  for (const auto& c : cases) {
    auto s = TestSocket::connect_tcp(origin.port());
    s.send_all(c.request);
    // Each case ends with the server closing, so `read_to_eof` returns. Only the status line is
    // compared.
    EXPECT_THAT(s.read_to_eof(), ::testing::StartsWith(c.status_line)) << c.request;
  }
}

}  // namespace
}  // namespace quorb::test
