// URL tests without nodes: the URL grammar, the request and status tables,
// and the measured exchange of the direct probe against scripted loopback
// origins whose answers advance a manual clock.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/url_test.h"
#include "support/free_port.h"
#include "support/name_server.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace quorb;
using namespace quorb::service;
using namespace std::chrono_literals;

// One loopback listener whose first connection runs `session`.
class ScriptedOrigin {
 public:
  // Binds port 0 on loopback (the value-initialized address leaves the port zero), and getsockname
  // reads back the assigned port. The thread serves only the first connection, closing it after
  // the session returns.
  explicit ScriptedOrigin(std::function<void(int fd)> session) : session_(std::move(session)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      pollfd p{listen_fd_, POLLIN, 0};
      // With no client within 5000 ms the thread exits without running the session, so the
      // destructor's join cannot hang forever.
      if (::poll(&p, 1, 5000) != 1) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      session_(fd);
      ::close(fd);
    });
  }
  // Joining first waits for the session to end before the listener is closed.
  ~ScriptedOrigin() {
    thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view scheme = "http", std::string_view path = "/generate_204") const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
  }

  // Reads up to the blank line of one request; false at the client's close.
  static bool read_request(int fd) {
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n")) {
      // One byte at a time, so nothing after the blank line is consumed before the next request is
      // read.
      if (::recv(fd, &c, 1, 0) != 1) return false;
      got.push_back(c);
    }
    return true;
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would end the test run.
  static void send_text(int fd, std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Until the client closes.
  static void wait_close(int fd) {
    // Returns when recv reports the client's close (0) or an error.
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  std::function<void(int)> session_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(UrlTestGrammar, Table) {
  struct Row {
    std::string url;
    std::string scheme, host;
    std::uint16_t port;
    std::string path;
  };
  // Fragments stay in the path; default ports are 80 and 443; userinfo is dropped up to the last
  // '@'. Without brackets, a non-numeric port or a query with no path stays in the host. Text
  // after ']' is ignored, and empty brackets and port 0 are accepted.
  const Row ok[] = {
      {"https://[::1]:8443/x?y", "https", "::1", 8443, "/x?y"},
      {"http://h/a?b#c", "http", "h", 80, "/a?b#c"},
      {"http://h/", "http", "h", 80, "/"},
      {"https://h", "https", "h", 443, "/"},
      {"http://user:pw@10.0.0.1:8080/p", "http", "10.0.0.1", 8080, "/p"},
      {"http://a@b@host", "http", "host", 80, "/"},
      {"http://10.0.0.1:abc/", "http", "10.0.0.1:abc", 80, "/"},
      {"http://h?q", "http", "h?q", 80, "/"},
      {"http://[::1]x/", "http", "::1", 80, "/"},
      {"http://[]/", "http", "", 80, "/"},
      {"http://h:0/", "http", "h", 0, "/"},
  };
  for (const auto& r : ok) {
    auto t = parse_url_test_target(r.url);
    ASSERT_TRUE(t) << r.url << ": " << t.error().message;
    EXPECT_EQ(*t, (UrlTestTarget{r.scheme, r.host, r.port, r.path})) << r.url;
  }
  // Schemes are case-sensitive; empty and blank hosts are refused. A port above 65535 overflows,
  // and an empty port after a bracketed host is an error, unlike the unbracketed non-numeric case.
  const std::pair<std::string, std::string> bad[] = {
      {"10.0.0.1/", "urlTest URL must include http:// or https:// scheme"},
      {"ftp://10.0.0.1/", "urlTest URL scheme 'ftp' is not supported"},
      {"HTTP://h/", "urlTest URL scheme 'HTTP' is not supported"},
      {"http://:80/", "urlTest URL host must not be empty"},
      {"http:// /", "urlTest URL host must not be empty"},
      {"http:///x", "urlTest URL host must not be empty"},
      {"http://[::1/", "IPv6 urlTest host is missing closing bracket"},
      {"http://10.0.0.1:70000/", "invalid urlTest port '70000': number too large to fit in target type"},
      {"http://[::1]:/", "invalid urlTest port '': cannot parse integer from empty string"},
      {"http://[::1]:8x/", "invalid urlTest port '8x': invalid digit found in string"},
  };
  for (const auto& [url, message] : bad) {
    auto t = parse_url_test_target(url);
    ASSERT_FALSE(t) << url;
    EXPECT_EQ(t.error().code, "control.url_test_invalid_url");
    EXPECT_EQ(t.error().message, message) << url;
    EXPECT_EQ(t.error().source, "mobile.command");
  }
  EXPECT_TRUE(is_loopback_url_test_host("::1"));
  EXPECT_FALSE(is_loopback_url_test_host("LOCALHOST"));
  EXPECT_FALSE(is_loopback_url_test_host("127.0.0.2"));
}

TEST(UrlTestGrammar, RequestAndStatusTables) {
  // The Host header omits the port only when it is the scheme's default: https on 443 gives "h",
  // http on 443 keeps ":443". IPv6 hosts regain their brackets and userinfo is dropped.
  const std::pair<std::string, std::string> requests[] = {
      {"https://[::1]:8443/x?y", "HEAD /x?y HTTP/1.1\r\nHost: [::1]:8443\r\n"},
      {"https://h:443/", "HEAD / HTTP/1.1\r\nHost: h\r\n"},
      {"http://h:443/", "HEAD / HTTP/1.1\r\nHost: h:443\r\n"},
      {"http://127.0.0.1:8080/g", "HEAD /g HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"},
      {"http://u@h/", "HEAD / HTTP/1.1\r\nHost: h\r\n"},
  };
  for (const auto& [url, head] : requests) {
    auto t = parse_url_test_target(url);
    ASSERT_TRUE(t);
    EXPECT_EQ(build_url_test_request(*t), head + "User-Agent: Go-http-client/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
  }
  // Leading and repeated spaces and HTTP/2 are accepted. A lowercase "http/", a missing,
  // non-numeric or above-65535 code, an empty block, or a stray high byte anywhere (even after the
  // blank line) gives no status.
  const std::pair<std::string, std::optional<std::uint16_t>> statuses[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204},
      {"HTTP/1.0 302\r\n", 302},
      {"  HTTP/2   404   x", 404},
      {"http/1.1 200 OK\r\n\r\n", std::nullopt},
      {"HTTP/1.1\r\n\r\n", std::nullopt},
      {"HTTP/1.1 abc\r\n", std::nullopt},
      {"HTTP/1.1 70000\r\n", std::nullopt},
      {"", std::nullopt},
      {"HTTP/1.1 200 \xff\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\n\xc3", std::nullopt},
  };
  for (const auto& [block, status] : statuses) EXPECT_EQ(parse_url_test_status(as_bytes(block)), status) << block;
}

// Which request was timed: the clock moves 100 ms before the first answer and
// 7 ms before the second.
TEST(UrlTestExchange, KeepAliveTimesTheSecondRequest) {
  // The manual clock moves only when the origin thread advances it. With no Connection: close the
  // probe sends a second request on the same connection, and the 7 ms of that exchange is the
  // latency, not the first 100 ms.
  ManualClock clock;
  ScriptedOrigin origin([&](int fd) {
    ASSERT_TRUE(ScriptedOrigin::read_request(fd));
    clock.advance(100ms);
    ScriptedOrigin::send_text(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_TRUE(ScriptedOrigin::read_request(fd));
    clock.advance(7ms);
    ScriptedOrigin::send_text(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    ScriptedOrigin::wait_close(fd);
  });
  auto o = probe_url_direct(origin.url(), 2000ms, clock);
  EXPECT_TRUE(o.success);
  EXPECT_EQ(o.latency_ms, 7u);
  EXPECT_EQ(o.http_status, 204);
  EXPECT_FALSE(o.error);
}

// Connection: close ends the exchange after the first answer, so the latency is that exchange's
// 100 ms.
TEST(UrlTestExchange, CloseAfterTheFirstTimesFromTheStart) {
  ManualClock clock;
  ScriptedOrigin origin([&](int fd) {
    ASSERT_TRUE(ScriptedOrigin::read_request(fd));
    clock.advance(100ms);
    ScriptedOrigin::send_text(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  auto o = probe_url_direct(origin.url(), 2000ms, clock);
  EXPECT_TRUE(o.success);
  EXPECT_EQ(o.latency_ms, 100u);
}

// The second answer decides; an unreadable block is "unknown".
TEST(UrlTestExchange, StatusTable) {
  struct Row {
    std::string second;
    bool success;
    std::optional<std::uint16_t> status;
    std::string message;
  };
  // 2xx and 3xx succeed; 4xx and 5xx fail with their code; an unparsable block fails with no
  // status and "unknown". Latency exists only on success.
  const Row rows[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", true, 204, ""},
      {"HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n", true, 302, ""},
      {"HTTP/1.1 404 Not Found\r\n\r\n", false, 404, "urlTest returned non-success status 404"},
      {"HTTP/1.1 503 Busy\r\n\r\n", false, 503, "urlTest returned non-success status 503"},
      {"garbage\r\n\r\n", false, std::nullopt, "urlTest returned non-success status unknown"},
      {"HTTP/1.1 200 \xfe\xff\r\n\r\n", false, std::nullopt, "urlTest returned non-success status unknown"},
  };
  for (const auto& r : rows) {
    // A fresh origin for each row; the lambda captures `r` by reference, which holds because the
    // origin is destroyed at the end of the same iteration.
    ScriptedOrigin origin([&](int fd) {
      ASSERT_TRUE(ScriptedOrigin::read_request(fd));
      ScriptedOrigin::send_text(fd, "HTTP/1.1 204 No Content\r\n\r\n");
      ASSERT_TRUE(ScriptedOrigin::read_request(fd));
      ScriptedOrigin::send_text(fd, r.second);
      ScriptedOrigin::wait_close(fd);
    });
    auto o = probe_url_direct(origin.url(), 2000ms);
    EXPECT_EQ(o.success, r.success) << r.second;
    EXPECT_EQ(o.http_status, r.status) << r.second;
    EXPECT_EQ(o.latency_ms.has_value(), r.success);
    if (!r.success) {
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->code, "control.url_test_http_failed");
      EXPECT_EQ(o.error->message, r.message);
    }
  }
}

TEST(UrlTestExchange, HeaderBlockLimitsAndPartialBlocks) {
  {
    ScriptedOrigin origin([](int fd) {
      ASSERT_TRUE(ScriptedOrigin::read_request(fd));
      // 16384 bytes with no blank line reach the 16 KiB header limit before any status is parsed.
      ScriptedOrigin::send_text(fd, std::string(16384, 'a'));
      ScriptedOrigin::wait_close(fd);
    });
    auto o = probe_url_direct(origin.url(), 2000ms);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, "control.url_test_read_failed");
    EXPECT_EQ(o.error->message, "urlTest response headers exceeded 16 KiB");
  }
  {
    // A status line and the close: the partial block counts.
    ScriptedOrigin origin([](int fd) {
      ASSERT_TRUE(ScriptedOrigin::read_request(fd));
      // The session returns and the thread closes the socket, so the probe parses the block as it
      // stands.
      ScriptedOrigin::send_text(fd, "HTTP/1.1 404 Not Found\r\n");
    });
    auto o = probe_url_direct(origin.url(), 2000ms);
    EXPECT_EQ(o.http_status, 404);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->message, "urlTest returned non-success status 404");
  }
}

TEST(UrlTestExchange, SilentTargetsAndClosedPeers) {
  {
    // Plain HTTP: the socket's read time-out is a read error.
    ScriptedOrigin origin([](int fd) { ScriptedOrigin::wait_close(fd); });
    // 300 ms against an origin that never answers: plain HTTP reports the socket's read time-out
    // as a read failure.
    auto o = probe_url_direct(origin.url(), 300ms);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, "control.url_test_read_failed");
    EXPECT_TRUE(o.error->message.starts_with("failed to read urlTest response: ")) << o.error->message;
  }
  {
    ScriptedOrigin origin([](int fd) { ScriptedOrigin::wait_close(fd); });
    // The same silence over HTTPS reports the time-out code with its own message.
    auto o = probe_url_direct(origin.url("https"), 300ms);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, "control.url_test_timeout");
    EXPECT_EQ(o.error->message, "HTTPS urlTest timed out after 300 ms");
  }
  {
    // A peer that resets at once: the write or the read fails, no SIGPIPE.
    // The reset can also beat the connect's own error check on loopback.
    ScriptedOrigin origin([](int fd) {
      // A zero linger and the close when the session returns send a reset right after accept.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    auto o = probe_url_direct(origin.url(), 2000ms);
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.error->code == "control.url_test_write_failed" || o.error->code == "control.url_test_read_failed" ||
                o.error->code == "control.url_test_connect_failed")
        << o.error->code;
  }
  // No listener on this port, so the connect itself fails and its error text leads with the
  // target.
  const std::uint16_t closed = test::free_tcp_port();
  auto o = probe_url_direct(fmt::format("http://127.0.0.1:{}/", closed), 300ms);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, "control.url_test_connect_failed");
  EXPECT_TRUE(o.error->message.starts_with(fmt::format("failed to connect to urlTest target 127.0.0.1:{}: ", closed)))
      << o.error->message;
}

// Plain HTTP by name: a name server that never answers costs the time-out,
// not the system resolver's own (30 s a try here); one that answers leads to
// the origin as before.
TEST(UrlTestExchange, LookupOfANameStaysWithinTheTimeOut) {
  // The private name server maps only origin.test; silent.test goes unanswered.
  test::PrivateNameServer ns(std::map<std::string, std::string>{{"origin.test", "127.0.0.1"}});  // before any thread starts
  const auto begin = std::chrono::steady_clock::now();
  auto o = probe_url_direct("http://silent.test/generate_204", 1500ms);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, "control.url_test_resolve_failed");
  EXPECT_EQ(o.error->message, "failed to resolve urlTest host 'silent.test': lookup timed out after 1500 ms");
  // The 10 s slack is generous yet well below the resolver's 30 s per try, so passing proves the
  // probe's own time-out ended the lookup.
  EXPECT_LT(took, 1500ms + 10s);
  // Exactly one query for the silent name reached the server.
  EXPECT_EQ(ns.server.silent_names_seen(), 1u);

  ScriptedOrigin origin([](int fd) {
    ASSERT_TRUE(ScriptedOrigin::read_request(fd));
    ScriptedOrigin::send_text(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  // The name now resolves through the private server to the scripted origin.
  auto named = probe_url_direct(fmt::format("http://origin.test:{}/generate_204", origin.port()), 5000ms);
  EXPECT_TRUE(named.success) << (named.error ? named.error->message : "");
  EXPECT_EQ(named.http_status, 204);
}

// https://localhost is not verified: a Node.js origin with a self-signed
// certificate answers.
TEST(UrlTestExchange, HttpsLocalhostIsUnverified) {
  test::TempDir dir("quorb-urltest-https");
  const auto cert = test::make_test_certificate(dir.path());
  test::PeerProcess node("https-origin");
  const auto script = node.write_file("origin.js", R"(
const https = require('https'); const fs = require('fs');
https.createServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) },
  (req, res) => { res.writeHead(req.url === '/generate_204' ? 204 : 404); res.end(); })
  .listen(0, '127.0.0.1', function () { console.log('listening ' + this.address().port); });
)");
  node.start({"node", script.string(), cert.cert.string(), cert.key.string()});
  const std::string line = node.wait_output("listening ");
  // Takes at most five characters after the prefix, the widest a port number can be.
  const std::string port = line.substr(line.find("listening ") + 10, 5);
  // The host is localhost, so the self-signed certificate is not verified and the exchange
  // succeeds.
  auto o = probe_url_direct(fmt::format("https://localhost:{}/generate_204", std::stoi(port)), 3000ms);
  EXPECT_TRUE(o.success) << (o.error ? o.error->message : "");
  EXPECT_EQ(o.http_status, 204);
}

TEST(UrlTestResultValue, MembersAndNulls) {
  // Fields follow the same order as in the interop test. The dump lists keys alphabetically and
  // writes the absent error as null.
  UrlTestResult ok{"a", "http://x/", true, 12, 204, 1000, std::nullopt};
  EXPECT_EQ(url_test_result_value(ok).dump(),
            R"({"error":null,"http_status":204,"latency_ms":12,"success":true,"tag":"a","tested_at_ms":1000,"url":"http://x/"})");
  // The trailing 5 is the tested-at time; a failed result leaves latency and status empty, which
  // serialize as null.
  auto failed = UrlTestResult::failed("b", "u", QuorbError::new_owned("control.url_test_timeout", "t", "mobile.command"), 5);
  const auto v = url_test_result_value(failed);
  EXPECT_TRUE(v["latency_ms"].is_null());
  EXPECT_TRUE(v["http_status"].is_null());
  EXPECT_EQ(v["error"]["code"], "control.url_test_timeout");
}

}  // namespace
