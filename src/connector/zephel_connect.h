#pragma once
// connect_stream and relay_udp of a Zephel node: streams on pooled sessions,
// and datagrams on one cached session per destination.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.h"
#include "base/clock.h"
#include "connector/outbound_kind.h"
#include "connector/proxy_connector.h"
#include "protocol/zephel/carrier.h"
#include "protocol/zephel/zephel_stream.h"

namespace quorb::connector {

namespace zephel = protocol::zephel;

// Trimmed; empty gives none; a leading "/" is added when missing.
std::optional<std::string> normalize_request_path(const std::optional<std::string>& path);

// Bytes 0-7: nanoseconds since the Unix epoch (low 64 bits, little-endian);
// 8-11: the first up to 4 ticket bytes; 12-15: low 32 bits (little-endian) of
// n ^ (n >> 17) for a second reading n.
zephel::ZephelSessionId zephel_session_id(ByteView ticket_id, const Clock& clock);

zephel::ZephelSessionSettings zephel_session_settings(const ZephelKind& kind, const Clock& clock);
zephel::ZephelHttp2CarrierConfig zephel_carrier_config(const ZephelKind& kind,
                                                       const boost::asio::ip::tcp::endpoint& server,
                                                       const Clock& clock);

// The UDP exchange's time limit for a cache key "host:port": 1 s when the
// text after the first ':' is port 443, else 10 s.
std::chrono::steady_clock::duration zephel_udp_time_limit(std::string_view key);

struct ZephelUdpEntry {
  std::unique_ptr<zephel::ZephelCarrierSession> carrier;
  std::chrono::steady_clock::time_point refreshed_at;
  std::uint64_t stream_id = 0;
};

class ZephelUdpSessionCache {
 public:
  AsyncMutex mutex;  // held for a whole exchange
  std::unordered_map<std::string, ZephelUdpEntry> entries;
};

// The node's settings are kind; the connector gives its name, address and pools.
boost::asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_zephel_stream(const ProxyConnector& connector,
                                                                                   const ZephelKind& kind,
                                                                                   net::TargetAddress address,
                                                                                   std::uint16_t port);

boost::asio::awaitable<ConnectorResult<Bytes>> zephel_relay_udp(const ProxyConnector& connector,
                                                                const ZephelKind& kind, std::string host,
                                                                std::uint16_t port, Bytes payload);

}  // namespace quorb::connector
