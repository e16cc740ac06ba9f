/*
 * Runs one accepted connection from its first byte to its end. It reads the target meta, takes a
 * carrier, sends the request head, and then relays with two tasks: the connection task carries the
 * uplink and a spawned task carries the downlink. The two coordinate through ConnState:
 * down_running and the wake timer let the connection task wait for the downlink, in_uplink and
 * task_cancel let a finished downlink cancel the uplink, and aborted marks an abort from
 * abort_all. relay_outcome picks the side whose result decides, and report_end then updates the
 * counters and sends the closing events. Connections that are aborted or stopped send no closing
 * events and leave the counters alone.
 */
#include "proxy/coilpath/detail/ingress_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <mutex>
#include <string>

#include "base/timeout.h"
#include "net/tcp_stream.h"
#include "proxy/coilpath/detail/carrier_slot.h"
#include "proxy/coilpath/detail/target_header.h"
#include "connector/coilpath/live.h"

namespace quorb::proxy::coilpath::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using pc::CoilPathIngressError;
using Event = CoilPathIngressEvent;
using Clock = std::chrono::steady_clock;

namespace {

// compare_exchange_weak reloads n when it fails, so the loop retries with the current value. It
// stops at 0, so the count never wraps: with 0 it stays 0.
void saturating_decrement(std::atomic<std::uint64_t>& v) {
  std::uint64_t n = v.load();
  while (n > 0 && !v.compare_exchange_weak(n, n - 1)) {
  }
}

// For example, a head_limit of 2s gives "open live H2 stream timed out after 2000ms".
std::string head_timeout_text(Clock::duration head_limit) {
  return fmt::format("open live H2 stream timed out after {}ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(head_limit).count());
}

asio::awaitable<pc::IngressResult<transport::H2Response>> response_head(transport::H2ResponseFuture response) {
  auto head = co_await response.get();
  if (!head) co_return fail(CoilPathIngressError::http2(head.error().to_string()));
  co_return std::move(*head);
}

// The response head within what is left of the head limit; a 200 gives its body.
asio::awaitable<pc::IngressResult<void>> response_body(transport::H2ResponseFuture response, Clock::time_point deadline,
                                                       Clock::duration head_limit, transport::H2RecvStream& body) {
  // The deadline was fixed just before the request head was sent, so the wait gets only what is
  // left: with a 2s limit and a send that took 500ms, about 1.5s remain.
  auto head = co_await with_timeout(response_head(std::move(response)), deadline - Clock::now());
  // The outer result is empty on timeout. The message cites the whole limit, not the part that was
  // left.
  if (!head) co_return fail(CoilPathIngressError::bridge(head_timeout_text(head_limit)));
  if (!*head) co_return fail(head->error());
  transport::H2Response resp = std::move(**head);
  // A non-200 body is read to its end, and each chunk's size is handed back with release_capacity
  // to HTTP/2 flow control on the carrier, before the status error is returned.
  if (resp.status != 200) {
    for (;;) {
      auto chunk = co_await resp.body.data();
      // Ends on a receive error or at the end of the body.
      if (!chunk || !*chunk) break;
      resp.body.release_capacity((*chunk)->size());
    }
    co_return fail(CoilPathIngressError::http_status(resp.status));
  }
  // body is filled only on 200. On every failure it stays default.
  body = std::move(resp.body);
  co_return pc::IngressResult<void>{};
}

// Marks the downlink's end however its task ends, and wakes the connection task.
class DownlinkDone {
 public:
  explicit DownlinkDone(Conn c) : c_(std::move(c)) {}
  DownlinkDone(const DownlinkDone&) = delete;
  DownlinkDone& operator=(const DownlinkDone&) = delete;
  // Runs however the coroutine ends, cancellation included, so down_running cannot stay true.
  // Cancelling the timer wakes wait_downlink so that it checks again.
  ~DownlinkDone() {
    c_->down_running = false;
    c_->wake.cancel();
  }

 private:
  Conn c_;
};

// The response head, then the body to the local connection; its end stops the uplink.
asio::awaitable<void> downlink_task(Conn c, transport::H2ResponseFuture response,
                                    std::shared_ptr<net::ProxyStream> local, std::uint64_t flow_id,
                                    Clock::time_point deadline, Clock::duration head_limit) {
  DownlinkDone done(c);
  // Cancellation from down_cancel then shows up as failed operations rather than as an exception,
  // so the task still records c->response.
  co_await asio::this_coro::throw_if_cancelled(false);
  transport::H2RecvStream body;
  auto head = co_await response_body(std::move(response), deadline, head_limit, body);
  if (!head) {
    // relayed=false marks a failure before any body was relayed. relay_outcome lets such an
    // outcome decide even when the uplink failed too.
    c->response = ResponseOutcome{std::move(head), false};
  } else {
    cc::CoilPathDownlink down{std::move(body), std::move(local), flow_id};
    auto result = co_await cc::coilpath_downlink(std::move(down));
    c->response = ResponseOutcome{std::move(result), true};
  }
  // Only while the connection task is still in the uplink: afterwards, relay_outcome is already
  // waiting for this task, and DownlinkDone wakes it.
  if (c->in_uplink && !c->aborted) {
    c->uplink_stopped_by_down = true;
    // This stops coilpath_uplink, and relay_outcome then finds uplink_stopped_by_down set and
    // takes the downlink's outcome.
    c->task_cancel.emit(asio::cancellation_type::terminal);
  }
}

// Waits on the connection's wake timer until the downlink has ended, the
// connection is aborted, or `until` passes.
asio::awaitable<void> wait_downlink(Conn c, Clock::time_point until) {
  // Rechecked after every wake, because the timer also ends when it is cancelled, for example by
  // DownlinkDone. Timer errors are ignored through as_tuple.
  while (c->down_running && !c->aborted && Clock::now() < until) {
    c->wake.expires_at(until);
    co_await c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Ends the downlink task and waits for it.
asio::awaitable<void> end_downlink(Conn c) {
  if (!c->down_running) co_return;
  c->down_cancel.emit(asio::cancellation_type::terminal);
  // Clears any cancellation this task has already received, so that the wait below can run to the
  // downlink's end instead of being cut short.
  co_await asio::this_coro::reset_cancellation_state();
  // No time limit: this relies on DownlinkDone clearing down_running and cancelling the timer when
  // the downlink task ends.
  co_await wait_downlink(c, Clock::time_point::max());
}

// What the request needs, made before any of it is sent.
struct RelayOpen {
  cc::CarrierPtr carrier;  // held until the connection ends
  transport::H2Stream stream;
  pc::CoilPathFrame hello;
  pc::CoilPathFrame open;
  std::uint64_t flow_id = 0;
  // When the response head must arrive by: head_limit counted from just before the request head is
  // sent.
  Clock::time_point deadline;
};

// Encodes the first two frames and sends the request head; the error ends the relay.
asio::awaitable<pc::IngressResult<void>> open_relay(cc::CarrierPtr carrier, Shared sh, Bytes target_meta,
                                                    RelayOpen& out) {
  // Taken before anything can fail, so a failed open still uses up an id.
  const std::uint64_t flow_id = sh->next_flow_id.fetch_add(1);
  // The hello is sent with sequence 0 and the open-stream frame with 1, which is why the uplink
  // starts at 2.
  auto hello = pc::encode_client_hello_frame(pc::ClientHello::from_identity(cc::coilpath_local_proxy_identity(sh->settings)), 0);
  if (!hello) co_return fail(CoilPathIngressError::protocol(hello.error()));
  auto open = pc::encode_open_stream_frame({flow_id, pc::StreamKind::TcpStream, std::move(target_meta)}, 1);
  if (!open) co_return fail(CoilPathIngressError::protocol(open.error()));
  auto request = cc::coilpath_carrier_request(*carrier);
  if (!request) co_return fail(std::move(request.error()));
  const Clock::duration head_limit = sh->options.head_limit;
  const auto deadline = Clock::now() + head_limit;
  auto sent = co_await with_timeout(carrier->sender.send_request(std::move(*request), false), head_limit);
  if (!sent) co_return fail(CoilPathIngressError::bridge(head_timeout_text(head_limit)));
  if (!*sent) co_return fail(CoilPathIngressError::http2((*sent).error().to_string()));
  // out is written only on success, so after a failure the caller's RelayOpen holds no carrier.
  out.carrier = std::move(carrier);
  out.stream = std::move(**sent);
  out.hello = std::move(*hello);
  out.open = std::move(*open);
  out.flow_id = flow_id;
  out.deadline = deadline;
  co_return pc::IngressResult<void>{};
}

std::string relay_error_text(const CoilPathIngressError& e) {
  return fmt::format("relay CoilPath local-proxy stream: {}", e.to_string());
}

// The target meta, the carrier and the request head. None when the relay
// can start (or the connection was aborted: c->aborted), else the connection's error text.
asio::awaitable<std::optional<std::string>> set_up_connection(Conn c, tcp::socket& socket, Shared sh, Events ev,
                                                              std::uint64_t id, RelayOpen& relay) {
  // Stays empty on the abort paths too, so the caller must check c->aborted before it treats an
  // empty result as success.
  std::optional<std::string> error;
  ev->stage(id, "read_target_header_start");
  auto meta = co_await read_target_meta(socket, sh->options.header_wait, sh->settings.target_meta);
  // Checked after each await, because abort_all may have run during it.
  if (c->aborted) co_return error;
  if (!meta) {
    error = std::move(meta.error());
    co_return error;
  }
  // For example, a 14-byte meta gives the detail "target_meta_len=14".
  ev->stage(id, "target_header_ready", fmt::format("target_meta_len={}", meta->size()));
  ev->stage(id, "relay_stream_start");
  auto carrier = co_await acquire_carrier(sh, ev, id);
  if (c->aborted) co_return error;
  if (!carrier) {
    error = std::move(carrier.error());
    co_return error;
  }
  auto opened = co_await open_relay(std::move(*carrier), sh, std::move(*meta), relay);
  if (c->aborted) co_return error;
  if (!opened) {
    // A retryable error evicts the cached carrier, so the next connection acquires the carrier
    // afresh.
    if (opened.error().is_retryable()) co_await evict_carrier(sh);
    error = relay_error_text(opened.error());
  }
  co_return error;
}

// Keeps a connection reachable by abort_all while its task runs.
class ConnEntry {
 public:
  // Inserted and erased under conns_mutex, the lock abort_all holds while it walks the table, so
  // it posts aborts only to tasks that are still registered.
  ConnEntry(Shared sh, std::uint64_t id, Conn c) : sh_(std::move(sh)), id_(id) {
    std::lock_guard lock(sh_->conns_mutex);
    sh_->conns.emplace(id_, std::move(c));
  }
  ConnEntry(const ConnEntry&) = delete;
  ConnEntry& operator=(const ConnEntry&) = delete;
  ~ConnEntry() {
    std::lock_guard lock(sh_->conns_mutex);
    sh_->conns.erase(id_);
  }

 private:
  Shared sh_;
  std::uint64_t id_;
};

// After the uplink: who decides the relay's outcome. None when aborted.
asio::awaitable<std::optional<pc::IngressResult<void>>> relay_outcome(Conn c, Shared sh, transport::H2SendStream& send,
                                                                      pc::IngressResult<void> up) {
  std::optional<pc::IngressResult<void>> out;
  // The downlink stopped the uplink. task_cancel received a terminal cancel, so the state is reset
  // before waiting again. c->response was set before that emit, so it is present here.
  if (!c->aborted && c->uplink_stopped_by_down) {
    // The downlink ended first: its outcome decides.
    co_await asio::this_coro::reset_cancellation_state();
    out = std::move(c->response->result);
  } else if (!c->aborted) {
    if (!up) {
      // After a failed uplink the request body is ended here with an empty last chunk, and any
      // failure to send that chunk is ignored.
      Bytes none;  // the body ends with the uplink
      auto ended = co_await send.send_data(std::move(none), true);
      (void)ended;
    }
    // Gives the downlink up to drain_limit (10s by default) to finish delivering the response
    // before the outcome is chosen.
    co_await wait_downlink(c, Clock::now() + sh->options.drain_limit);
    if (c->aborted) {
    } else if (!c->response || (c->response->relayed && !up)) {
      // The downlink did not end within the drain limit, or the uplink failed.
      out = std::move(up);
    } else {
      out = std::move(c->response->result);
    }
  }
  // Runs on every path, abort included, so the downlink task has ended before this returns.
  co_await end_downlink(c);
  co_return out;
}

asio::awaitable<pc::IngressResult<void>> send_first_frames(transport::H2SendStream& send, RelayOpen& relay) {
  auto hello_sent = co_await cc::send_live_request_frame(std::move(relay.hello), send);
  if (!hello_sent) co_return hello_sent;
  co_return co_await cc::send_live_request_frame(std::move(relay.open), send);
}

// The counters and events of a connection's end.
void report_end(const Shared& sh, EventSender& ev, std::uint64_t id, Permit& permit, std::optional<std::string> error) {
  // Released first, so the accept loop can take this slot again before the closing events are
  // sent.
  permit.release();
  if (error) {
    sh->stats.connection_errors_total.fetch_add(1);
    ev.send(Event{Event::ConnectionError{std::move(*error), id}});
  }
  sh->stats.connections_closed_total.fetch_add(1);
  saturating_decrement(sh->stats.active_connections);
  // Loaded after the decrement, and another connection may change the count between the two steps.
  ev.send(Event{Event::ConnectionClosed{id, sh->stats.active_connections.load()}});
}

}  // namespace

// This frame stays while the connection idles: keep its locals few.
asio::awaitable<void> connection_task(Conn c, tcp::socket socket, Shared sh, Events ev, Permit permit, std::uint64_t id,
                                      std::shared_ptr<std::atomic<int>> worker_load) {
  // Registered before the stop check: abort_all requests stop before it locks the table, so the
  // entry is either seen by its walk or the check below sees stop.
  ConnEntry entry(sh, id, c);
  // Stopped: no event, no counter.
  if (sh->stop.stop_requested()) co_return;
  co_await asio::this_coro::throw_if_cancelled(false);
  RelayOpen relay;
  auto error = co_await set_up_connection(c, socket, sh, ev, id, relay);
  // An aborted connection reports nothing: no events and no counters.
  if (c->aborted) co_return;
  if (!error) {
    // The socket moves into one stream shared by both tasks: the uplink reads it and the downlink
    // writes it.
    std::shared_ptr<net::ProxyStream> local = std::make_shared<net::TcpStream>(std::move(socket));
    transport::H2SendStream send = std::move(relay.stream.send);
    // Set before the spawn, so relay_outcome cannot miss a downlink that is still running.
    c->down_running = true;
    asio::co_spawn(c->executor,
                   downlink_task(c, std::move(relay.stream.response), local, relay.flow_id, relay.deadline,
                                 sh->options.head_limit),
                   asio::bind_cancellation_slot(c->down_cancel.slot(), asio::detached));
    c->in_uplink = true;
    auto up = co_await send_first_frames(send, relay);
    if (up) {
      // Starts at sequence 2, after the hello and open-stream frames. It points at send, which
      // lives in this frame until the relay ends.
      cc::CoilPathUplink st{local, &send, relay.flow_id, 2};
      auto uplinked = co_await cc::coilpath_uplink(std::move(st));
      up = std::move(uplinked);
    }
    c->in_uplink = false;
    auto out = co_await relay_outcome(c, sh, send, std::move(up));
    // The send stream, the local socket and the carrier are dropped here, before the end is
    // reported, rather than when the frame ends.
    send = transport::H2SendStream();
    local.reset();
    relay.carrier.reset();
    // An empty out means the connection was aborted inside relay_outcome.
    if (c->aborted || !out) co_return;
    if (!*out) {
      if (out->error().is_retryable()) co_await evict_carrier(sh);
      error = relay_error_text(out->error());
    } else {
      ev->stage(id, "relay_stream_done");
    }
  }
  // After stop, as after an abort, the end goes unreported, so abort_all leaves the counters as
  // they stand.
  if (c->aborted || sh->stop.stop_requested()) co_return;
  report_end(sh, *ev, id, permit, std::move(error));
  (void)worker_load;
}

}  // namespace quorb::proxy::coilpath::detail
