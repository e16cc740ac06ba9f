// The health-check client's runtime, connect task, request worker,
// connection driver and stop.
#include "ffi/h2_health.h"

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched
// new/delete pair in the coroutines below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "base/timeout.h"
#include "tls/client_config.h"
#include "base/log.h"
#include "tls/tls_stream.h"

namespace quorb::ffi {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Resolves the logger for kH2LogTarget on the first call only and keeps the reference, so later
// calls skip the lookup.
spdlog::logger& h2_log() {
  static const auto& logger = held_logger(kH2LogTarget);
  return *logger;
}

// Gives fractional milliseconds on the steady clock, so a wall-clock change cannot skew a latency;
// 1500 µs reads as 1.5.
double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Dial, handshake, ALPN, timeout and exchange failures below are all reported with code Connection
// through this helper.
H2ClientError connection_error(std::string message) { return {H2ErrorCode::Connection, std::move(message)}; }

}  // namespace

// ---- task handle ----

struct H2TaskHandle::State {
  // Its slot is bound to the spawned coroutine's completion handler, so emitting here cancels the
  // coroutine's pending operation.
  asio::cancellation_signal signal;
  bool ended = false;  // touched on the task's executor only
};

// The State is shared by the handle and the completion handler, so it outlives a dropped handle.
// The handler ignores the exception_ptr, so a normal return, an exception and a cancellation all
// mark ended and then run on_end.
H2TaskHandle H2TaskHandle::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task,
                                 std::function<void()> on_end) {
  H2TaskHandle h;
  h.ex_ = ex;
  h.state_ = std::make_shared<State>();
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(h.state_->signal.slot(),
                                              [state = h.state_, on_end = std::move(on_end)](std::exception_ptr) {
                                                state->ended = true;
                                                if (on_end) on_end();
                                              }));
  return h;
}

// A default-constructed handle has no state and does nothing. The emit is posted to the task's
// executor so that signal and ended are only touched there, and a task that has already ended is
// not signalled.
void H2TaskHandle::abort() {
  if (!state_) return;
  asio::post(ex_, [state = state_] {
    if (!state->ended) state->signal.emit(asio::cancellation_type::terminal);
  });
}

// ---- runtime ----

Result<NamedRuntime*, std::string> sdk_ffi_runtime() {
  static std::once_flag once;
  static NamedRuntime* runtime = nullptr;  // never shut down
  static std::string failure;
  // call_once builds the runtime at most once, even under concurrent first calls. A thrown build
  // leaves runtime null and failure holding its text, and later calls return that text without
  // retrying.
  std::call_once(once, [] {
    try {
      runtime = new NamedRuntime("quorb-sdk-ffi", 2);
    } catch (const std::exception& e) {
      failure = fmt::format("the asynchronous runtime failed to initialise: {}", e.what());
    }
  });
  if (!runtime) return std::unexpected(failure);
  return runtime;
}

// ---- telemetry ----

void set_h2_status(H2Telemetry& t, std::uint32_t code, std::optional<std::string> message, bool connected) {
  // All three fields change under one lock, so a reader never pairs a new code with an old
  // message.
  std::lock_guard lock(t.mutex);
  t.connected = connected;
  t.status_code = code;
  t.status_message = std::move(message);
}

// ---- connect ----

asio::awaitable<H2ClientResult<H2ConnectedState>> h2_client_connect_task(
    std::shared_ptr<const H2ClientSettings> settings) {
  // settings is a shared_ptr parameter copied into the coroutine frame, so this reference stays
  // valid across every co_await below.
  const auto& s = *settings;
  tls::TlsClientOptions options;
  options.alpn = s.alpn;
  options.server_name = s.server_name;
  options.allow_insecure = s.allow_insecure;
  auto built = tls::build_tls_client_config_with_ca(options, s.ca_file);
  // A connector that cannot be built is reported as InvalidConfig, not as a connection error; the
  // wording differs when certificates go unchecked.
  if (!built) {
    auto what = s.allow_insecure ? "failed to build TLS connector in test mode: {}"
                                 : "failed to build verified TLS connector: {}";
    co_return std::unexpected(
        H2ClientError{H2ErrorCode::InvalidConfig, fmt::format(fmt::runtime(what), built.error().to_string())});
  }
  if (s.allow_insecure)
    h2_log().warn("quorb ffi h2 client connecting to {}:{} without certificate verification ({}=1)",
                  s.server_addr, s.server_port, kH2InsecureEnv);
  // Taken after the TLS config is built, so connect_latency_ms covers only the dial, the TLS
  // handshake and the HTTP/2 handshake.
  const auto started = Clock::now();

  // with_timeout's outer result is empty on timeout, and the inner one carries the dial error. The
  // dial and the HTTP/2 handshake each get the full timeout, so connecting can take up to about
  // twice timeout_ms.
  auto dialed = co_await with_timeout(tls::tls_dial(s.server_addr, s.server_port, *built), s.timeout());
  if (!dialed)
    co_return std::unexpected(
        connection_error(fmt::format("timed out connecting to {}:{}", s.server_addr, s.server_port)));
  if (!*dialed)
    co_return std::unexpected(connection_error(
        fmt::format("TLS handshake failed for {}:{}: {}", s.server_addr, s.server_port, dialed->error().to_string())));
  std::unique_ptr<tls::TlsStream> tls_stream = std::move(**dialed);
  std::vector<std::string> alpn = tls_stream->alpn();
  // An empty list, where nothing was negotiated, is accepted; only a negotiated list without an
  // exact "h2" is refused.
  if (!alpn.empty() && std::ranges::find(alpn, "h2") == alpn.end())
    co_return std::unexpected(
        connection_error(fmt::format("negotiated ALPN {} does not include 'h2'", render_h2_alpn(alpn))));

  auto shaken = co_await with_timeout(transport::h2_client_handshake(std::move(tls_stream)), s.timeout());
  if (!shaken)
    co_return std::unexpected(connection_error(
        fmt::format("timed out completing HTTP/2 handshake with {}:{}", s.server_addr, s.server_port)));
  if (!*shaken)
    co_return std::unexpected(connection_error(fmt::format("HTTP/2 handshake failed for {}:{}: {}", s.server_addr,
                                                           s.server_port, shaken->error().to_string())));
  transport::H2Handshake h2 = std::move(**shaken);

  auto labels = std::make_shared<H2LogLabels>();
  labels->endpoint = h2_endpoint(s.server_addr, s.server_port);
  labels->sni = s.server_name;
  labels->alpn = std::move(alpn);
  labels->profile = s.test_profile_name;
  // The :authority is built from the SNI name, not the dialed address: sni "::1" on port 8443
  // gives "[::1]:8443".
  std::string authority = h2_authority(labels->sni, s.server_port);

  // Shared by stop_h2_client, the worker and the driver; it starts out connected and carries the
  // measured connect latency.
  auto telemetry = std::make_shared<H2Telemetry>();
  telemetry->endpoint = labels->endpoint;
  telemetry->sni = labels->sni;
  telemetry->alpn = labels->alpn;
  telemetry->profile = labels->profile;
  telemetry->connect_latency_ms = elapsed_ms(started);
  telemetry->connected = true;

  auto ex = co_await asio::this_coro::executor;
  H2ConnectedState state;
  state.telemetry = telemetry;
  // The driver owns the connection and has no end callback; when it ends it only updates the
  // telemetry.
  state.driver = H2TaskHandle::spawn(ex, h2_connection_driver(std::move(h2.connection), telemetry, labels));
  // One job can be pending: the export holds the handle's lock for the whole request.
  state.jobs = std::make_shared<H2JobChannel>(1);
  // Once the worker is gone, later jobs fail at once and a pending one is
  // dropped, which breaks its promise.
  auto on_worker_end = [jobs = state.jobs] {
    // The channel is closed before the drain, so no job can be queued after the drain runs;
    // draining destroys any job left waiting, which breaks its promise so its caller is not left
    // waiting.
    jobs->close();
    while (jobs->try_receive()) {
    }
  };
  state.worker = H2TaskHandle::spawn(
      ex, h2_request_worker(std::move(h2.sender), std::move(authority), state.jobs, telemetry, s.timeout()),
      std::move(on_worker_end));

  if (h2_log().should_log(spdlog::level::info))
    h2_log().info("quorb ffi h2 client connected endpoint={} sni={} alpn={} profile={}", labels->endpoint,
                  labels->sni, render_h2_alpn(labels->alpn), render_h2_profile(labels->profile));
  co_return state;
}

// state is taken by value. The closed channel ends the worker's next receive, and each abort only
// posts a cancellation, so both tasks may still run briefly after this returns. The log reads the
// telemetry fields while the lock is held.
void stop_h2_client(H2ConnectedState state) {
  state.jobs->close();
  state.driver.abort();
  state.worker.abort();
  state.driver = {};
  state.worker = {};
  std::lock_guard lock(state.telemetry->mutex);
  auto& t = *state.telemetry;
  t.connected = false;
  if (h2_log().should_log(spdlog::level::debug))
    h2_log().debug("quorb ffi h2 client stopped endpoint={} sni={} alpn={} profile={}", t.endpoint, t.sni,
                   render_h2_alpn(t.alpn), render_h2_profile(t.profile));
}

// ---- request worker ----

namespace {

// What went wrong in the exchange, and where.
struct H2ExchangeFailure {
  // Picks the wording at the call site: false for a failed send or response head, true for a
  // failed body read.
  bool in_body = false;
  transport::H2Error error;
};

struct H2Exchange {
  std::uint16_t status = 0;
  transport::H2Headers headers;
  std::uint64_t body_bytes = 0;
};

// Sends the request and awaits the response head. It then reads the body to its end, counting the
// body's bytes and discarding them.
asio::awaitable<Result<H2Exchange, H2ExchangeFailure>> exchange(transport::H2SendRequest sender,
                                                                transport::H2Request request) {
  auto stream = co_await sender.send_request(std::move(request), true);
  if (!stream) co_return std::unexpected(H2ExchangeFailure{false, stream.error()});
  auto head = co_await stream->response.get();
  if (!head) co_return std::unexpected(H2ExchangeFailure{false, head.error()});
  H2Exchange out;
  out.status = head->status;
  out.headers = std::move(head->headers);
  for (;;) {
    auto chunk = co_await head->body.data();
    if (!chunk) co_return std::unexpected(H2ExchangeFailure{true, chunk.error()});
    if (!*chunk) break;
    const std::size_t n = (*chunk)->size();
    out.body_bytes += n;
    // Each chunk's size is handed back as capacity, so a body longer than one flow-control window
    // keeps arriving.
    head->body.release_capacity(n);
  }
  co_return out;
}

// The counter and the status take the lock separately because set_h2_status locks the same
// non-recursive mutex itself. A counted failure also marks the telemetry not connected.
void count_failure(H2Telemetry& t, const std::string& message) {
  {
    std::lock_guard lock(t.mutex);
    ++t.failed_requests;
  }
  set_h2_status(t, kH2StatusRequestFailed, message, false);
}

asio::awaitable<H2HealthResult> serve_job(transport::H2SendRequest sender, std::string authority, std::string path,
                                          std::shared_ptr<H2Telemetry> telemetry, std::chrono::milliseconds limit) {
  const auto started = Clock::now();
  const std::uint64_t request_bytes = h2_request_size(authority, path);
  transport::H2Request request;
  request.method = "GET";
  request.scheme = "https";
  request.authority = authority;
  request.path = path;
  request.headers = {{"user-agent", "quorb-sdk-h2-health/1"}, {"accept", "*/*"}};
  // A request the transport refuses to build records the status but leaves connected true and
  // failed_requests unchanged, since the connection itself has not failed.
  if (auto problem = transport::h2_request_problem(request)) {
    H2ClientError e{H2ErrorCode::InvalidPath, fmt::format("failed to build health request: {}", *problem)};
    set_h2_status(*telemetry, kH2StatusRequestFailed, e.message, true);
    co_return std::unexpected(std::move(e));
  }

  // The limit covers the whole exchange, body included; a timeout is counted as a failed request.
  auto done = co_await with_timeout(exchange(std::move(sender), std::move(request)), limit);
  if (!done) {
    auto e = connection_error(fmt::format("health request timed out after {} ms", limit.count()));
    count_failure(*telemetry, e.message);
    co_return std::unexpected(std::move(e));
  }
  if (!*done) {
    const auto& f = done->error();
    auto e = connection_error(fmt::format("{}: {}", f.in_body ? "health response read failed" : "health request send failed",
                                          f.error.to_string()));
    count_failure(*telemetry, e.message);
    co_return std::unexpected(std::move(e));
  }
  const H2Exchange& x = **done;
  const std::uint64_t response_bytes = h2_response_size(x.status, x.headers, x.body_bytes);
  const double latency = elapsed_ms(started);
  {
    std::lock_guard lock(telemetry->mutex);
    auto& t = *telemetry;
    // A success marks the connection live again after an earlier failure set it false.
    t.connected = true;
    ++t.successful_requests;
    t.total_request_bytes += request_bytes;
    t.total_response_bytes += response_bytes;
    t.last_latency_ms = latency;
    t.last_http_status = x.status;
    t.last_request_bytes = request_bytes;
    t.last_response_bytes = response_bytes;
  }
  {
    // Clears the code and message that a failed request or a lost connection left behind.
    std::lock_guard lock(telemetry->mutex);
    telemetry->status_code = 0;
    telemetry->status_message.reset();
  }
  co_return H2HealthReply{latency, response_bytes, x.status};
}

}  // namespace

asio::awaitable<void> h2_request_worker(transport::H2SendRequest sender, std::string authority,
                                        std::shared_ptr<H2JobChannel> jobs, std::shared_ptr<H2Telemetry> telemetry,
                                        std::chrono::milliseconds limit) {
  for (;;) {
    auto job = co_await jobs->receive();
    // An empty receive means the channel was closed; returning here ends the task and runs the
    // on_end given at spawn.
    if (!job) co_return;
    auto result = co_await serve_job(sender, authority, job->path, telemetry, limit);
    // If the coroutine stops before this line, the job is destroyed with its promise unanswered,
    // which breaks the promise.
    job->reply.set_value(std::move(result));
  }
}

// ---- connection driver ----

asio::awaitable<void> h2_connection_driver(transport::H2Connection connection, std::shared_ptr<H2Telemetry> telemetry,
                                           std::shared_ptr<const H2LogLabels> labels) {
  auto ended = co_await connection.run();
  // Aborted by a stop, which has marked the telemetry itself.
  asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
  // An error end sets status 2001 with the error text, marks the telemetry not connected and logs
  // a warning.
  if (!ended) {
    const std::string& why = ended.error().to_string();
    set_h2_status(*telemetry, kH2StatusConnectionEnded, fmt::format("HTTP/2 connection ended: {}", why), false);
    if (h2_log().should_log(spdlog::level::warn))
      h2_log().warn("quorb ffi h2 connection driver ended endpoint={} sni={} alpn={} profile={}: {}",
                    labels->endpoint, labels->sni, render_h2_alpn(labels->alpn), render_h2_profile(labels->profile),
                    why);
    co_return;
  }
  // A clean end only clears connected and leaves any earlier status in place.
  std::lock_guard lock(telemetry->mutex);
  telemetry->connected = false;
}

}  // namespace quorb::ffi
