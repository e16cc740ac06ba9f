// Reading the ingress settings from a node's settings map.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "connector/coilpath/carrier.h"
#include "net/protected_dial.h"

namespace quorb::connector::coilpath {
namespace {

// True when the text is empty after trim_white_space, so "  " counts as blank; used for the path,
// JSON and host values.
bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// Only space, tab, line feed, form feed and carriage return (vertical tab is content).
bool ascii_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

// Reads the file in 16 KiB chunks until read returns 0, so the whole file comes back, and an empty
// file gives an empty string; open and read failures become IoError.
IoResult<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it, so the reported error is the read's.
      const int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// from_json, then compile: the profile and its digest.
Result<std::pair<pc::ProfileDocument, pc::Bytes32>, pc::CoilPathIngressError> load_profile(ByteView bytes) {
  // Parse failures are reported as protocol errors and compile failures as profile errors; of the
  // compiled result only the digest is kept, alongside the parsed document.
  auto doc = pc::ProfileDocument::from_json(bytes);
  if (!doc) return fail(pc::CoilPathIngressError::protocol(doc.error()));
  auto compiled = doc->compile();
  if (!compiled) return fail(pc::CoilPathIngressError::profile(compiled.error()));
  return std::make_pair(std::move(*doc), compiled->profile_digest);
}

// Null means the key is absent, which callers treat differently from a key that is present but
// blank.
const std::string* find(const CoilPathSettingsMap& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

bool coilpath_listen_addr_allowed(const boost::asio::ip::tcp::endpoint& addr) {
  return addr.address().is_loopback();
}

// Returns an empty optional when neither profile key is set, meaning the node has no CoilPath
// ingress; any other gap or bad value is an error string. Keys are checked in a fixed order, so
// the first problem found is the one reported.
Result<std::optional<CoilPathLocalProxySettings>, std::string> CoilPathLocalProxySettings::from_node_settings(
    const CoilPathSettingsMap& map) {
  const std::string* path = find(map, "coilpath_profile_path");
  const std::string* json = find(map, "coilpath_profile_json");
  // Blankness is checked before exclusivity, so a blank profile_path with a valid profile_json
  // reports the blank path, not the conflict.
  if (path && blank(*path)) return fail(std::string("CoilPath profile_path must be non-empty"));
  if (json && blank(*json)) return fail(std::string("CoilPath profile_json must be non-empty"));
  if (path && json) return fail(std::string("CoilPath profile_path and profile_json are mutually exclusive"));
  if (!path && !json) return std::optional<CoilPathLocalProxySettings>();

  CoilPathLocalProxySettings s;
  if (path) {
    auto bytes = read_whole_file(*path);
    if (!bytes) return fail(fmt::format("read CoilPath profile '{}': {}", *path, bytes.error().to_string()));
    auto loaded = load_profile(as_bytes(*bytes));
    if (!loaded) return fail(fmt::format("load CoilPath profile '{}': {}", *path, loaded.error().to_string()));
    std::tie(s.profile, s.profile_digest) = std::move(*loaded);
  } else {
    auto loaded = load_profile(as_bytes(*json));
    if (!loaded) return fail(fmt::format("load inline CoilPath profile: {}", loaded.error().to_string()));
    std::tie(s.profile, s.profile_digest) = std::move(*loaded);
  }

  const std::string* listen = find(map, "coilpath_tcp_ingress_listen_addr");
  auto addr = net::parse_socket_addr(listen ? *listen : std::string("127.0.0.1:0"));
  if (!addr) return fail(std::string("invalid CoilPath local-proxy listen addr: invalid socket address syntax"));
  // The ingress relays to any target under the node's identity: never open it to the network.
  if (!coilpath_listen_addr_allowed(*addr)) {
    return fail(std::string(
        "invalid CoilPath local-proxy listen addr: CoilPath ingress must listen on a loopback address"));
  }
  s.listen_addr = *addr;

  // Every required key is checked for presence before any value's content, so a missing CA path is
  // reported even when the host is blank.
  const std::string* host = find(map, "coilpath_server_host");
  if (!host) return fail(std::string("missing CoilPath server host"));
  const std::string* port = find(map, "coilpath_server_port");
  if (!port) return fail(std::string("missing CoilPath server port"));
  auto port_value = parse_decimal<std::uint16_t>(*port);
  if (!port_value) return fail(fmt::format("invalid CoilPath server port: {}", decimal_fault_text(port_value.error())));
  const std::string* ca = find(map, "coilpath_ca_cert_path");
  if (!ca) return fail(std::string("missing CoilPath CA cert path"));
  const std::string* meta = find(map, "coilpath_target_meta");
  if (!meta) return fail(std::string("missing CoilPath target meta"));
  std::size_t max_connections = kCoilPathDefaultMaxConnections;
  if (const std::string* max = find(map, "coilpath_tcp_ingress_max_connections")) {
    auto value = parse_decimal<std::size_t>(*max);
    if (!value) return fail(fmt::format("invalid CoilPath max connections: {}", decimal_fault_text(value.error())));
    max_connections = *value;
  }
  if (blank(*host)) return fail(std::string("CoilPath server host must be non-empty"));
  // Target meta is opaque bytes, so only ASCII whitespace makes it blank: a value of a single
  // vertical tab, or of a non-ASCII byte, passes.
  if (ascii_blank(*meta)) return fail(std::string("CoilPath target meta must be non-empty opaque bytes"));
  if (max_connections == 0) return fail(std::string("CoilPath max connections must be greater than zero"));

  s.server_host = *host;
  s.server_port = *port_value;
  s.ca_cert_path = *ca;
  // Copied byte for byte, including any surrounding whitespace, since only blankness was tested.
  s.target_meta.assign(meta->begin(), meta->end());
  s.max_connections = max_connections;
  return std::optional<CoilPathLocalProxySettings>(std::move(s));
}

}  // namespace quorb::connector::coilpath
