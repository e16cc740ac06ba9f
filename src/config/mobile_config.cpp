/*
 * Turns mobile configuration text into a validated input in four steps: parse it into a generic
 * JSON tree, rewrite that tree in place, read the typed record, then validate it. The rewrite
 * folds enum-like strings to snake case and moves alternate or camelCase keys to their canonical
 * names. It also copies fields from a node's runtime-detail object when the node lacks them. The
 * digest is FNV-1a over the typed record's canonical JSON, not over the raw text, so inputs that
 * differ only in aliases or key order can share a digest.
 */
#include "config/mobile_config.h"

#include <array>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "config/validate.h"

namespace quorb::config {
namespace {

bool is_ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Only string values are folded; a value of another type is left as it is for the typed read to
// judge.
void fold_member(json::Value& object, std::string_view name) {
  auto it = object.find(name);
  if (it != object.end() && it->is_string()) *it = to_snake_case(it->get_ref<const std::string&>());
}

// A missing member and an explicit null count the same, so a null never blocks an alias or a lift.
bool present(const json::Value& object, std::string_view name) {
  auto it = object.find(name);
  return it != object.end() && !it->is_null();
}

// Copies the first non-null source unless the node holds a non-null member.
void lift(json::Value& node, const json::Value& detail, std::string_view member,
          std::span<const std::string_view> sources) {
  if (present(node, member)) return;
  for (std::string_view s : sources) {
    // Each table pads its unused slots with empty views, so the first empty one ends the list.
    if (s.empty()) break;
    auto it = detail.find(s);
    if (it != detail.end() && !it->is_null()) {
      // The value is copied, so the detail object keeps all of its members.
      node[std::string(member)] = *it;
      return;
    }
  }
}

// Three fixed source slots let the tables below be constexpr; the order of the sources sets their
// priority, e.g. "cipher" is tried before "method".
struct Lift {
  std::string_view member;
  std::array<std::string_view, 3> sources;  // unused slots empty
};

constexpr Lift kShadowsocksLifts[] = {{"cipher", {"cipher", "method"}}, {"password", {"password"}}};
constexpr Lift kPasswordLifts[] = {{"password", {"password"}}};
constexpr Lift kZephelLifts[] = {{"zephel_psk", {"zephel_psk", "psk", "password"}}};
constexpr Lift kVlessLifts[] = {{"uuid", {"uuid", "id"}}, {"flow", {"flow"}}, {"security", {"security"}}};
constexpr Lift kVmessLifts[] = {{"uuid", {"uuid", "id"}}, {"cipher", {"security", "cipher"}}};
constexpr Lift kUserLifts[] = {{"username", {"username"}}, {"password", {"password"}}};
// Applied to every node that has a runtime-detail object, after the protocol's own.
constexpr Lift kCommonLifts[] = {
    {"tls_server_name", {"tls_server_name", "server_name", "sni"}},
    {"server_name", {"serverName"}},
    {"tls_alpn", {"alpn", "tls_alpn"}},
    {"host", {"host"}},
    {"path", {"path"}},
    {"service_name", {"service_name", "serviceName"}},
    {"allow_insecure", {"allow_insecure", "allowInsecure"}},
};

// The lifts that depend on the node's folded protocol.
std::span<const Lift> protocol_lifts(std::string_view protocol) {
  // Compares against folded names, so this runs after fold_member. An unknown or missing protocol
  // gets no protocol lifts, but the common lifts still run.
  if (protocol == "shadowsocks") return kShadowsocksLifts;
  if (protocol == "trojan" || protocol == "anytls" || protocol == "vontarelay") return kPasswordLifts;
  if (protocol == "zephel") return kZephelLifts;
  if (protocol == "vless") return kVlessLifts;
  if (protocol == "vmess") return kVmessLifts;
  if (protocol == "socks5" || protocol == "http") return kUserLifts;
  return {};
}

void lift_runtime_detail(json::Value& node) {
  // When the snake-case key exists but is not an object, the camelCase key is not tried.
  auto it = node.find("runtime_detail");
  if (it == node.end()) it = node.find("runtimeDetail");
  if (it == node.end() || !it->is_object()) return;
  // The copy is needed because the lifts write into the node, which can invalidate it.
  const json::Value detail = *it;  // the node changes under the lifts
  std::string protocol;
  if (auto p = node.find("protocol"); p != node.end() && p->is_string()) protocol = p->get<std::string>();
  // Protocol lifts run first; since lift never overwrites a non-null member, the first table to
  // fill a member wins.
  for (const Lift& l : protocol_lifts(protocol)) lift(node, detail, l.member, l.sources);
  for (const Lift& l : kCommonLifts) lift(node, detail, l.member, l.sources);
}

void rewrite_transport(json::Value& t) {
  // The same alias calls as for nodes, applied to the transport object and then to its nested
  // reality object.
  canonicalize_key(t, "transport", {"network", "type"});
  canonicalize_key(t, "ws_host", {"host"});
  canonicalize_key(t, "ws_path", {"path"});
  canonicalize_key(t, "grpc_service_name", {"serviceName", "service_name"});
  canonicalize_key(t, "tls_sni", {"sni", "serverName", "server_name"});
  canonicalize_key(t, "tls_alpn", {"alpn", "tlsAlpn"});
  canonicalize_key(t, "tls_fingerprint", {"fingerprint", "tlsFingerprint"});
  canonicalize_key(t, "allow_insecure", {"allowInsecure"});
  canonicalize_key(t, "ca_cert_path", {"caCertPath", "tls_ca_cert_path"});
  canonicalize_key(t, "reality", {"realitySettings", "reality_settings"});
  if (auto r = t.find("reality"); r != t.end() && r->is_object()) {
    canonicalize_key(*r, "server_name", {"serverName"});
    canonicalize_key(*r, "public_key", {"publicKey", "public-key", "password"});
    canonicalize_key(*r, "short_id", {"shortId", "short-id"});
    canonicalize_key(*r, "spider_x", {"spiderX"});
  }
  // security is converted only when tls_enabled is absent or null, and it is then always removed.
  // A string is compared to "tls" ignoring case, so " TLS " gives true and "reality" gives false;
  // a non-string value is dropped without setting the flag.
  if (!present(t, "tls_enabled")) {
    if (auto s = t.find("security"); s != t.end()) {
      json::Value removed = std::move(*s);
      t.erase(s);
      if (removed.is_string()) {
        t["tls_enabled"] = ascii_iequal(trim_white_space(removed.get_ref<const std::string&>()), "tls");
      }
    }
  }
  // This runs after aliasing, so an existing host or ws_host wins. The fallback checks "Host"
  // before "host", and headers stays in place.
  if (!present(t, "ws_host")) {
    if (auto h = t.find("headers"); h != t.end() && h->is_object()) {
      auto host = h->find("Host");
      if (host == h->end()) host = h->find("host");
      if (host != h->end() && !host->is_null()) t["ws_host"] = *host;
    }
  }
}

// The order matters: protocol is aliased and folded before the lifts pick their table. Lifts run
// before the camelCase aliases below, so a runtime-detail value beats a top-level alias. For
// example, with only tlsServerName on the node and sni in the detail, the node gets the sni value
// and tlsServerName is erased.
void rewrite_node(json::Value& node) {
  canonicalize_key(node, "tag", {"name"});
  canonicalize_key(node, "server_addr", {"server", "serverAddr"});
  canonicalize_key(node, "server_port", {"port", "serverPort"});
  canonicalize_key(node, "protocol", {"type"});
  canonicalize_key(node, "encryption", {"vlessEncryption"});
  fold_member(node, "protocol");
  lift_runtime_detail(node);
  canonicalize_key(node, "tls_server_name", {"tlsServerName"});
  canonicalize_key(node, "server_name", {"serverName"});
  canonicalize_key(node, "tls_alpn", {"tlsAlpn"});
  canonicalize_key(node, "tls_fingerprint", {"tlsFingerprint"});
  canonicalize_key(node, "reality_server_addr", {"realityServerAddr"});
  canonicalize_key(node, "reality_server_port", {"realityServerPort"});
  canonicalize_key(node, "reality_public_key", {"realityPublicKey", "public_key", "publicKey", "public-key"});
  canonicalize_key(node, "reality_short_id", {"realityShortId", "short_id", "shortId", "short-id"});
  canonicalize_key(node, "reality_keyshare", {"realityKeyshare", "realityKeyShare"});
  canonicalize_key(node, "reality_spider_x", {"realitySpiderX", "spiderX"});
  canonicalize_key(node, "service_name", {"serviceName"});
  canonicalize_key(node, "allow_insecure", {"allowInsecure"});
  canonicalize_key(node, "padding_scheme", {"paddingScheme"});
  canonicalize_key(node, "ca_cert_path", {"caCertPath"});

  auto t = node.find("transport");
  if (t == node.end() || !t->is_object()) return;
  // This must come before rewrite_transport, which removes the transport's security member. Only
  // "tls" or "reality" is copied, trimmed and lowercased; e.g. " Reality " becomes "reality".
  if (!present(node, "security")) {
    if (auto s = t->find("security"); s != t->end() && s->is_string()) {
      const std::string word = ascii_lower(trim_white_space(s->get_ref<const std::string&>()));
      if (word == "tls" || word == "reality") node["security"] = word;
    }
  }
  rewrite_transport(*t);
}

// Both the JSON parse and the typed read report under this one code, with the reader's message
// appended.
QuorbError parse_error(std::string reason) {
  return QuorbError("config.invalid_json", fmt::format("invalid mobile config json: {}", reason), "mobile.parse");
}

}  // namespace

// Trace "Bypass-CN": 'B' becomes "b", "ypass" follows, '-' adds one '_', then "CN" gives "cn", for
// "bypass_cn". Leading separators add nothing, and a run like "--" adds one '_', because written
// resets after each separator.
std::string to_snake_case(std::string_view text) {
  text = trim_white_space(text);
  std::string out;
  out.reserve(text.size() + 4);
  bool written = false;
  bool lower = false;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '.') {
      if (written) out += '_';
      written = lower = false;
    } else if (c >= 'A' && c <= 'Z') {
      if (lower) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
      written = true;
      lower = false;
    } else {
      out += c;
      written = true;
      lower = is_ascii_lower_or_digit(c);
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  // A replacement applies only when it matches the whole result, never a part of it.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kReplacements{{
      {"i_o_s", "ios"},
      {"mac_o_s", "macos"},
      {"bypass_c_n", "bypass_cn"},
      {"bypass_l_a_n", "bypass_lan"},
      // "iOS" and "macOS" fold to these, which no platform name matches.
      {"i_os", "ios"},
      {"mac_os", "macos"},
  }};
  for (const auto& [from, to] : kReplacements) {
    if (out == from) return std::string(to);
  }
  return out;
}

// Aliases are checked in the given order, and the first non-null one wins. Every alias present is
// erased, even when canonical already holds a value, so stale aliases never reach the typed read.
// For example, {"server":null,"serverAddr":"a"} becomes {"server_addr":"a"}.
void canonicalize_key(json::Value& object, std::string_view canonical, std::initializer_list<std::string_view> aliases) {
  const bool taken = present(object, canonical);
  std::optional<json::Value> chosen;
  for (std::string_view alias : aliases) {
    auto it = object.find(alias);
    if (it == object.end()) continue;
    if (!taken && !chosen && !it->is_null()) chosen = std::move(*it);
    object.erase(it);
  }
  if (chosen) object[std::string(canonical)] = std::move(*chosen);
}

void lift_from_runtime_detail(json::Value& node, const json::Value& detail, std::string_view member,
                              std::initializer_list<std::string_view> sources) {
  lift(node, detail, member, std::span<const std::string_view>(sources.begin(), sources.size()));
}

// A non-object document is left untouched so the typed read reports it. Only platform, proxy_mode
// and route.default_action are folded at the top level.
void rewrite_mobile_config(json::Value& doc) {
  if (!doc.is_object()) return;
  fold_member(doc, "platform");
  fold_member(doc, "proxy_mode");
  if (auto route = doc.find("route"); route != doc.end() && route->is_object()) fold_member(*route, "default_action");
  auto nodes = doc.find("nodes");
  if (nodes == doc.end() || !nodes->is_array()) return;
  for (json::Value& node : *nodes) {
    if (node.is_object()) rewrite_node(node);
  }
}

// Uses the 64-bit FNV-1a offset basis and prime, with bytes taken as unsigned; empty input gives
// the basis itself as hex.
std::string config_digest(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}", h);
}

// Compacts in place with a hash set, comparing exact bytes. For ["a","b","a","c"], index 2 is
// skipped and "c" moves to slot 2, giving ["a","b","c"].
std::vector<std::string> dedup_strings(std::vector<std::string> texts) {
  std::unordered_set<std::string> seen;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!seen.insert(texts[i]).second) continue;
    if (kept != i) texts[kept] = std::move(texts[i]);
    ++kept;
  }
  texts.resize(kept);
  return texts;
}

// Steps run in a fixed order: parse, rewrite, typed read, validate, digest. The first two failures
// are wrapped by parse_error; a validation error is returned unchanged.
Result<ParsedMobileConfig, QuorbError> parse_mobile_config(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return fail(parse_error(value.error().to_string()));
  rewrite_mobile_config(*value);
  auto config = json::from_value<QuorbMobileConfigInput>(*value);
  if (!config) return fail(parse_error(config.error().to_string()));
  auto warnings = validate_mobile_config(*config);
  if (!warnings) return fail(std::move(warnings.error()));
  std::string digest = config_digest(config->to_canonical_json());
  return ParsedMobileConfig{std::move(*config), std::move(*warnings), std::move(digest)};
}

}  // namespace quorb::config
