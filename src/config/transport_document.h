#pragma once
// The node transport document (TrojanTransportConfig with its REALITY block)
// as the mobile documents read and write it.
//
// A node's `transport` member is null (none), a kind word ("ws"), an object
// (share-link keys taken over first, then read by member) or an array of the
// twelve members in order. The REALITY block is an object or an array of its
// six members; no member is required ("chrome" and "auto" defaults).
#include <optional>
#include <string_view>

#include "json/record.h"
#include "transport/transport_config.h"

namespace quorb::config {

using transport::TransportKind;
using transport::TrojanRealityConfig;
using transport::TrojanTransportConfig;

// "tcp", "ws", "h2", "grpc", "http_upgrade", "split_http".
std::string_view transport_kind_word(TransportKind kind);

// A kind word: a JSON string parsed as the transport layer's kind names;
// anything else is a type error.
struct TransportKindCodec {
  static json::Result<TransportKind> read(const json::Value& v);
  static json::Result<TransportKind> read(json::TextReader& r);
  static json::Value to_value(TransportKind k);
  static void write(json::Writer& w, TransportKind k);
};

// A node's `transport` member (null is none).
struct TransportMemberCodec {
  static json::Result<std::optional<TrojanTransportConfig>> read(const json::Value& v);
  static json::Result<std::optional<TrojanTransportConfig>> read(json::TextReader& r);
  static json::Value to_value(const std::optional<TrojanTransportConfig>& t);
  static void write(json::Writer& w, const std::optional<TrojanTransportConfig>& t);
};

// The REALITY block from a parsed value (object or array form).
json::Result<TrojanRealityConfig> read_reality_config(const json::Value& v);
// The same, with null read as none.
json::Result<std::optional<TrojanRealityConfig>> read_optional_reality_config(const json::Value& v);

// Share-link keys of a transport object moved to the canonical keys, the
// kind and TLS switch derived (in place).
void normalize_transport_object(json::Value& object);

}  // namespace quorb::config

namespace quorb::transport {

constexpr auto describe(json::Tag<TrojanRealityConfig>) {
  using R = TrojanRealityConfig;
  return json::record<R>("TrojanRealityConfig",
                         json::defaulted("server_name", &R::server_name).alias("serverName"),
                         json::defaulted("public_key", &R::public_key).alias("password", "public-key", "publicKey"),
                         json::defaulted("short_id", &R::short_id).alias("short-id", "shortId"),
                         json::defaulted("fingerprint", &R::fingerprint),
                         json::defaulted("keyshare", &R::keyshare).alias("keyShare"),
                         json::defaulted("spider_x", &R::spider_x).alias("spiderX"));
}

// The typed read after normalisation: `transport` and `tls_enabled` are
// then always present. In the array form the first seven members and
// `reality` hold a slot; the four between them may be left off.
constexpr auto describe(json::Tag<TrojanTransportConfig>) {
  using T = TrojanTransportConfig;
  return json::record<T>("TrojanTransportConfig",
                         json::required("transport", &T::transport).as<config::TransportKindCodec>(),
                         json::required("tls_enabled", &T::tls_enabled),
                         json::optional("ws_host", &T::ws_host),
                         json::optional("ws_path", &T::ws_path),
                         json::optional("grpc_service_name", &T::grpc_service_name),
                         json::optional("tls_sni", &T::tls_sni),
                         json::optional("tls_alpn", &T::tls_alpn),
                         json::defaulted("tls_fingerprint", &T::tls_fingerprint),
                         json::defaulted("disable_sni", &T::disable_sni).alias("disableSni", "tls_disable_sni"),
                         json::defaulted("allow_insecure", &T::allow_insecure),
                         json::defaulted("ca_cert_path", &T::ca_cert_path),
                         json::optional("reality", &T::reality));
}

}  // namespace quorb::transport
