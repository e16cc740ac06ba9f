// The HTTP/2 health-check client exports. Failures go to the caller's
// QuorbFfiError record; the per-thread last error is never touched.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "ffi/ffi_support.h"
#include "ffi/h2_health.h"
#include "ffi/log_setup.h"
#include "quorb/quorb.h"

#if UINTPTR_MAX == UINT64_MAX
// On 64-bit targets these checks pin the field offsets and sizes of the C structs. If a field is
// reordered, resized or added, the build fails instead of C callers reading the wrong bytes.
static_assert(offsetof(QuorbH2ClientConfig, server_port) == 8 && offsetof(QuorbH2ClientConfig, server_name) == 16 &&
              offsetof(QuorbH2ClientConfig, alpn_csv) == 24 && offsetof(QuorbH2ClientConfig, ca_file) == 32 &&
              offsetof(QuorbH2ClientConfig, timeout_ms) == 40 &&
              offsetof(QuorbH2ClientConfig, test_profile_name) == 48 && sizeof(QuorbH2ClientConfig) == 56);
static_assert(offsetof(QuorbH2Response, latency_ms) == 8 && offsetof(QuorbH2Response, response_bytes) == 16 &&
              sizeof(QuorbH2Response) == 24);
static_assert(offsetof(QuorbH2Metrics, total_request_bytes) == 8 && offsetof(QuorbH2Metrics, last_latency_ms) == 24 &&
              offsetof(QuorbH2Metrics, last_http_status) == 32 && offsetof(QuorbH2Metrics, last_request_bytes) == 40 &&
              offsetof(QuorbH2Metrics, failed_requests) == 64 && sizeof(QuorbH2Metrics) == 72);
static_assert(offsetof(QuorbH2Status, endpoint) == 8 && offsetof(QuorbH2Status, profile) == 32 &&
              offsetof(QuorbH2Status, status_code) == 40 && offsetof(QuorbH2Status, status_message) == 48 &&
              sizeof(QuorbH2Status) == 56);
static_assert(offsetof(QuorbFfiError, message) == 8 && sizeof(QuorbFfiError) == 16);
#endif

namespace {

using namespace quorb;
using namespace quorb::ffi;

constexpr std::string_view kBlockingCall = kBlockingFromRuntimeThread;

// The code and message are written only when the caller supplied an error record. The return is
// always -1, so a call site can return fail(...) directly.
int fail(QuorbFfiError* out, H2ClientError e) {
  if (out) {
    out->code = static_cast<std::uint32_t>(e.code);
    out->message = h2_c_string(e.message);
  }
  return -1;
}

int fail(QuorbFfiError* out, H2ErrorCode code, std::string_view message) {
  return fail(out, H2ClientError{code, std::string(message)});
}

// This resets the record at the start of a call, so a code and message left over from an earlier
// call are not read as this call's result.
void clear(QuorbFfiError* out) {
  if (out) {
    out->code = 0;
    out->message = nullptr;
  }
}

// Every caught exception becomes a Runtime error whose text is prefixed; for example, what()
// returning "x" yields "internal error: x".
int internal_failure(QuorbFfiError* out, const char* what) {
  return fail(out, H2ErrorCode::Runtime, fmt::format("internal error: {}", what));
}

// Copies out of the telemetry under both locks; f fills the record.
template <class Record, class Fill>
int read_telemetry(QuorbH2Client* handle, Record* out, const char* out_name, QuorbFfiError* out_error, Fill fill) {
  // The output pointer is checked before the error record is cleared, and the handle after, so
  // each argument failure is reported in out_error. The memset zeroes the record, so a failure
  // leaves null pointers and zeros rather than stale or partial data. The handle mutex is taken
  // before the telemetry mutex, and any change must keep that order.
  if (!out) return fail(out_error, H2ClientError::null_argument(out_name));
  clear(out_error);
  if (!handle) return fail(out_error, H2ClientError::null_argument("handle"));
  std::memset(out, 0, sizeof *out);
  try {
    std::lock_guard lock(handle->mutex);
    if (!handle->state) return fail(out_error, H2ErrorCode::NotConnected, "HTTP/2 client is not connected");
    auto& t = *handle->state->telemetry;
    std::lock_guard tlock(t.mutex);
    fill(t, *out);
    return 0;
  } catch (const std::exception& e) {
    return internal_failure(out_error, e.what());
  }
}

void stop_state(QuorbH2Client* handle) {
  // std::exchange empties the state before stopping it, so later calls see "not connected". A
  // second stop finds nothing to stop and does nothing. The caller must already hold the handle
  // mutex.
  if (auto state = std::exchange(handle->state, std::nullopt)) stop_h2_client(std::move(*state));
}

}  // namespace

extern "C" {

int quorb_h2_client_connect(const QuorbH2ClientConfig* config, QuorbH2Client** out_handle, QuorbFfiError* out_error) {
  // *out_handle is nulled first, so no failure path leaves a stale pointer in it.
  if (!out_handle) return fail(out_error, H2ClientError::null_argument("out_handle"));
  *out_handle = nullptr;
  clear(out_error);
  if (!config) return fail(out_error, H2ClientError::null_argument("config"));
  try {
    auto settings = read_h2_settings(*config, h2_insecure_opt_in());
    if (!settings) return fail(out_error, std::move(settings.error()));
    // The runtime-thread check comes after the settings are read but before any blocking wait,
    // because block_on cannot wait from one of the runtime's own threads.
    if (NamedRuntime::on_runtime_thread()) return fail(out_error, H2ErrorCode::Runtime, kBlockingCall);
    ensure_logger();
    auto runtime = sdk_ffi_runtime();
    if (!runtime) return fail(out_error, H2ErrorCode::Runtime, runtime.error());
    auto shared = std::make_shared<const H2ClientSettings>(std::move(*settings));
    // block_on gives two layers of result. The outer layer reports whether the task produced a
    // result at all; the inner layer is the connect outcome, which carries its own H2 error.
    auto result = (*runtime)->block_on(h2_client_connect_task(std::move(shared)));
    if (!result) {
      return fail(out_error, H2ErrorCode::Runtime,
                  result.error() == BlockOnError::RuntimeThread ? kBlockingCall
                                                                : "runtime task ended before returning a result");
    }
    if (!*result) return fail(out_error, std::move(result->error()));
    // The handle is allocated only after a successful connect, so failed connects allocate
    // nothing.
    auto* handle = new QuorbH2Client;
    handle->state.emplace(std::move(**result));
    *out_handle = handle;
    return 0;
  } catch (const std::exception& e) {
    return internal_failure(out_error, e.what());
  }
}

int quorb_h2_client_send_health_request(QuorbH2Client* handle, const char* path, QuorbH2Response* out_response,
                                        QuorbFfiError* out_error) {
  if (!out_response) return fail(out_error, H2ClientError::null_argument("out_response"));
  clear(out_error);
  if (!handle) return fail(out_error, H2ClientError::null_argument("handle"));
  *out_response = QuorbH2Response{};
  try {
    auto p = read_h2_path(path);
    if (!p) return fail(out_error, std::move(p.error()));
    // Waiting here on a runtime thread could block the worker it waits for.
    if (NamedRuntime::on_runtime_thread()) return fail(out_error, H2ErrorCode::Runtime, kBlockingCall);
    // The handle mutex is held across the whole send and wait, so requests on one handle run one
    // at a time, and stop or free waits for a request in flight.
    std::lock_guard lock(handle->mutex);
    if (!handle->state) return fail(out_error, H2ErrorCode::NotConnected, "HTTP/2 client is not connected");
    H2HealthJob job;
    auto reply = job.reply.get_future();
    job.path = std::move(*p);
    // The request goes to the worker through the job channel, and the answer comes back through
    // the promise held in the job. A failed send means the worker has gone.
    if (!handle->state->jobs->try_send(job))
      return fail(out_error, H2ErrorCode::Connection, "health request worker is no longer running");
    H2HealthResult result;
    try {
      result = reply.get();
    } catch (const std::future_error&) {
      return fail(out_error, H2ErrorCode::Connection, "health request worker ended before returning a result");
    }
    if (!result) return fail(out_error, std::move(result.error()));
    out_response->http_status = result->http_status;
    out_response->latency_ms = result->latency_ms;
    out_response->response_bytes = result->response_bytes;
    return 0;
  } catch (const std::exception& e) {
    return internal_failure(out_error, e.what());
  }
}

int quorb_h2_client_get_status(QuorbH2Client* handle, QuorbH2Status* out_status, QuorbFfiError* out_error) {
  return read_telemetry(handle, out_status, "out_status", out_error, [](const H2Telemetry& t, QuorbH2Status& s) {
    std::string alpn;
    // The ALPN list is joined with commas, so {"h2","http/1.1"} becomes "h2,http/1.1", and an
    // empty list gives an empty string.
    for (std::size_t i = 0; i < t.alpn.size(); ++i) alpn += (i ? "," : "") + t.alpn[i];
    s.connected = t.connected ? 1 : 0;
    s.endpoint = h2_c_string(t.endpoint);
    s.sni = h2_c_string(t.sni);
    s.alpn = h2_c_string(alpn);
    // A missing profile or status message comes out as a null pointer rather than an empty string.
    s.profile = t.profile ? h2_c_string(*t.profile) : nullptr;
    s.status_code = t.status_code;
    s.status_message = t.status_message ? h2_c_string(*t.status_message) : nullptr;
  });
}

int quorb_h2_client_get_last_metrics(QuorbH2Client* handle, QuorbH2Metrics* out_metrics, QuorbFfiError* out_error) {
  // Every counter is copied under the telemetry lock, so the values form one consistent snapshot.
  return read_telemetry(handle, out_metrics, "out_metrics", out_error, [](const H2Telemetry& t, QuorbH2Metrics& m) {
    m.connect_latency_ms = t.connect_latency_ms;
    m.total_request_bytes = t.total_request_bytes;
    m.total_response_bytes = t.total_response_bytes;
    m.last_latency_ms = t.last_latency_ms;
    m.last_http_status = t.last_http_status;
    m.last_request_bytes = t.last_request_bytes;
    m.last_response_bytes = t.last_response_bytes;
    m.successful_requests = t.successful_requests;
    m.failed_requests = t.failed_requests;
  });
}

// A null handle returns -1. Stopping twice returns 0 both times. The handle itself stays
// allocated, and later calls on it report NotConnected until it is freed.
int quorb_h2_client_stop(QuorbH2Client* handle) {
  if (!handle) return -1;
  try {
    std::lock_guard lock(handle->mutex);
    stop_state(handle);
    return 0;
  } catch (...) {
    return -1;
  }
}

void quorb_h2_client_free(QuorbH2Client* handle) {
  if (!handle) return;
  try {
    // The lock_guard is scoped inside the try, so the mutex is already unlocked when the handle,
    // and the mutex with it, is deleted below.
    std::lock_guard lock(handle->mutex);
    stop_state(handle);
  } catch (...) {
  }
  delete handle;
}

// std::free accepts null, so freeing an absent message is harmless.
void quorb_error_free_message(char* message) { std::free(message); }

}  // extern "C"
