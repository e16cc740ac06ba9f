// URL tests through real nodes on loopback (origin.test resolves to the
// local origin): ss-server, v2ray VMess and VLESS over TLS, trojan-gfw, a
// socks5 node, a refusing port, a silent node and one that resets;
// the results, their order, counters, stored results and group fields; the
// connector cache; HTTPS through a node; the bounded number in flight; a task
// that throws; and the outbound switch's event tables.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "origin_hosts.h"
#include "service/mobile_service.h"
#include "service_fixture.h"
#include "support/detail/loop_server.h"
#include "support/free_port.h"
#include "support/http_origin.h"
#include "support/mute_node.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace quorb;
using namespace std::chrono_literals;

std::string node_json(const std::string& tag, std::uint16_t port, const std::string& protocol,
                      const std::string& members) {
  return fmt::format(R"({{"tag":"{}","server_addr":"127.0.0.1","server_port":{},"protocol":"{}"{}}})", tag, port,
                     protocol, members);
}

// Joins the node objects into a JSON array and builds the config from it. With children given, it
// adds one selector group tagged "proxy" that starts on "ss". A creation failure is recorded as a
// non-fatal expectation and returns nullptr, so each caller asserts on the pointer before use.
std::unique_ptr<service::QuorbMobileService> make_service(const std::vector<std::string>& nodes,
                                                          std::vector<std::string> group_children = {}) {
  std::string list = "[";
  // A comma goes before every element but the first, so three nodes a, b, c give "[a,b,c]" and no
  // nodes give "[]".
  for (std::size_t i = 0; i < nodes.size(); ++i) list += (i ? "," : "") + nodes[i];
  list += "]";
  auto cfg = test::built_config(list, "ss");
  if (!group_children.empty()) {
    config::QuorbOutboundGroup g;
    g.tag = "proxy";
    g.group_type = "selector";
    g.selected_outbound = "ss";
    g.children = std::move(group_children);
    cfg.groups.push_back(std::move(g));
  }
  auto s = service::QuorbMobileService::create(std::move(cfg));
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

// Linear search that returns the first result with this tag. It throws rather than returning a
// dangling reference, so an absent tag fails the test. The reference points into `run`, which must
// outlive it.
const service::UrlTestResult& result_of(const service::UrlTestRun& run, std::string_view tag) {
  for (const auto& r : run.results)
    if (r.tag == tag) return r;
  throw std::runtime_error("no result for " + std::string(tag));
}

// Keeps only the event types, in recorded order, so a test can compare the whole sequence at once.
std::vector<std::string> event_types(service::QuorbMobileService& s) {
  std::vector<std::string> out;
  for (const auto& e : s.events()) out.push_back(e.event_type);
  return out;
}

// Flattens an error to "code | message", or "none" for a success, so tests can match it exactly or
// by prefix.
std::string error_text(const service::UrlTestResult& r) {
  return r.error ? r.error->code + " | " + r.error->message : std::string("none");
}

// Accepts, reads what arrives first, and resets the connection.
class ResettingNode {
 public:
  // Binds a loopback listener on a chosen port and serves it from one thread. For each connection
  // the thread waits for the client's first bytes, reads them once without blocking, and then
  // aborts the connection.
  ResettingNode() {
    std::uint16_t port = 0;
    listen_fd_ = test::detail::bind_loopback(SOCK_STREAM, false, port).front();
    port_ = port;
    thread_ = std::thread([this] {
      while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms poll bounds how long the destructor waits for the loop to see `stopping_`,
        // unless a 2 s wait below is in progress.
        if (::poll(&p, 1, 50) != 1) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Waits up to 2000 ms for the client to send. The connection is reset whether or not
        // anything arrived.
        pollfd in{fd, POLLIN, 0};
        (void)::poll(&in, 1, 2000);
        char buf[4096];
        (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // An enabled linger of zero seconds makes close() abort with a reset instead of a normal
        // FIN.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
      }
    });
  }
  // Stops and joins the thread before closing the listener, so the loop never polls a closed
  // descriptor.
  ~ResettingNode() {
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Eight nodes of mixed outcome are run in one pass. The group lists a child, "missing", that is
// not a node, to show how groups treat unknown tags.
TEST(UrlTestInterop, ThroughRealNodes) {
  test::resolve_origin_test_to_loopback();
  test::HttpOrigin origin;
  test::ShadowsocksOptions so;
  so.method = "aes-128-gcm";
  so.udp = false;
  test::SsServer ss(so);
  test::V2rayServer vmess({.protocol = test::V2rayProtocol::vmess});
  test::V2rayServer vless({.protocol = test::V2rayProtocol::vless, .transport = test::V2rayTransport::tls});
  test::TrojanServer trojan;
  test::MuteNode silent(false);
  ResettingNode closing;
  // Nothing listens on this port, so the node pointing at it is refused, as the error text checked
  // below shows.
  const std::uint16_t refused = test::free_tcp_port();
  const std::string ss_members = fmt::format(R"(,"cipher":"aes-128-gcm","password":"{}")", so.password);
  // The socks node points at port 1080 and fails when its connector is created, not when it
  // connects.
  auto svc = make_service(
      {node_json("silent", silent.port(), "shadowsocks", ss_members), node_json("ss", ss.port(), "shadowsocks", ss_members),
       node_json("vmess", vmess.port(), "vmess", fmt::format(R"(,"uuid":"{}")", vmess.options().uuid)),
       node_json("vless", vless.port(), "vless",
                 fmt::format(R"(,"uuid":"{}","sni":"localhost","ca_cert_path":"{}")", vless.options().uuid,
                             vless.certificate().cert.string())),
       node_json("trojan", trojan.port(), "trojan",
                 fmt::format(R"(,"password":"{}","sni":"localhost","ca_cert_path":"{}")", trojan.options().password,
                             trojan.certificate().cert.string())),
       node_json("socks", 1080, "socks5", ""), node_json("refused", refused, "shadowsocks", ss_members),
       node_json("closing", closing.port(), "shadowsocks", ss_members)},
      {"ss", "missing", "vmess", "silent"});
  ASSERT_TRUE(svc);
  const std::string url = fmt::format("http://origin.test:{}/generate_204", origin.port());
  // 3000 ms per node with the default concurrency, which the run's event reports as 16 below.
  auto run = svc->url_test_all(url, 3000, std::nullopt);
  ASSERT_TRUE(run) << run.error().message;
  std::vector<std::string> order;
  for (const auto& r : run->results) order.push_back(r.tag);
  // Node order, although the first node answers last.
  EXPECT_EQ(order, (std::vector<std::string>{"silent", "ss", "vmess", "vless", "trojan", "socks", "refused", "closing"}));
  // The four working proxies each carry an HTTP 204, a latency and the URL as given.
  for (const char* tag : {"ss", "vmess", "vless", "trojan"}) {
    const auto& r = result_of(*run, tag);
    EXPECT_TRUE(r.success) << tag << ": " << error_text(r);
    EXPECT_EQ(r.http_status, 204) << tag;
    EXPECT_TRUE(r.latency_ms) << tag;
    EXPECT_EQ(r.url, url);
  }
  // The silent node answers nothing. Its result holds the time-out after the full 3000 ms, with
  // neither latency nor status.
  const auto& s = result_of(*run, "silent");
  EXPECT_EQ(error_text(s), "control.url_test_timeout | outbound urlTest for 'silent' timed out after 3000 ms");
  EXPECT_FALSE(s.latency_ms);
  EXPECT_FALSE(s.http_status);
  // Only the prefix is fixed; the cause appended after it is not checked.
  EXPECT_TRUE(error_text(result_of(*run, "socks"))
                  .starts_with("control.url_test_connector_create_failed | failed to create urlTest connector for 'socks': "))
      << error_text(result_of(*run, "socks"));
  EXPECT_EQ(error_text(result_of(*run, "refused")),
            fmt::format("control.url_test_outbound_connect_failed | outbound 'refused' failed to connect to "
                        "origin.test:{} via 127.0.0.1:{}: connect failed: Connection refused (os error 111)",
                        origin.port(), refused));
  // The reset can land while the request is still being written or once the probe reads, so either
  // error is accepted.
  const std::string closed = error_text(result_of(*run, "closing"));
  EXPECT_TRUE(closed.starts_with("control.url_test_read_failed | failed to read outbound urlTest response: ") ||
              closed.starts_with("control.url_test_write_failed | failed to write outbound urlTest request: "))
      << closed;

  // Recorded and counted; the groups show the results.
  auto stats = svc->stats_document();
  // Successes are ss, vmess, vless and trojan; failures are silent, socks, refused and closing.
  // All eight results are stored, and seven connectors exist because only the socks node failed to
  // create one.
  EXPECT_EQ(stats.counters["protocol.url_test.success"], 4u);
  EXPECT_EQ(stats.counters["protocol.url_test.failure"], 4u);
  EXPECT_EQ(stats.gauges["mobile.url_test_results.count"], 8);
  EXPECT_EQ(stats.gauges["mobile.url_test_connectors.count"], 7);
  // The one configured group. available_outbounds keeps the configured children verbatim, while
  // outbounds holds three entries because "missing" has no node, leaving ss, vmess and silent in
  // that order.
  auto groups = svc->active_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].available_outbounds, (std::vector<std::string>{"ss", "missing", "vmess", "silent"}));
  ASSERT_EQ(groups[0].outbounds.size(), 3u);
  EXPECT_EQ(groups[0].outbounds[0].tag, "ss");
  EXPECT_TRUE(groups[0].outbounds[0].is_selected);
  EXPECT_EQ(groups[0].outbounds[0].url_test_success, true);
  EXPECT_EQ(groups[0].outbounds[0].url_test_http_status, 204);
  // Index 2 is "silent", so it carries the time-out code and no delay.
  EXPECT_EQ(groups[0].outbounds[2].url_test_error_code, "control.url_test_timeout");
  EXPECT_FALSE(groups[0].outbounds[2].url_test_delay);
  const auto& events = svc->events();
  ASSERT_FALSE(events.empty());
  // The run records one summary event after the per-node work: 8 total, 4 successes, concurrency
  // 16.
  EXPECT_EQ(events.back().event_type, "url_test_all");
  EXPECT_EQ(events.back().payload,
            (service::Payload{{"url", url}, {"total", "8"}, {"success", "4"}, {"concurrency", "16"}}));

  // The next run reuses the connectors; a single test of one node replaces
  // its result and counts once more.
  auto before = svc->url_test_connector(svc->nodes()[1]);
  ASSERT_TRUE(before);
  auto one = svc->url_test_one("ss", url, std::nullopt);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->success);
  auto after = svc->url_test_connector(svc->nodes()[1]);
  EXPECT_EQ(before->get(), after->get());
  // The counter rises from 4 to 5 for the one additional success.
  EXPECT_EQ(svc->stats_document().counters["protocol.url_test.success"], 5u);
  EXPECT_EQ(svc->events().back().event_type, "url_test");
  EXPECT_EQ(svc->logs().back().message, "urlTest completed");
}

// An origin that holds each answer 100 ms and counts how many connections
// are open at once; a thread per connection.
class HoldingOrigin {
 public:
  // Binds a loopback listener and polls it every 50 ms from an accept thread. Each accepted
  // connection gets its own session thread, added under the mutex because the accept thread writes
  // `sessions_`.
  HoldingOrigin() {
    std::uint16_t port = 0;
    listen_fd_ = test::detail::bind_loopback(SOCK_STREAM, false, port).front();
    port_ = port;
    accept_thread_ = std::thread([this] {
      for (;;) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
          const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) {
            std::lock_guard lock(mutex_);
            sessions_.emplace_back([this, fd] { serve(fd); });
          }
        }
        // Checked after the poll, so a connection accepted in the final round still gets its
        // session before the thread exits.
        if (stopping_) return;
      }
    });
  }
  // Once the accept thread is joined, `sessions_` stops growing, so the session threads are joined
  // without the lock and only then is the listener closed.
  ~HoldingOrigin() {
    stopping_ = true;
    accept_thread_.join();
    for (auto& t : sessions_) t.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  // Highest number of connections that were being served at the same moment.
  int peak() const { return peak_.load(); }

 private:
  // One connection: counts itself open and raises the peak, then reads the request headers. It
  // holds 100 ms, answers 204 with Connection: close, and drops out of the open count before
  // waiting for the client to close.
  void serve(int fd) {
    const int now = ++open_;
    int peak = peak_.load();
    // compare_exchange_weak reloads `peak` on failure, so the loop ends once the stored peak is at
    // least `now` or the swap succeeds; for example, now = 3 and peak = 2 stores 3.
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
    // The 100 ms hold makes concurrent probes overlap, so the peak reflects how many run at once.
    std::this_thread::sleep_for(100ms);
    const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Decremented before draining, so time spent waiting for the client's close is not counted as
    // open.
    --open_;
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ::close(fd);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::atomic<int> peak_{0};
  std::mutex mutex_;
  std::vector<std::thread> sessions_;
  std::thread accept_thread_;
};

// Loopback targets are probed straight once per node, socks5 nodes included;
// no more than the concurrency at once; a task that throws keeps its node.
TEST(UrlTestInterop, DirectProbesConcurrencyAndFailedTasks) {
  HoldingOrigin origin;
  // Twelve nodes: one shadowsocks node on port 1 and eleven socks5 nodes on 1080. The target is
  // loopback, so the probes go direct and the node ports are never dialed.
  std::vector<std::string> nodes{node_json("ss", 1, "shadowsocks", R"(,"cipher":"aes-128-gcm","password":"p")")};
  for (int i = 0; i < 11; ++i) nodes.push_back(node_json(fmt::format("s{}", i), 1080, "socks5", ""));
  auto svc = make_service(nodes);
  ASSERT_TRUE(svc);
  // The first hook throws for "s3" only; the second slot stays empty here.
  svc->set_url_test_hooks_for_test({[](std::string_view tag) {
                                      if (tag == "s3") throw std::runtime_error("boom");
                                    },
                                    std::nullopt});
  // Concurrency 3 against an origin that holds each answer 100 ms.
  auto run = svc->url_test_all(fmt::format("http://127.0.0.1:{}/", origin.port()), 3000, 3);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->results.size(), 12u);
  for (const auto& r : run->results) {
    if (r.tag == "s3") {
      EXPECT_EQ(error_text(r), "control.url_test_task_failed | urlTest worker task failed: boom");
    } else {
      EXPECT_TRUE(r.success) << r.tag << ": " << error_text(r);
    }
  }
  // A peak of at least 2 shows the probes really overlapped, and at most 3 shows the bound held.
  EXPECT_GE(origin.peak(), 2);
  EXPECT_LE(origin.peak(), 3);
  EXPECT_EQ(svc->events().back().payload.at("concurrency"), "3");
  // Direct probes create no connectors, socks5 nodes included.
  EXPECT_EQ(svc->stats_document().gauges["mobile.url_test_connectors.count"], 0);

  // 100 runs as 64; an unparsable URL fails every node alike, before any dial.
  auto bad = svc->url_test_all("origin.test/", 3000, 100);
  ASSERT_TRUE(bad);
  EXPECT_EQ(svc->events().back().payload.at("concurrency"), "64");
  for (const auto& r : bad->results) EXPECT_EQ(r.error->code, "control.url_test_invalid_url");
}

// A Shadowsocks node that accepts and at once ends its side with a FIN: the
// probe fails on what it read, well before its time limit.
TEST(UrlTestInterop, NodeThatClosesAtOnceFailsTheProbe) {
  test::resolve_origin_test_to_loopback();
  test::HttpOrigin origin;
  // Per the comment above, this node closes each connection with a FIN as soon as it accepts it.
  test::MuteNode fin(true);
  const std::string members = R"(,"cipher":"aes-128-gcm","password":"quorb-test-password")";
  // Each scheme gets a fresh service, so nothing cached from the HTTP run carries into the HTTPS
  // run.
  for (const char* scheme : {"http", "https"}) {
    auto svc = make_service({node_json("ss", fin.port(), "shadowsocks", members)});
    ASSERT_TRUE(svc);
    const std::string url = fmt::format("{}://origin.test:{}/generate_204", scheme, origin.port());
    auto r = svc->url_test_one("ss", url, 5000);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->success);
    // Any error but the time-out shows the probe failed on the early close, well inside its 5000
    // ms.
    EXPECT_NE(r->error ? r->error->code : "", "control.url_test_timeout") << scheme << ": " << error_text(*r);
  }
}

// HTTPS through a node: refused with the built-in anchors, accepted when the
// probe trusts the test CA. The default URL with a node on a closed port
// fails at the node, before anything leaves the machine.
TEST(UrlTestInterop, HttpsThroughANodeAndTheDefaultUrl) {
  test::resolve_origin_test_to_loopback();
  test::TempDir dir("quorb-urltest-https-node");
  const auto cert = test::make_test_certificate(dir.path());
  test::PeerProcess https("https-origin");
  const auto script = https.write_file("origin.js", R"(
const https = require('https'); const fs = require('fs');
https.createServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) },
  (req, res) => { res.writeHead(204); res.end(); })
  .listen(0, '127.0.0.1', function () { console.log('listening ' + this.address().port); });
)");
  // Starts a Node.js HTTPS origin on an ephemeral port, serving the test certificate and key.
  https.start({"node", script.string(), cert.cert.string(), cert.key.string()});
  const std::string line = https.wait_output("listening ");
  // 10 is the length of "listening "; the rest of the line is the port.
  const int port = std::stoi(line.substr(line.find("listening ") + 10));
  test::ShadowsocksOptions so;
  so.method = "aes-128-gcm";
  so.udp = false;
  test::SsServer ss(so);
  const std::uint16_t refused = test::free_tcp_port();
  const std::string members = fmt::format(R"(,"cipher":"aes-128-gcm","password":"{}")", so.password);
  auto svc = make_service({node_json("ss", ss.port(), "shadowsocks", members),
                           node_json("refused", refused, "shadowsocks", members)});
  ASSERT_TRUE(svc);
  const std::string url = fmt::format("https://origin.test:{}/generate_204", port);
  // Without hooks the probe sees the test certificate and the TLS handshake fails; the failure
  // comes back as a result with an error, not as a failed call.
  auto refused_anchor = svc->url_test_one("ss", url, 3000);
  ASSERT_TRUE(refused_anchor);
  EXPECT_TRUE(error_text(*refused_anchor)
                  .starts_with("control.url_test_tls_handshake_failed | failed to complete outbound urlTest TLS handshake: "))
      << error_text(*refused_anchor);
  // The first hook slot is left empty and the second names the test certificate, which the probe
  // then trusts.
  svc->set_url_test_hooks_for_test({nullptr, cert.cert.string()});
  auto trusted = svc->url_test_one("ss", url, 3000);
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(trusted->success) << error_text(*trusted);
  EXPECT_EQ(trusted->http_status, 204);

  // No URL means kDefaultUrlTestUrl. The refused node fails at its own connect, so nothing is sent
  // toward that URL.
  auto fallback = svc->url_test_one("refused", std::nullopt, 3000);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->url, service::kDefaultUrlTestUrl);
  EXPECT_EQ(fallback->error->code, "control.url_test_outbound_connect_failed");
  // An unknown tag fails the call itself instead of yielding a failed result.
  auto unknown = svc->url_test_one("nope", std::nullopt, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "control.unknown_outbound");
  EXPECT_EQ(unknown.error().message, "outbound 'nope' does not exist");
}

// The automatic choice: lowest latency among the successes, earliest on ties.
TEST(UrlTestInterop, AutomaticChoiceTable) {
  // Field order is tag, url, success, latency, HTTP status, tested-at time, error.
  auto r = [](std::string tag, bool ok, std::optional<std::uint64_t> latency) {
    return service::UrlTestResult{std::move(tag), "u", ok, latency, std::nullopt, 0, std::nullopt};
  };
  // A tie at 80 ms goes to the earlier node, n1.
  EXPECT_EQ(service::auto_select_choice({r("n1", true, 80), r("n2", false, {}), r("n3", true, 80)}), "n1");
  EXPECT_EQ(service::auto_select_choice({r("n1", true, 120), r("n2", false, {}), r("n3", true, 40)}), "n3");
  // No successes gives no choice.
  EXPECT_EQ(service::auto_select_choice({r("n1", false, {}), r("n2", false, {})}), std::nullopt);
  // n1 succeeded without a latency and loses to n2 at 5 ms.
  EXPECT_EQ(service::auto_select_choice({r("n1", true, {}), r("n2", true, 5)}), "n2");
}

// The switch on a service that never started: the events of each case.
TEST(OutboundSwitch, EventTablesOfACreatedService) {
  const std::string members = R"(,"cipher":"aes-128-gcm","password":"p")";
  auto svc = make_service({node_json("ss", 9, "shadowsocks", members), node_json("ss2", 19, "shadowsocks", members)},
                          {"ss", "ss2"});
  ASSERT_TRUE(svc);
  // Reselecting the current outbound logs the start and the selection, but no applied event.
  auto same = svc->select_outbound("ss");
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(event_types(*svc), (std::vector<std::string>{"outbound_switch_started", "select_outbound"}));
  // A real change adds three events (started, applied, selection), bringing the total to five.
  auto other = svc->select_outbound("ss2");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(other->selected_outbound, "ss2");
  EXPECT_TRUE(other->outbounds[1].is_selected);
  auto events = svc->events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[2].event_type, "outbound_switch_started");
  EXPECT_EQ(events[3].event_type, "outbound_switch_applied");
  // No TCP sessions are closed because the service never started; its state stays "created".
  EXPECT_EQ(events[3].payload.at("closed_tcp_sessions"), "0");
  EXPECT_EQ(events[3].payload.at("previous_outbound"), "ss");
  EXPECT_EQ(events[4].event_type, "select_outbound");
  EXPECT_EQ(events[4].payload, (service::Payload{{"group", "proxy"}, {"selected_outbound", "ss2"}}));
  EXPECT_EQ(svc->logs().back().message, "selected outbound changed");
  EXPECT_EQ(svc->packet_runtime_status().last_outbound_switch_current, "ss2");
  EXPECT_EQ(json_name(svc->state()), "created");

  // An unknown tag records no events; the count stays at five.
  auto unknown = svc->select_outbound("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "control.unknown_outbound");
  EXPECT_EQ(svc->events().size(), 5u);

  // Without groups the switch applies and the answer is the missing group.
  auto bare = make_service({node_json("ss", 9, "shadowsocks", members), node_json("ss2", 19, "shadowsocks", members)});
  auto missing = bare->select_outbound("ss2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "runtime.internal");
  EXPECT_EQ(missing.error().message, "default outbound group is missing");
  EXPECT_EQ(bare->packet_runtime_status().selected_outbound, "ss2");
}

}  // namespace
