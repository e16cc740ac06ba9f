/*
 * Reads, validates and compiles a CoilPath carrier profile. from_json parses the document
 * strictly; the SNI policy is read as a flat set of members whose mode picks the variant. compile
 * validates every field, requires an h2 carrier that advertises h2, and flattens the SNI policy
 * into authorities and pins. The profile digest is SHA-256 over canonical_json, a fixed-order
 * rewrite of the parsed document, so the spelling of the input does not change it. The file also
 * renders compile and ingress errors as text and decides which ingress errors may be retried.
 */
#include "protocol/coilpath/profile.h"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/hash.h"
#include "json/record.h"
#include "transport/http_status.h"

namespace quorb::protocol::coilpath {

constexpr auto describe(json::Tag<ProfileCarrierType>) {
  // Read and written by these lowercase names.
  return json::enumeration<ProfileCarrierType>("ProfileCarrierType", "h2", "h3", "wss", "http11_connect");
}
constexpr auto describe(json::Tag<PaddingMode>) {
  return json::enumeration<PaddingMode>("PaddingMode", "random", "mtu_align", "fixed_overhead");
}
constexpr auto describe(json::Tag<ProfileTlsFingerprint>) {
  return json::enumeration<ProfileTlsFingerprint>("ProfileTlsFingerprint", "chrome", "firefox", "safari", "random",
                                                  "none");
}

constexpr auto describe(json::Tag<SniPoolEntry>) {
  // All three members are required and no others are allowed.
  return json::record<SniPoolEntry>("SniPoolEntry", json::required("server_name", &SniPoolEntry::server_name),
                                    json::required("connect_host", &SniPoolEntry::connect_host),
                                    json::required("spki_pins", &SniPoolEntry::spki_pins))
      .deny_unknown_fields();
}

// Unknown keys are skipped here, and only here.
constexpr auto describe(json::Tag<PaddingPolicy>) {
  // Every member may be missing and then takes PaddingPolicy's default, so {} is a valid padding
  // policy.
  return json::record<PaddingPolicy>(
      "PaddingPolicy", json::defaulted("enabled", &PaddingPolicy::enabled),
      json::defaulted("min_len", &PaddingPolicy::min_len), json::defaulted("max_len", &PaddingPolicy::max_len),
      json::defaulted("target_mtu", &PaddingPolicy::target_mtu), json::defaulted("mode", &PaddingPolicy::mode),
      json::defaulted("skip_bulk_transfer", &PaddingPolicy::skip_bulk_transfer));
}

namespace {

// Every member any SNI mode may carry; the mode decides which are allowed.
struct SniFields {
  // Names the variant: "fixed", "direct_pool" or "transparent_forward"; any other value fails in
  // sni_from_fields.
  std::string mode;
  std::optional<std::string> server_name;
  std::optional<std::vector<SniPoolEntry>> pool;
  std::optional<std::vector<std::string>> upstream;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<bool> cache_static;
};

constexpr auto describe(json::Tag<SniFields>) {
  // Keys outside these six are refused before the mode is looked at.
  return json::record<SniFields>("SniPolicy", json::required("mode", &SniFields::mode),
                                 json::optional("server_name", &SniFields::server_name),
                                 json::optional("pool", &SniFields::pool),
                                 json::optional("upstream", &SniFields::upstream),
                                 json::optional("timeout_ms", &SniFields::timeout_ms),
                                 json::optional("cache_static", &SniFields::cache_static))
      .deny_unknown_fields();
}

json::Result<SniPolicy> sni_from_fields(SniFields f) {
  const auto refuse = [] { return fail(json::Error{"invalid SNI policy members"}); };
  if (f.mode == "fixed") {
    // fixed needs server_name and allows no other member.
    if (!f.server_name || f.pool || f.upstream || f.timeout_ms || f.cache_static) return refuse();
    return SniPolicy(SniFixed{std::move(*f.server_name)});
  }
  if (f.mode == "direct_pool") {
    // direct_pool needs pool and allows no other member.
    if (!f.pool || f.server_name || f.upstream || f.timeout_ms || f.cache_static) return refuse();
    return SniPolicy(SniDirectPool{std::move(*f.pool)});
  }
  if (f.mode == "transparent_forward") {
    // transparent_forward needs upstream and forbids server_name and pool. timeout_ms defaults to
    // 5000 and cache_static to false, so {"mode":"transparent_forward","upstream":["a:1"]} gives a
    // timeout of 5000.
    if (!f.upstream || f.server_name || f.pool) return refuse();
    return SniPolicy(SniTransparentForward{std::move(*f.upstream), f.timeout_ms.value_or(5000),
                                           f.cache_static.value_or(false)});
  }
  return fail(json::Error{"unknown SNI mode"});
}

// An object only (no array form): its "mode" names the variant.
struct SniCodec {
  static json::Result<SniPolicy> read(json::TextReader& r) {
    // Checked before reading, so a non-object gets a type error rather than a record error.
    if (r.skip_ws() != '{') return fail(r.peek_invalid_type("an SNI policy object"));
    auto f = json::Codec<SniFields>::read(r);
    if (!f) return fail(std::move(f.error()));
    return sni_from_fields(std::move(*f));
  }
  static json::Result<SniPolicy> read(const json::Value& v) {
    if (!v.is_object()) return fail(json::invalid_type(json::describe_value(v), "an SNI policy object"));
    auto f = json::Codec<SniFields>::read(v);
    if (!f) return fail(std::move(f.error()));
    return sni_from_fields(std::move(*f));
  }
  // Writing through this codec yields an empty object; canonical_json writes the SNI policy member
  // by member instead.
  static json::Value to_value(const SniPolicy&) { return json::Value::object(); }
  static void write(json::Writer& w, const SniPolicy&) { w.begin_object(), w.end_object(); }
};

}  // namespace

constexpr auto describe(json::Tag<CarrierProfile>) {
  // zero_rtt and tls_fingerprint may be absent and take their defaults; every other member is
  // required.
  return json::record<CarrierProfile>(
             "CarrierProfile", json::required("carrier_type", &CarrierProfile::carrier_type),
             json::required("path", &CarrierProfile::path), json::required("content_type", &CarrierProfile::content_type),
             json::required("alpn", &CarrierProfile::alpn), json::required("sni", &CarrierProfile::sni).as<SniCodec>(),
             json::required("spki_pins", &CarrierProfile::spki_pins), json::required("padding", &CarrierProfile::padding),
             json::defaulted("zero_rtt", &CarrierProfile::zero_rtt),
             json::defaulted("tls_fingerprint", &CarrierProfile::tls_fingerprint))
      .deny_unknown_fields();
}

constexpr auto describe(json::Tag<ProfileDocument>) {
  return json::record<ProfileDocument>("ProfileDocument", json::required("version", &ProfileDocument::version),
                                       json::required("carrier", &ProfileDocument::carrier))
      .deny_unknown_fields();
}

namespace {

CoilPathError malformed(std::string_view m) { return {m, CoilPathErrorCode::MalformedFrame}; }

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

CoilPathResult<void> validate_sni(const SniPolicy& sni) {
  if (const auto* fixed = std::get_if<SniFixed>(&sni)) return validate_server_name(fixed->server_name);
  if (const auto* pool = std::get_if<SniDirectPool>(&sni)) {
    // An empty pool is refused; each entry's names and pins are checked like the top-level ones.
    if (pool->pool.empty()) return fail(malformed("sni direct_pool requires at least one entry"));
    for (const auto& e : pool->pool) {
      if (auto r = validate_server_name(e.server_name); !r) return r;
      if (auto r = validate_server_name(e.connect_host); !r) return r;
      if (auto r = validate_spki_pins(e.spki_pins); !r) return r;
    }
    return {};
  }
  const auto& fwd = std::get<SniTransparentForward>(sni);
  if (fwd.upstream.empty()) return fail(malformed("transparent_forward requires at least one upstream"));
  for (const auto& u : fwd.upstream) {
    if (u.empty()) return fail(malformed("upstream address must not be empty"));
    // Upstream entries are checked only for a length of 1..260 and for no space, backslash or
    // slash; no host or port parsing is done.
    if (u.size() > 260) return fail(malformed("upstream address too long"));
    if (has_any(u, " \\/")) return fail(malformed("upstream address contains invalid characters"));
  }
  // A timeout_ms of 0 is refused; a missing one was already set to 5000 when read.
  if (fwd.timeout_ms == 0) return fail(malformed("transparent_forward timeout must be non-zero"));
  return {};
}

CoilPathResult<void> validate_padding(const PaddingPolicy& p) {
  // Order matters: min above max fails first, even for disabled padding.
  if (p.max_len < p.min_len) return fail(malformed("padding min length exceeds max length"));
  if (!p.enabled && (p.min_len != 0 || p.max_len != 0)) return fail(malformed("disabled padding must not set lengths"));
  // A disabled policy (its lengths zero by now) passes whatever its mode and MTU.
  if (!p.enabled) return {};
  // Checked only when enabled. MtuAlign needs target_mtu of at least 576, and FixedOverhead needs
  // equal lengths, so min 16 with max 32 fails.
  if (p.mode == PaddingMode::MtuAlign && p.target_mtu < 576) {
    return fail(malformed("MtuAlign target_mtu must be >= 576 (minimum IPv4 MTU)"));
  }
  if (p.mode == PaddingMode::FixedOverhead && p.min_len != p.max_len) {
    return fail(malformed("FixedOverhead mode requires min_len == max_len"));
  }
  return {};
}

CoilPathResult<void> validate(const ProfileDocument& doc) {
  const CarrierProfile& c = doc.carrier;
  if (doc.version == 0) return fail(malformed("profile version must be non-zero"));
  // At least one character must follow the leading slash: "/" fails and "/x" passes.
  if (c.path.size() < 2 || c.path[0] != '/') {
    return fail(malformed("carrier path must start with '/' and include a segment"));
  }
  if (has_any(c.path, "?#\\ ")) return fail(malformed("carrier path contains invalid characters"));
  // Split at the first slash, and both sides must be HTTP tokens. "application/json" passes, while
  // "a/b/c" fails because '/' is not a token character.
  const auto slash = c.content_type.find('/');
  if (slash == std::string::npos) return fail(malformed("content type must contain '/'"));
  if (!is_http_token(std::string_view(c.content_type).substr(0, slash)) ||
      !is_http_token(std::string_view(c.content_type).substr(slash + 1))) {
    return fail(malformed("content type contains invalid token"));
  }
  if (c.alpn.empty()) return fail(malformed("alpn list must not be empty"));
  for (const auto& a : c.alpn) {
    // Only these three ALPN names are accepted here; compile also requires "h2" among them.
    if (a != "h2" && a != "h3" && a != "http/1.1") return fail(malformed("unsupported alpn value"));
  }
  if (auto r = validate_sni(c.sni); !r) return r;
  if (auto r = validate_spki_pins(c.spki_pins); !r) return r;
  return validate_padding(c.padding);
}

template <class E>
std::string_view enum_name(E e) {
  // Uses the names listed in the enumeration descriptions above.
  return json::EnumCodec<E>::name_of(e);
}

void write_strings(json::Writer& w, const std::vector<std::string>& xs) {
  w.begin_array();
  for (const auto& x : xs) w.string_value(x);
  w.end_array();
}

}  // namespace

std::string ProfileCompileError::to_string() const {
  switch (kind_) {
    case Kind::Invalid:
      return fmt::format("invalid CoilPath profile: {}", text_);
    case Kind::CarrierNotH2:
      return "CoilPath profile carrier must be h2";
    case Kind::AlpnMissingH2:
      break;
  }
  // AlpnMissingH2 breaks out of the switch to reach this line.
  return "CoilPath H2 profile must advertise h2 ALPN";
}

CoilPathResult<ProfileDocument> ProfileDocument::from_json(ByteView bytes) {
  auto doc = json::from_text<ProfileDocument>(as_chars(bytes));
  // Every parse failure, including an unknown key or a bad SNI combination, collapses into this
  // one MalformedFrame error.
  if (!doc) return fail(malformed("profile json decoding failed"));
  return std::move(*doc);
}

// Keys go out in a fixed order, built from the parsed values, so documents that differ only in
// whitespace or key order give the same text and digest. An explicit and a defaulted
// transparent_forward timeout also match, since timeout_ms and cache_static are always written.
std::string ProfileDocument::canonical_json() const {
  json::Writer w;
  const CarrierProfile& c = carrier;
  w.begin_object();
  w.key("version");
  w.uint_value(version);
  w.key("carrier");
  w.begin_object();
  w.key("carrier_type");
  w.string_value(enum_name(c.carrier_type));
  w.key("path");
  w.string_value(c.path);
  w.key("content_type");
  w.string_value(c.content_type);
  w.key("alpn");
  write_strings(w, c.alpn);
  w.key("sni");
  w.begin_object();
  w.key("mode");
  if (const auto* fixed = std::get_if<SniFixed>(&c.sni)) {
    w.string_value("fixed");
    w.key("server_name");
    w.string_value(fixed->server_name);
  } else if (const auto* pool = std::get_if<SniDirectPool>(&c.sni)) {
    w.string_value("direct_pool");
    w.key("pool");
    w.begin_array();
    for (const auto& e : pool->pool) json::Codec<SniPoolEntry>::write(w, e);
    w.end_array();
  } else {
    const auto& fwd = std::get<SniTransparentForward>(c.sni);
    w.string_value("transparent_forward");
    w.key("upstream");
    write_strings(w, fwd.upstream);
    w.key("timeout_ms");
    w.uint_value(fwd.timeout_ms);
    w.key("cache_static");
    w.bool_value(fwd.cache_static);
  }
  w.end_object();
  w.key("spki_pins");
  write_strings(w, c.spki_pins);
  w.key("padding");
  json::Codec<PaddingPolicy>::write(w, c.padding);
  // zero_rtt is written only when true and tls_fingerprint only when not None, so a default value
  // and an absent member give the same digest.
  if (c.zero_rtt) {
    w.key("zero_rtt");
    w.bool_value(true);
  }
  if (c.tls_fingerprint != ProfileTlsFingerprint::None) {
    w.key("tls_fingerprint");
    w.string_value(enum_name(c.tls_fingerprint));
  }
  w.end_object();
  w.end_object();
  return w.take();
}

Result<CompiledProfile, ProfileCompileError> ProfileDocument::compile() const {
  // Checks run in order: field validation, then carrier type, then the h2 ALPN; the first failure
  // is returned.
  if (auto r = validate(*this); !r) return fail(ProfileCompileError::invalid(r.error()));
  if (carrier.carrier_type != ProfileCarrierType::H2) return fail(ProfileCompileError::carrier_not_h2());
  if (std::ranges::find(carrier.alpn, "h2") == carrier.alpn.end()) {
    return fail(ProfileCompileError::alpn_missing_h2());
  }
  CompiledProfile out;
  out.path = carrier.path;
  out.content_type = carrier.content_type;
  out.alpn = carrier.alpn;
  out.spki_pins = carrier.spki_pins;
  if (const auto* fixed = std::get_if<SniFixed>(&carrier.sni)) {
    out.sni_authorities.push_back(fixed->server_name);
  } else if (const auto* pool = std::get_if<SniDirectPool>(&carrier.sni)) {
    for (const auto& e : pool->pool) {
      out.sni_authorities.push_back(e.server_name);
      out.sni_authorities.push_back(e.connect_host);
      out.spki_pins.insert(out.spki_pins.end(), e.spki_pins.begin(), e.spki_pins.end());
    }
  } else {
    out.sni_authorities = std::get<SniTransparentForward>(carrier.sni).upstream;
  }
  // Sorted, then deduplicated: unique removes only adjacent repeats, so the sort must come first.
  // The resulting pin order does not depend on input order.
  std::ranges::stable_sort(out.spki_pins);
  out.spki_pins.erase(std::unique(out.spki_pins.begin(), out.spki_pins.end()), out.spki_pins.end());
  const std::string canonical = canonical_json();
  // The digest covers the canonical text, not the input bytes; only its first
  // profile_digest.size() bytes are kept.
  const auto digest = crypto::hash(crypto::HashAlg::Sha256, as_bytes(canonical));
  std::copy_n(digest.data(), out.profile_digest.size(), out.profile_digest.begin());
  return out;
}

CoilPathResult<void> validate_server_name(std::string_view name) {
  // At most 253 characters, no slash, backslash, colon or space, and no dot at either end.
  if (name.empty() || name.size() > 253 || has_any(name, "/\\: ") || name.front() == '.' || name.back() == '.') {
    return fail(malformed("invalid server name"));
  }
  std::size_t start = 0;
  // Walks the dot-separated labels. Each must be 1..63 letters, digits or hyphens, and may not
  // start or end with a hyphen; "a..b" fails on its empty middle label. start passes name.size()
  // only after the last label.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const auto label = name.substr(start, dot - start);
    if (label.empty() || label.size() >= 64 || label.front() == '-' || label.back() == '-' ||
        !std::ranges::all_of(label, [](char c) { return is_alnum(c) || c == '-'; })) {
      return fail(malformed("invalid server name label"));
    }
    start = dot + 1;
  }
  return {};
}

CoilPathResult<void> validate_spki_pins(const std::vector<std::string>& pins) {
  for (const auto& pin : pins) {
    // Each pin must be 32..128 characters of letters, digits and + - / = _; an empty list passes.
    if (pin.size() < 32 || pin.size() > 128) return fail(malformed("invalid spki pin length"));
    if (!std::ranges::all_of(pin, [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '/' || c == '=' || c == '_'; })) {
      return fail(malformed("invalid spki pin characters"));
    }
  }
  return {};
}

bool is_http_token(std::string_view text) {
  // Empty text is not a token.
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return is_alnum(c) || std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
  });
}

CoilPathIngressError CoilPathIngressError::profile(ProfileCompileError e) { return {Kind::Profile, e.to_string()}; }

CoilPathIngressError CoilPathIngressError::protocol(CoilPathError e) {
  // Protocol and HttpStatus keep their detail in protocol_ or status_, and their text stays empty.
  CoilPathIngressError out(Kind::Protocol, {});
  out.protocol_ = e;
  return out;
}

CoilPathIngressError CoilPathIngressError::http_status(std::uint16_t status) {
  CoilPathIngressError out(Kind::HttpStatus, {});
  out.status_ = status;
  return out;
}

std::string CoilPathIngressError::to_string() const {
  switch (kind_) {
    case Kind::Profile:
      return text_;
    case Kind::Tls:
      return fmt::format("TLS transport error: {}", text_);
    case Kind::Http2:
      return fmt::format("HTTP/2 transport error: {}", text_);
    case Kind::Protocol:
      return fmt::format("CoilPath protocol error: {}", protocol_.to_string());
    case Kind::MissingPeerCertificate:
      return "missing peer certificate for SPKI pin validation";
    case Kind::PeerCertificateParse:
      return "failed to parse peer certificate for SPKI pin validation";
    case Kind::SpkiPinMismatch:
      return "SPKI pin mismatch";
    case Kind::AlpnMismatch:
      return "ALPN mismatch: expected h2";
    case Kind::NoSniAuthority:
      return "CoilPath profile has no usable SNI authority";
    case Kind::HttpStatus:
      return fmt::format("HTTP response status {}", transport::http_status_text(status_));
    // Bridge breaks out of the switch to the final format.
    case Kind::Bridge:
      break;
  }
  return fmt::format("CoilPath bridge error: {}", text_);
}

bool CoilPathIngressError::is_retryable() const {
  switch (kind_) {
    case Kind::Tls:
    case Kind::Http2:
    case Kind::MissingPeerCertificate:
    case Kind::PeerCertificateParse:
    case Kind::SpkiPinMismatch:
    case Kind::AlpnMismatch:
    case Kind::NoSniAuthority:
    case Kind::HttpStatus:
      return true;
    case Kind::Bridge:
      // Only one bridge failure is retryable, the timed-out open of a live H2 stream, and it is
      // recognised by its message text.
      return text_.find("open live H2 stream timed out") != std::string::npos;
    case Kind::Profile:
    // Profile and Protocol break out of the switch to the final false.
    case Kind::Protocol:
      break;
  }
  return false;
}

}  // namespace quorb::protocol::coilpath
