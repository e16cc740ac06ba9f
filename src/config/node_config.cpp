/*
 * Holds text helpers that treat blank optional strings as absent, and the node methods that decide
 * whether a node uses reality and assemble its settings. reality_config gates on uses_reality,
 * then fills each field from the first non-blank source, falling back to fixed defaults for
 * fingerprint, key share and spider path. Node lists convert through the generic record codec.
 */
#include "config/node_config.h"

#include "base/text.h"
#include "base/utf8.h"

namespace quorb::config {

std::optional<std::string> non_blank_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool has_text(const std::optional<std::string>& text) { return text && !trim_white_space(*text).empty(); }

// Returns the first non-blank comma-separated piece, trimmed; " , abc, def" gives "abc", and a
// list of only blanks gives none.
std::optional<std::string> first_list_item(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view piece = trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) return std::string(piece);
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

bool QuorbMobileNodeConfig::security_is(std::string_view word) const {
  return security && ascii_iequal(trim_white_space(*security), word);
}

// Any one reality field with text, a nonzero port, or a transport reality value turns this on,
// whatever security says.
bool QuorbMobileNodeConfig::uses_reality() const {
  return security_is("reality") || has_text(reality_server_addr) ||
         (reality_server_port && *reality_server_port != 0) || has_text(reality_public_key) ||
         has_text(reality_short_id) || has_text(reality_keyshare) || has_text(reality_spider_x) ||
         (transport && transport->reality);
}

std::optional<std::string> QuorbMobileNodeConfig::reality_server_name() const {
  static const std::optional<std::string> kNone;
  // The candidates are tried in order, sni first and host last; kNone stands in when there is no
  // transport.
  for (const auto* candidate :
       {&sni, &reality_server_addr, &server_name, &tls_server_name, transport ? &transport->tls_sni : &kNone, &host}) {
    if (auto name = non_blank_text(*candidate)) return name;
  }
  return std::nullopt;
}

std::optional<TrojanRealityConfig> QuorbMobileNodeConfig::reality_config() const {
  if (!uses_reality()) return std::nullopt;
  TrojanRealityConfig r;
  // A missing server name or public key becomes an empty string rather than failing here.
  r.server_name = reality_server_name().value_or("");
  r.public_key = non_blank_text(reality_public_key).value_or("");
  // Only the first item of a comma-separated short-id list is used.
  r.short_id = first_list_item(reality_short_id).value_or("");
  auto fp = non_blank_text(fingerprint);
  if (!fp) fp = non_blank_text(tls_fingerprint);
  r.fingerprint = fp.value_or("chrome");
  r.keyshare = non_blank_text(reality_keyshare).value_or("x25519");
  r.spider_x = non_blank_text(reality_spider_x).value_or("/");
  return r;
}

json::Result<std::vector<QuorbMobileNodeConfig>> read_node_list(const json::Value& v) {
  return json::from_value<std::vector<QuorbMobileNodeConfig>>(v);
}

json::Value node_list_to_value(const std::vector<QuorbMobileNodeConfig>& nodes) { return json::to_value(nodes); }

}  // namespace quorb::config
