// The client's TUN exports: a queued-mode engine that the app feeds with IP
// packets and polls for answer packets.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ffi/client.h"
#include "ffi/client_connector.h"
#include "ffi/ffi_support.h"
#include "quorb/quorb.h"

namespace {

using namespace quorb;
using namespace quorb::ffi;

int start_tun(QuorbClient* handle, const char* config_json) {
  tun::TunProxyConfig config;
  if (auto text = c_str_arg(config_json)) {
    auto read = read_tun_config(*text);
    if (!read) {
      set_last_error(fmt::format("invalid TUN config: {}", read.error()));
      return -2;
    }
    config = std::move(*read);
  }
  auto conn = node_connector(handle->core.settings.tag, handle->core.outbound);
  if (!conn) {
    set_last_error(fmt::format("failed to build connector: {}", conn.error()));
    return -3;
  }
  // A library thread must not wait here: it may be the worker the start needs.
  if (NamedRuntime::on_runtime_thread()) {
    set_last_error(kBlockingFromRuntimeThread);
    return -4;
  }
  std::unique_ptr<tun::TunProxyEngine> engine;
  {
    // The policy copy and the engine's place in the slot under the control
    // lock: a mode or rule-set change lands before the copy or in the engine.
    std::lock_guard control(handle->control_lock);
    auto policy = handle->policy_config();
    std::lock_guard slot(handle->tun.mutex);
    if (handle->tun.running || handle->tun.starting) {
      set_last_error("TUN engine is already running");
      return -5;
    }
    engine = std::make_unique<tun::TunProxyEngine>(std::move(config), std::move(*conn), std::move(policy));
    // Its own statistics and listener registry: the client's stay untouched.
    engine->set_stats(std::make_shared<telemetry::SdkStats>());
    engine->set_listeners(std::make_shared<telemetry::ListenerRegistry>());
    handle->tun.starting = true;
    handle->tun.changed_while_starting = false;
  }
  // No lock while the runtime starts it: a worker in the event callback may
  // be reading the slot.
  auto started = [&] {
    try {
      return tun::QueuedTun::start(ensure_ffi_runtime(), std::move(engine));
    } catch (...) {
      std::lock_guard slot(handle->tun.mutex);
      handle->tun.starting = false;
      throw;
    }
  }();
  std::lock_guard control(handle->control_lock);
  std::lock_guard slot(handle->tun.mutex);
  handle->tun.starting = false;
  if (!started) {
    if (const auto* e = std::get_if<tun::TunError>(&started.error())) {
      set_last_error(fmt::format("TUN start failed: {}", e->to_string()));
    } else {
      set_last_error(block_on_text(std::get<BlockOnError>(started.error())));
    }
    return -4;
  }
  if (handle->tun.changed_while_starting) {
    // Rule sets are only ever added or replaced: applying every one again
    // and the mode gives the engine the handle's policy.
    auto policy = handle->policy_config();
    started->engine().set_proxy_mode(policy.mode);
    for (auto& set : policy.rule_sets) started->engine().apply_rule_set(std::move(set));
  }
  handle->tun.running.emplace(std::move(*started));
  return 0;
}

}  // namespace

extern "C" {

int quorb_tun_start(QuorbClient* handle, const char* tun_config_json) {
  clear_last_error();
  if (!handle) {
    set_last_error("handle is null");
    return -1;
  }
  try {
    return start_tun(handle, tun_config_json);
  } catch (const std::exception& e) {
    set_last_error(fmt::format("TUN start failed: {}", e.what()));
  } catch (...) {
    set_last_error("TUN start failed: internal error");
  }
  return -4;
}

int quorb_tun_feed_packet(QuorbClient* handle, const uint8_t* packet, size_t len) {
  if (!handle || !packet || len == 0) return -1;
  try {
    std::shared_lock slot(handle->tun.mutex);
    if (!handle->tun.running) return -4;
    return feed_code(handle->tun.running->feed(ByteView(packet, len)));
  } catch (...) {
    return -2;  // no memory for the copy: dropped like a full queue
  }
}

int quorb_tun_poll_response(QuorbClient* handle, uint8_t* buf, size_t cap, size_t* out_len) {
  if (!handle || !buf || !out_len) return -1;
  std::shared_lock slot(handle->tun.mutex);
  if (!handle->tun.running) return -4;
  return poll_code(handle->tun.running->poll(std::span<std::uint8_t>(buf, cap)), cap, out_len);
}

int quorb_tun_is_running(const QuorbClient* handle) {
  if (!handle) return -1;
  std::shared_lock slot(handle->tun.mutex);
  return handle->tun.running ? 1 : 0;
}

int quorb_tun_stop(QuorbClient* handle) {
  clear_last_error();
  if (!handle) {
    set_last_error("handle is null");
    return -1;
  }
  std::lock_guard slot(handle->tun.mutex);
  if (!handle->tun.running) {
    set_last_error("TUN engine is not running");
    return -3;
  }
  if (auto r = handle->tun.running->stop(); !r) {
    set_last_error(fmt::format("TUN stop failed: {}", r.error().to_string()));
    return -2;
  }
  handle->tun.running.reset();
  return 0;
}

}  // extern "C"
