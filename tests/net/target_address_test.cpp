/*
 * Checks how TargetAddress::from_host sorts a host string into IPv4, IPv6 or a domain, and how it
 * prints with a port. It also checks the text each ConnectorError kind shows. A bracketed literal,
 * a three-part dotted number, a trailing space and the empty string all end up as domains.
 */
#include "net/connector_error.h"
#include "net/target_address.h"

#include <gtest/gtest.h>

namespace quorb::net {
namespace {

TEST(TargetAddress, FromHost) {
  struct Case {
    const char* host;
    TargetAddress::Kind kind;
    const char* shown;  // to_string with port 80
  } cases[] = {
      {"10.0.0.1", TargetAddress::Kind::Ipv4, "10.0.0.1:80"},
      {"::1", TargetAddress::Kind::Ipv6, "[::1]:80"},
      {"[::1]", TargetAddress::Kind::Domain, "[::1]:80"},
      {"Example.COM ", TargetAddress::Kind::Domain, "Example.COM :80"},
      {"1.2.3", TargetAddress::Kind::Domain, "1.2.3:80"},
      {"", TargetAddress::Kind::Domain, ":80"},
  };
  for (const auto& c : cases) {
    auto t = TargetAddress::from_host(c.host);
    EXPECT_EQ(t.kind(), c.kind) << c.host;
    // Only the Ipv6 kind gains brackets here; "[::1]" as a domain prints the brackets it already
    // had.
    EXPECT_EQ(t.to_string(80), c.shown) << c.host;
    // Formatting alone gives the host text without any port.
    EXPECT_EQ(fmt::format("{}", t), t.host_text()) << c.host;
  }
  EXPECT_EQ(TargetAddress::from_host("10.0.0.1").ipv4_bytes(), (TargetAddress::Ipv4Bytes{10, 0, 0, 1}));
}

TEST(ConnectorError, DisplayTexts) {
  // Each kind puts its own label before the cause's text.
  EXPECT_EQ(ConnectorError::connect(IoError(IoErrorKind::TimedOut)).to_string(), "connect failed: timed out");
  EXPECT_EQ(ConnectorError::handshake("flush failed: broken pipe").to_string(),
            "handshake failed: flush failed: broken pipe");
  EXPECT_EQ(ConnectorError::relay(IoError(IoErrorKind::WriteZero)).to_string(), "relay failed: write zero");
  EXPECT_EQ(ConnectorError::config("bad").to_string(), "config error: bad");
  EXPECT_EQ(ConnectorError::mux("gone").to_string(), "mux error: gone");
}

}  // namespace
}  // namespace quorb::net
