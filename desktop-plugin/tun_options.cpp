/*
 * Turns the JSON texts handed to the plug-in into TunOptions and ConfigSummary. parse_object
 * refuses anything but a JSON object, and members are then read leniently: wrong types leave
 * defaults or empty lists instead of failing. Address entries go through parse_cidr, which uses
 * read_decimal for the prefix length. read_tun_options fails unless enabled ends up true, and it
 * checks this only after every member is read.
 */
#include "tun_options.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace quorb::plugin {
namespace {

using nlohmann::json;

std::expected<json, PlatformError> parse_object(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(PlatformError{e.what()});
  }
  // Arrays, strings and other scalars parse fine but are refused here, since both readers look up
  // members.
  if (!doc.is_object()) return std::unexpected(PlatformError{"expected JSON object"});
  return doc;
}

// A list member whose every element is a text; otherwise empty.
std::vector<std::string> text_list(const json& doc, const char* key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const json& item : *it) {
    // One non-text element empties the whole list, e.g. ["a", 1] gives no entries.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// An optional sign and digits only, within int64.
bool read_decimal(std::string_view text, std::int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // The magnitude limit is 2^63 for a negative number and 2^63-1 otherwise, so INT64_MIN itself
  // parses.
  std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // v*10+d exceeds limit exactly when v > (limit-d)/10; e.g. for 9223372036854775808, v is
    // 922337203685477580 before the last digit and (limit-8)/10 is 922337203685477579, so the text
    // is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Unsigned negation followed by the conversion gives the negative value; v = 2^63 yields
  // INT64_MIN.
  out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

}  // namespace

Cidr parse_cidr(std::string_view entry) {
  // Split at "/" at most once, empty pieces dropped and not counted.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The loop stops once one piece is kept, so all text after that slash, further slashes included,
  // becomes the second piece: a/b/c gives a and b/c, and b/c then fails read_decimal.
  for (std::size_t i = 0; i < entry.size() && pieces.size() < 1; ++i) {
    if (entry[i] != '/') continue;
    if (i > start) pieces.push_back(entry.substr(start, i - start));
    start = i + 1;
  }
  if (start < entry.size()) pieces.push_back(entry.substr(start));

  Cidr out;
  out.raw = std::string(entry);
  out.address = std::string(pieces.empty() ? entry : pieces[0]);
  std::int64_t prefix = 0;
  if (pieces.size() == 2 && read_decimal(pieces[1], prefix)) out.prefix = prefix;
  else out.prefix = out.address.find(':') != std::string::npos ? 128 : 32;
  return out;
}

std::expected<TunOptions, PlatformError> read_tun_options(std::string_view json_text) {
  auto doc = parse_object(json_text);
  if (!doc) return std::unexpected(doc.error());
  TunOptions out;
  if (auto it = doc->find("enabled"); it != doc->end() && it->is_boolean()) out.enabled = it->get<bool>();
  if (auto it = doc->find("mtu"); it != doc->end()) {
    // Only integers that fit int64 are taken; an unsigned value above INT64_MAX, a float or a
    // string leaves mtu at its default.
    if (it->is_number_integer() && (!it->is_number_unsigned() || it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
      out.mtu = it->get<std::int64_t>();
  }
  for (const std::string& entry : text_list(*doc, "address")) out.addresses.push_back(parse_cidr(entry));
  out.dnsServers = text_list(*doc, "dns_servers");
  out.routes = text_list(*doc, "routes");
  // enabled is tested after the other members are read, so a disabled config fails whatever the
  // rest holds.
  if (!out.enabled) return std::unexpected(PlatformError{"macOS createUtun called with tun.enabled=false"});
  return out;
}

std::expected<ConfigSummary, PlatformError> read_config_summary(std::string_view json_text) {
  auto doc = parse_object(json_text);
  if (!doc) return std::unexpected(doc.error());
  ConfigSummary out;
  auto nodes = doc->find("nodes");
  // A missing or non-array nodes member gives an empty server list, not an error.
  if (nodes == doc->end() || !nodes->is_array()) return out;
  for (const json& node : *nodes)
    if (!node.is_object()) return out;
  for (const json& node : *nodes) {
    // The first of these keys that holds a non-empty string wins; a node with none of them adds no
    // server.
    for (const char* key : {"server_addr", "server", "serverAddr"}) {
      auto it = node.find(key);
      if (it != node.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        out.servers.push_back(it->get<std::string>());
        break;
      }
    }
  }
  return out;
}

}  // namespace quorb::plugin
