// The CoilPath client exports: a configuration checked, flattened or
// written back, and a handle whose start and stop only change its status.
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ffi/coilpath_config.h"
#include "ffi/ffi_support.h"
#include "quorb/quorb.h"

// Each handle holds one parsed configuration and two flags, each flag behind its own mutex. Start
// and stop take running_mutex and then status_mutex, while the status export takes only
// status_mutex. Any new code that needs both locks must take them in that same order.
struct QuorbCoilPathClient {
  quorb::ffi::CoilPathUserConfig config;
  std::mutex status_mutex;
  bool connected = false;  // the status record's connection state; the rest never changes
  std::mutex running_mutex;
  bool running = false;
};

namespace quorb::ffi {
namespace {

// The checks shared by build, parse and create.
std::optional<CoilPathUserConfig> read_config(const char* config_json, std::string_view null_text) {
  // The null message comes from the caller. Create passes "null pointer argument", while build and
  // parse pass "config_json is null", so the same failure reads differently across exports.
  if (config_json == nullptr) {
    set_last_error(null_text);
    return std::nullopt;
  }
  const std::string_view text(config_json);
  // UTF-8 is checked before parsing, so a bad byte sequence gets its own message instead of
  // whatever the parser would report.
  if (!is_valid_utf8(text)) {
    set_last_error("config_json is not valid UTF-8");
    return std::nullopt;
  }
  auto config = read_coilpath_user_config(text);
  if (!config) {
    // The parser's own error text becomes the last error unchanged.
    set_last_error(config.error());
    return std::nullopt;
  }
  return std::move(*config);
}

// A C string ends at its first NUL, so text with an embedded '\0' would silently come out cut
// short on the C side. Such text is refused with the given message and null is returned instead.
char* c_string_or_null(const std::string& text, std::string_view nul_message) {
  if (text.find('\0') != std::string::npos) {
    set_last_error(nul_message);
    return nullptr;
  }
  return to_c_string(text);
}

// ordered_json keeps insertion order, so the keys come out exactly as written here. Only
// connection_state depends on the argument; every other value is a constant, for example
// retry_budget_remaining is always 3 and last_error is always null.
std::string status_json(bool connected) {
  nlohmann::ordered_json s;
  s["connection_state"] = connected ? "connected" : "disconnected";
  s["active_streams"] = 0;
  s["udp_nat_entries"] = 0;
  s["quic_degradation_targets"] = 0;
  s["h3_fallback_used"] = false;
  s["retry_budget_remaining"] = 3;
  s["uptime_seconds"] = 0;
  s["bytes_sent"] = 0;
  s["bytes_received"] = 0;
  s["last_error"] = nullptr;
  return s.dump();
}

}  // namespace
}  // namespace quorb::ffi

using namespace quorb::ffi;

extern "C" {

char* quorb_coilpath_build_config(const char* config_json) {
  return guarded<char*>(nullptr, [&]() -> char* {
    auto config = read_config(config_json, "config_json is null");
    if (!config) return nullptr;
    // The flattened settings are re-wrapped as JSON so they can be dumped as one compact text.
    const nlohmann::json flat(config->flat_settings());
    return c_string_or_null(flat.dump(), "settings JSON contains null byte");
  });
}

char* quorb_coilpath_parse_config(const char* config_json) {
  return guarded<char*>(nullptr, [&]() -> char* {
    auto config = read_config(config_json, "config_json is null");
    if (!config) return nullptr;
    // The configuration is written back in its normal form, so two inputs that parse to the same
    // configuration give the same text.
    return c_string_or_null(config->normal_form(), "serialized config contains null byte");
  });
}

int quorb_coilpath_client_create(const char* config_json, QuorbCoilPathClient** out_handle) {
  return guarded<int>(-1, [&]() -> int {
    // out_handle is checked before the config is read, so nothing is parsed or allocated when
    // there is nowhere to return the handle. On every failure *out_handle is left as it was.
    if (out_handle == nullptr) {
      set_last_error("null pointer argument");
      return -1;
    }
    auto config = read_config(config_json, "null pointer argument");
    if (!config) return -1;
    // The handle is heap-allocated and owned by the caller from here on, until
    // quorb_coilpath_client_destroy deletes it.
    auto* handle = new QuorbCoilPathClient();
    handle->config = std::move(*config);
    *out_handle = handle;
    return 0;
  });
}

int quorb_coilpath_client_start(QuorbCoilPathClient* handle) {
  return guarded<int>(-1, [&]() -> int {
    if (handle == nullptr) {
      set_last_error("handle is null");
      return -1;
    }
    // The running check and the set happen under one lock, so of two concurrent starts only one
    // returns 0 and the other gets "client already running". No network work is done; only the two
    // flags change.
    std::lock_guard running(handle->running_mutex);
    if (handle->running) {
      set_last_error("client already running");
      return -1;
    }
    handle->running = true;
    // connected is updated while running_mutex is still held, so a status read never sees a
    // connection state that belongs to a start or stop still in progress.
    std::lock_guard status(handle->status_mutex);
    handle->connected = true;
    return 0;
  });
}

int quorb_coilpath_client_stop(QuorbCoilPathClient* handle) {
  return guarded<int>(-1, [&]() -> int {
    if (handle == nullptr) {
      set_last_error("handle is null");
      return -1;
    }
    std::lock_guard running(handle->running_mutex);
    // Stopping a client that was never started, or is already stopped, returns -1 with "client not
    // running".
    if (!handle->running) {
      set_last_error("client not running");
      return -1;
    }
    handle->running = false;
    std::lock_guard status(handle->status_mutex);
    handle->connected = false;
    return 0;
  });
}

char* quorb_coilpath_client_status_json(QuorbCoilPathClient* handle) {
  return guarded<char*>(nullptr, [&]() -> char* {
    if (handle == nullptr) {
      set_last_error("handle is null");
      return nullptr;
    }
    // status_mutex stays held while the JSON is built, so connected cannot change partway through
    // the answer.
    std::lock_guard status(handle->status_mutex);
    return c_string_or_null(status_json(handle->connected), "status JSON contains null byte");
  });
}

void quorb_coilpath_client_destroy(QuorbCoilPathClient* handle) {
  try {
    // Deleting null does nothing. The catch keeps any exception from crossing the C boundary.
    // Callers must not destroy a handle while another call is still using it, because its mutexes
    // are freed with it.
    delete handle;
  } catch (...) {
  }
}

}  // extern "C"
