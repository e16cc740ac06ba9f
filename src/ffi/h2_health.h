#pragma once
// The HTTP/2 health-check client behind the quorb_h2_client_* exports: the
// validated settings, the shared telemetry of one connection, the connect
// task, the request worker and the connection driver, all on the runtime
// "quorb-sdk-ffi".
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "base/named_runtime.h"
#include "base/result.h"
#include "quorb/quorb.h"
#include "transport/h2_client.h"

namespace quorb::ffi {

enum class H2ErrorCode : std::uint32_t {
  NullArgument = 1000,
  InvalidUtf8 = 1001,
  InvalidConfig = 1002,
  Runtime = 1003,
  Connection = 1004,
  NotConnected = 1005,
  InvalidPath = 1006,
};

struct H2ClientError {
  H2ErrorCode code;
  std::string message;

  static H2ClientError null_argument(std::string_view name);
  static H2ClientError invalid_utf8(std::string_view name);
};

template <class T>
using H2ClientResult = Result<T, H2ClientError>;

inline constexpr std::uint32_t kH2DefaultTimeoutMs = 5000;
inline constexpr std::uint32_t kH2StatusConnectionEnded = 2001;
inline constexpr std::uint32_t kH2StatusRequestFailed = 2002;
inline constexpr const char* kH2LogTarget = "quorb_sdk::ffi";
inline constexpr const char* kH2InsecureEnv = "QUORB_H2_ALLOW_INSECURE";

// The validated connect parameters, every text trimmed.
struct H2ClientSettings {
  std::string server_addr;
  std::uint16_t server_port = 0;
  std::string server_name;
  std::vector<std::string> alpn;
  std::optional<std::string> ca_file;
  std::uint32_t timeout_ms = kH2DefaultTimeoutMs;
  std::optional<std::string> test_profile_name;
  // Certificates go unchecked: no ca_file and the app opted in.
  bool allow_insecure = false;

  std::chrono::milliseconds timeout() const { return std::chrono::milliseconds(timeout_ms); }
};

// A text argument: NULL or blank gives none, invalid UTF-8 fails with 1001.
H2ClientResult<std::optional<std::string>> read_h2_text(const char* text, std::string_view name);
// The offered ALPN list from its comma-separated text.
H2ClientResult<std::vector<std::string>> parse_h2_alpn(std::string_view csv);
// Reads the record in the order of its fields. allow_insecure_env is the
// app's opt-in, applied only without ca_file.
H2ClientResult<H2ClientSettings> read_h2_settings(const QuorbH2ClientConfig& config, bool allow_insecure_env);
// Whether the environment opts in to unchecked certificates.
bool h2_insecure_opt_in();

// The request path: absent gives "/status".
H2ClientResult<std::string> read_h2_path(const char* path);

// A new string for the caller (released with free), every NUL turned into a
// space so that the text is never cut short.
char* h2_c_string(std::string_view text);

// "server_addr:port", no brackets.
std::string h2_endpoint(std::string_view server_addr, std::uint16_t port);
// The sni, bracketed when it is an IPv6 literal, with ":port" unless 443.
std::string h2_authority(std::string_view sni, std::uint16_t port);
// ["a", "b"] and None / Some("x"), quoted as debug texts.
std::string render_h2_alpn(const std::vector<std::string>& alpn);
std::string render_h2_profile(const std::optional<std::string>& profile);

// The counted sizes of a health request and of its response.
std::uint64_t h2_request_size(std::string_view authority, std::string_view path);
std::uint64_t h2_response_size(std::uint16_t status, const transport::H2Headers& headers, std::uint64_t body);

// One connection's reported state, shared by the handle, the worker and the
// driver; every field is read and written under mutex.
struct H2Telemetry {
  std::mutex mutex;
  std::string endpoint;
  std::string sni;
  std::vector<std::string> alpn;
  std::optional<std::string> profile;
  std::optional<std::string> status_message;
  double connect_latency_ms = 0;
  std::uint64_t total_request_bytes = 0;
  std::uint64_t total_response_bytes = 0;
  double last_latency_ms = 0;
  std::uint64_t last_request_bytes = 0;
  std::uint64_t last_response_bytes = 0;
  std::uint64_t successful_requests = 0;
  std::uint64_t failed_requests = 0;
  std::uint32_t status_code = 0;
  std::uint16_t last_http_status = 0;
  bool connected = false;
};

void set_h2_status(H2Telemetry& telemetry, std::uint32_t code, std::optional<std::string> message, bool connected);

struct H2HealthReply {
  double latency_ms = 0;
  std::uint64_t response_bytes = 0;
  std::uint16_t http_status = 0;
};
using H2HealthResult = H2ClientResult<H2HealthReply>;

// One request for the worker; the promise is answered once, or broken when
// the job is dropped unanswered.
struct H2HealthJob {
  std::promise<H2HealthResult> reply;
  std::string path;
};
using H2JobChannel = Channel<H2HealthJob>;

// A task on a runtime worker that its owner can abort from any thread.
class H2TaskHandle {
 public:
  H2TaskHandle() = default;
  // Starts task on ex; on_end runs on ex when it ends for any reason.
  static H2TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                            std::function<void()> on_end = {});
  // Asks the task to stop at its next suspension point; returns at once.
  void abort();
  bool valid() const { return state_ != nullptr; }

 private:
  struct State;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

struct H2ConnectedState {
  std::shared_ptr<H2Telemetry> telemetry;
  std::shared_ptr<H2JobChannel> jobs;
  H2TaskHandle driver;
  H2TaskHandle worker;
};

// The process-wide runtime (2 workers), built on first use; a failed build
// is remembered and its text given every time.
Result<NamedRuntime*, std::string> sdk_ffi_runtime();

boost::asio::awaitable<H2ClientResult<H2ConnectedState>> h2_client_connect_task(
    std::shared_ptr<const H2ClientSettings> settings);

boost::asio::awaitable<void> h2_request_worker(transport::H2SendRequest sender, std::string authority,
                                               std::shared_ptr<H2JobChannel> jobs,
                                               std::shared_ptr<H2Telemetry> telemetry,
                                               std::chrono::milliseconds limit);

// Labels of the driver's log line.
struct H2LogLabels {
  std::string endpoint;
  std::string sni;
  std::vector<std::string> alpn;
  std::optional<std::string> profile;
};

boost::asio::awaitable<void> h2_connection_driver(transport::H2Connection connection,
                                                  std::shared_ptr<H2Telemetry> telemetry,
                                                  std::shared_ptr<const H2LogLabels> labels);

// Closes the job channel, aborts both tasks and marks the telemetry not
// connected. Returns at once.
void stop_h2_client(H2ConnectedState state);

}  // namespace quorb::ffi

// The handle behind the C pointer.
struct QuorbH2Client {
  std::mutex mutex;
  std::optional<quorb::ffi::H2ConnectedState> state;
};
