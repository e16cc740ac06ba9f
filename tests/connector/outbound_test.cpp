// The outbound made for each kind: its name is the kind's protocol name, and
// a plain TCP connect is refused exactly where a stream layer is needed.
#include <gtest/gtest.h>

#include "connector/outbound.h"
#include "connector/proxy_connector.h"

namespace quorb::connector {
namespace {

TEST(Outbound, OnePerKind) {
  TrojanTransportConfig tls;
  tls.tls_enabled = true;
  struct Row {
    OutboundKind kind;
    std::string refusal;  // empty: plain TCP serves the node
  };
  const Row rows[] = {
      {RawTcp{}, ""},
      {RawTcpTarget{Bytes{1, 2}}, ""},
      {ShadowsocksKind{}, "config error: Shadowsocks needs its encrypted stream; call connect_stream() instead"},
      {TrojanKind{"pw", {}}, ""},
      {TrojanKind{"pw", tls}, "config error: configured transport requires connect_stream() live dialing"},
      {VlessKind{}, "config error: VLESS response headers require connect_stream() instead"},
      {VmessKind{}, "config error: VMess uses encrypted streams; call connect_stream() instead"},
      {AnyTlsKind{}, "config error: AnyTLS uses multiplexed streams; call connect_stream() instead"},
      {ZephelKind{}, "config error: Zephel uses multiplexed streams; call connect_stream() instead"},
  };
  for (const auto& row : rows) {
    const auto outbound = make_outbound(row.kind);
    ASSERT_TRUE(outbound);
    EXPECT_EQ(outbound->name(), protocol_name(row.kind));
    const auto refusal = outbound->plain_connect_refusal();
    EXPECT_EQ(refusal ? refusal->to_string() : "", row.refusal) << protocol_name(row.kind);
    const ProxyConnector c("unit", {"127.0.0.1", row.kind, 9});
    EXPECT_EQ(c.outbound().name(), protocol_name(row.kind));
    EXPECT_EQ(&ProxyConnector(c).outbound(), &c.outbound());
  }
}

}  // namespace
}  // namespace quorb::connector
