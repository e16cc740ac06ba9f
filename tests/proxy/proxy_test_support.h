#pragma once
// Shared pieces of the local proxy tests: an event recorder, a running
// proxy, and small blocking SOCKS5 clients (the test nodes: test_nodes.h).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/connector_error.h"
#include "policy/rules.h"
#include "proxy/events.h"
#include "proxy/local_proxy.h"
#include "support/test_socket.h"
#include "test_nodes.h"

namespace quorb::proxy::test {

using quorb::test::TestSocket;

// Keeps every event; waits for one that matches.
class RecordingSink final : public LocalProxyEventSink {
 public:
  void on_event(const LocalProxyEvent& event) override;
  std::vector<LocalProxyEvent> events() const;
  // Waits (up to 10 s) until pred holds for some recorded event; that event.
  std::optional<LocalProxyEvent> wait_for(const std::function<bool(const LocalProxyEvent&)>& pred) const;

  template <class V>
  std::vector<V> all() const {
    std::vector<V> out;
    for (const auto& e : events())
      if (auto* v = std::get_if<V>(&e.value)) out.push_back(*v);
    return out;
  }
  template <class V>
  std::optional<V> wait_for_kind(const std::function<bool(const V&)>& pred = nullptr) const {
    auto e = wait_for([&](const LocalProxyEvent& ev) {
      auto* v = std::get_if<V>(&ev.value);
      return v && (!pred || pred(*v));
    });
    if (!e) return std::nullopt;
    return std::get<V>(e->value);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<LocalProxyEvent> events_;
};

// A LocalProxy started on 127.0.0.1:0 (or listen) on the test runtime,
// stopped at the end.
struct RunningProxy {
  RunningProxy(connector::ProxyConnector node, policy::PolicyConfig config, bool with_sink = true,
               std::string listen = "127.0.0.1:0");
  ~RunningProxy();
  std::shared_ptr<RecordingSink> sink;
  std::unique_ptr<LocalProxy> proxy;
  std::uint16_t port = 0;
  // Waits (up to 10 s) until no session is left.
  void wait_idle() const;
  std::uint64_t counter(const std::string& name) const { return proxy->stats_snapshot().counters.at(name); }
};

policy::PolicyConfig global_mode();
// Rule mode with no rules and the given default action.
policy::PolicyConfig rule_mode_default(policy::RuleAction action);

// SOCKS5 greeting and CONNECT to an address of type 1, 3 or 4 (host is the
// dotted IPv4, the domain, or 16 raw bytes); the 10-byte reply.
std::string socks5_connect(TestSocket& s, std::uint8_t atyp, std::string_view host, std::uint16_t port);
// The bytes of a SOCKS5 UDP request header plus payload for an IPv4 target.
std::string socks5_udp_ipv4(std::string_view ip4_dotted, std::uint16_t port, std::string_view payload);
std::string socks5_udp_domain(std::string_view domain, std::uint16_t port, std::string_view payload);

// A TCP socket listening on 127.0.0.1 at a port the system chose; the
// socket, with the port in *port.
int listen_on_loopback(std::uint16_t* port, int backlog = 4);

// Bytes until the peer closes (EOF or reset); never throws on a reset.
std::string read_until_close(TestSocket& s);

// Polls until cond holds or the limit passes; the final value of cond.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quorb::proxy::test
