// Queued-mode packet paths and the stack runner.
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "netstack/preparse.h"
#include "tun/detail/internal.h"

namespace quorb::tun::detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

spdlog::logger& tun_log() {
  static const auto& logger = held_logger(kTunLogTarget);
  return *logger;
}

void Reporting::error(std::string source, std::string message) const {
  if (!listeners) return;
  emit({telemetry::SdkEvent::Error{std::move(source), std::move(message)}});
}

void Reporting::plain_decision(std::string target, std::string action, std::string explanation) const {
  if (!listeners) return;
  telemetry::SdkEvent::RouteDecision d;
  d.target = std::move(target);
  d.action = std::move(action);
  d.explanation = std::move(explanation);
  emit({std::move(d)});
}

telemetry::SdkEvent decision_event(std::string target, std::string action, std::string explanation,
                                   const policy::RouteDecision& decision, const std::string& default_action,
                                   const policy::RouteQuery& query) {
  telemetry::SdkEvent::RouteDecision d;
  d.target = std::move(target);
  d.action = std::move(action);
  d.matched_rule_id = decision.matched_rule_id;
  d.matched_rule_set_id = decision.matched_rule_set_id;
  d.default_action = default_action;
  d.country = query.country;
  d.geoip_tags = query.geoip_tags;
  d.geosite_tags = query.geosite_tags;
  d.explanation = std::move(explanation);
  return {std::move(d)};
}

policy::RouteDecision decide_route(const policy::SharedPolicy& policy, const policy::RouteQuery& query,
                                  std::string& default_action) {
  return policy.read([&](const policy::PolicyEngine& engine) {
    default_action = rule_action_display(engine.config().default_action);
    return engine.decide(query);
  });
}

std::string rule_action_display(const policy::RuleAction& action) {
  if (action.has_payload()) return fmt::format("{}(\"{}\")", policy::name_of(action.kind), action.name);
  return std::string(policy::name_of(action.kind));
}

std::string target_text(std::string_view host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

IngressVerdict screen_ingress_packet(const PacketPath& path, ByteView packet) {
  IngressVerdict v;
  auto parsed = netstack::preparse_packet(packet);
  if (path.block_quic_udp) {
    // IPv6 UDP is turned away by the pre-parser, QUIC's after the reply.
    std::optional<netstack::QuicReject> reject;
    if (parsed) reject = netstack::build_quic_fast_reject(packet, *parsed);
    else if (parsed.error().kind == netstack::PreparseError::Kind::UnsupportedIpv6Udp)
      reject = netstack::build_quic_fast_reject(packet);
    if (reject) {
      path.report.incr("udp.quic");
      path.report.incr("udp.quic.block");
      path.report.incr("udp.quic.fast_reject");
      path.report.plain_decision(std::move(reject->destination), "udp-quic-block",
                                 "QUIC UDP is fast-rejected with ICMP unreachable so clients fall back to TCP");
      v.quic_reply = std::move(reject->reply);
      return v;
    }
  }
  if (!parsed) {
    if (auto counter = netstack::preparse_reject_counter(parsed.error())) path.report.incr(*counter);
    tun_log().trace("packet rejected before the user-space network stack: {}", parsed.error().to_string());
    return v;
  }
  v.feed = true;
  v.preparsed = parsed->mark();
  return v;
}

asio::awaitable<void> run_stack_runner(std::shared_ptr<StopSignal> stop, std::shared_ptr<netstack::NetStack> stack) {
  auto ended = co_await (stack->run() || stop->wait());
  if (ended.index() == 0) {
    auto& r = std::get<0>(ended);
    if (!r) tun_log().warn("user-space network stack runner exited: {}", r.error().to_string());
  }
  // However the runner ends, the stack ends with it: every stream fails.
  stack->stop();
}

namespace {

// Packets the queued ingress takes from the feed queue per wake-up.
constexpr std::size_t kIngressBatch = 64;

// Screens one packet from the feed queue: into batch when it is for the
// stack; a QUIC reply goes to the response queue. False ends the task.
bool screen_one(const PacketPath& path, PacketSender& response, Bytes& packet,
                std::vector<netstack::SinkPacket>& batch) {
  auto verdict = screen_ingress_packet(path, packet);
  if (verdict.quic_reply) {
    auto sent = response.try_send(*verdict.quic_reply);
    if (sent) {
      path.report.incr("mobile.tun.quic_fast_reject_sent");
    } else if (sent.error() == QueueStatus::Full) {
      path.report.incr("mobile.tun.response_queue_full");
      path.report.incr("mobile.tun.write_dropped");
    } else {
      return false;
    }
    return true;
  }
  if (verdict.feed) batch.push_back({std::move(packet), netstack::TransportChecksum::Unverified, verdict.preparsed});
  return true;
}

}  // namespace

namespace {

// The queues' ends the ingress holds, shared with its idle release.
struct QueueEnds {
  PacketReceiver feed;
  PacketSender response;
};

// Frees the spent buffers both queues keep once the engine has had no
// packets for kSpentBufferIdle. Traffic arms one timer that runs at most
// once per that time while packets flow, not one per wait.
class IdleRelease {
 public:
  IdleRelease(const asio::any_io_executor& ex, const std::shared_ptr<QueueEnds>& ends)
      : state_(std::make_shared<State>(ex, ends)) {}
  ~IdleRelease() { state_->timer.cancel(); }
  IdleRelease(const IdleRelease&) = delete;
  IdleRelease& operator=(const IdleRelease&) = delete;

  void traffic(std::chrono::steady_clock::time_point now) {
    state_->last = now;
    if (!state_->armed) arm(state_, now + kSpentBufferIdle);
  }

 private:
  struct State {
    State(const asio::any_io_executor& ex, const std::shared_ptr<QueueEnds>& e) : timer(ex), ends(e) {}
    asio::steady_timer timer;
    std::weak_ptr<QueueEnds> ends;
    std::chrono::steady_clock::time_point last;
    bool armed = false;
  };

  static void arm(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point at) {
    state->armed = true;
    state->timer.expires_at(at);
    state->timer.async_wait([state](boost::system::error_code ec) {
      if (ec) return;
      auto ends = state->ends.lock();
      if (!ends) return;
      const auto due = state->last + kSpentBufferIdle;
      if (std::chrono::steady_clock::now() < due) return arm(state, due);
      state->armed = false;
      ends->feed.drop_spent();
      ends->response.drop_spent();
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace

asio::awaitable<void> run_queued_ingress(std::shared_ptr<StopSignal> stop, PacketReceiver feed_end,
                                         PacketSender response_end, std::shared_ptr<PacketPath> path) {
  auto ends = std::make_shared<QueueEnds>(QueueEnds{std::move(feed_end), std::move(response_end)});
  PacketReceiver& feed = ends->feed;
  PacketSender& response = ends->response;
  std::vector<netstack::SinkPacket> batch;
  std::vector<Bytes> waiting, spent;
  const auto ex = co_await asio::this_coro::executor;
  IdleRelease idle(ex, ends);
  bool yielded = false;
  for (;;) {
    if (stop->stop_requested()) co_return;
    // The buffers of the last batch go back and the waiting packets come
    // out under one lock of the queue.
    waiting.clear();
    if (auto got = feed.try_receive_batch(waiting, kIngressBatch, spent); !got) {
      if (got.error() == QueueStatus::Closed) co_return;
      if (!yielded) {
        // Found empty: what the last batch woke on this worker runs first
        // and the queue is looked at once more, so packets fed meanwhile
        // cost the app's thread no wake-up of this one.
        yielded = true;
        co_await asio::post(ex, asio::use_awaitable);
        continue;
      }
      // The stop cancels this wait (the task runs as a stoppable one).
      auto packet = co_await feed.receive();
      if (!packet) co_return;
      waiting.push_back(std::move(*packet));
      // What else came with it goes in with it: one hand-over to the stack.
      (void)feed.try_receive_batch(waiting, kIngressBatch - 1);
    }
    yielded = false;
    batch.clear();
    batch.reserve(kIngressBatch);  // the last batch's storage went with it to the stack
    bool go_on = true;
    for (auto& packet : waiting) {
      if (!go_on) break;
      go_on = screen_one(*path, response, packet, batch);
    }
    const auto started = std::chrono::steady_clock::now();
    idle.traffic(started);
    if (!batch.empty()) {
      auto fed = co_await path->stack->send_packets(std::move(batch));
      batch = {};
      if (!fed) {
        if (stop->stop_requested()) co_return;  // the stack stopped with the engine
        path->report.incr("mobile.tun.ingress_error");
        tun_log().warn("failed to feed packet into the user-space network stack: {}", fed.error().to_string());
        co_return;
      }
      if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(10))
        path->report.incr("mobile.tun.ingress_backpressure");
      // The buffers the stack is done with go back to the app's side (with
      // the next take from the queue), which fills them with the next
      // packets it feeds.
      path->stack->reuse_buffers(spent, kPacketQueueCapacity);
    }
    if (!go_on) co_return;
  }
}

asio::awaitable<void> run_queued_egress(std::shared_ptr<StopSignal> stop, PacketSender response,
                                        std::shared_ptr<PacketPath> path) {
  std::vector<Bytes> spent;
  for (;;) {
    // The stack ends its packet stream when the engine stops (the runner stops it).
    auto packets = co_await path->stack->next_packets(64);
    if (packets.empty() || stop->stop_requested()) co_return;
    // The batch goes in under one lock with one wake-up of the app; a packet
    // that finds the queue full is dropped and the rest are tried after it.
    // Buffers the app is done with come back under the same lock and go to
    // the stack, which builds the next packets in them.
    std::size_t next = 0;
    bool closed = false;
    while (next < packets.size()) {
      auto sent = response.try_send_batch(packets, next, spent);
      if (sent) {
        next += *sent;
        if (next == packets.size()) break;
        ++next;
        path->report.incr("mobile.tun.response_queue_full");
        path->report.incr("mobile.tun.write_dropped");
        continue;
      }
      ++next;
      path->report.incr("mobile.tun.response_queue_closed");
      closed = true;
      break;
    }
    path->report.add("mobile.tun.egress_packets", next);
    if (closed) co_return;
    path->stack->recycle_output(spent);
  }
}

}  // namespace quorb::tun::detail
