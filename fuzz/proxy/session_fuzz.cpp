// The local proxy's session negotiation as a whole: SOCKS5 or HTTP bytes from
// a client over an in-memory stream, through routing to an upstream that
// fails at once. Every input must end the session (no hang) without a crash,
// and a reply is either a SOCKS5 reply or an HTTP status line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/pipe_stream.h"
#include "policy/rules.h"
#include "proxy/session.h"

namespace {

using namespace quorb;
namespace asio = boost::asio;

// Refused before any I/O: an HTTPUpgrade transport has no live relay.
connector::ProxyConnector failing_node() {
  connector::TrojanTransportConfig t;
  t.transport = transport::TransportKind::HttpUpgrade;
  return connector::ProxyConnector("fuzz", {"node.test", connector::TrojanKind{"pw", t}, 8388});
}

asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> refuse_direct(std::string, std::uint16_t,
                                                                        std::optional<asio::ip::tcp::endpoint>) {
  co_return std::unexpected(net::ConnectorError::connect(IoError(IoErrorKind::ConnectionRefused)));
}

proxy::SessionShared& shared() {
  static proxy::SessionShared* s = [] {
    policy::PolicyConfig config;
    config.mode = policy::ProxyMode::Rule;
    config.default_action = policy::RuleAction::proxy();
    config.rule_sets.push_back(policy::RuleSet{
        "fuzz",
        {policy::Rule{"deny", policy::MatchExpr::domain_suffix("blocked.test"), policy::RuleAction::reject()},
         policy::Rule{"local", policy::MatchExpr::domain_keyword("direct"), policy::RuleAction::direct()}}});
    auto* out = new proxy::SessionShared{
        std::make_shared<connector::ConnectorCell>(failing_node()),
        std::make_shared<policy::SharedPolicy>(std::move(config)), std::make_shared<proxy::LocalProxyStats>(),
        nullptr, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1080),
        std::chrono::seconds(proxy::kNegotiationLimitSeconds), refuse_direct};
    return out;
  }();
  return *s;
}

asio::awaitable<void> client_side(net::ProxyStreamPtr app, ByteView input, Bytes* answer) {
  (void)co_await net::write_all(*app, input);
  (void)co_await app->shutdown();
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await app->read(buf);
    if (!n || *n == 0) break;
    answer->insert(answer->end(), buf, buf + *n);
  }
}

asio::awaitable<void> proxy_side(net::ProxyStreamPtr client, bool* ended) {
  proxy::ActiveConnection active(nullptr);
  (void)co_await proxy::handle_client_stream(std::move(client), {}, shared(), active);
  *ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  auto [app, client] = net::make_pipe_streams(64 * 1024);
  Bytes answer;
  bool ended = false;
  asio::co_spawn(io, client_side(std::move(app), ByteView(data, size), &answer), asio::detached);
  asio::co_spawn(io, proxy_side(std::move(client), &ended), asio::detached);
  io.restart();
  io.run();
  if (!ended) std::abort();
  if (!answer.empty()) {
    // A SOCKS5 client hears 05 first; an HTTP client a status line.
    const bool socks = answer[0] == 5;
    const bool http = answer.size() >= 9 && std::equal(answer.begin(), answer.begin() + 9, "HTTP/1.1 ");
    if (!socks && !http) std::abort();
  }
  return 0;
}
