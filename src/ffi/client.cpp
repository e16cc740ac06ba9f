/*
 * Builds a QuorbClient handle from the configuration JSON, and reads the handle's policy under
 * lock. make_client parses the document, reads the node and rule sets, fills ClientSettings and
 * checks the required fields. It then builds the outbound client, seeds a PolicyEngine with the
 * rule sets and wires an EventSlot to a listener, returning the first failure's text. The two
 * accessors take a shared lock on policy_mutex and rely on core.policy having been set by
 * make_client.
 */
#include "ffi/client.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "base/utf8.h"
#include "ffi/client_connector.h"
#include "json/error.h"
#include "protocol/shadowsocks/cipher.h"
#include "transport/transport_config.h"

namespace quorb::ffi {

std::string rule_action_text(const policy::RuleAction& action) {
  const std::string_view name = policy::name_of(action.kind);
  // A kind without payload prints its bare name. Otherwise the 7-character `string ` prefix is
  // cut, so a resolver named dns1 gives DnsResolver("dns1").
  if (!action.has_payload()) return std::string(name);
  // describe_string gives `string "..."` with the escapes wanted here.
  return fmt::format("{}({})", name, json::describe_string(action.name).substr(7));
}

Result<std::unique_ptr<QuorbClient>, std::string> make_client(std::string_view config_json) {
  auto parsed = parse_client_config(config_json);
  if (!parsed) return fail(fmt::format("failed to parse config JSON: {}", parsed.error().to_string()));
  const ClientConfigJson& c = *parsed;
  auto log = default_log();
  log->info("creating quorb client tag='{}' protocol='{}' server={}:{}", c.tag, c.protocol, c.server_addr,
            c.server_port);

  auto node = read_client_node(c);
  // Node errors are reported before the tag, address and port checks below, and are returned
  // without the error log line.
  if (!node) return fail(creation_error_text(node.error()));
  auto rule_sets = rule_sets_of(c.rule_sets_json);
  if (!rule_sets) return fail(std::move(rule_sets.error()));

  auto client = std::make_unique<QuorbClient>();
  ClientSettings& s = client->core.settings;
  s.default_action = default_action_of(c.default_action);
  s.tag = c.tag;
  s.server_addr = c.server_addr;
  s.dns_servers = c.dns_servers;
  s.rule_sets = std::move(*rule_sets);
  s.server_port = c.server_port;
  s.mode = parse_proxy_mode(c.proxy_mode);

  // Only failures from here on are logged; the earlier returns carry the text alone.
  auto creation_failed = [&](std::string text) {
    log->error("quorb client creation failed: {}", text);
    return fail(std::move(text));
  };
  if (trim_white_space(s.tag).empty()) return creation_failed("config error: tag must not be empty");
  if (trim_white_space(s.server_addr).empty()) return creation_failed("config error: server_addr must not be empty");
  if (s.server_port == 0) return creation_failed("config error: server_port must not be zero");
  // The factory reads *node here, so it must run before *node is moved into core.outbound.
  auto outbound = connector::OutboundClient::from_config(s.tag, *node);
  if (!outbound)
    return creation_failed(fmt::format("protocol error: protocol error: {}", outbound.error()));
  client->core.outbound = std::move(*node);
  client->core.outbound_client.emplace(std::move(*outbound));

  auto engine = std::make_unique<policy::PolicyEngine>(policy::PolicyConfig{s.mode, {}, s.default_action});
  // Each set is handed over by const reference, so s.rule_sets stays filled after seeding.
  for (const auto& set : s.rule_sets) engine->upsert_rule_set(set);
  client->core.policy = std::move(engine);

  client->event_slot = std::make_shared<EventSlot>();
  client->core.listeners.add(std::make_shared<ClientEventListener>(client->event_slot));
  // c refers into *parsed, so the document is moved only after every field has been copied out of
  // it.
  client->config = std::move(*parsed);
  log->info("quorb client created successfully");
  return client;
}

}  // namespace quorb::ffi

quorb::policy::PolicyConfig QuorbClient::policy_config() const {
  std::shared_lock lock(core.policy_mutex);
  return core.policy->config();
}

quorb::policy::ProxyMode QuorbClient::proxy_mode() const {
  std::shared_lock lock(core.policy_mutex);
  return core.policy->config().mode;
}
