// The service's URL tests: every node through its own outbound (loopback
// targets straight), a bounded number in flight, the results recorded and
// counted; the single-node test; the connector cache.
#include <algorithm>
#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "connector/proxy_connector.h"
#include "service/mobile_service.h"
#include "tun/config.h"

namespace quorb::service {

namespace asio = boost::asio;

namespace {

// Source tag attached to every error this file builds, through command_error and the lock-poisoned
// error of the connector cache.
constexpr std::string_view kCommand = "mobile.command";

QuorbError command_error(std::string_view code, std::string message) {
  return QuorbError::new_owned(code, std::move(message), kCommand);
}

// Threads for the blocking direct probes of a run, beside the runtime.
asio::thread_pool& direct_probe_pool() {
  // Allocated once and never deleted, so it outlives static destruction. With four threads, at
  // most four blocking direct probes run at once across all runs, whatever the concurrency; the
  // rest wait for a free thread. This keeps probe_url_direct, which must not run on a runtime
  // thread, off the URL-test runtime.
  static auto* pool = new asio::thread_pool(4);  // never shut down
  return *pool;
}

// index is the node's position in nodes_, so results go back in node order. node points into
// nodes_, which stays valid because url_test_all blocks until every worker ends.
struct ProbeTask {
  std::size_t index = 0;
  const config::QuorbMobileNodeConfig* node = nullptr;
  std::shared_ptr<connector::ProxyConnector> connector;  // none: a direct probe
};

// One run's shared state; the workers take tasks in node order.
struct UrlTestBatch {
  // Filled before any worker starts and never changed afterwards; results is sized to match, and
  // each slot is written by the one worker that drew its index.
  std::vector<ProbeTask> tasks;
  std::vector<std::optional<UrlTestResult>> results;  // by task
  // fetch_add hands out each index exactly once. With 3 workers and 5 tasks, indices 0 to 4 go out
  // and every later draw is 5 or more, which ends that worker.
  std::atomic<std::size_t> next{0};
  std::string url;
  UrlTestTarget target;
  std::chrono::milliseconds timeout{0};
  const Clock* clock = nullptr;
  UrlTestHooks hooks;
};

// Copies only the three fields probe_outbound_url reads, so the probe holds no reference into
// nodes_.
UrlTestNode probe_node(const config::QuorbMobileNodeConfig& n) { return UrlTestNode{n.tag, n.server_addr, n.server_port}; }

// Wraps the blocking probe in a coroutine so co_spawn can run it on the direct pool. The URL is
// taken by value so it lives across the hop to the pool thread.
asio::awaitable<UrlTestOutcome> direct_probe_body(std::string url, std::chrono::milliseconds timeout,
                                                  const Clock* clock) {
  co_return probe_url_direct(url, timeout, *clock);
}

// The task_started hook fires before the probe. A task with no connector hops to the direct pool
// and back. Otherwise the outbound probe runs on the worker's own executor. Either way, tested_at
// is read after the probe ends.
asio::awaitable<UrlTestResult> run_probe_task(std::shared_ptr<UrlTestBatch> batch, std::size_t i) {
  const ProbeTask& task = batch->tasks[i];
  if (batch->hooks.task_started) batch->hooks.task_started(task.node->tag);
  if (!task.connector) {
    auto outcome = co_await asio::co_spawn(direct_probe_pool().get_executor(),
                                           direct_probe_body(batch->url, batch->timeout, batch->clock),
                                           asio::use_awaitable);
    co_return UrlTestResult::from(task.node->tag, batch->url, std::move(outcome), now_unix_ms(*batch->clock));
  }
  auto outcome = co_await probe_outbound_url(*task.connector, probe_node(*task.node), batch->target, batch->timeout,
                                             *batch->clock, batch->hooks.extra_ca);
  co_return UrlTestResult::from(task.node->tag, batch->url, std::move(outcome), now_unix_ms(*batch->clock));
}

// One of `concurrency` workers: takes the next task until none is left. A
// task that throws keeps its node with "control.url_test_task_failed".
asio::awaitable<void> url_test_worker(std::shared_ptr<UrlTestBatch> batch) {
  for (;;) {
    // The index is drawn before the bounds check, so a draw past the end costs nothing and just
    // stops this worker.
    const std::size_t i = batch->next.fetch_add(1);
    if (i >= batch->tasks.size()) co_return;
    std::string failure;
    try {
      auto result = co_await run_probe_task(batch, i);
      batch->results[i] = std::move(result);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    // The slot is only empty when run_probe_task threw. The node still gets an entry, with the
    // caught message in the error text.
    if (!batch->results[i]) {
      batch->results[i] = UrlTestResult::failed(
          batch->tasks[i].node->tag, batch->url,
          command_error("control.url_test_task_failed", fmt::format("urlTest worker task failed: {}", failure)),
          now_unix_ms(*batch->clock));
    }
  }
}

// The app's limit in milliseconds (none: the default), at most the longest
// time setting: a larger count wrapped to a negative duration that timed
// every probe out at once.
std::chrono::milliseconds url_test_limit(std::optional<std::uint64_t> ms) {
  // With no value the limit is 5000 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      tun::duration_from_ms(ms.value_or(kDefaultUrlTestTimeoutMs)));
}

// Worked values: none gives 16, 0 gives 1, 10 stays 10, 100 gives 64.
std::uint64_t effective_concurrency(std::optional<std::uint64_t> c) {
  if (!c) return kDefaultUrlTestConcurrency;
  return std::clamp<std::uint64_t>(*c, 1, kMaxUrlTestConcurrency);
}

}  // namespace

// The first lookup is in its own scope, so the lock is not held while the connector is built. A
// poisoned lock skips the cached entry and builds a new connector, but then fails when storing it.
// If two callers build the same tag at once, emplace keeps whichever was stored first and both get
// that one.
Result<std::shared_ptr<connector::ProxyConnector>, QuorbError> QuorbMobileService::url_test_connector(
    const config::QuorbMobileNodeConfig& node) {
  {
    auto cache = url_test_connectors_.lock();
    if (!cache.poisoned()) {
      if (auto it = cache->find(node.tag); it != cache->end()) return it->second;
    }
  }
  auto out = to_outbound_config(node);
  if (!out) return std::unexpected(out.error());
  auto built = connector::proxy_connector_from_node_config(node.tag, *out);
  if (!built) {
    return std::unexpected(command_error("control.url_test_connector_create_failed",
                                         fmt::format("failed to create urlTest connector for '{}': {}", node.tag,
                                                     built.error())));
  }
  auto shared = std::make_shared<connector::ProxyConnector>(std::move(*built));
  auto cache = url_test_connectors_.lock();
  if (cache.poisoned()) {
    return std::unexpected(
        QuorbError::new_owned("runtime.lock_poisoned", "urlTest connector cache lock is poisoned", kCommand));
  }
  auto [it, inserted] = cache->emplace(node.tag, std::move(shared));
  return it->second;
}

// The counter is bumped even when the map lock is poisoned and the result is dropped.
void QuorbMobileService::record_url_test_result(UrlTestResult result) {
  stats_->incr(result.success ? "url_test.success" : "url_test.failure");
  auto map = url_test_results_.lock();
  if (map.poisoned()) return;
  // The tag is copied first because the right side of the assignment is evaluated before the
  // subscript, so result.tag would already be moved from.
  const std::string tag = result.tag;
  (*map)[tag] = std::move(result);
}

Result<UrlTestRun, QuorbError> QuorbMobileService::url_test_all(std::optional<std::string> url,
                                                                std::optional<std::uint64_t> timeout_ms,
                                                                std::optional<std::uint64_t> concurrency) {
  // This call blocks on workers that run on the runtime, so it is refused on a runtime thread.
  if (NamedRuntime::on_runtime_thread()) {
    return std::unexpected(command_error("runtime.blocking_call", "blocking call from a library runtime thread is not allowed"));
  }
  auto batch = std::make_shared<UrlTestBatch>();
  batch->url = url.value_or(std::string(kDefaultUrlTestUrl));
  batch->timeout = url_test_limit(timeout_ms);
  batch->clock = &clock_;
  batch->hooks = url_test_hooks_;
  const std::uint64_t limit = effective_concurrency(concurrency);
  auto target = parse_url_test_target(batch->url);
  // On a parse failure, target stays default and no task is queued; every node gets the parse
  // error below.
  if (target) batch->target = *target;

  // Indexed by node position, so the output keeps the order of nodes_ whether an entry came from a
  // task or from an immediate failure.
  std::vector<std::optional<UrlTestResult>> by_node(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const auto& node = nodes_[i];
    if (!target) {
      by_node[i] = UrlTestResult::failed(node.tag, batch->url, target.error(), now_unix_ms(clock_));
    } else if (is_loopback_url_test_host(target->host)) {
      batch->tasks.push_back(ProbeTask{i, &node, nullptr});
    } else if (auto c = url_test_connector(node); !c) {
      by_node[i] = UrlTestResult::failed(node.tag, batch->url, c.error(), now_unix_ms(clock_));
    } else {
      batch->tasks.push_back(ProbeTask{i, &node, std::move(*c)});
    }
  }

  if (!batch->tasks.empty()) {
    // The runtime is only needed when there are tasks. If building it fails, the whole call fails
    // and the immediate failures already collected are dropped.
    auto rt = url_test_runtime();
    if (!rt) return std::unexpected(rt.error());
    batch->results.resize(batch->tasks.size());
    // For example, a limit of 16 with 3 tasks starts 3 workers.
    const std::size_t workers = std::min<std::size_t>(limit, batch->tasks.size());
    auto left = std::make_shared<std::atomic<std::size_t>>(workers);
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    for (std::size_t w = 0; w < workers; ++w) {
      // The exception_ptr is ignored because each worker catches its tasks' exceptions itself. The
      // worker whose fetch_sub sees 1 is the last to finish and fulfils the promise. The captures
      // keep the counter and the promise alive beyond this frame.
      asio::co_spawn((*rt)->executor(), url_test_worker(batch), [left, done](std::exception_ptr) {
        if (left->fetch_sub(1) == 1) done->set_value();
      });
    }
    // Blocks the calling thread until every worker ends. Only after that is it sound to read
    // batch->results.
    finished.wait();
    for (std::size_t t = 0; t < batch->tasks.size(); ++t) by_node[batch->tasks[t].index] = std::move(batch->results[t]);
  }

  UrlTestRun run;
  std::size_t successes = 0;
  for (auto& r : by_node) {
    if (!r) continue;
    if (r->success) ++successes;
    record_url_test_result(*r);
    run.results.push_back(std::move(*r));
  }
  // concurrency reports the clamped limit, not the number of workers started.
  push_event("url_test_all", {{"url", batch->url},
                              {"total", std::to_string(run.results.size())},
                              {"success", std::to_string(successes)},
                              {"concurrency", std::to_string(limit)}});
  run.tested_at_ms = now_unix_ms(clock_);
  return run;
}

// A bad URL or a failed connector comes back as an unsuccessful outcome, not an error. Only a
// runtime failure or a blocking call from a runtime thread is an error. Loopback targets skip the
// connector and the runtime here.
Result<UrlTestOutcome, QuorbError> QuorbMobileService::probe_one(const config::QuorbMobileNodeConfig& node,
                                                                  const std::string& url,
                                                                  std::chrono::milliseconds timeout) {
  auto target = parse_url_test_target(url);
  if (!target) return UrlTestOutcome{false, std::nullopt, std::nullopt, target.error()};
  if (is_loopback_url_test_host(target->host)) return probe_url_direct(url, timeout, clock_);
  auto c = url_test_connector(node);
  if (!c) return UrlTestOutcome{false, std::nullopt, std::nullopt, c.error()};
  auto rt = url_test_runtime();
  if (!rt) return std::unexpected(rt.error());
  auto outcome = (*rt)->block_on(probe_outbound_url(**c, UrlTestNode{node.tag, node.server_addr, node.server_port},
                                                    *target, timeout, clock_, url_test_hooks_.extra_ca));
  // Any block_on failure other than RuntimeThread is reported as a failed task, not as an error.
  if (!outcome) {
    if (outcome.error() == BlockOnError::RuntimeThread) {
      return std::unexpected(
          command_error("runtime.blocking_call", "blocking call from a library runtime thread is not allowed"));
    }
    return UrlTestOutcome{false, std::nullopt, std::nullopt,
                          command_error("control.url_test_task_failed", "urlTest worker task failed: task ended abnormally")};
  }
  return std::move(*outcome);
}

Result<UrlTestResult, QuorbError> QuorbMobileService::url_test_one(std::optional<std::string> tag,
                                                                   std::optional<std::string> url,
                                                                   std::optional<std::uint64_t> timeout_ms) {
  // With no tag given, the runtime selection is used unless its lock is poisoned or it is empty;
  // in those cases the configured selected_outbound is used.
  if (!tag) {
    auto slot = selected_outbound_.lock();
    tag = slot.poisoned() || slot->empty() ? config_.selected_outbound : *slot;
  }
  const auto* node = find_node(*tag);
  if (!node) return std::unexpected(command_error("control.unknown_outbound", fmt::format("outbound '{}' does not exist", *tag)));
  const std::string text = url.value_or(std::string(kDefaultUrlTestUrl));
  auto outcome = probe_one(*node, text, url_test_limit(timeout_ms));
  if (!outcome) return std::unexpected(outcome.error());
  UrlTestResult result = UrlTestResult::from(*tag, text, std::move(*outcome), now_unix_ms(clock_));
  // The result is recorded before the event and log are pushed.
  record_url_test_result(result);
  const std::string success = result.success ? "true" : "false";
  // An absent latency or status is sent as an empty string.
  push_event("url_test", {{"tag", result.tag},
                          {"url", result.url},
                          {"success", success},
                          {"latency_ms", result.latency_ms ? std::to_string(*result.latency_ms) : std::string()},
                          {"http_status", result.http_status ? std::to_string(*result.http_status) : std::string()}});
  push_log(result.success ? "info" : "warning", "urlTest completed", {{"tag", result.tag}, {"success", success}});
  return result;
}

}  // namespace quorb::service
