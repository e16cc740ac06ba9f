#pragma once
// The obfs-http plug-in layer: an HTTP request in front of the first bytes
// sent, an HTTP response header in front of the first bytes received.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "protocol/shadowsocks/error.h"

namespace quorb::protocol::shadowsocks {

enum class ObfsModeKind : std::uint8_t { Http, Tls, Websocket, Quic, Custom };

struct ObfsMode {
  ObfsModeKind kind = ObfsModeKind::Http;
  std::string custom;  // the mode's text for Custom
};

// The plug-in settings of a node; the layer reads only mode and options.
struct ObfsHttpConfig {
  std::vector<std::string> args;
  std::optional<std::string> plugin;
  std::optional<ObfsMode> mode;
  std::map<std::string, std::string> options;  // "host", "path"
  std::uint16_t port = 0;
};

struct ObfsHttpSettings {
  std::string host;
  std::string path;
};

inline constexpr std::string_view kObfsDefaultHost = "www.bing.com";
// A response header that has not ended within this many bytes is refused.
inline constexpr std::size_t kObfsMaxResponseHeader = 16384;

// Host and path when the layer is active (mode Http), else nothing.
std::optional<ObfsHttpSettings> obfs_http_settings(const std::optional<ObfsHttpConfig>& config);
// The request with the HTTP request in front when the layer is active.
Bytes obfs_http_wrap_request(const std::optional<ObfsHttpConfig>& config, ByteView request);

// Length of the response header at the start of buf, "\r\n\r\n" included;
// nothing while it has not ended.
SsResult<std::optional<std::size_t>> obfs_http_response_header_len(ByteView buf);

}  // namespace quorb::protocol::shadowsocks
