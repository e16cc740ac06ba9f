/*
 * Reads and writes a node's transport description and its kind word. A string member becomes a
 * transport of that kind with every other member at its default. An object is copied and
 * normalised in place, with share-link spellings moved onto canonical keys and the kind and TLS
 * switch filled in, then read by the record. An array goes to the record unchanged. The
 * text-reader forms read a generic value first, reuse the value path and hand errors to r.fix.
 */
#include "config/transport_document.h"

#include <array>
#include <string>

#include "base/text.h"
#include "base/utf8.h"
#include "transport/transport_config.h"

namespace quorb::config {
namespace {

// Only strings can be blank; a present number, bool or object always counts as given.
bool is_blank_string(const json::Value& v) { return v.is_string() && trim_white_space(v.get_ref<const std::string&>()).empty(); }

// Moves the first source that is present and not a blank string to `target`,
// unless `target` is already there.
void take_over(json::Value& o, std::string_view target, std::initializer_list<std::string_view> sources) {
  // An existing target wins, so when a canonical key and an alias are both given, the alias stays
  // in the object untouched.
  if (o.contains(target)) return;
  // Sources are tried in list order, and a blank string is skipped and left in place; {"sni":"
  // ","serverName":"a"} moves "a" to tls_sni.
  for (std::string_view s : sources) {
    auto it = o.find(s);
    if (it == o.end() || is_blank_string(*it)) continue;
    // The value is moved out before erase because erase invalidates `it`.
    json::Value moved = std::move(*it);
    o.erase(it);
    o[std::string(target)] = std::move(moved);
    return;
  }
}

json::Result<TransportKind> kind_of(std::string_view text) {
  auto kind = transport::parse_transport_kind(text);
  if (!kind) return fail(json::Error{std::move(kind.error())});
  return *kind;
}

}  // namespace

std::string_view transport_kind_word(TransportKind kind) {
  switch (kind) {
    case TransportKind::Tcp: return "tcp";
    case TransportKind::WebSocket: return "ws";
    case TransportKind::Http2: return "h2";
    case TransportKind::Grpc: return "grpc";
    case TransportKind::HttpUpgrade: return "http_upgrade";
    case TransportKind::SplitHttp: return "split_http";
  }
  // Reached only for a value outside the six enumerators.
  return "tcp";
}

json::Result<TransportKind> TransportKindCodec::read(const json::Value& v) {
  auto s = json::read_string(v, "a string");
  if (!s) return fail(std::move(s.error()));
  return kind_of(*s);
}

json::Result<TransportKind> TransportKindCodec::read(json::TextReader& r) {
  auto s = json::read_string(r, "a string");
  if (!s) return fail(std::move(s.error()));
  auto k = kind_of(*s);
  // A string error from read_string is returned as is; only the kind error is passed through
  // r.fix.
  if (!k) return fail(r.fix(std::move(k.error())));
  return k;
}

json::Value TransportKindCodec::to_value(TransportKind k) { return json::Value(std::string(transport_kind_word(k))); }

void TransportKindCodec::write(json::Writer& w, TransportKind k) { w.string_value(transport_kind_word(k)); }

void normalize_transport_object(json::Value& o) {
  // Without an explicit kind, "network" is tried before "type", and the first non-blank string is
  // trimmed and used, so {"type":" ws "} gives "ws". When neither is usable the kind is "tcp".
  // Both source keys stay in the object.
  if (!o.contains("transport")) {
    std::string kind = "tcp";
    for (const char* key : {"network", "type"}) {
      auto it = o.find(key);
      if (it != o.end() && it->is_string() && !is_blank_string(*it)) {
        kind = std::string(trim_white_space(it->get_ref<const std::string&>()));
        break;
      }
    }
    o["transport"] = std::move(kind);
  }
  take_over(o, "ws_host", {"host", "Host"});
  take_over(o, "ws_path", {"path"});
  take_over(o, "grpc_service_name", {"serviceName", "service_name", "grpcServiceName"});
  take_over(o, "tls_sni", {"sni", "serverName", "server_name"});
  take_over(o, "tls_alpn", {"alpn"});
  take_over(o, "tls_fingerprint", {"fingerprint", "fp"});
  // Moved whatever its JSON type, with no blank test; the record read then judges the value.
  if (!o.contains("allow_insecure")) {
    if (auto it = o.find("allowInsecure"); it != o.end()) {
      json::Value moved = std::move(*it);
      o.erase(it);
      o["allow_insecure"] = std::move(moved);
    }
  }
  // TLS is on only when "security" is a string equal to "tls" after trimming, ignoring case;
  // "reality" or a missing key gives false.
  if (!o.contains("tls_enabled")) {
    bool tls = false;
    if (auto it = o.find("security"); it != o.end() && it->is_string()) {
      tls = ascii_iequal(trim_white_space(it->get_ref<const std::string&>()), "tls");
    }
    o["tls_enabled"] = tls;
  }
  // Only an object-form REALITY block is normalised; an array block goes to the record
  // positionally.
  if (auto it = o.find("reality"); it != o.end() && it->is_object()) {
    json::Value& r = *it;
    take_over(r, "server_name", {"serverName", "sni"});
    take_over(r, "public_key", {"publicKey", "public-key", "pbk"});
    take_over(r, "short_id", {"shortId", "short-id", "sid"});
    take_over(r, "spider_x", {"spiderX", "spx"});
  }
}

json::Result<std::optional<TrojanTransportConfig>> TransportMemberCodec::read(const json::Value& v) {
  using Out = std::optional<TrojanTransportConfig>;
  if (v.is_null()) return Out();
  // A bare word such as " ws " is trimmed and sets only the kind.
  if (v.is_string()) {
    auto kind = kind_of(trim_white_space(v.get_ref<const std::string&>()));
    if (!kind) return fail(std::move(kind.error()));
    TrojanTransportConfig t;
    t.transport = *kind;
    return Out(std::move(t));
  }
  if (v.is_object()) {
    // The input is const, so normalisation works on a copy.
    json::Value copy = v;
    normalize_transport_object(copy);
    auto t = json::from_value<TrojanTransportConfig>(copy);
    if (!t) return fail(std::move(t.error()));
    return Out(std::move(*t));
  }
  if (v.is_array()) {
    auto t = json::from_value<TrojanTransportConfig>(v);
    if (!t) return fail(std::move(t.error()));
    return Out(std::move(*t));
  }
  // A number or bool is a type error naming the expected struct.
  return fail(json::invalid_type(json::describe_value(v), "struct TrojanTransportConfig"));
}

json::Result<std::optional<TrojanTransportConfig>> TransportMemberCodec::read(json::TextReader& r) {
  auto v = json::read_value(r);
  if (!v) return fail(std::move(v.error()));
  auto t = read(*v);
  if (!t) return fail(r.fix(std::move(t.error())));
  return t;
}

json::Value TransportMemberCodec::to_value(const std::optional<TrojanTransportConfig>& t) {
  return t ? json::to_value(*t) : json::Value(nullptr);
}

void TransportMemberCodec::write(json::Writer& w, const std::optional<TrojanTransportConfig>& t) {
  if (t) {
    json::Codec<TrojanTransportConfig>::write(w, *t);
  } else {
    w.null_value();
  }
}

json::Result<TrojanRealityConfig> read_reality_config(const json::Value& v) {
  return json::from_value<TrojanRealityConfig>(v);
}

json::Result<std::optional<TrojanRealityConfig>> read_optional_reality_config(const json::Value& v) {
  return json::from_value<std::optional<TrojanRealityConfig>>(v);
}

}  // namespace quorb::config
