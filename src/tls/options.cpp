/*
 * Maps REALITY key-share words to RealityKeyShare and back, logs which ClientHello profile a
 * fingerprint name falls into, and formats REALITY failure context for error messages. Parsing
 * passes text through normalize_name and then reality_keyshare_word, the single table of accepted
 * words. reality_keyshare_name gives the canonical spelling back.
 */
#include "tls/options.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tls/config.h"

namespace quorb::tls {

std::string_view reality_keyshare_name(RealityKeyShare k) {
  switch (k) {
    case RealityKeyShare::Auto: return "auto";
    case RealityKeyShare::X25519: return "x25519";
    case RealityKeyShare::X25519MlKem768: return "x25519mlkem768";
  }
  // Reached only for a value outside the three enumerators, which is reported as "auto".
  return "auto";
}

std::optional<RealityKeyShare> reality_keyshare_word(std::string_view w) {
  // An empty word means the same as "auto".
  if (w.empty() || w == "auto") return RealityKeyShare::Auto;
  if (w == "x25519") return RealityKeyShare::X25519;
  if (w == "x25519mlkem768" || w == "x25519_mlkem768" || w == "x25519-mlkem768" || w == "mlkem768" || w == "pq")
    return RealityKeyShare::X25519MlKem768;
  return std::nullopt;
}

net::ConnectorResult<RealityKeyShare> parse_reality_keyshare(std::string_view text) {
  std::string w = normalize_name(text);
  if (auto k = reality_keyshare_word(w)) return *k;
  // The error quotes the normalized word, not the text as given.
  return fail(net::ConnectorError::config(fmt::format("unsupported REALITY keyshare: '{}'", w)));
}

TransportResult<TlsClient> build_tls_client_config_with_ca_path(TlsClientOptions options, std::string_view ca_path) {
  // The view is copied into a std::string for the CA-based builder.
  return build_tls_client_config_with_ca(std::move(options), std::string(ca_path));
}

void reality_fingerprint_profile(std::string_view connector_name, std::string_view fingerprint) {
  std::string_view t = trim_white_space(fingerprint);
  std::string l = ascii_lower(t);
  auto log = proxy_stream_logger();
  auto in = [&](std::initializer_list<std::string_view> words) { return std::ranges::find(words, l) != words.end(); };
  // Matching uses the trimmed, lower-cased name, so " Chrome " selects chrome. This function only
  // logs; it sets nothing.
  if (l.empty() || l == "chrome") {
    log->debug("proxy connector '{}' using REALITY fingerprint='{}' profile='chrome'", connector_name,
               t.empty() ? std::string_view("chrome") : t);
  } else if (in({"chrome120", "edge", "360", "qq", "android", "chrome_psk", "chrome_psk_shuffle",
                 "chrome_padding_psk_shuffle", "chrome_pq", "chrome_pq_psk"})) {
    log->debug("proxy connector '{}' using REALITY fingerprint='{}' profile='chrome-compatible'", connector_name, t);
  } else if (in({"firefox", "firefox120", "safari", "safari16", "ios"})) {
    // Names starting with "firefox" are logged as the firefox profile; every other word in this
    // list is logged as safari.
    log->warn(
        "proxy connector '{}' using experimental REALITY fingerprint='{}' profile='{}'; chrome remains the "
        "recommended customer profile until matrix validation passes",
        connector_name, t, l.starts_with("firefox") ? "firefox" : "safari");
  } else if (in({"random", "randomized"})) {
    log->warn(
        "proxy connector '{}' using experimental REALITY fingerprint='{}' profile='randomized'; matrix results may "
        "not be reproducible",
        connector_name, t);
  } else if (l == "none" || l == kEngineProfileName) {
    log->warn(
        "proxy connector '{}' using REALITY fingerprint='{}' profile='{}': the TLS engine's own ClientHello, useful "
        "for diagnostics; it is not the recommended customer profile",
        connector_name, t, kEngineProfileName);
  } else {
    // Any other name is logged in its lower-cased form as falling back to chrome.
    log->warn(
        "proxy connector '{}' requested unsupported REALITY fingerprint='{}'; falling back to profile='{}'; use chrome "
        "unless a customer matrix explicitly validates another profile",
        connector_name, l, "chrome");
  }
}

std::string reality_error_context(std::string_view lead, const RealityClientOptions& o) {
  std::string alpn = o.alpn.empty() ? std::string("<none>") : fmt::format("{}", fmt::join(o.alpn, ","));
  // public_key is left out and short_id is given only as its trimmed length, so neither value
  // appears in the text.
  return fmt::format("{} (server_name='{}', fingerprint='{}', alpn='{}', keyshare='{}', short_id_len={})", lead,
                     o.server_name, o.fingerprint, alpn, reality_keyshare_name(o.keyshare),
                     trim_white_space(o.short_id).size());
}

}  // namespace quorb::tls
