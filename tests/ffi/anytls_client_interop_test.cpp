// curl through the local proxy of a client whose node is AnyTLS (the
// stand-in server).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ffi/origin_hosts.h"
#include "quorb/quorb.h"
#include "support/anytls_standin.h"
#include "support/http_origin.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

TEST(AnyTlsClient, CurlThroughTheLocalProxy) {
  // Makes origin.test, the host curl asks for below, lead to the local origin, so the destination
  // name the node receives reaches the loopback HTTP server.
  quorb::test::resolve_origin_test_to_loopback();
  quorb::test::HttpOrigin origin;
  quorb::test::AnyTlsStandIn node({"--quiet-data"});
  // The node's port and certificate come from the running node; ca_cert_path lets the client
  // verify it under the sni "localhost".
  const std::string config = fmt::format(
      R"({{"tag":"anytls-node","server_addr":"127.0.0.1","server_port":{},"protocol":"anytls","password":"{}",)"
      R"("sni":"localhost","ca_cert_path":"{}","proxy_mode":"global"}})",
      node.port, quorb::test::AnyTlsStandIn::kPassword, node.cert.cert.string());
  QuorbClient* client = quorb_client_create(config.c_str());
  ASSERT_NE(client, nullptr) << quorb_last_error();
  // Port 0 asks for any free port and the call returns the bound one; a result not above zero is a
  // failure whose text quorb_last_error gives.
  const int port = quorb_local_proxy_start(client, "127.0.0.1:0");
  ASSERT_GT(port, 0) << quorb_last_error();

  quorb::test::TempDir out("quorb-anytls-curl");
  const int body = 300000;
  // The -w format prints each transfer's status code followed by a space, which is why the
  // expected output is three codes each with a trailing space; --socks5-hostname hands origin.test
  // to the proxy unresolved.
  std::vector<std::string> argv{"curl", "-sS", "--noproxy", "", "--max-time", "20", "-w", "%{http_code} ",
                                "--socks5-hostname", fmt::format("127.0.0.1:{}", port)};
  // Each of the three URLs gets its own -o file, so each body can be checked by its index.
  for (int i = 0; i < 3; ++i) {
    argv.push_back("-o");
    argv.push_back(out.file(fmt::format("body{}", i)).string());
    argv.push_back(fmt::format("http://origin.test:{}/bytes?n={}", origin.port(), body));
  }
  auto r = quorb::test::run_command(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "200 200 200 ");
  // Each saved body must equal pattern_bytes of the same 300000-byte length, so a short or
  // mixed-up body fails at its own index i.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(quorb::test::read_file(out.file(fmt::format("body{}", i))), quorb::test::pattern_bytes(body)) << i;
  // Through the node: its streams named the origin, on one session.
  EXPECT_NE(node.wait(fmt::format("open dest=origin.test:{}", origin.port())), "");
  EXPECT_EQ(node.sessions_after(1), 1u);

  // The proxy is stopped, and must report 0, before the client handle is destroyed.
  EXPECT_EQ(quorb_local_proxy_stop(client), 0);
  quorb_client_destroy(client);
}

}  // namespace
