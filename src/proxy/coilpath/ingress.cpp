#include "proxy/coilpath/ingress.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "base/client_homes.h"
#include "base/log.h"
#include "base/stop_signal.h"
#include "base/timeout.h"
#include "base/utf8.h"
#include "net/accept_backoff.h"
#include "net/tcp_stream.h"
#include "protocol/coilpath/messages.h"
#include "connector/coilpath/live.h"

namespace quorb::proxy::coilpath {

namespace asio = boost::asio;
using asio::ip::tcp;
using pc::CoilPathIngressError;
using Event = CoilPathIngressEvent;
using Clock = std::chrono::steady_clock;

namespace {
struct ConnState;
}

namespace detail {

struct IngressShared {
  IngressShared(CoilPathLocalProxySettings s, CoilPathIngressOptions o)
      : settings(std::move(s)), options(std::move(o)), permits(settings.max_connections) {}

  const CoilPathLocalProxySettings settings;
  const CoilPathIngressOptions options;
  CoilPathCarrierSlot slot;
  std::atomic<std::uint64_t> next_flow_id{1};
  std::atomic<std::uint64_t> next_connection_id{1};
  CoilPathIngressStats stats;
  std::atomic<std::size_t> permits;
  StopSignal stop;
  // The running connections, for abort_all.
  std::mutex conns_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<ConnState>> conns;

  bool try_take_permit() {
    std::size_t n = permits.load();
    while (n > 0) {
      if (permits.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
};

}  // namespace detail

namespace {

using Shared = std::shared_ptr<detail::IngressShared>;

constexpr std::string_view kMagic = "VAROZUDA1";
constexpr int kListenBacklog = 1024;

spdlog::logger& ingress_log() {
  static const auto* logger = new std::shared_ptr<spdlog::logger>(named_logger("quorb_local_proxy"));
  return **logger;
}

// A sending end of the event channel; the last one to go closes the channel.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<CoilPathIngressEvents> channel) : channel_(std::move(channel)) {}
  ~EventSender() { channel_->close(); }
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;

  void send(Event event) { channel_->try_send(event); }
  void stage(std::uint64_t id, std::string stage, std::string detail = {}) {
    send(Event{Event::ConnectionStage{std::move(stage), std::move(detail), id}});
  }

 private:
  std::shared_ptr<CoilPathIngressEvents> channel_;
};
using Events = std::shared_ptr<EventSender>;

// One admitted connection's share of the limit.
class Permit {
 public:
  explicit Permit(Shared shared) : shared_(std::move(shared)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&&) = delete;
  ~Permit() { release(); }
  void release() {
    if (shared_) std::exchange(shared_, nullptr)->permits.fetch_add(1);
  }

 private:
  Shared shared_;
};

void saturating_decrement(std::atomic<std::uint64_t>& v) {
  std::uint64_t n = v.load();
  while (n > 0 && !v.compare_exchange_weak(n, n - 1)) {
  }
}

std::string ingress_seconds_text(Clock::duration d) { return fmt::format("{:g}", std::chrono::duration<double>(d).count()); }

bool bytes_blank(ByteView bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

// ---- A: the target meta ----

enum class Peeked { Header, NoHeader };

asio::awaitable<void> wait_read(tcp::socket& socket) {
  co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
}

// Whether the stream opens with the magic. Waits at most `wait` in all, and
// keeps waiting only while the bytes so far could still begin the magic.
asio::awaitable<Peeked> peek_magic(tcp::socket& socket, Clock::duration wait) {
  const auto deadline = Clock::now() + wait;
  char buf[kMagic.size()];
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    const bool pending = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    if (!pending) {
      if (n <= 0) co_return Peeked::NoHeader;  // end of stream or an error
      const std::string_view seen(buf, static_cast<std::size_t>(n));
      if (!kMagic.starts_with(seen)) co_return Peeked::NoHeader;
      if (seen.size() == kMagic.size()) co_return Peeked::Header;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return Peeked::NoHeader;
    if (pending) {
      co_await with_timeout(wait_read(socket), left);
    } else {
      // Part of the magic is waiting (the socket stays readable): look again shortly.
      co_await sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(2)));
    }
  }
}

asio::awaitable<Result<Bytes, std::string>> read_exact(tcp::socket& socket, std::size_t n) {
  Bytes out(n);
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(IoError::from_error_code(ec).to_string());
  co_return out;
}

asio::awaitable<Result<std::uint16_t, std::string>> read_target_header_u16(tcp::socket& socket, std::string label) {
  auto bytes = co_await read_exact(socket, 2);
  if (!bytes) co_return fail(fmt::format("read CoilPath target header {}: {}", label, bytes.error()));
  co_return load_be16(bytes->data());
}

asio::awaitable<Result<Bytes, std::string>> read_target_meta(tcp::socket& socket, Shared sh) {
  const auto peeked = co_await peek_magic(socket, sh->options.header_wait);
  if (peeked == Peeked::NoHeader) {
    Result<Bytes, std::string> configured = sh->settings.target_meta;
    co_return configured;
  }
  auto magic = co_await read_exact(socket, kMagic.size());
  if (!magic) co_return fail(fmt::format("read CoilPath target header magic: {}", magic.error()));
  auto prefix_len = co_await read_target_header_u16(socket, "prefix length");
  if (!prefix_len) co_return fail(prefix_len.error());
  auto prefix = co_await read_exact(socket, *prefix_len);
  if (!prefix) co_return fail(fmt::format("read CoilPath target header prefix: {}", prefix.error()));
  auto host_len = co_await read_target_header_u16(socket, "host length");
  if (!host_len) co_return fail(host_len.error());
  auto host = co_await read_exact(socket, *host_len);
  if (!host) co_return fail(fmt::format("read CoilPath target header host: {}", host.error()));
  auto port = co_await read_target_header_u16(socket, "port");
  if (!port) co_return fail(port.error());
  const std::string_view host_text = as_chars(*host);
  if (auto bad = check_utf8(host_text)) {
    co_return fail(fmt::format("CoilPath target header host is not UTF-8: {}", bad->to_string()));
  }
  co_return coilpath_target_meta_from_header(*prefix, host_text, *port);
}

// ---- B: the carrier ----

asio::awaitable<Result<CarrierPtr, std::string>> acquire_carrier(Shared sh, Events ev, std::uint64_t id) {
  auto guard = co_await sh->slot.lock.lock();
  if (!guard) co_return fail(std::string("CoilPath carrier wait cancelled"));
  auto& slot = sh->slot.carrier;
  // A carrier whose connection can no longer open streams is replaced here.
  // After a graceful GOAWAY its live streams still run: the connections that
  // hold it keep it until they end.
  if (slot && !slot->sender.can_open_streams()) slot.reset();
  if (slot) {
    ev->stage(id, "carrier_reuse_ready");
    CarrierPtr reused = slot;
    co_return reused;
  }
  auto config = build_coilpath_ingress_client_config(sh->settings, sh->settings.ca_cert_path);
  if (!config) co_return fail(fmt::format("build CoilPath local-proxy client: {}", config.error().to_string()));
  ev->stage(id, "connect_node_start", fmt::format("server={}:{}", sh->settings.server_host, sh->settings.server_port));
  auto dialled = co_await coilpath_connect_with_timeout(sh->options.dial, *config, sh->settings.server_host,
                                                        sh->settings.server_port, sh->options.connect_limit);
  if (!dialled) {
    co_return fail(fmt::format("connect CoilPath local-proxy client timed out after {}s",
                               ingress_seconds_text(sh->options.connect_limit)));
  }
  if (!*dialled) co_return fail(fmt::format("connect CoilPath local-proxy client: {}", dialled->error()));
  CarrierPtr fresh = std::move(**dialled);
  if (sh->stop.stop_requested()) {
    fresh->task.stop();
    co_return fail(std::string("CoilPath ingress stopped"));
  }
  slot = fresh;
  ev->stage(id, "connect_node_ready", "carrier=new");
  co_return fresh;
}

// Takes whatever carrier the slot holds and ends it, unless it is already
// draining (GOAWAY): then its live streams finish.
asio::awaitable<void> evict_carrier(Shared sh) {
  auto guard = co_await sh->slot.lock.lock();
  if (!guard) co_return;
  CarrierPtr old = std::move(sh->slot.carrier);
  sh->slot.carrier.reset();
  guard.release();
  if (old && old->sender.can_open_streams()) old->task.stop();
}

// ---- C, D: the stream and its relay ----

// How the downlink side ended.
struct ResponseOutcome {
  pc::IngressResult<void> result;
  bool relayed = false;  // the downlink ran (else the set-up failed)
};

// One connection's task and its downlink task, on the connection's worker:
// the two stop each other through these, and abort_all stops both.
struct ConnState {
  explicit ConnState(const asio::any_io_executor& ex) : executor(ex), wake(ex, Clock::time_point::max()) {}
  asio::any_io_executor executor;
  asio::cancellation_signal task_cancel;  // the connection task
  asio::cancellation_signal down_cancel;  // the downlink task
  asio::steady_timer wake;                // the connection task waits here for the downlink's end
  std::optional<ResponseOutcome> response;  // set when the downlink ends
  bool down_running = false;
  bool in_uplink = false;            // the connection task is relaying the uplink
  bool uplink_stopped_by_down = false;
  bool aborted = false;

  // On the worker.
  void abort() {
    aborted = true;
    task_cancel.emit(asio::cancellation_type::terminal);
    down_cancel.emit(asio::cancellation_type::terminal);
    wake.cancel();
  }
};
using Conn = std::shared_ptr<ConnState>;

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
  auto head = co_await with_timeout(response_head(std::move(response)), deadline - Clock::now());
  if (!head) co_return fail(CoilPathIngressError::bridge(head_timeout_text(head_limit)));
  if (!*head) co_return fail(head->error());
  transport::H2Response resp = std::move(**head);
  if (resp.status != 200) {
    for (;;) {
      auto chunk = co_await resp.body.data();
      if (!chunk || !*chunk) break;
      resp.body.release_capacity((*chunk)->size());
    }
    co_return fail(CoilPathIngressError::http_status(resp.status));
  }
  body = std::move(resp.body);
  co_return pc::IngressResult<void>{};
}

// Marks the downlink's end however its task ends, and wakes the connection task.
class DownlinkDone {
 public:
  explicit DownlinkDone(Conn c) : c_(std::move(c)) {}
  DownlinkDone(const DownlinkDone&) = delete;
  DownlinkDone& operator=(const DownlinkDone&) = delete;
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
  co_await asio::this_coro::throw_if_cancelled(false);
  transport::H2RecvStream body;
  auto head = co_await response_body(std::move(response), deadline, head_limit, body);
  if (!head) {
    c->response = ResponseOutcome{std::move(head), false};
  } else {
    CoilPathDownlink down{std::move(body), std::move(local), flow_id};
    auto result = co_await coilpath_downlink(std::move(down));
    c->response = ResponseOutcome{std::move(result), true};
  }
  if (c->in_uplink && !c->aborted) {
    c->uplink_stopped_by_down = true;
    c->task_cancel.emit(asio::cancellation_type::terminal);
  }
}

// Waits on the connection's wake timer until the downlink has ended, the
// connection is aborted, or `until` passes.
asio::awaitable<void> wait_downlink(Conn c, Clock::time_point until) {
  while (c->down_running && !c->aborted && Clock::now() < until) {
    c->wake.expires_at(until);
    co_await c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Ends the downlink task and waits for it.
asio::awaitable<void> end_downlink(Conn c) {
  if (!c->down_running) co_return;
  c->down_cancel.emit(asio::cancellation_type::terminal);
  co_await asio::this_coro::reset_cancellation_state();
  co_await wait_downlink(c, Clock::time_point::max());
}

// What the request needs, made before any of it is sent.
struct RelayOpen {
  CarrierPtr carrier;  // held until the connection ends
  transport::H2Stream stream;
  pc::CoilPathFrame hello;
  pc::CoilPathFrame open;
  std::uint64_t flow_id = 0;
  Clock::time_point deadline;
};

// Encodes the first two frames and sends the request head; the error ends the relay.
asio::awaitable<pc::IngressResult<void>> open_relay(CarrierPtr carrier, Shared sh, Bytes target_meta,
                                                    RelayOpen& out) {
  const std::uint64_t flow_id = sh->next_flow_id.fetch_add(1);
  auto hello = pc::encode_client_hello_frame(pc::ClientHello::from_identity(coilpath_local_proxy_identity(sh->settings)), 0);
  if (!hello) co_return fail(CoilPathIngressError::protocol(hello.error()));
  auto open = pc::encode_open_stream_frame({flow_id, pc::StreamKind::TcpStream, std::move(target_meta)}, 1);
  if (!open) co_return fail(CoilPathIngressError::protocol(open.error()));
  transport::H2Request request;
  request.method = "POST";
  request.scheme = "https";
  request.authority = carrier->authority;
  request.path = carrier->path;
  request.headers = {{"content-type", carrier->content_type}};
  if (transport::h2_request_problem(request)) {
    co_return fail(CoilPathIngressError::bridge("CoilPath H2 request should build from validated profile"));
  }
  const Clock::duration head_limit = sh->options.head_limit;
  const auto deadline = Clock::now() + head_limit;
  auto sent = co_await with_timeout(carrier->sender.send_request(std::move(request), false), head_limit);
  if (!sent) co_return fail(CoilPathIngressError::bridge(head_timeout_text(head_limit)));
  if (!*sent) co_return fail(CoilPathIngressError::http2((*sent).error().to_string()));
  out.carrier = std::move(carrier);
  out.stream = std::move(**sent);
  out.hello = std::move(*hello);
  out.open = std::move(*open);
  out.flow_id = flow_id;
  out.deadline = deadline;
  co_return pc::IngressResult<void>{};
}

// ---- one connection ----

std::string relay_error_text(const CoilPathIngressError& e) {
  return fmt::format("relay CoilPath local-proxy stream: {}", e.to_string());
}

// The target meta, the carrier and the request head. None when the relay
// can start (or the connection was aborted: c->aborted), else the connection's error text.
asio::awaitable<std::optional<std::string>> set_up_connection(Conn c, tcp::socket& socket, Shared sh, Events ev,
                                                              std::uint64_t id, RelayOpen& relay) {
  std::optional<std::string> error;
  ev->stage(id, "read_target_header_start");
  auto meta = co_await read_target_meta(socket, sh);
  if (c->aborted) co_return error;
  if (!meta) {
    error = std::move(meta.error());
    co_return error;
  }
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
    if (opened.error().is_retryable()) co_await evict_carrier(sh);
    error = relay_error_text(opened.error());
  }
  co_return error;
}

// Keeps a connection reachable by abort_all while its task runs.
class ConnEntry {
 public:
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
  if (!c->aborted && c->uplink_stopped_by_down) {
    // The downlink ended first: its outcome decides.
    co_await asio::this_coro::reset_cancellation_state();
    out = std::move(c->response->result);
  } else if (!c->aborted) {
    if (!up) {
      Bytes none;  // the body ends with the uplink
      auto ended = co_await send.send_data(std::move(none), true);
      (void)ended;
    }
    co_await wait_downlink(c, Clock::now() + sh->options.drain_limit);
    if (c->aborted) {
    } else if (!c->response || (c->response->relayed && !up)) {
      // The downlink did not end within the drain limit, or the uplink failed.
      out = std::move(up);
    } else {
      out = std::move(c->response->result);
    }
  }
  co_await end_downlink(c);
  co_return out;
}

asio::awaitable<pc::IngressResult<void>> send_first_frames(transport::H2SendStream& send, RelayOpen& relay) {
  auto hello_sent = co_await send_live_request_frame(std::move(relay.hello), send);
  if (!hello_sent) co_return hello_sent;
  co_return co_await send_live_request_frame(std::move(relay.open), send);
}

// The counters and events of a connection's end.
void report_end(const Shared& sh, EventSender& ev, std::uint64_t id, Permit& permit, std::optional<std::string> error) {
  permit.release();
  if (error) {
    sh->stats.connection_errors_total.fetch_add(1);
    ev.send(Event{Event::ConnectionError{std::move(*error), id}});
  }
  sh->stats.connections_closed_total.fetch_add(1);
  saturating_decrement(sh->stats.active_connections);
  ev.send(Event{Event::ConnectionClosed{id, sh->stats.active_connections.load()}});
}

// One connection: its set-up, then its uplink while a downlink task runs
// beside it. The first to end decides, as the relay's rules say: the
// downlink's end stops the uplink; after the uplink's end the downlink has
// the drain limit to finish. This frame stays while the connection idles:
// keep its locals few.
asio::awaitable<void> connection_task(Conn c, tcp::socket socket, Shared sh, Events ev, Permit permit, std::uint64_t id,
                                      std::shared_ptr<std::atomic<int>> worker_load) {
  ConnEntry entry(sh, id, c);
  // Stopped: no event, no counter.
  if (sh->stop.stop_requested()) co_return;
  co_await asio::this_coro::throw_if_cancelled(false);
  RelayOpen relay;
  auto error = co_await set_up_connection(c, socket, sh, ev, id, relay);
  if (c->aborted) co_return;
  if (!error) {
    std::shared_ptr<net::ProxyStream> local = std::make_shared<net::TcpStream>(std::move(socket));
    transport::H2SendStream send = std::move(relay.stream.send);
    c->down_running = true;
    asio::co_spawn(c->executor,
                   downlink_task(c, std::move(relay.stream.response), local, relay.flow_id, relay.deadline,
                                 sh->options.head_limit),
                   asio::bind_cancellation_slot(c->down_cancel.slot(), asio::detached));
    c->in_uplink = true;
    auto up = co_await send_first_frames(send, relay);
    if (up) {
      CoilPathUplink st{local, &send, relay.flow_id, 2};
      auto uplinked = co_await coilpath_uplink(std::move(st));
      up = std::move(uplinked);
    }
    c->in_uplink = false;
    auto out = co_await relay_outcome(c, sh, send, std::move(up));
    send = transport::H2SendStream();
    local.reset();
    relay.carrier.reset();
    if (c->aborted || !out) co_return;
    if (!*out) {
      if (out->error().is_retryable()) co_await evict_carrier(sh);
      error = relay_error_text(out->error());
    } else {
      ev->stage(id, "relay_stream_done");
    }
  }
  if (c->aborted || sh->stop.stop_requested()) co_return;
  report_end(sh, *ev, id, permit, std::move(error));
  (void)worker_load;
}

// ---- the listener ----

bool transient_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED;
}

asio::awaitable<void> close_on_stop(std::shared_ptr<tcp::acceptor> acceptor, Shared sh) {
  if (!co_await sh->stop.wait()) co_return;
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, Shared sh, Events ev,
                                  std::shared_ptr<ClientHomes> homes) {
  using namespace asio::experimental::awaitable_operators;
  auto token = asio::as_tuple(asio::use_awaitable);
  unsigned failures = 0;
  for (;;) {
    if (sh->stop.stop_requested()) co_return;
    const auto home = homes->pick();
    boost::system::error_code ec;
    auto socket = net::socket_for_accept(home.executor, ec);
    if (socket) std::tie(ec) = co_await acceptor->async_accept(*socket, token);
    if (ec) {
      if (sh->stop.stop_requested()) co_return;
      const std::string text = fmt::format("accept CoilPath local-proxy TCP ingress: {}",
                                           IoError::from_error_code(ec).to_string());
      if (!transient_accept_error(ec)) {
        ingress_log().error("{}", text);
        co_return;
      }
      // Out of descriptors or memory: wait for some to come back instead of spinning.
      ingress_log().warn("{}", text);
      co_await (sleep_for(net::accept_backoff(++failures)) || sh->stop.wait());
      continue;
    }
    failures = 0;
    if (!sh->try_take_permit()) {
      sh->stats.connection_errors_total.fetch_add(1);
      sh->stats.max_connections_exceeded_total.fetch_add(1);
      ev->send(Event{Event::MaxConnectionsExceeded{sh->settings.max_connections, sh->stats.active_connections.load()}});
      continue;  // the socket closes untouched
    }
    Permit permit(sh);
    const std::uint64_t id = sh->next_connection_id.fetch_add(1);
    sh->stats.connections_total.fetch_add(1);
    const std::uint64_t active = sh->stats.active_connections.fetch_add(1) + 1;
    ev->send(Event{Event::ConnectionAccepted{id, active}});
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    auto ex = socket->get_executor();
    auto c = std::make_shared<ConnState>(ex);
    auto& cancel = c->task_cancel;
    asio::co_spawn(ex,
                   connection_task(c, std::move(*socket), sh, ev, std::move(permit), id, ClientHomes::hold(homes, home)),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    co_await asio::post(asio::use_awaitable);
  }
}

asio::awaitable<void> clear_slot_later(Shared sh) { co_await evict_carrier(std::move(sh)); }

}  // namespace

std::string_view CoilPathIngressEvent::event_type() const {
  switch (value.index()) {
    case 0: return "mobile.coilpath.connection_accepted";
    case 1: return "mobile.coilpath.connection_stage";
    case 2: return "mobile.coilpath.connection_closed";
    case 3: return "mobile.coilpath.connection_error";
    default: return "mobile.coilpath.max_connections_exceeded";
  }
}

CoilPathIngress::CoilPathIngress(std::shared_ptr<detail::IngressShared> shared, tcp::endpoint local,
                                 asio::any_io_executor executor, std::shared_ptr<CoilPathIngressEvents> events)
    : shared_(std::move(shared)), local_(local), executor_(std::move(executor)), events_(std::move(events)) {}

CoilPathIngress::~CoilPathIngress() { abort_all(); }

std::size_t CoilPathIngress::max_connections() const { return shared_->settings.max_connections; }

CoilPathIngressStatsSnapshot CoilPathIngress::stats() const {
  const auto& s = shared_->stats;
  return {s.connections_total.load(), s.connections_closed_total.load(), s.connection_errors_total.load(),
          s.max_connections_exceeded_total.load(), s.active_connections.load()};
}

void CoilPathIngress::abort_all() {
  shared_->stop.request_stop();
  {
    std::lock_guard lock(shared_->conns_mutex);
    for (auto& [id, c] : shared_->conns) asio::post(c->executor, [c = c] { c->abort(); });
  }
  if (shared_->slot.lock.try_lock()) {
    CarrierPtr carrier = std::move(shared_->slot.carrier);
    shared_->slot.carrier.reset();
    shared_->slot.lock.unlock();
    if (carrier) carrier->task.stop();
  } else {
    // A connection holds the slot (choosing or opening a carrier): empty it once it lets go.
    asio::co_spawn(executor_, clear_slot_later(shared_), asio::detached);
  }
}

asio::awaitable<Result<std::unique_ptr<CoilPathIngress>, std::string>> start_coilpath_ingress(
    CoilPathLocalProxySettings settings, CoilPathIngressOptions options) {
  using Out = Result<std::unique_ptr<CoilPathIngress>, std::string>;
  if (bytes_blank(settings.target_meta)) {
    co_return Out(fail(std::string("CoilPath local-proxy target meta must be non-empty opaque bytes")));
  }
  if (!coilpath_listen_addr_allowed(settings.listen_addr)) {
    co_return Out(fail(std::string(
        "invalid CoilPath local-proxy listen addr: CoilPath ingress must listen on a loopback address")));
  }
  auto ex = co_await asio::this_coro::executor;
  auto listener_ex = serial_executor(ex);
  auto acceptor = std::make_shared<tcp::acceptor>(listener_ex);
  boost::system::error_code ec;
  acceptor->open(settings.listen_addr.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(settings.listen_addr, ec);
  if (!ec) acceptor->listen(kListenBacklog, ec);
  if (ec) co_return Out(fail(fmt::format("bind CoilPath local-proxy TCP ingress: {}", IoError::from_error_code(ec).to_string())));
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) {
    co_return Out(fail(fmt::format("read CoilPath local-proxy TCP ingress address: {}",
                                   IoError::from_error_code(ec).to_string())));
  }
  auto channel = std::make_shared<CoilPathIngressEvents>(std::numeric_limits<std::size_t>::max());
  auto shared = std::make_shared<detail::IngressShared>(std::move(settings), std::move(options));
  auto sender = std::make_shared<EventSender>(channel);
  asio::co_spawn(listener_ex, close_on_stop(acceptor, shared), asio::detached);
  asio::co_spawn(listener_ex, accept_loop(std::move(acceptor), shared, std::move(sender), std::make_shared<ClientHomes>(ex)),
                 asio::detached);
  ingress_log().info("CoilPath ingress started on {}:{}", local.address().to_string(), local.port());
  co_return Out(std::make_unique<CoilPathIngress>(std::move(shared), local, ex, std::move(channel)));
}

}  // namespace quorb::proxy::coilpath
