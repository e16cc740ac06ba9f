/*
 * Reads the client configuration document and turns its loose text fields into typed values: proxy
 * mode, default action, rule sets and the security name. The alias lookups and trimmed_non_empty
 * are shared helpers that let node builders pick the first usable spelling of a setting. The
 * string lookups treat blank text as absent.
 */
#include "ffi/client_config.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "base/text.h"
#include "policy/rules_json.h"

namespace quorb::ffi {


json::Result<ClientConfigJson> parse_client_config(std::string_view text) {
  return json::from_text<ClientConfigJson>(text);
}

std::optional<std::string> json_alias_str(const json::Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto it = object.find(key);
    // Keys that are missing or hold a non-string value are skipped. The first string found
    // decides, so a blank one ends the search with none instead of trying later aliases.
    if (it == object.end() || !it->is_string()) continue;
    std::string_view t = trim_white_space(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

std::optional<bool> json_alias_bool(const json::Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto it = object.find(key);
    // A non-boolean value, such as the string "true", is skipped and the next alias is tried.
    if (it != object.end() && it->is_boolean()) return it->get<bool>();
  }
  return std::nullopt;
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> effective_security(const ClientConfigJson& config) {
  // A blank top-level security falls through to the transport object's own key.
  if (auto s = trimmed_non_empty(config.security)) return s;
  if (config.transport && config.transport->is_object()) return json_alias_str(*config.transport, {"security"});
  return std::nullopt;
}

namespace {
// The index order must match the ProxyMode enumerators: parse_proxy_mode casts the index, and
// proxy_mode_word indexes by the enum value.
constexpr std::string_view kModeWords[] = {"global", "rule", "direct", "bypass_lan", "bypass_cn"};
}

policy::ProxyMode parse_proxy_mode(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kModeWords); ++i) {
    // Matching is exact and case-sensitive, so "rule" gives index 1 while "Rule" falls back to
    // Global.
    if (kModeWords[i] == text) return static_cast<policy::ProxyMode>(i);
  }
  return policy::ProxyMode::Global;
}

std::string_view proxy_mode_word(policy::ProxyMode mode) { return kModeWords[static_cast<std::size_t>(mode)]; }

policy::RuleAction default_action_of(const std::optional<std::string>& text) {
  // An absent value reads as "direct"; normalize_name lets " Proxy " match as well.
  const std::string word = normalize_name(text ? std::string_view(*text) : std::string_view("direct"));
  if (word == "proxy") return policy::RuleAction::proxy();
  if (word == "reject") return policy::RuleAction::reject();
  return policy::RuleAction::direct();
}

Result<std::vector<policy::RuleSet>, std::string> rule_sets_of(const std::optional<std::string>& text) {
  if (!text) return std::vector<policy::RuleSet>{};
  std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::vector<policy::RuleSet>{};
  // The array form is tried first. If it fails, the text is parsed as one rule set and only that
  // error is reported.
  if (auto list = json::from_text<std::vector<policy::RuleSet>>(t)) return std::move(*list);
  auto one = policy::RuleSet::from_json(t);
  if (!one) return fail(fmt::format("invalid rule_sets_json: {}", one.error().to_string()));
  std::vector<policy::RuleSet> out;
  out.push_back(std::move(*one));
  return out;
}

}  // namespace quorb::ffi
