// Arbitrary snapshot metadata through the four builders with a small fixed
// working set. Input: one metadata member per line, "key<TAB>value"; a line
// without a tab gives its text to the key of its line number. Every built
// document reads back from its text unchanged, and the members taken from
// the working set do not depend on the metadata.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "properties.h"
#include "runtime_detail/builders.h"

namespace {

using namespace quorb::runtime_detail;

constexpr std::string_view kKeys[] = {
    "listener.mixed_trace_json",     "listener.handshake_results",      "vless.session_results",
    "vless.user_auth_successes",     "trojan.auth_failure_count",       "trojan.auth_failures",
    "trojan.session_results",        "trojan.user_session_counts",      "shadowsocks.user_session_counts",
    "shadowsocks.aead2022_eih_results", "shadowsocks.limit_hit_count",  "anytls.auth_failures",
    "anytls.cert.summary",           "anytls.cert.modes",               "anytls.cert.task_status",
    "anytls.user_session_counts",
};

EffectiveNodeConfig node(std::string id, std::string type, TextList stack) {
  EffectiveNodeConfig n;
  n.node_id = std::move(id);
  n.server_type = std::move(type);
  n.transport_stack = std::move(stack);
  return n;
}

EffectiveUserConfig user(std::string node_id, std::string user_id, std::string type) {
  EffectiveUserConfig u;
  u.node_id = std::move(node_id);
  u.user_id = std::move(user_id);
  u.server_type = std::move(type);
  return u;
}

// Node ids repeat across server types and are prefixes of one another. Only the trojan node gets a
// TrojanNodeConfig, only the shadowsocks node gets obfs settings, and the "eastern" node has no
// user.
WorkingSet fixed_working_set() {
  WorkingSet ws;
  ws.nodes = {node("e", "vless", {"tcp", "reality"}), node("east", "trojan", {"ws", "tls"}),
              node("e", "shadowsocks", {}), node("eastern", "anytls", {}), node("east", "anytls", {"tls"})};
  ws.nodes[1].trojan = TrojanNodeConfig{};
  ws.nodes[1].trojan->auth_fail_behavior = "close";
  ws.nodes[2].settings = {{"obfs", "http"}, {"obfs_host", "h"}};
  ws.users = {user("e", "a", "vless"), user("east", "b", "trojan"), user("e", "c", "shadowsocks"),
              user("east", "d", "anytls")};
  return ws;
}

// Each line is split at its first tab, and the line counter advances for both kinds of line.
// Example: "x\ty\nhello" gives x = y and listener.handshake_results = hello. A duplicate key keeps
// its last value, and empty input gives an empty map.
StringMap metadata_from(std::string_view input) {
  StringMap md;
  std::size_t line = 0;
  while (!input.empty()) {
    const auto end = input.find('\n');
    const std::string_view text = input.substr(0, end);
    const auto tab = text.find('\t');
    // Metadata values come from JSON strings: always UTF-8.
    if (tab == std::string_view::npos) {
      md[std::string(kKeys[line % std::size(kKeys)])] = quorb::utf8_lossy(text);
    } else {
      md[quorb::utf8_lossy(text.substr(0, tab))] = quorb::utf8_lossy(text.substr(tab + 1));
    }
    ++line;
    // At npos, end + 1 wraps to 0, so remove_prefix would not shrink input and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return md;
}

// Writes the document as pretty JSON and parses it back; a parse failure or any difference aborts.
template <class Doc>
void reads_back(const Doc& doc) {
  auto again = Doc::from_json(to_pretty_json(doc));
  fuzz::check(again.has_value());
  fuzz::check(*again == doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process. The bare documents, built without metadata, are the reference for
  // every member that must come only from the working set.
  static const WorkingSet ws = fixed_working_set();
  static const auto bare_vless = build_vless_runtime_detail(ws, nullptr);
  static const auto bare_trojan = build_trojan_runtime_detail(ws, nullptr);
  static const auto bare_ss = build_shadowsocks_runtime_detail(ws, nullptr);
  static const auto bare_anytls = build_anytls_runtime_detail(ws, nullptr);
  const StringMap md = metadata_from({reinterpret_cast<const char*>(data), size});

  const auto vless = build_vless_runtime_detail(ws, &md);
  reads_back(vless);
  // Node count, users and transport combo must match the bare build, whatever the metadata holds.
  fuzz::check(vless.nodes.size() == bare_vless.nodes.size());
  for (std::size_t i = 0; i < vless.nodes.size(); ++i) {
    fuzz::check(vless.nodes[i].users == bare_vless.nodes[i].users);
    fuzz::check(vless.nodes[i].transport_combo == bare_vless.nodes[i].transport_combo);
  }

  const auto trojan = build_trojan_runtime_detail(ws, &md);
  reads_back(trojan);
  fuzz::check(trojan.nodes.size() == bare_trojan.nodes.size());
  for (std::size_t i = 0; i < trojan.nodes.size(); ++i) {
    const auto& t = trojan.nodes[i];
    fuzz::check(t.users == bare_trojan.nodes[i].users && t.transport_combo == bare_trojan.nodes[i].transport_combo);
    // fallback_taken must be true exactly when the success count is nonzero.
    fuzz::check(t.fallback_taken == (t.fallback_success_count != 0));
    fuzz::check(t.fallback_behavior == bare_trojan.nodes[i].fallback_behavior);  // from its settings
    // The TCP session count is bounded by the number of recorded session results.
    fuzz::check(t.tcp_session_count <= t.session_results.size());
  }

  const auto ss = build_shadowsocks_runtime_detail(ws, &md);
  reads_back(ss);
  fuzz::check(ss.nodes.size() == bare_ss.nodes.size());
  for (std::size_t i = 0; i < ss.nodes.size(); ++i) {
    const auto& s = ss.nodes[i];
    fuzz::check(s.users == bare_ss.nodes[i].users && s.limits == bare_ss.nodes[i].limits &&
                s.plugin_opts == bare_ss.nodes[i].plugin_opts);
    // Each EIH counter stays within the number of EIH results.
    const auto n = s.aead2022_eih_results.size();
    fuzz::check(s.aead2022_eih_tcp_hit_count <= n && s.aead2022_eih_udp_miss_count <= n &&
                s.aead2022_eih_invalid_count <= n);
  }

  const auto anytls = build_anytls_runtime_detail(ws, &md);
  reads_back(anytls);
  fuzz::check(anytls.nodes.size() == bare_anytls.nodes.size());
  for (std::size_t i = 0; i < anytls.nodes.size(); ++i) {
    const auto& a = anytls.nodes[i];
    fuzz::check(a.users == bare_anytls.nodes[i].users);
    // Each AnyTLS count must equal the length of its list.
    fuzz::check(a.auth_failure_count == a.auth_failures.size() && a.reject_count == a.reject_results.size());
  }
  return 0;
}
