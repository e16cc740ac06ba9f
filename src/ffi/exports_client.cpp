// The client handle exports: create and destroy, queries and controls, the
// event callback, the local proxy and the statistics snapshot.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "ffi/client.h"
#include "ffi/client_connector.h"
#include "ffi/ffi_support.h"
#include "ffi/log_setup.h"
#include "json/writer.h"
#include "policy/rules_json.h"
#include "quorb/quorb.h"

namespace {

using namespace quorb;
using namespace quorb::ffi;

// Used when listen_addr is null or not valid UTF-8, in place of failing the start.
constexpr const char* kDefaultListen = "127.0.0.1:1080";

// The held default: lines written while the process exits still find it.
std::shared_ptr<spdlog::logger> log() { return default_log(); }

// Runs f on the handle's running or starting local proxy, if any, under its
// slot lock.
template <class F>
void with_local_proxy(QuorbClient* h, F&& f) {
  // Both slots are visited, so a proxy that is still binding also gets the change and does not
  // start with a stale mode or rule set.
  std::lock_guard slot(h->local_proxy_mutex);
  if (h->local_proxy) f(*h->local_proxy);
  if (h->local_proxy_starting) f(*h->local_proxy_starting);
}

// The same for the running TUN engine, under the TUN slot lock; a starting
// one takes the change when its start ends.
template <class F>
void with_tun_engine(QuorbClient* h, F&& f) {
  std::lock_guard slot(h->tun.mutex);
  if (h->tun.running) f(h->tun.running->engine());
  // A starting engine is only flagged; its start copies the mode and rule sets in once it runs.
  if (h->tun.starting) h->tun.changed_while_starting = true;
}

// A null handle and any exception from f or the copy both give nullptr, so C callers see a single
// failure value; a non-null result is allocated by to_c_string.
char* text_or_null(const QuorbClient* h, std::string (*f)(const QuorbClient&)) {
  if (!h) return nullptr;
  try {
    return to_c_string(f(*h));
  } catch (...) {
    return nullptr;
  }
}

// Counters and gauges are summed per key and tags from `from` overwrite. Gauges are added as
// unsigned 64-bit and converted back, so a sum past the int64 range wraps: INT64_MAX plus 1
// becomes INT64_MIN.
void merge_into(telemetry::StatsSnapshot& into, const telemetry::StatsSnapshot& from) {
  for (const auto& [k, v] : from.counters) into.counters[k] += v;
  for (const auto& [k, v] : from.gauges) {
    auto& g = into.gauges[k];
    g = static_cast<std::int64_t>(static_cast<std::uint64_t>(g) + static_cast<std::uint64_t>(v));
  }
  for (const auto& [k, v] : from.tags) into.tags[k] = v;
}

}  // namespace

extern "C" {

// Failures set the last error and return nullptr, the fallback also given to guarded; a returned
// handle is released from its owner and belongs to the caller until quorb_client_destroy.
QuorbClient* quorb_client_create(const char* config_json) {
  ensure_logger();
  return guarded<QuorbClient*>(nullptr, [&]() -> QuorbClient* {
    auto text = c_str_arg(config_json);
    if (!text) {
      set_last_error("config_json is null or invalid UTF-8");
      return nullptr;
    }
    auto client = make_client(*text);
    if (!client) {
      set_last_error(client.error());
      return nullptr;
    }
    return client->release();
  });
}

// Tears down in order: TUN engine, local proxy, then the callback. Stop results are ignored and
// exceptions swallowed so the handle is always deleted.
void quorb_client_destroy(QuorbClient* handle) {
  if (!handle) return;
  try {
    std::lock_guard slot(handle->tun.mutex);
    if (handle->tun.running) (void)handle->tun.running->stop();
    handle->tun.running.reset();
  } catch (...) {
  }
  try {
    std::lock_guard slot(handle->local_proxy_mutex);
    if (handle->local_proxy) (void)handle->local_proxy->stop();
    handle->local_proxy.reset();
  } catch (...) {
  }
  // Sessions still open hold the slot: no event of this client after this.
  handle->event_slot->callback.replace(nullptr);
  // The EventSlot is shared, so it lives on while listeners still hold it; the handle itself must
  // not be used after this.
  delete handle;
}

char* quorb_client_protocol_name(const QuorbClient* handle) {
  return text_or_null(handle,
                      [](const QuorbClient& h) { return std::string(h.core.outbound.protocol.protocol_name()); });
}

char* quorb_client_proxy_mode(const QuorbClient* handle) {
  return text_or_null(handle, [](const QuorbClient& h) { return std::string(proxy_mode_word(h.proxy_mode())); });
}

char* quorb_client_server_addr(const QuorbClient* handle) {
  return text_or_null(handle, [](const QuorbClient& h) { return h.core.settings.server_addr; });
}

// A null handle reads as port 0.
uint16_t quorb_client_server_port(const QuorbClient* handle) { return handle ? handle->core.settings.server_port : 0; }

size_t quorb_client_rule_set_count(const QuorbClient* handle) {
  if (!handle) return 0;
  // The shared policy lock keeps a concurrent rule-set upsert from changing the list while it is
  // counted.
  std::shared_lock lock(handle->core.policy_mutex);
  return handle->core.policy->config().rule_sets.size();
}

char* quorb_client_summary(const QuorbClient* handle) {
  return text_or_null(handle, [](const QuorbClient& h) {
    const auto& s = h.core.settings;
    return fmt::format("QuorbClient(tag={}, protocol={}, server={}:{}, mode={})", s.tag,
                       h.core.outbound.protocol.protocol_name(), s.server_addr, s.server_port,
                       policy::name_of(h.proxy_mode()));
  });
}

// Asks the policy with only a domain set and holds the lock only for decide. The answer is JSON
// with action, matched_rule_id and matched_rule_set_id in that order, nulls when nothing matched;
// a null handle, a bad host or any exception gives nullptr without setting the last error.
char* quorb_client_test_rule(const QuorbClient* handle, const char* host) {
  if (!handle) return nullptr;
  auto text = c_str_arg(host);
  if (!text) return nullptr;
  try {
    policy::RouteQuery q;
    q.domain = std::string(*text);
    policy::RouteDecision d;
    {
      std::shared_lock lock(handle->core.policy_mutex);
      d = handle->core.policy->decide(q);
    }
    auto opt = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); };
    nlohmann::ordered_json out;
    out["action"] = rule_action_text(d.action);
    out["matched_rule_id"] = opt(d.matched_rule_id);
    out["matched_rule_set_id"] = opt(d.matched_rule_set_id);
    return to_c_string(json::dump(out));
  } catch (...) {
    return nullptr;
  }
}

// Under control_lock the policy, the TUN engine and the local proxy (running or starting) get the
// same mode in that order, so two concurrent changes cannot leave them disagreeing.
int quorb_client_set_proxy_mode(QuorbClient* handle, const char* mode) {
  return guarded(-1, [&] {
    if (!handle) {
      set_last_error("null handle");
      return -1;
    }
    auto text = c_str_arg(mode);
    if (!text) {
      set_last_error("mode is null or invalid UTF-8");
      return -1;
    }
    std::lock_guard control(handle->control_lock);
    const auto m = parse_proxy_mode(*text);
    {
      std::unique_lock lock(handle->core.policy_mutex);
      handle->core.policy->set_mode(m);
    }
    with_tun_engine(handle, [&](tun::TunProxyEngine& e) { e.set_proxy_mode(m); });
    with_local_proxy(handle, [&](proxy::LocalProxy& p) { p.policy().set_mode(m); });
    return 0;
  });
}

int quorb_client_apply_rule_set_json(QuorbClient* handle, const char* rule_set_json) {
  return guarded(-1, [&] {
    if (!handle) {
      set_last_error("null handle");
      return -1;
    }
    auto text = c_str_arg(rule_set_json);
    if (!text) {
      set_last_error("rule_set_json is null or invalid UTF-8");
      return -1;
    }
    // The document is parsed before control_lock is taken, so a bad rule set fails without waiting
    // on other controls; its message starts "invalid rule set JSON: ".
    auto set = policy::RuleSet::from_json(*text);
    if (!set) {
      set_last_error(fmt::format("invalid rule set JSON: {}", set.error().to_string()));
      return -1;
    }
    std::lock_guard control(handle->control_lock);
    {
      std::unique_lock lock(handle->core.policy_mutex);
      handle->core.policy->upsert_rule_set(*set);
    }
    // Same update order as set_proxy_mode: policy, TUN engine, then local proxy.
    with_tun_engine(handle, [&](tun::TunProxyEngine& e) { e.apply_rule_set(*set); });
    with_local_proxy(handle, [&](proxy::LocalProxy& p) { p.policy().apply_rule_set(*set); });
    return 0;
  });
}

// Since replacing waits for running calls of the old callback, calling this from inside the
// callback would wait on its own call; -1 is returned only for a null handle.
int32_t quorb_set_event_callback(QuorbClient* handle, QuorbEventCallback callback) {
  if (!handle) return -1;
  handle->event_slot->callback.replace(callback);
  return 0;
}

// Codes: -1 null handle, -2 connector not built, -4 already running or starting, -3 start failed
// or threw, otherwise the port that start returned. The start registers the proxy as starting
// under the locks, binds with no lock held, then publishes it under the slot lock.
int quorb_local_proxy_start(QuorbClient* handle, const char* listen_addr) {
  ensure_logger();
  clear_last_error();
  if (!handle) {
    set_last_error("handle is null");
    return -1;
  }
  std::unique_ptr<proxy::LocalProxy> p;
  try {
    const std::string listen(c_str_arg(listen_addr).value_or(kDefaultListen));
    auto conn = node_connector(handle->core.settings.tag, handle->core.outbound);
    if (!conn) {
      set_last_error(fmt::format("failed to build connector: {}", conn.error()));
      return -2;
    }
    {
      // The policy copy and the proxy's place in the slot under the control
      // lock: a mode or rule-set change lands before the copy or in the proxy.
      std::lock_guard control(handle->control_lock);
      auto policy = handle->policy_config();
      std::lock_guard slot(handle->local_proxy_mutex);
      // Checking both pointers also refuses a second start while the first is still binding.
      if (handle->local_proxy || handle->local_proxy_starting) {
        set_last_error("local proxy is already running");
        return -4;
      }
      const auto& s = handle->core.settings;
      log()->info("starting local proxy listen={} protocol={} remote={}:{} mode={}", listen,
                  handle->core.outbound.protocol.protocol_name(), s.server_addr, s.server_port,
                  policy::name_of(policy.mode));
      p = std::make_unique<proxy::LocalProxy>(listen, std::move(*conn), std::move(policy));
      p->with_event_sink(std::make_shared<LocalProxyEventListener>(handle->event_slot));
      // p keeps ownership; the slot only borrows the proxy through local_proxy_starting until it
      // is published or dropped.
      handle->local_proxy_starting = p.get();
    }
    // No lock while the runtime binds: a worker in the event callback may be
    // reading the slot.
    auto started = block_on_export(ensure_ffi_runtime(), p->start());
    std::lock_guard slot(handle->local_proxy_mutex);
    // The starting mark is cleared before either result is examined, so a failed start does not
    // block a later one with -4.
    handle->local_proxy_starting = nullptr;
    if (!started) return -3;  // the last error is set
    if (!*started) {
      const std::string reason = started->error().to_string();
      log()->error("local proxy start failed: {}", reason);
      set_last_error(fmt::format("proxy start failed: {}", reason));
      return -3;
    }
    log()->info("local proxy started successfully on 127.0.0.1:{}", **started);
    handle->local_proxy = std::move(p);
    // Success returns the port from start rather than 0, so callers test for a negative result.
    return **started;
  } catch (const std::exception& e) {
    set_last_error(fmt::format("proxy start failed: {}", e.what()));
  }
  // After an exception p may still be marked as starting; the mark is cleared only if it still
  // points at this proxy, and p's destructor then drops it.
  if (p) {
    std::lock_guard slot(handle->local_proxy_mutex);
    if (handle->local_proxy_starting == p.get()) handle->local_proxy_starting = nullptr;
  }
  return -3;
}

// Codes: -1 null handle, -3 not running (a proxy still starting is not stopped), -2 stop failed, 0
// stopped. The proxy leaves the slot before the stop, so is_running reports 0 while it stops.
int quorb_local_proxy_stop(QuorbClient* handle) {
  ensure_logger();
  clear_last_error();
  if (!handle) {
    set_last_error("handle is null");
    return -1;
  }
  std::unique_ptr<proxy::LocalProxy> p;
  {
    std::lock_guard slot(handle->local_proxy_mutex);
    if (!handle->local_proxy) {
      log()->warn("local proxy stop requested while proxy is not running");
      set_last_error("local proxy is not running");
      return -3;
    }
    p = std::move(handle->local_proxy);
  }
  // The wait for the listener's close is outside the slot lock: the worker
  // that closes it may be in the event callback, reading the slot.
  auto stopped = p->stop();
  if (!stopped) {
    const std::string reason = stopped.error().to_string();
    log()->error("local proxy stop failed: {}", reason);
    set_last_error(fmt::format("proxy stop failed: {}", reason));
    std::lock_guard slot(handle->local_proxy_mutex);
    // On failure the proxy goes back only if the slot is still empty, so a proxy started meanwhile
    // is not overwritten; otherwise p is destroyed here.
    if (!handle->local_proxy && !handle->local_proxy_starting) handle->local_proxy = std::move(p);
    return -2;
  }
  log()->info("local proxy stopped successfully");
  return 0;
}

// Only a published proxy counts; one still binding reads as 0.
int quorb_local_proxy_is_running(const QuorbClient* handle) {
  if (!handle) return -1;
  std::lock_guard slot(handle->local_proxy_mutex);
  return handle->local_proxy ? 1 : 0;
}

// The client's own statistics plus the running local proxy's, combined by merge_into; the result
// belongs to the caller, and any failure gives nullptr.
char* quorb_stats_snapshot(const QuorbClient* handle) {
  if (!handle) return nullptr;
  try {
    telemetry::StatsSnapshot out = handle->stats.snapshot();
    {
      std::lock_guard slot(handle->local_proxy_mutex);
      if (handle->local_proxy) merge_into(out, handle->local_proxy->stats_snapshot());
    }
    return to_c_string(json::dump(stats_snapshot_value(out)));
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
