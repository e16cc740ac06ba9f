// The mobile service exports: create and destroy, start and stop, packets,
// and the status, statistics, event and log answers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/named_runtime.h"
#include "ffi/client_events.h"
#include "ffi/ffi_support.h"
#include "ffi/log_setup.h"
#include "ffi/mobile_envelope.h"
#include "quorb/quorb.h"
#include "ffi/mobile_handle.h"

namespace {

using namespace quorb;
using namespace quorb::ffi;
using service::QuorbError;

constexpr std::string_view kNullHandle = "mobile service handle is null";

// Every mobile export begins here: logging is set up before anything can log, and the last error
// is cleared so it reflects only this call.
void enter() {
  ensure_mobile_logging();
  clear_last_error();
}

// An absent value becomes JSON null, so its key is still present in the output.
template <class T>
json::Value optional_value(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// Each payload entry becomes one key of a JSON object.
json::Value payload_value(const service::Payload& p) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : p) out[k] = v;
  return out;
}

json::Value local_proxy_status_value(const service::LocalProxyStatus& s) {
  return json::Value{{"running", s.running}, {"port", optional_value(s.port)}, {"listen_addr", optional_value(s.listen_addr)}};
}

// Each status field is copied under a fixed snake_case key. The optional fields become null when
// absent, and the counters and capacities are copied as they are.
json::Value packet_runtime_status_value(const service::PacketRuntimeStatus& s) {
  json::Value v = json::Value::object();
  v["running"] = s.running;
  v["selected_outbound"] = s.selected_outbound;
  v["io_mode"] = s.io_mode;
  v["last_outbound_switch_reason"] = optional_value(s.last_outbound_switch_reason);
  v["last_outbound_switch_strategy"] = optional_value(s.last_outbound_switch_strategy);
  v["last_outbound_switch_previous"] = optional_value(s.last_outbound_switch_previous);
  v["last_outbound_switch_current"] = optional_value(s.last_outbound_switch_current);
  v["last_outbound_switch_at_ms"] = optional_value(s.last_outbound_switch_at_ms);
  v["last_outbound_switch_closed_tcp_sessions"] = s.last_outbound_switch_closed_tcp_sessions;
  v["last_outbound_switch_closed_udp_sessions"] = s.last_outbound_switch_closed_udp_sessions;
  v["last_outbound_switch_closed_nat_entries"] = s.last_outbound_switch_closed_nat_entries;
  v["last_outbound_switch_udp_bridge_sessions"] = s.last_outbound_switch_udp_bridge_sessions;
  v["queued_packets"] = s.queued_packets;
  v["queued_responses"] = s.queued_responses;
  v["packet_queue_capacity"] = s.packet_queue_capacity;
  v["response_queue_capacity"] = s.response_queue_capacity;
  v["mtu"] = s.mtu;
  v["local_proxy_running"] = s.local_proxy_running;
  v["local_proxy_port"] = optional_value(s.local_proxy_port);
  v["udp_bridge_idle_ttl_ms"] = s.udp_bridge_idle_ttl_ms;
  v["udp_session_timeout_ms"] = s.udp_session_timeout_ms;
  v["max_udp_bridge_sessions"] = s.max_udp_bridge_sessions;
  v["active_tcp_flows"] = s.active_tcp_flows;
  v["active_udp_flows"] = s.active_udp_flows;
  v["active_nat_entries"] = s.active_nat_entries;
  v["active_udp_bridge_sessions"] = s.active_udp_bridge_sessions;
  v["adaptive_quic_degraded_target_count"] = s.adaptive_quic_degraded_target_count;
  v["adaptive_quic_relay_health_target_count"] = s.adaptive_quic_relay_health_target_count;
  return v;
}

json::Value events_value(const std::vector<service::MobileEvent>& events) {
  // Events keep the order that events() returns them in, each with its sequence, timestamp, type
  // and payload object.
  json::Value out = json::Value::array();
  for (const auto& e : events)
    out.push_back(json::Value{{"sequence", e.sequence},
                              {"timestamp_ms", e.timestamp_ms},
                              {"event_type", e.event_type},
                              {"payload", payload_value(e.payload)}});
  return out;
}

json::Value logs_value(const std::vector<service::MobileLogEntry>& logs) {
  json::Value out = json::Value::array();
  for (const auto& l : logs)
    out.push_back(json::Value{{"sequence", l.sequence},
                              {"timestamp_ms", l.timestamp_ms},
                              {"level", l.level},
                              {"message", l.message},
                              {"fields", payload_value(l.fields)}});
  return out;
}

// A JSON query export: NULL handle, the answer, or a failure to build it.
template <class F>
char* json_query(QuorbMobileService* handle, F&& answer) {
  // A null handle gets an invalid-argument envelope without calling answer. Otherwise answer's
  // JSON value is wrapped as a data response inside mobile_guarded.
  enter();
  if (!handle) return mobile_invalid_argument_response(kNullHandle);
  return mobile_guarded([&] { return mobile_data_response(answer(*handle->service)); });
}

bool refuse_on_runtime_thread() {
  // Returns true and sets the shared blocking message when called from a library runtime thread,
  // where a blocking start or stop could wait on its own runtime.
  if (!NamedRuntime::on_runtime_thread()) return false;
  set_last_error(kBlockingFromRuntimeThread);
  return true;
}

// The service error's message becomes the last error, and the caller's chosen code is returned.
int fail_with(const QuorbError& e, int code) {
  set_last_error(e.message);
  return code;
}

// Start and stop: NULL handle -1, refused on a library thread or failed -2.
template <class Op>
int blocking_operation(QuorbMobileService* handle, Op&& op) {
  enter();
  if (!handle) {
    set_last_error(kNullHandle);
    return -1;
  }
  if (refuse_on_runtime_thread()) return -2;
  try {
    // An error result and a thrown exception both end in -2, with the service message or the
    // exception text in the last error.
    if (auto r = op(*handle->service); !r) return fail_with(r.error(), -2);
    return 0;
  } catch (const std::exception& e) {
    set_last_error(e.what());
  }
  return -2;
}

// The descriptor starts: two duplicates of fd (read, write) for the engine,
// which owns them from the start on. what names the descriptor in the texts.
int start_with_descriptor(QuorbMobileService* handle, int fd, service::QuorbMobileService::Descriptor kind,
                          std::string_view what) {
  // Return codes: -1 for a null handle or negative fd, -2 when duplicating the descriptor fails,
  // and -3 for a runtime-thread call or a failed start. The caller's own fd is never closed here
  // and stays the caller's.
  enter();
  if (!handle || fd < 0) {
    set_last_error("mobile service handle is null or fd is invalid");
    return -1;
  }
  if (refuse_on_runtime_thread()) return -3;
  // F_DUPFD_CLOEXEC gives a new descriptor for the same open file, with close-on-exec set, so
  // child processes do not inherit it.
  const int read_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (read_fd < 0) {
    set_last_error(fmt::format("failed to duplicate {} read fd: {}", what, std::strerror(errno)));
    return -2;
  }
  const int write_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  tun::TunFds fds(read_fd, write_fd);
  if (write_fd < 0) {
    set_last_error(fmt::format("failed to duplicate {} write fd: {}", what, std::strerror(errno)));
    return -2;
  }
  try {
    // The descriptor kind tells the service how to treat the read and write pair it now holds.
    if (auto r = handle->service->start_with_fds(kind, std::move(fds)); !r) return fail_with(r.error(), -3);
    return 0;
  } catch (const std::exception& e) {
    set_last_error(e.what());
  }
  return -3;
}

}  // namespace

extern "C" {

QuorbMobileService* quorb_mobile_service_create(const char* built_config_json) {
  enter();
  try {
    // The text must be the already-built configuration. A null or non-UTF-8 pointer returns null
    // with a reason in the last error.
    auto text = c_str_arg(built_config_json);
    if (!text) {
      set_last_error("built_config_json is null or invalid UTF-8");
      return nullptr;
    }
    auto s = service::QuorbMobileService::create(*text);
    if (!s) {
      set_last_error(s.error());
      return nullptr;
    }
    return new QuorbMobileService{std::move(*s)};
  } catch (const std::exception& e) {
    set_last_error(e.what());
  } catch (...) {
    set_last_error("mobile service creation failed");
  }
  return nullptr;
}

void quorb_mobile_service_destroy(QuorbMobileService* handle) {
  try {
    // Deleting null does nothing. The catch keeps destructor exceptions from crossing the C
    // boundary.
    delete handle;
  } catch (...) {
  }
}

int quorb_mobile_service_start(QuorbMobileService* handle) {
  return blocking_operation(handle, [](service::QuorbMobileService& s) { return s.start(); });
}

int quorb_mobile_service_start_macos_utun_fd(QuorbMobileService* handle, int fd) {
  return start_with_descriptor(handle, fd, service::QuorbMobileService::Descriptor::Utun, "utun");
}

int quorb_mobile_service_start_android_tun_fd(QuorbMobileService* handle, int fd) {
  enter();
  // After the same argument check as the other descriptor starts, this always fails with -4 here,
  // and the descriptor is neither duplicated nor used.
  if (!handle || fd < 0) {
    set_last_error("mobile service handle is null or fd is invalid");
    return -1;
  }
  set_last_error("Android TUN fd startup is only supported on Android");
  return -4;
}

// This build's platform: the descriptor start on a Linux TUN.
int quorb_mobile_service_start_linux_tun_fd(QuorbMobileService* handle, int fd) {
  return start_with_descriptor(handle, fd, service::QuorbMobileService::Descriptor::LinuxTun, "tun");
}

int quorb_mobile_service_stop(QuorbMobileService* handle) {
  return blocking_operation(handle, [](service::QuorbMobileService& s) { return s.stop(); });
}

int quorb_mobile_service_feed_packet(QuorbMobileService* handle, const uint8_t* packet, size_t len) {
  enter();
  // A zero-length packet is refused with -1, the same as a null pointer, using one shared message.
  if (!handle || !packet || len == 0) {
    set_last_error("mobile service handle or packet data is null");
    return -1;
  }
  try {
    if (auto r = handle->service->feed_packet(ByteView(packet, len)); !r) return fail_with(r.error(), -2);
    return 0;
  } catch (const std::exception& e) {
    set_last_error(e.what());
  }
  return -2;
}

int quorb_mobile_service_poll_packet(QuorbMobileService* handle, uint8_t* buf, size_t cap, size_t* out_len) {
  enter();
  if (!handle || !buf || !out_len) {
    set_last_error("mobile service handle, buffer, or out_len is null");
    return -1;
  }
  try {
    // The outcome maps to 0 when a packet was copied, 1 when none was waiting, and -2 when the
    // packet did not fit cap. Service errors, exceptions and any other outcome value end in -3.
    auto r = handle->service->poll_packet(buf, cap, out_len);
    if (!r) return fail_with(r.error(), -3);
    switch (*r) {
      case service::PollOutcome::Copied: return 0;
      case service::PollOutcome::Empty: return 1;
      case service::PollOutcome::DroppedZeroCapacity:
        set_last_error("response packet is larger than buffer");
        return -2;
    }
  } catch (const std::exception& e) {
    set_last_error(e.what());
  }
  return -3;
}

char* quorb_mobile_service_status_json(QuorbMobileService* handle) {
  // The answer is only the state's JSON name as a single JSON string.
  return json_query(handle, [](service::QuorbMobileService& s) { return json::Value(service::json_name(s.state())); });
}

char* quorb_mobile_service_local_proxy_status_json(QuorbMobileService* handle) {
  return json_query(handle,
                    [](service::QuorbMobileService& s) { return local_proxy_status_value(s.local_proxy_status()); });
}

char* quorb_mobile_service_packet_runtime_status_json(QuorbMobileService* handle) {
  return json_query(
      handle, [](service::QuorbMobileService& s) { return packet_runtime_status_value(s.packet_runtime_status()); });
}

char* quorb_mobile_service_stats_json(QuorbMobileService* handle) {
  // The stats document is converted by stats_snapshot_value before being wrapped.
  return json_query(handle, [](service::QuorbMobileService& s) { return stats_snapshot_value(s.stats_document()); });
}

char* quorb_mobile_service_events_json(QuorbMobileService* handle) {
  return json_query(handle, [](service::QuorbMobileService& s) { return events_value(s.events()); });
}

char* quorb_mobile_service_logs_json(QuorbMobileService* handle) {
  return json_query(handle, [](service::QuorbMobileService& s) { return logs_value(s.logs()); });
}

}  // extern "C"
