// The UDP loop: every datagram the stack hands up goes to the DNS detour
// (port 53) or is screened, routed and relayed (direct, through the
// connector, the local proxy's SOCKS5 UDP bridge or as CoilPath datagrams),
// and its answer is written back into the stack.
#include <deque>
#include <limits>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/timeout.h"
#include "proxy/udp_relay.h"
#include "tun/detail/internal.h"
#include "tun/detail/udp_flows.h"
#include "tun/dns_detour.h"
#include "tun/engine.h"
#include "tun/udp_bridge.h"

namespace quorb::tun::detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using telemetry::SdkEvent;

namespace {

// QUIC exchanges get at most one second whatever connect_timeout is, so a stalled QUIC target
// fails quickly.
constexpr auto kQuicRelayCap = std::chrono::seconds(1);
// How long a direct flow stays open after its latest send or answer without hearing back.
constexpr auto kDirectAnswerLimit = std::chrono::seconds(5);

// One datagram on its way: what the relays and the answer path need.
struct UdpJob {
  Bytes payload;
  udp::endpoint source;
  udp::endpoint destination;
  UdpFlowTextsPtr texts;  // the flow's key, target host and label
  std::uint16_t port = 0;
  // True when the flow had no session entry when this datagram came.
  bool first = false;
  // Ports 443 and 8443 are treated as QUIC.
  bool quic = false;
  // When its exchange was chosen: the QUIC first-answer latency runs from here.
  std::chrono::steady_clock::time_point started{};

  const FlowKey& flow() const { return texts->flow; }
  const std::string& host() const { return texts->host; }
  const std::string& label() const { return texts->label; }
};
using JobPtr = std::shared_ptr<const UdpJob>;

using Answer = Result<Bytes, std::string>;  // a DNS upstream's answer
using Exchange = net::UdpExchangeResult;

asio::awaitable<void> write_answer(std::shared_ptr<UdpPath> path, Bytes answer, udp::endpoint from, udp::endpoint to) {
  // The writer's mutex serializes writes into the stack from the concurrent relay tasks.
  auto guard = co_await path->writer->mutex.lock();
  // An empty guard means the lock was not granted, and the answer is dropped.
  if (!guard) co_return;
  // send_to needs the stack's worker; the assert checks that this coroutine runs there.
  assert(path->writer->stack->on_worker());
  auto sent = co_await path->writer->stack->send_to(std::move(answer), from, to);
  if (!sent) tun_log().warn("writing the UDP answer into the stack failed: {}", sent.error().to_string());
}

// Byte totals, the flow's entry, "udp-response" and the write. A further
// answer to the same datagram adds no bytes up.
asio::awaitable<void> answer_path(std::shared_ptr<UdpPath> path, JobPtr job, Bytes answer, bool first = true) {
  const std::size_t n = answer.size();
  if (path->report.stats) {
    // Bytes up are added only with the first answer, so a datagram answered several times is
    // counted once.
    if (first) path->report.stats->add_bytes_up(job->payload.size());
    path->report.stats->add_bytes_down(n);
  }
  count_udp_answer(*path->udp_sessions, job->flow(), n);
  path->report.plain_decision(job->label(), "udp-response", fmt::format("UDP response {} bytes", n));
  // The answer goes from the datagram's destination back to its source.
  co_await write_answer(path, std::move(answer), job->destination, job->source);
}

void failure_report(const UdpPath& path, const UdpJob& job, const std::string& error) {
  const std::string text = fmt::format("UDP relay failed for {}:{}: {}", job.host(), job.port, error);
  path.report.error("tun.udp_relay", text);
  tun_log().debug("{}", text);
}

// ---- QUIC accounting ----

void quic_failure(const UdpPath& path, const std::string& label, QuicFailureKind kind) {
  const auto& s = path.settings;
  const bool timeout = kind == QuicFailureKind::Timeout;
  // Timeouts and errors feed separate global and per-label counters.
  path.report.incr(timeout ? "udp.quic.relay_timeout" : "udp.quic.relay_error");
  record_labelled_counter(path.report.stats.get(), timeout ? "udp.quic.target_timeout" : "udp.quic.target_error",
                          label);
  path.report.incr(timeout ? "adaptive.quic_degrade_timeout_observed" : "adaptive.quic_degrade_error_observed");
  // record_failure's result decides whether the label is marked degraded for the configured
  // window.
  if (s.adaptive_quic_degrade_enabled &&
      path.quic_failures->record_failure(label, kind, s.adaptive_quic_degrade_failure_threshold))
    path.quic_degrade->mark(label, s.adaptive_quic_degrade_window, path.report.stats.get());
}

// For example, 250 ms falls in the lt_500ms bucket, and exactly 1 s goes to ge_1s.
const char* first_answer_bucket(std::chrono::nanoseconds elapsed) {
  if (elapsed < std::chrono::milliseconds(100)) return "udp.quic.first_packet_lt_100ms";
  if (elapsed < std::chrono::milliseconds(500)) return "udp.quic.first_packet_lt_500ms";
  if (elapsed < std::chrono::seconds(1)) return "udp.quic.first_packet_lt_1s";
  return "udp.quic.first_packet_ge_1s";
}

// After a successful exchange run for the loop.
void quic_first_answer(const UdpPath& path, const UdpJob& job, std::chrono::steady_clock::time_point started) {
  if (!job.quic) return;
  const auto& s = path.settings;
  // Only a flow's first datagram measures first-answer latency, and only when stats exist.
  if (path.report.stats && job.first) {
    const auto elapsed = path.clock->now() - started;
    path.report.incr(first_answer_bucket(elapsed));
    // A first answer taking a second or more counts as a Slow failure for the label instead of
    // clearing its failures.
    if (elapsed >= std::chrono::seconds(1)) {
      record_labelled_counter(path.report.stats.get(), "udp.quic.target_slow", job.label());
      path.report.incr("adaptive.quic_degrade_slow_observed");
      if (s.adaptive_quic_degrade_enabled &&
          path.quic_failures->record_failure(job.label(), QuicFailureKind::Slow,
                                             s.adaptive_quic_degrade_failure_threshold))
        path.quic_degrade->mark(job.label(), s.adaptive_quic_degrade_window, path.report.stats.get());
      return;
    }
  }
  // Any other successful QUIC answer clears the label's failure record.
  path.quic_failures->reset(job.label());
}

// ---- exchanges that can wait ----

std::string direct_failure_text(const proxy::DirectUdpFailure& f) {
  const std::string text = f.error.to_string();
  switch (f.stage) {
    case proxy::DirectUdpStage::Bind: return fmt::format("failed to bind UDP socket: {}", text);
    case proxy::DirectUdpStage::NoAddress: return "no addresses to send data to";
    case proxy::DirectUdpStage::Send:
    case proxy::DirectUdpStage::SendTimeout: return fmt::format("failed to send UDP packet: {}", text);
    case proxy::DirectUdpStage::ReceiveTimeout: return "UDP receive timed out";
    case proxy::DirectUdpStage::Receive: break;
  }
  return fmt::format("failed to receive UDP packet: {}", text);
}

asio::awaitable<Exchange> connector_exchange(std::shared_ptr<const connector::ProxyConnector> snapshot,
                                             std::string host, std::uint16_t port, Bytes payload) {
  auto r = co_await snapshot->relay_udp(std::move(host), port, std::move(payload));
  // The connector's error is converted so that both proxy routes return the same error type.
  if (!r) co_return std::unexpected(net::UdpExchangeError::from_connector(r.error()));
  co_return std::move(*r);
}

// Through the bridge when the engine has one, else through the connector.
asio::awaitable<Exchange> proxy_exchange(std::shared_ptr<UdpPath> path,
                                         std::shared_ptr<const connector::ProxyConnector> snapshot, std::string host,
                                         std::uint16_t port, Bytes payload) {
  const auto& s = path->settings;
  // Bridge settings are rebuilt from the path settings on every call, so the values current at the
  // call are used.
  if (s.local_proxy_bridge_addr) {
    auto bridge = std::make_shared<const UdpBridgeSettings>(
        UdpBridgeSettings{*s.local_proxy_bridge_addr, s.udp_bridge_idle_ttl, s.max_udp_bridge_sessions});
    auto key = UdpBridgeCache::target_key(host, port);
    auto r = co_await path->udp_bridge_cache->exchange(std::move(bridge), std::move(key), std::move(host), port,
                                                       std::move(payload), path->udp_bridge_generation,
                                                       path->report.stats);
    co_return r;
  }
  auto r = co_await connector_exchange(std::move(snapshot), std::move(host), port, std::move(payload));
  co_return r;
}

// A proxied target that failed lately fails at once (not QUIC).
bool fast_failed(const UdpPath& path, const UdpJob& job, const std::string& key) {
  // QUIC jobs never fast-fail; their failures feed the degrade tracker instead.
  if (job.quic || !path.failed_targets->is_failed(key, path.settings.failed_target_cache_ttl)) return false;
  path.report.incr("udp.failed_target_cache_hit");
  path.report.error("tun.udp_relay",
                    fmt::format("UDP relay fast-failed for {}:{}: target is in failed cache", job.host(), job.port));
  failure_report(path, job, "target is in failed cache");
  return true;
}

// A route decision's fields, for the events of a job that runs later.
struct RouteNote {
  policy::RouteDecision decision;
  std::string default_action;
  policy::RouteQuery query;
};

void route_event(const UdpPath& path, const UdpJob& job, const RouteNote& note, const char* action, std::string text) {
  if (path.report.listeners)
    path.report.emit(decision_event(job.label(), action, std::move(text), note.decision, note.default_action, note.query));
}

// A queued exchange checks the failed targets again when its turn comes: the
// ones behind a failing exchange fail at once instead of each waiting out
// the time-out.
asio::awaitable<void> run_sync_proxy(std::shared_ptr<UdpPath> path, JobPtr job,
                                     std::shared_ptr<const connector::ProxyConnector> snapshot, std::string key,
                                     std::shared_ptr<const RouteNote> note) {
  const auto& s = path->settings;
  if (fast_failed(*path, *job, key)) co_return;
  route_event(*path, *job, *note, "udp-proxy-start",
              fmt::format("UDP relay start via {}", connector::protocol_name(snapshot->kind())));
  std::chrono::nanoseconds limit = s.connect_timeout;
  // For example, a 10 s connect_timeout becomes 1 s for QUIC.
  if (job->quic) limit = std::min<std::chrono::nanoseconds>(limit, kQuicRelayCap);
  if (s.local_proxy_bridge_addr) path->report.incr("udp.non_dns.bridge");
  // job->payload is passed by copy because the job is shared and its payload size is reported
  // later.
  auto answer = co_await with_timeout(proxy_exchange(path, snapshot, job->host(), job->port, job->payload), bounded(limit));
  // No value means the limit ran out first; the abandoned exchange's coroutine is destroyed, which
  // in the bridge drops its session.
  if (!answer) {
    path->report.incr("udp.relay_timeout");
    if (job->quic) {
      quic_failure(*path, job->label(), QuicFailureKind::Timeout);
    } else {
      // Recording the target makes the datagrams queued behind this one fail at once through
      // fast_failed.
      path->failed_targets->record(key, s.failed_target_cache_ttl);
    }
    failure_report(*path, *job, fmt::format("upstream UDP relay timed out after {}", duration_text(limit)));
    co_return;
  }
  if (!*answer) {
    path->report.incr("udp.relay_error");
    if (job->quic) {
      quic_failure(*path, job->label(), QuicFailureKind::Error);
    } else {
      path->failed_targets->record(key, s.failed_target_cache_ttl);
    }
    failure_report(*path, *job, answer->error().to_string());
    co_return;
  }
  // started was set when the job was queued, so time spent waiting in the lane counts toward the
  // first-answer latency.
  quic_first_answer(*path, *job, job->started);
  co_await answer_path(path, job, std::move(**answer));
}

// ---- tasks of their own ----

asio::awaitable<void> relay_quic_via_bridge(std::shared_ptr<UdpPath> path, JobPtr job, std::string failed_key) {
  const auto& s = path->settings;
  auto* stats = path->report.stats.get();
  if (stats) {
    stats->incr("udp.non_dns.bridge");
    stats->incr("udp.quic.bridge");
    stats->incr("udp.quic.bridge_async");
  }
  const auto started = path->clock->now();
  // The same one-second QUIC cap applies here, without a lane in front.
  const auto limit = std::min<std::chrono::nanoseconds>(s.connect_timeout, kQuicRelayCap);
  auto bridge = std::make_shared<const UdpBridgeSettings>(
      UdpBridgeSettings{*s.local_proxy_bridge_addr, s.udp_bridge_idle_ttl, s.max_udp_bridge_sessions});
  auto answer = co_await with_timeout(
      path->udp_bridge_cache->exchange(std::move(bridge), UdpBridgeCache::target_key(job->host(), job->port), job->host(),
                                       job->port, job->payload, path->udp_bridge_generation, path->report.stats),
      limit);
  std::optional<std::string> error;
  if (!answer) {
    path->report.incr("udp.relay_timeout");
    error = fmt::format("upstream UDP relay timed out after {}", duration_text(limit));
    quic_failure(*path, job->label(), QuicFailureKind::Timeout);
  } else if (!*answer) {
    path->report.incr("udp.relay_error");
    error = answer->error().to_string();
    quic_failure(*path, job->label(), QuicFailureKind::Error);
  }
  if (error) {
    path->failed_targets->record(failed_key, s.failed_target_cache_ttl);
    failure_report(*path, *job, *error);
    co_return;
  }
  Bytes data = std::move(**answer);
  // An empty answer adds no totals and writes nothing into the stack.
  if (data.empty()) co_return;
  if (stats) {
    stats->add_bytes_up(job->payload.size());
    stats->add_bytes_down(data.size());
    const auto elapsed = path->clock->now() - started;
    // Every answered exchange here is bucketed, timed from this task's own start rather than from
    // job->started.
    stats->incr(first_answer_bucket(elapsed));
    // A slow answer is counted here but, unlike in quic_first_answer, not recorded as a failure.
    if (elapsed >= std::chrono::seconds(1)) {
      record_labelled_counter(stats, "udp.quic.target_slow", job->label());
      stats->incr("adaptive.quic_degrade_slow_observed");
    }
  }
  path->quic_failures->reset(job->label());
  count_udp_answer(*path->udp_sessions, job->flow(), data.size());
  path->report.plain_decision(job->label(), "udp-response", fmt::format("UDP response {} bytes", data.size()));
  co_await write_answer(path, std::move(data), job->destination, job->source);
}

asio::awaitable<void> relay_coilpath_datagram(std::shared_ptr<UdpPath> path, CoilPathDatagramFactory factory,
                                              JobPtr job, std::shared_ptr<StopSignal> stop) {
  const auto& s = path->settings;
  auto op = factory(job->host(), job->port, job->payload);
  // This races the stop against the relay. Index 0 means the stop won and the relay was abandoned.
  auto raced = co_await (stop->wait() || with_timeout(std::move(op), bounded(s.connect_timeout)));
  if (raced.index() == 0) {
    // An abandoned relay is counted as a datagram error.
    path->report.incr("coilpath.datagram_errors_total");
    co_return;
  }
  auto& outcome = std::get<1>(raced);
  if (!outcome) {
    path->report.incr("coilpath.datagram_errors_total");
    if (job->quic) quic_failure(*path, job->label(), QuicFailureKind::Timeout);
    path->report.error("tun.udp_coilpath_datagram",
                       fmt::format("CoilPath UDP datagram relay timed out for {}:{} after {}", job->host(), job->port,
                                   duration_text(s.connect_timeout)));
    co_return;
  }
  if (!*outcome) {
    const std::string& text = outcome->error().to_string();
    path->report.incr("coilpath.datagram_errors_total");
    if (outcome->error().kind() == net::UdpExchangeError::Kind::FrameTooLarge)
      path->report.incr("coilpath.datagram_too_large_total");
    if (job->quic) quic_failure(*path, job->label(), QuicFailureKind::Error);
    path->report.error("tun.udp_coilpath_datagram",
                       fmt::format("CoilPath UDP datagram relay failed for {}:{}: {}", job->host(), job->port, text));
    co_return;
  }
  Bytes data = std::move(**outcome);
  path->report.incr("coilpath.datagrams_down_total");
  if (path->report.stats) path->report.stats->add("coilpath.datagram_bytes_down", data.size());
  // The down counters above count every answer, empty ones included; the byte totals and the write
  // below count only non-empty answers.
  if (data.empty()) co_return;
  if (path->report.stats) {
    path->report.stats->add_bytes_up(job->payload.size());
    path->report.stats->add_bytes_down(data.size());
  }
  count_udp_answer(*path->udp_sessions, job->flow(), data.size());
  path->report.plain_decision(job->label(), "udp-response", fmt::format("UDP response {} bytes", data.size()));
  co_await write_answer(path, std::move(data), job->destination, job->source);
}

asio::awaitable<void> until_stop(std::shared_ptr<StopSignal> stop, asio::awaitable<void> task) {
  // When the engine has already stopped, the task is never started.
  if (!stop->stop_requested()) co_await (stop->wait() || std::move(task));
}

// A task of its own holding one of the path's task slots.
asio::awaitable<void> holding_slot(std::shared_ptr<TaskSlots> slots, asio::awaitable<void> task) {
  // The slot is given back however the task ends, including when it is destroyed unfinished.
  struct Release {
    TaskSlots* slots;
    ~Release() { slots->release(); }
  } release{slots.get()};
  co_await std::move(task);
}

}  // namespace

// ---- task slots and lanes ----

using LaneJob = std::function<asio::awaitable<void>()>;

// Exchanges that wait for an answer, one queue per flow so that a flow's
// datagrams leave in order while other flows go on.
struct DirectFlow;
struct UdpLanes {
  // This mutex guards both maps and every DirectFlow's pending queue.
  std::mutex mutex;
  // A flow has an entry here only while its lane runner runs.
  std::unordered_map<FlowKey, std::deque<LaneJob>, FlowKeyHash> lanes;
  std::unordered_map<FlowKey, std::shared_ptr<DirectFlow>, FlowKeyHash> direct;
};

// A direct flow's socket, kept while the flow sends or hears within the
// answer limit: its datagrams go out as they come, none waiting for the
// answer to the one before, every answer comes back, and the flow holds one
// task slot however much it sends.
struct DirectFlow {
  explicit DirectFlow(const asio::any_io_executor& ex) : wake(ex) {}
  std::deque<JobPtr> pending;  // not sent yet
  // The timer is touched only on its executor, because push_direct posts the cancel there.
  asio::steady_timer wake;     // the runner's wait; cancelled on its executor when a datagram comes
};

std::shared_ptr<UdpLanes> make_udp_lanes() { return std::make_shared<UdpLanes>(); }

namespace {

asio::awaitable<void> run_lane(std::shared_ptr<UdpPath> path, std::shared_ptr<StopSignal> stop,
                               std::shared_ptr<const FlowKey> key_ptr) {
  const FlowKey& key = *key_ptr;
  for (;;) {
    LaneJob job;
    {
      std::lock_guard lock(path->lanes->mutex);
      auto it = path->lanes->lanes.find(key);
      if (it == path->lanes->lanes.end()) co_return;
      // An empty lane is erased under the mutex before the runner ends, so push_lane either finds
      // the live runner's lane or creates a fresh one and starts a runner.
      if (it->second.empty()) {
        path->lanes->lanes.erase(it);
        co_return;
      }
      job = std::move(it->second.front());
      it->second.pop_front();
    }
    // A stopped engine skips the job, but its slot is still released below.
    if (!stop->stop_requested()) co_await (stop->wait() || job());
    // Each queued job holds one slot, taken by the caller before push_lane.
    path->tasks->release();
  }
}

// Queues the job on the flow's lane (a slot is held for it) and starts the
// lane's runner when it was idle.
void push_lane(const std::shared_ptr<UdpPath>& path, const std::shared_ptr<StopSignal>& stop, const FlowKey& key,
               LaneJob job, const asio::any_io_executor& ex) {
  bool idle = false;
  {
    std::lock_guard lock(path->lanes->mutex);
    auto [it, fresh] = path->lanes->lanes.try_emplace(key);
    // fresh means no runner exists for this flow, so one must be started.
    idle = fresh;
    it->second.push_back(std::move(job));
  }
  // The key is copied into shared storage because the caller's key may be gone before the runner
  // reads it.
  if (idle) asio::co_spawn(ex, run_lane(path, stop, std::make_shared<const FlowKey>(key)), asio::detached);
}

// A slot for one more exchange or relay task; without one the datagram is
// dropped and counted (the loop never waits for a slot).
bool take_slot(const UdpPath& path, const UdpJob& job, bool dns) {
  if (path.tasks->try_acquire(dns)) return true;
  path.report.incr("udp.task_limit_drop");
  tun_log().debug("dropping UDP datagram for {}: every relay task slot is busy", job.label());
  return false;
}

// The most datagrams a direct flow may have waiting to be sent; any more are dropped.
constexpr std::size_t kDirectPendingLimit = 64;

JobPtr next_pending(UdpLanes& lanes, DirectFlow& flow) {
  std::lock_guard lock(lanes.mutex);
  if (flow.pending.empty()) return nullptr;
  JobPtr job = std::move(flow.pending.front());
  flow.pending.pop_front();
  return job;
}

// The flow leaves the table unless a datagram came meanwhile; what was
// still waiting to go is handed back.
bool end_direct_flow(UdpLanes& lanes, const std::shared_ptr<DirectFlow>& flow, const FlowKey& key, bool force,
                     std::deque<JobPtr>& unsent) {
  std::lock_guard lock(lanes.mutex);
  // Without force, a datagram queued since the runner last looked keeps the flow alive, and the
  // runner loops to send it.
  if (!force && !flow->pending.empty()) return false;
  unsent.swap(flow->pending);
  // The entry is erased only if the table still maps the key to this very flow.
  if (auto it = lanes.direct.find(key); it != lanes.direct.end() && it->second == flow) lanes.direct.erase(it);
  return true;
}

asio::awaitable<void> run_direct_flow(std::shared_ptr<UdpPath> path, std::shared_ptr<DirectFlow> flow,
                                      std::shared_ptr<const FlowKey> key) {
  auto& lanes = *path->lanes;
  std::deque<JobPtr> unsent;
  JobPtr first;
  {
    std::lock_guard lock(lanes.mutex);
    // push_direct queues the first datagram before starting this runner, so pending is never empty
    // here. The datagram stays queued and is sent by the loop below.
    first = flow->pending.front();
  }
  // The socket is opened toward the first datagram's target and serves every later datagram of the
  // flow.
  auto opened = co_await proxy::open_udp_direct(first->host(), first->port);
  if (!opened) {
    const std::string text = direct_failure_text(opened.error());
    // Forced, so every queued datagram is handed back and fails with the open's failure text.
    end_direct_flow(lanes, flow, *key, true, unsent);
    for (const auto& job : unsent) failure_report(*path, *job, text);
    co_return;
  }
  udp::socket socket = std::move(*opened);
  boost::system::error_code ec;
  // Non-blocking, so a receive after a readiness wait returns would_block instead of stalling the
  // executor.
  socket.non_blocking(true, ec);
  auto& timer = flow->wake;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(proxy::kUdpDatagramLimit);
  JobPtr last;              // the latest datagram sent: answers are reported for it
  bool unanswered = false;  // nothing came back since it went out
  std::string failure;
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    // Everything queued is sent at once, without waiting for answers in between.
    while (JobPtr job = next_pending(lanes, *flow)) {
      auto [send_ec, n] = co_await socket.async_send(asio::buffer(job->payload), token);
      if (send_ec) {
        failure_report(*path, *job,
                       fmt::format("failed to send UDP packet: {}", IoError::from_error_code(send_ec).to_string()));
        // A failed send drops only that datagram; the flow goes on.
        continue;
      }
      last = job;
      unanswered = true;
      // Each successful send resets the answer window to five seconds from now.
      deadline = std::chrono::steady_clock::now() + kDirectAnswerLimit;
    }
    // The flow tries to end when nothing has been sent yet, or when nothing came within the
    // window.
    if (!last || std::chrono::steady_clock::now() >= deadline) {
      if (end_direct_flow(lanes, flow, *key, false, unsent)) break;
      // A datagram arrived meanwhile, so the loop runs again to send it.
      continue;
    }
    timer.expires_at(deadline);
    // This waits for readability or the timer. push_direct cancels the timer to wake the runner
    // when a datagram comes.
    auto woke = co_await (socket.async_wait(udp::socket::wait_read, token) || timer.async_wait(token));
    // A cancelled timer also completes, so both the deadline and a wake land here, and the loop
    // rechecks pending and the deadline.
    if (woke.index() == 1) continue;  // the deadline, or a datagram to send
    std::size_t n = 0;
    if (auto [wait_ec] = std::get<0>(woke); wait_ec) {
      ec = wait_ec;
    } else {
      n = socket.receive(asio::buffer(buffer.get(), proxy::kUdpDatagramLimit), 0, ec);
      // Readiness can be spurious, so the wait is tried again.
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    }
    if (ec) {
      failure = fmt::format("failed to receive UDP packet: {}", IoError::from_error_code(ec).to_string());
      // A receive error ends the flow at once, and each unsent datagram is reported with its text.
      end_direct_flow(lanes, flow, *key, true, unsent);
      break;
    }
    // Every answer is reported against the latest datagram sent. Only the first answer after a
    // send adds bytes up and measures latency.
    const bool first = unanswered;
    if (first) quic_first_answer(*path, *last, last->started);
    unanswered = false;
    // Answers also reset the window, so a flow that only hears stays open.
    deadline = std::chrono::steady_clock::now() + kDirectAnswerLimit;
    co_await answer_path(path, last, Bytes(buffer.get(), buffer.get() + n), first);
  }
  // The last datagram's missing answer is reported as a timeout, or with the receive error when
  // one ended the flow.
  if (unanswered) failure_report(*path, *last, failure.empty() ? std::string("UDP receive timed out") : failure);
  for (const auto& job : unsent) failure_report(*path, *job, failure);
}

// Sends the datagram on its flow's direct socket, opening one (a task
// holding a slot) when the flow has none.
void push_direct(const std::shared_ptr<UdpPath>& path, const std::shared_ptr<StopSignal>& stop, JobPtr job,
                 const asio::any_io_executor& ex) {
  auto& lanes = *path->lanes;
  std::shared_ptr<DirectFlow> flow;
  bool full = false;
  {
    std::lock_guard lock(lanes.mutex);
    if (auto it = lanes.direct.find(job->flow()); it != lanes.direct.end()) {
      flow = it->second;
      // The check and the push happen under one lock, so the runner cannot end the flow between
      // them.
      full = flow->pending.size() >= kDirectPendingLimit;
      if (!full) flow->pending.push_back(job);
    }
  }
  if (flow) {
    if (full) {
      path->report.incr("udp.task_limit_drop");
      tun_log().debug("dropping UDP datagram for {}: its flow's queue is full", job->label());
      return;
    }
    // The timer is cancelled on the runner's executor rather than from this thread.
    asio::post(ex, [flow] { flow->wake.cancel(); });
    return;
  }
  // A new flow takes one slot for its runner, which it holds however many datagrams it sends.
  if (!take_slot(*path, *job, false)) return;
  flow = std::make_shared<DirectFlow>(ex);
  flow->pending.push_back(job);
  {
    std::lock_guard lock(lanes.mutex);
    lanes.direct[job->flow()] = flow;
  }
  asio::co_spawn(ex,
                 holding_slot(path->tasks, until_stop(stop, run_direct_flow(path, flow,
                                                                            std::make_shared<const FlowKey>(job->flow())))),
                 asio::detached);
}

// ---- DNS detour ----

struct DnsPlan {
  DnsQuery query;
  policy::RouteDecision decision;
  std::string default_action;
  policy::RouteQuery route;
  DnsUpstreamMode mode = DnsUpstreamMode::Disabled;
};

DnsUpstreamMode resolve_mode(DnsUpstreamMode configured, policy::RuleAction::Kind kind) {
  if (configured != DnsUpstreamMode::Policy) return configured;
  switch (kind) {
    case policy::RuleAction::Kind::Proxy:
    case policy::RuleAction::Kind::Outbound: return DnsUpstreamMode::Proxy;
    case policy::RuleAction::Kind::Direct:
    case policy::RuleAction::Kind::DnsResolver: return DnsUpstreamMode::Direct;
    // Reject, or any kind outside the switch, disables the upstream and leaves only cached or
    // local answers.
    case policy::RuleAction::Kind::Reject: break;
  }
  return DnsUpstreamMode::Disabled;
}

void report_dns(const UdpPath& path, const DnsPlan& plan, const DnsDetourOutcome& out, const std::string& target) {
  path.report.incr("dns.detour");
  path.report.incr(out.label);
  if (!path.report.listeners) return;
  std::string explanation = fmt::format(
      "Mobile DNS detour domain={} qtype={} cache_hit={} upstream={} policy_action={}", out.domain, out.qtype,
      out.cache_hit ? "true" : "false", dns_upstream_mode_name(out.mode_shown), rule_action_display(plan.decision.action));
  if (out.server) explanation += fmt::format(" server={}", *out.server);
  if (out.answer_address) explanation += fmt::format(" answer={}", ipv4_text(*out.answer_address));
  if (out.error) explanation += fmt::format(" error={}", *out.error);
  path.report.emit(decision_event(target, out.label, std::move(explanation), plan.decision, plan.default_action,
                                  plan.route));
}

std::string ms_text(std::uint64_t ms) { return std::to_string(ms); }

asio::awaitable<Answer> dns_direct_upstream(std::shared_ptr<const DnsPlan> plan, std::string host, std::uint16_t port,
                                            Bytes payload, std::uint64_t ms) {
  proxy::DirectUdpOptions options;
  // DNS answers use their own buffer size.
  options.buffer = kDnsAnswerLimit;
  options.send_limit = bounded(std::chrono::milliseconds(ms));
  options.receive_limit = options.send_limit;
  options.connect = true;
  // Only an answer matching the query is accepted by the direct exchange.
  options.accept = [plan](ByteView answer) { return dns_answer_matches(plan->query, answer); };
  const std::string target = target_text(host, port);
  auto answer = co_await proxy::exchange_udp_direct(host, port, std::move(payload), options);
  if (answer) co_return std::move(*answer);
  const auto& f = answer.error();
  const std::string text = f.error.to_string();
  switch (f.stage) {
    case proxy::DirectUdpStage::Bind:
      co_return std::unexpected(fmt::format("bind protected DNS UDP socket failed: {}", text));
    case proxy::DirectUdpStage::SendTimeout:
      co_return std::unexpected(fmt::format("direct DNS upstream send timed out after {}ms", ms_text(ms)));
    case proxy::DirectUdpStage::NoAddress:
    case proxy::DirectUdpStage::Send:
      co_return std::unexpected(fmt::format("direct DNS upstream send failed for {}: {}", target, text));
    case proxy::DirectUdpStage::ReceiveTimeout:
      co_return std::unexpected(fmt::format("direct DNS upstream recv timed out after {}ms", ms_text(ms)));
    case proxy::DirectUdpStage::Receive: break;
  }
  co_return std::unexpected(fmt::format("direct DNS upstream recv failed for {}: {}", target, text));
}

asio::awaitable<Answer> dns_proxy_upstream(std::shared_ptr<UdpPath> path,
                                           std::shared_ptr<const connector::ProxyConnector> snapshot,
                                           std::shared_ptr<const DnsPlan> plan, std::string host, std::uint16_t port,
                                           Bytes payload, std::uint64_t ms) {
  auto answer = co_await with_timeout(proxy_exchange(path, std::move(snapshot), std::move(host), port, std::move(payload)),
                                      bounded(std::chrono::milliseconds(ms)));
  if (!answer) co_return std::unexpected(fmt::format("proxy DNS upstream timed out after {}ms", ms_text(ms)));
  if (!*answer) co_return std::unexpected(answer->error().to_string());
  // The proxy route has no accept hook, so the answer's match with the query is checked here.
  if (!dns_answer_matches(plan->query, **answer))
    co_return std::unexpected(std::string("DNS upstream answer does not match the query"));
  co_return std::move(**answer);
}

// A cache miss in Direct or Proxy mode: the upstream, else the local
// fallback with the failure text.
asio::awaitable<void> run_dns_upstream(std::shared_ptr<UdpPath> path, std::shared_ptr<const DnsPlan> plan,
                                       std::shared_ptr<const connector::ProxyConnector> snapshot, JobPtr job) {
  auto& detour = *path->dns_detour;
  const auto& settings = detour.settings();
  const bool direct = plan->mode == DnsUpstreamMode::Direct;
  auto upstream = parse_dns_upstream(settings.dns_upstreams);
  // The answer stays this error when the upstream setting does not parse.
  Answer answer = std::unexpected(std::string("no DNS upstream server configured"));
  if (upstream) {
    if (direct) {
      answer = co_await dns_direct_upstream(plan, upstream->host, upstream->port, job->payload,
                                            settings.dns_upstream_timeout_ms);
    } else {
      answer = co_await dns_proxy_upstream(path, snapshot, plan, upstream->host, upstream->port, job->payload,
                                           settings.dns_upstream_timeout_ms);
    }
  }
  DnsDetourOutcome out;
  if (answer) {
    // Only upstream answers are cached; local fallbacks are not.
    detour.cache().store_answer(DnsCache::key(plan->query.name, plan->query.qtype), *answer);
    out.answer = std::move(*answer);
    out.domain = plan->query.name;
    out.qtype = plan->query.qtype;
    out.mode_shown = plan->mode;
    out.label = direct ? "dns-detour-upstream-direct" : "dns-detour-upstream-proxy";
    if (direct) out.server = upstream->label;
  } else {
    // The local answer replaces the upstream's, and the upstream failure is kept as its error.
    out = detour.local_answer(plan->query);
    out.label = direct ? "dns-detour-upstream-direct-fallback" : "dns-detour-upstream-proxy-fallback";
    out.error = std::move(answer.error());
  }
  report_dns(*path, *plan, out, job->label());
  co_await answer_path(path, job, std::move(out.answer));
}

// ---- one datagram ----

// Admission against max_udp_sessions, with the pressure reap.
bool admit(UdpPath& path) {
  const auto& s = path.settings;
  const std::uint64_t limit = s.max_udp_sessions;
  if (limit != 0) {
    const std::uint64_t threshold =
        limit > std::numeric_limits<std::uint64_t>::max() / 3 ? (std::uint64_t(1) << 62) - 1 : 3 * limit / 4;
    if (path.udp_sessions->size() >= threshold) {
      const auto now = path.clock->now();
      const auto idle = s.udp_pressure_idle;
      const std::size_t removed =
          path.udp_sessions->erase_if([&](const FlowKey&, UdpSessionEntry& e) { return now - e.last_activity >= idle; });
      if (removed > 0) {
        // The flow texts of removed sessions are dropped with them.
        path.flow_texts->drop_gone(*path.udp_sessions);
        path.report.incr("adaptive.session_pressure");
        path.report.incr("adaptive.udp_pressure_reap");
      }
    }
  }
  const std::size_t count = path.udp_sessions->size();
  // Checked after the reap, so one reap can make room for this datagram.
  if (count >= limit) {
    tun_log().warn("dropping UDP datagram because max sessions reached: {}/{}", count, limit);
    return false;
  }
  return true;
}

asio::awaitable<void> handle_datagram(std::shared_ptr<UdpPath> path, std::shared_ptr<StopSignal> stop,
                                      std::shared_ptr<netstack::UdpDatagram> datagram_ptr) {
  netstack::UdpDatagram& datagram = *datagram_ptr;
  const auto& s = path->settings;
  if (!admit(*path)) co_return;
  auto ex = co_await asio::this_coro::executor;

  const auto dst_ip = datagram.destination.address();
  const std::uint16_t port = datagram.destination.port();
  // The flow's texts, made with its first datagram; the domain behind a fake
  // address may have changed since.
  const UdpEndpoints ends{datagram.source, datagram.destination};
  auto texts = path->flow_texts->find(ends);
  // Texts whose domain no longer matches the fake-address pool are made again.
  if (texts && !udp_flow_texts_current(*texts, ends, *path->fake_ip_pool)) texts = nullptr;
  // kept decides below whether the fresh texts must be stored.
  const bool kept = texts != nullptr;
  if (!kept) texts = make_udp_flow_texts(ends, *path->fake_ip_pool);
  auto job = std::make_shared<UdpJob>();
  job->texts = std::move(texts);
  const std::string& host = job->host();
  job->port = port;
  job->source = datagram.source;
  job->destination = datagram.destination;
  job->payload = std::move(datagram.payload);

  // Connector and factory are read once, so every relay of this datagram uses the ones current
  // when it arrived.
  auto snapshot = path->connector->load();
  auto factory = path->datagram_factory->get();

  // Port 53 never reaches the policy checks below; here the route decision only picks the DNS
  // upstream mode.
  if (port == 53) {
    auto& detour = *path->dns_detour;
    auto query = parse_dns_query(job->payload);
    // Queries that do not parse are dropped without an answer.
    if (!query) co_return;
    auto plan = std::make_shared<DnsPlan>();
    plan->route = build_tun_route_query(query->name, std::nullopt, 53, *path->geoip, *path->geosite);
    plan->decision = decide_route(*path->policy, plan->route, plan->default_action);
    plan->mode = resolve_mode(detour.settings().dns_upstream_mode, plan->decision.action.kind);
    // Only A and AAAA queries are detoured; any other type is dropped.
    if (query->qtype != kDnsTypeA && query->qtype != kDnsTypeAaaa) co_return;
    plan->query = std::move(*query);
    std::optional<DnsDetourOutcome> ready = detour.cached_answer(plan->query, plan->mode);
    // With the upstream disabled, a cache miss is answered locally at once.
    if (!ready && plan->mode == DnsUpstreamMode::Disabled) ready = detour.local_answer(plan->query);
    if (ready) {
      report_dns(*path, *plan, *ready, job->label());
      co_await answer_path(path, job, std::move(ready->answer));
      co_return;
    }
    // An upstream lookup holds a DNS slot and runs in the flow's lane, behind earlier lookups of
    // the same flow.
    if (!take_slot(*path, *job, true)) co_return;
    std::shared_ptr<const DnsPlan> fixed = plan;
    push_lane(path, stop, job->flow(), [path, fixed, snapshot, job] { return run_dns_upstream(path, fixed, snapshot, job); },
              ex);
    co_return;
  }

  if (is_invalid_tun_target(to_policy(dst_ip))) {
    path->report.plain_decision(job->label(), "udp-reject-invalid-target", "Reject invalid TUN UDP target");
    tun_log().debug("rejecting invalid TUN UDP target: {}:{}", host, port);
    co_return;
  }
  if (s.block_private_dns && is_private_dns_target(host, port)) {
    path->report.incr("udp.dns_privacy.block");
    // Ports 443 and 853 are counted per protocol as well; other ports only in the total.
    if (port == 443) path->report.incr("udp.dns_privacy.doh3_block");
    if (port == 853) path->report.incr("udp.dns_privacy.dot_doq_block");
    path->report.plain_decision(job->label(), "udp-reject-private-dns",
                                "Reject private DNS inside mobile TUN because block_private_dns is enabled");
    tun_log().debug("dropping private DNS UDP datagram inside TUN: {}:{}", host, port);
    co_return;
  }
  const auto query = build_tun_route_query(host, to_policy(dst_ip), port, *path->geoip, *path->geosite);
  std::string default_action;
  const auto decision = decide_route(*path->policy, query, default_action);
  const auto kind = decision.action.kind;
  auto event = [&](const char* action, std::string text) {
    if (path->report.listeners)
      path->report.emit(decision_event(job->label(), action, std::move(text), decision, default_action, query));
  };
  if (kind == policy::RuleAction::Kind::Reject) {
    event("udp-reject", "UDP datagram rejected by policy");
    co_return;
  }
  // Read before the session entry is made below, so it marks the flow's first datagram.
  job->first = !path->udp_sessions->contains(job->flow());
  job->quic = port == 443 || port == 8443;
  if (job->quic) {
    if (s.block_quic_udp) {
      path->report.incr("udp.quic");
      path->report.incr("udp.quic.block");
      record_labelled_counter(path->report.stats.get(), "udp.quic.target_block", job->label());
      event("udp-quic-block", "QUIC UDP is blocked by mobile TUN policy so clients fall back to TCP");
      co_return;
    }
    // A zero window turns the degrade check off even when the feature is enabled.
    if (s.adaptive_quic_degrade_enabled && s.adaptive_quic_degrade_window.count() != 0 &&
        path->quic_degrade->degraded(job->label(), s.adaptive_quic_degrade_window)) {
      path->report.incr("adaptive.quic_degrade_observed");
      path->report.incr("udp.quic.adaptive_drop");
      record_labelled_counter(path->report.stats.get(), "udp.quic.target_adaptive_drop", job->label());
      event("udp-quic-adaptive-drop",
            "QUIC target is degraded after repeated relay failures; dropping this target's QUIC packet so the client "
            "can fall back");
      co_return;
    }
  }
  path->report.incr("udp.non_dns");
  if (job->quic) {
    path->report.incr("udp.quic");
    path->report.incr(job->first ? "udp.quic.first_packet" : "udp.quic.session_reuse");
  } else {
    path->report.incr(job->first ? "udp.first_packet" : "udp.session_reuse");
  }
  (void)path->nat_table->upsert(job->flow(), host, port);
  const auto now = path->clock->now();
  const std::size_t len = job->payload.size();
  // update returns false when the flow has no entry; the new entry starts with one packet and this
  // datagram's bytes.
  if (!path->udp_sessions->update(job->flow(), [&](UdpSessionEntry& e) {
        e.last_activity = now;
        e.packets_up += 1;
        e.bytes_up += len;
      }))
    path->udp_sessions->insert(job->flow(), UdpSessionEntry{host, now, 1, 0, len, 0, port});
  // Fresh texts are stored only after the session entry exists.
  if (!kept) path->flow_texts->keep(ends, job->texts, *path->udp_sessions);

  // Direct jobs skip the failed-target cache and the lanes, because each flow has its own socket
  // runner.
  if (kind == policy::RuleAction::Kind::Direct) {
    job->started = path->clock->now();
    event("udp-direct-start", "UDP relay start via direct");
    push_direct(path, stop, std::move(job), ex);
    co_return;
  }
  JobPtr fixed = job;
  const std::string protocol(connector::protocol_name(snapshot->kind()));
  // A CoilPath datagram factory is used for every proxied datagram whenever one is set, ahead of
  // the bridge and the connector.
  if (factory) {
    path->report.incr("coilpath.datagrams_up_total");
    if (path->report.stats) path->report.stats->add("coilpath.datagram_bytes_up", len);
    event("udp-coilpath-datagram-start", "UDP datagram relay start via CoilPath Datagram");
    if (!take_slot(*path, *job, false)) co_return;
    asio::co_spawn(ex, holding_slot(path->tasks, relay_coilpath_datagram(path, std::move(*factory), fixed, stop)),
                   asio::detached);
    co_return;
  }
  std::string key = FailedTargetCache::key(protocol, host, port);
  // QUIC through the bridge runs as a task of its own instead of in the lane, so a flow's QUIC
  // datagrams do not wait for one another.
  if (job->quic && s.local_proxy_bridge_addr) {
    event("udp-proxy-start", fmt::format("UDP relay start via {} async", protocol));
    if (!take_slot(*path, *job, false)) co_return;
    asio::co_spawn(ex, holding_slot(path->tasks, relay_quic_via_bridge(path, fixed, std::move(key))), asio::detached);
    co_return;
  }
  // Checked here and again when the exchange's turn comes.
  if (fast_failed(*path, *job, key)) co_return;
  if (!take_slot(*path, *job, false)) co_return;
  // started is taken at queueing, so time waiting in the lane counts.
  job->started = path->clock->now();
  auto note = std::make_shared<const RouteNote>(RouteNote{decision, default_action, query});
  push_lane(path, stop, job->flow(),
            [path, fixed, snapshot, key, note] { return run_sync_proxy(path, fixed, snapshot, key, note); }, ex);
}

}  // namespace

asio::awaitable<void> run_udp_loop(std::shared_ptr<StopSignal> stop, std::shared_ptr<netstack::NetStack> stack,
                                   std::shared_ptr<UdpPath> path) {
  for (;;) {
    // The stack stops with the engine (its runner ends on the stop), which
    // ends this receive: no race against the stop per datagram.
    auto datagram = co_await stack->receive_datagram();
    // An ended stack or a stop ends the loop.
    if (!datagram || stop->stop_requested()) co_return;
    // Each datagram is handled before the next one is received; only the relays and lookups it
    // starts keep running on their own.
    co_await handle_datagram(path, stop, std::make_shared<netstack::UdpDatagram>(std::move(*datagram)));
    if (stop->stop_requested()) co_return;
  }
}

}  // namespace quorb::tun::detail
