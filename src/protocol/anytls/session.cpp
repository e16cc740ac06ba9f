/*
 * Runs the client side of an AnyTLS session. create parses the padding scheme, dials TLS with ALPN
 * h2 and writes the auth packet, then spawns a writer task that drains the frame channel and a
 * reader task that parses frames and routes them to per-stream inboxes kept in SessionState.
 * open_stream registers a stream's inbox before sending its Syn and destination Psh. Reader and
 * writer failures, the reader guard and a failed settings send all end the session through
 * SessionState::close, which closes every inbox and the writer queue. Payload buffers of at least
 * kReusedBufferMin bytes cycle between the reader and the streams through take_buffer and
 * give_back.
 */
#include "protocol/anytls/session.h"

#include <array>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "base/utf8.h"
#include "protocol/anytls/stream.h"
#include "tls/client_config.h"
#include "tls/options.h"
#include "tls/tls_stream.h"

namespace quorb::protocol::anytls {

namespace asio = boost::asio;
using net::ConnectorError;
using net::ConnectorResult;

namespace {

constexpr const char* kLogTarget = "quorb_protocol_anytls::client_session";
// Payloads from this size on skip the receive buffer.
constexpr std::size_t kBigPayload = detail::kReusedBufferMin;

const std::shared_ptr<spdlog::logger>& log() {
  // The logger is looked up once, on the first call, and the same reference is returned after
  // that.
  static const auto& logger = held_logger(kLogTarget);
  return logger;
}

// A value that is absent or only white space counts as unset, so an sni of "  " falls back to the
// server name.
bool blank(const std::optional<std::string>& s) { return !s || trim_white_space(*s).empty(); }

// Ends the session when the reader goes without saying why (its runtime
// dropped it), so that streams waiting for data are told.
struct ReaderGuard {
  std::shared_ptr<detail::SessionState> state;
  ~ReaderGuard() {
    // close keeps only the first reason, so a reader that already ended with an error keeps that
    // error as the session's reason.
    if (!state->closed()) state->close("anytls session runtime stopped");
  }
};

// Bytes of frames the reader hands over before it wakes the consumers it
// gave data, when it has not run out of frames by then.
constexpr std::size_t kWakeAfterBytes = 256 * 1024;

// Where the reader's frames go. Consumers given data are woken once the
// reader is about to wait or has read kWakeAfterBytes more, not once per
// frame: a reader with more frames at hand hands them over with one wake.
class FrameDelivery {
 public:
  explicit FrameDelivery(detail::SessionState& state) : state_(state) {}
  ~FrameDelivery() { wake_all(); }
  FrameDelivery(const FrameDelivery&) = delete;
  FrameDelivery& operator=(const FrameDelivery&) = delete;

  // Caches the last inbox found, so a run of frames for one stream takes the session mutex once. A
  // miss is not cached, so a stream registered later is still found.
  std::shared_ptr<detail::Inbox> find(std::uint32_t id) {
    if (last_ && id == last_id_) return last_;
    auto inbox = state_.find(id);
    if (inbox) {
      last_id_ = id;
      last_ = inbox;
    }
    return inbox;
  }
  std::shared_ptr<detail::Inbox> remove(std::uint32_t id) {
    // Clears the cache for the removed id so that later frames with that id look it up again and
    // find nothing.
    if (id == last_id_) last_.reset();
    return state_.remove(id);
  }
  void queued(const std::shared_ptr<detail::Inbox>& inbox) {
    // Lists each inbox once, however many frames it got, so wake_all wakes it once.
    for (const auto& due : due_)
      if (due == inbox) return;
    due_.push_back(inbox);
  }
  // After each frame: wakes them all once enough has gone by.
  void frame_done(std::size_t length) {
    // With nothing pending, bytes are not counted. The tally starts with the first frame that gave
    // some stream data.
    if (due_.empty()) return;
    // Counts the header too. With 7-byte headers and 16,384-byte payloads, each frame adds 16,391.
    // After 15 frames the tally is 245,865; the 16th makes it 262,256, which passes 262,144 and
    // wakes the consumers.
    since_ += kFrameHeaderSize + length;
    if (since_ >= kWakeAfterBytes) wake_all();
  }
  void wake_all() {
    for (const auto& due : due_) due->wake();
    due_.clear();
    since_ = 0;
  }

 private:
  detail::SessionState& state_;
  std::shared_ptr<detail::Inbox> last_;
  std::uint32_t last_id_ = 0;
  std::vector<std::shared_ptr<detail::Inbox>> due_;
  std::size_t since_ = 0;
};

// Hands one whole frame over; an error ends the reader. The payload is
// taken, or left for reuse.
asio::awaitable<IoResult<void>> deliver_frame(AnyTlsClientSession* session, FrameDelivery& delivery,
                                              std::uint8_t command, std::uint32_t id, Bytes& payload) {
  IoResult<void> out;
  switch (static_cast<AnyTlsCommand>(command)) {
    case AnyTlsCommand::Psh: {
      auto inbox = delivery.find(id);
      // An empty Psh ends the stream's data. The inbox stays registered until a Fin removes it.
      if (inbox && payload.empty()) {
        inbox->end();
        break;
      }
      // A stream that has gone drops its data; a full one holds the reader.
      while (inbox) {
        const auto pushed = inbox->push(payload);
        if (pushed == detail::Inbox::Push::Queued) {
          delivery.queued(inbox);
          break;
        }
        if (pushed == detail::Inbox::Push::Dropped) break;
        // Full: the consumers already given data are woken first, in case the full stream is among
        // them and has to drain. The reader then waits for room and pushes the same payload again.
        // A false wait_room ends the reader as a cancellation.
        delivery.wake_all();
        const bool room = co_await inbox->wait_room();
        if (!room) {
          out = io_fail(IoErrorKind::Interrupted, "operation cancelled");
          break;
        }
      }
      break;
    }
    case AnyTlsCommand::Fin:
      // Removing the inbox makes later frames for this id find no stream, so their data is
      // dropped.
      if (auto inbox = delivery.remove(id)) inbox->end();
      break;
    case AnyTlsCommand::SynAck:
      // A SynAck with a text is the server refusing the stream.
      if (payload.empty()) break;
      // The refusal text becomes the stream's read error, decoded lossily.
      if (auto inbox = delivery.remove(id)) {
        inbox->fail(IoError(IoErrorKind::ConnectionAborted, utf8_lossy(as_chars(payload))));
      }
      break;
    case AnyTlsCommand::Alert:
      // Ends the reader; reader_task then closes the session with this text as the reason.
      out = io_fail(IoErrorKind::ConnectionAborted,
                    fmt::format("anytls peer sent alert: {}", utf8_lossy(as_chars(payload))));
      break;
    case AnyTlsCommand::HeartRequest: {
      // Consumers are woken before the reply is queued, because send_wire may wait while the
      // writer queue is full. The reply carries the request's id.
      delivery.wake_all();
      auto sent = co_await session->send_wire(encode_frame(AnyTlsCommand::HeartResponse, id));
      out = std::move(sent);
      break;
    }
    default:
      break;  // ServerSettings and the rest: nothing depends on them
  }
  co_return out;
}

// Whether a frame is handed over without waiting: data for a stream with
// room, and the frames that only mark state.
bool deliver_at_once(FrameDelivery& delivery, std::uint8_t command, std::uint32_t id, Bytes& payload) {
  // Handles, without waiting, what deliver_frame would handle the same way. false passes the frame
  // to deliver_frame: a Psh whose push found the inbox Full, plus Fin, SynAck, Alert, HeartRequest
  // and any command not listed here.
  switch (static_cast<AnyTlsCommand>(command)) {
    case AnyTlsCommand::Psh: {
      auto inbox = delivery.find(id);
      // Data for a stream that is unknown or already removed is discarded.
      if (!inbox) return true;
      if (payload.empty()) {
        inbox->end();
        return true;
      }
      const auto pushed = inbox->push(payload);
      if (pushed == detail::Inbox::Push::Queued) delivery.queued(inbox);
      return pushed != detail::Inbox::Push::Full;
    }
    case AnyTlsCommand::Waste:
    case AnyTlsCommand::Settings:
    case AnyTlsCommand::UpdatePaddingScheme:
    case AnyTlsCommand::HeartResponse:
    case AnyTlsCommand::ServerSettings:
      return true;
    default:
      return false;
  }
}

// Reads frames with try_read while bytes are ready and waits for the TLS
// stream only when none are: headers into a small array, payloads straight
// into the chunk that the stream reads out. Ends with the reader's error.
asio::awaitable<IoResult<void>> read_loop(std::shared_ptr<AnyTlsClientSession> session,
                                          std::shared_ptr<tls::TlsStream> tls) {
  auto& state = *session->state();
  FrameDelivery delivery(state);
  std::array<std::uint8_t, kFrameHeaderSize> head{};
  std::size_t head_have = 0;
  Bytes payload;
  std::size_t have = 0;
  bool in_payload = false;
  IoResult<void> end;
  // Stops on the first error, or when anything else closes the session.
  while (end && !state.closed()) {
    const MutableByteView into =
        in_payload ? MutableByteView(payload).subspan(have) : MutableByteView(head).subspan(head_have);
    auto n = tls->try_read(into);
    if (net::would_block(n)) {
      // Before sleeping, wakes every consumer given data, so none waits on data that has already
      // been delivered while the reader is idle.
      delivery.wake_all();
      auto ready = co_await tls->wait_readable();
      // A successful wait leaves end as success, and the loop reads again.
      end = std::move(ready);
      continue;
    }
    if (!n) {
      end = std::unexpected(n.error());
      continue;
    }
    // End of stream is an error even between frames.
    if (*n == 0) {
      end = io_fail(IoErrorKind::UnexpectedEof, "incomplete anytls frame");
      continue;
    }
    if (!in_payload) {
      head_have += *n;
      if (head_have < head.size()) continue;
      head_have = 0;
      // The command byte is checked before the length is used, and an unknown command ends the
      // reader.
      if (head[0] > kMaxCommand) {
        end = io_fail(IoErrorKind::InvalidData, fmt::format("unknown command: {}", head[0]));
        continue;
      }
      // The header is the command at 0, a big-endian stream id at 1..4 and a big-endian payload
      // length at 5..6, so a payload is at most 65,535 bytes.
      const std::size_t length = load_be16(head.data() + 5);
      // Large payloads reuse a spare buffer when one exists. Small ones get a fresh buffer, which
      // give_back ignores while its capacity stays below kReusedBufferMin.
      payload = length >= kBigPayload ? state.take_buffer() : Bytes();
      payload.resize(length);
      have = 0;
      in_payload = length > 0;
      // A zero-length frame is complete at once and is delivered without another read.
      if (in_payload) continue;
    } else {
      have += *n;
      if (have < payload.size()) continue;
      in_payload = false;
    }
    // head still holds this frame's header, because the next header read only starts after
    // delivery.
    const std::uint32_t id = load_be32(head.data() + 1);
    const std::size_t length = payload.size();
    if (!deliver_at_once(delivery, head[0], id, payload)) {
      auto delivered = co_await deliver_frame(session.get(), delivery, head[0], id, payload);
      end = std::move(delivered);
    }
    // A payload no stream took (padding, a gone stream) goes back for reuse.
    state.give_back(std::exchange(payload, Bytes()));
    // Counted after delivery, so a frame that had to wait for room does not count toward the next
    // wake twice.
    delivery.frame_done(length);
  }
  co_return end;
}

asio::awaitable<void> reader_task(std::shared_ptr<AnyTlsClientSession> session, std::shared_ptr<tls::TlsStream> tls) {
  ReaderGuard guard{session->state()};
  auto ended = co_await read_loop(session, std::move(tls));
  // A clean end, where the session was closed elsewhere, logs nothing and leaves the existing
  // reason.
  if (!ended) {
    if (log()->should_log(spdlog::level::debug)) {
      log()->debug("anytls client reader loop ended: {}", ended.error().to_string());
    }
    session->state()->close(ended.error().to_string());
  }
}

asio::awaitable<IoResult<void>> write_frame(tls::TlsStream* tls, Bytes wire) {
  auto written = co_await net::write_all(*tls, wire);
  if (written) {
    // Each frame is flushed before the writer takes the next one from the queue.
    auto flushed = co_await tls->flush();
    written = std::move(flushed);
  }
  co_return written;
}

// Frames are written and flushed one at a time, never merged.
asio::awaitable<void> writer_task(std::shared_ptr<detail::SessionState> state,
                                  std::shared_ptr<detail::FrameChannel> queue, std::shared_ptr<tls::TlsStream> tls) {
  for (bool more = true; more;) {
    auto wire = co_await queue->receive();
    // Stops when the channel is closed and drained, or when the session has closed. A frame
    // received after close is dropped unwritten.
    more = wire.has_value() && !state->closed();
    if (more) {
      auto written = co_await write_frame(tls.get(), std::move(*wire));
      if (!written) {
        if (log()->should_log(spdlog::level::debug)) {
          log()->debug("anytls client writer loop ended: {}", written.error().to_string());
        }
        state->close(written.error().to_string());
        more = false;
      }
    }
  }
}

}  // namespace

namespace detail {

void SessionState::close(std::string reason) {
  std::unordered_map<std::uint32_t, std::shared_ptr<Inbox>> streams;
  {
    std::lock_guard lock(mutex_);
    // A relaxed load is enough here because the mutex orders it against other writers.
    if (closed_.load(std::memory_order_relaxed)) return;
    reason_ = std::move(reason);
    // The release store pairs with the acquire load in closed(), so a reader that sees closed also
    // sees the reason.
    closed_.store(true, std::memory_order_release);
    // The entries stay; their inboxes close.
    streams = streams_;
  }
  // Inboxes are closed from a copy after the lock is released, so the session mutex is not held
  // while each one closes.
  for (auto& [_, inbox] : streams) inbox->close();
  if (writer_queue) writer_queue->close();
  std::lock_guard lock(spare_mutex_);
  // Spare buffers are freed, and give_back refuses new ones from now on because it checks
  // closed().
  spare_.clear();
}

Bytes SessionState::take_buffer() {
  std::lock_guard lock(spare_mutex_);
  // Returns an empty buffer when none is spare; the caller resizes it either way.
  if (spare_.empty()) return {};
  Bytes out = std::move(spare_.back());
  spare_.pop_back();
  return out;
}

void SessionState::give_back(Bytes buffer) {
  // Small buffers are rejected before the lock is taken.
  if (buffer.capacity() < kReusedBufferMin) return;
  std::lock_guard lock(spare_mutex_);
  if (spare_.size() < kSpareBuffers && !closed()) spare_.push_back(std::move(buffer));
}

std::string SessionState::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

void SessionState::insert(std::uint32_t id, std::shared_ptr<Inbox> inbox) {
  {
    std::lock_guard lock(mutex_);
    // The check and the insert happen under the mutex that close uses to copy the map. Either
    // close sees this inbox and closes it, or this call sees closed and closes it, so no inbox is
    // missed. A duplicate id replaces the earlier inbox.
    if (!closed_.load(std::memory_order_relaxed)) {
      streams_.insert_or_assign(id, std::move(inbox));
      return;
    }
  }
  inbox->close();
}

std::shared_ptr<Inbox> SessionState::find(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<Inbox> SessionState::remove(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  auto inbox = std::move(it->second);
  streams_.erase(it);
  return inbox;
}

}  // namespace detail

AnyTlsClientSession::AnyTlsClientSession(AnyTlsPaddingScheme padding, std::shared_ptr<detail::FrameChannel> queue)
    : sender_(std::make_shared<detail::FrameSender>(queue)),
      state_(std::make_shared<detail::SessionState>()),
      padding_(std::move(padding)) {
  // The session's FrameSender and SessionState share the channel. The sender closes it when its
  // last holder goes, and the state holds it so that close can close it early.
  state_->writer_queue = std::move(queue);
}

asio::awaitable<ConnectorResult<std::shared_ptr<AnyTlsClientSession>>> AnyTlsClientSession::create(
    AnyTlsSessionSettings settings) {
  using R = ConnectorResult<std::shared_ptr<AnyTlsClientSession>>;
  // A blank scheme falls back to the built-in one, and parse errors become config errors.
  auto scheme = blank(settings.padding_scheme) ? AnyTlsPaddingScheme::parse(kDefaultPaddingScheme)
                                               : AnyTlsPaddingScheme::parse(*settings.padding_scheme);
  if (!scheme) co_return R(std::unexpected(ConnectorError::config(scheme.error())));

  tls::TlsClientOptions options;
  options.alpn = {"h2"};
  options.server_name = blank(settings.sni) ? settings.server : *settings.sni;
  options.allow_insecure = settings.allow_insecure;
  // allow_insecure ignores any CA path.
  auto client = (settings.allow_insecure || blank(settings.ca_cert_path))
                    ? tls::build_tls_client_config(options)
                    : tls::build_tls_client_config_with_ca_path(options, *settings.ca_cert_path);
  if (!client) {
    co_return R(std::unexpected(
        ConnectorError::config(fmt::format("invalid anytls tls config: {}", client.error().to_string()))));
  }

  auto dialed = co_await tls::tls_dial(settings.server, settings.server_port, *client);
  if (!dialed) {
    co_return R(std::unexpected(
        ConnectorError::handshake(fmt::format("anytls tls connect failed: {}", dialed.error().to_string()))));
  }
  std::shared_ptr<tls::TlsStream> tls(std::move(*dialed));

  // The auth packet is written straight to TLS before the writer task exists, so it precedes every
  // queued frame.
  const Bytes auth = build_auth_packet(settings.password, *scheme);
  auto written = co_await net::write_all(*tls, auth);
  if (written) written = co_await tls->flush();
  if (!written) {
    co_return R(std::unexpected(
        ConnectorError::handshake(fmt::format("anytls session init failed: {}", written.error().to_string()))));
  }

  auto queue = std::make_shared<detail::FrameChannel>(detail::kWriterQueueFrames);
  auto session = std::make_shared<AnyTlsClientSession>(std::move(*scheme), queue);
  const auto ex = co_await asio::this_coro::executor;
  // Both tasks share the TLS stream; the writer gets only the state, while the reader holds the
  // session itself.
  asio::co_spawn(ex, writer_task(session->state_, queue, tls), asio::detached);
  asio::co_spawn(ex, reader_task(session, tls), asio::detached);

  const std::string payload = settings_payload(session->padding_);
  // Settings go through the writer queue as its first frame.
  auto queued = co_await session->send_wire(encode_frame(AnyTlsCommand::Settings, 0, as_bytes(payload)));
  if (!queued) {
    // Closing the state closes the writer queue and ends both spawned tasks.
    session->state_->close("anytls session init failed");
    co_return R(std::unexpected(
        ConnectorError::handshake(fmt::format("anytls session init failed: {}", queued.error().to_string()))));
  }
  co_return R(std::move(session));
}

asio::awaitable<IoResult<void>> AnyTlsClientSession::send_wire(Bytes wire) {
  // Waits while the channel is full; false means the channel has closed.
  const bool queued = co_await sender_->channel->send(std::move(wire));
  IoResult<void> out;
  if (!queued) out = io_fail(IoErrorKind::BrokenPipe, "anytls writer closed");
  co_return out;
}

asio::awaitable<IoResult<std::unique_ptr<AnyTlsStream>>> AnyTlsClientSession::open_stream(
    std::shared_ptr<AnyTlsClientSession> session, AnyTlsDestination destination, bool udp_over_tcp) {
  using R = IoResult<std::unique_ptr<AnyTlsStream>>;
  if (session->closed()) co_return R(io_fail(IoErrorKind::BrokenPipe, "anytls client session is closed"));
  // Ids start at 1 and only need to be unique, so a relaxed increment is enough.
  const std::uint32_t id = session->next_stream_id_.fetch_add(1, std::memory_order_relaxed);
  auto inbox = std::make_shared<detail::Inbox>();
  // The inbox is registered before Syn is queued, so a reply that arrives at once still finds it.
  session->state_->insert(id, inbox);
  auto syn = co_await session->send_wire(encode_frame(AnyTlsCommand::Syn, id));
  if (!syn) co_return R(std::unexpected(syn.error()));
  auto payload = destination_payload(destination, udp_over_tcp);
  if (!payload) co_return R(std::unexpected(payload.error()));
  auto psh = co_await session->send_wire(encode_frame(AnyTlsCommand::Psh, id, *payload));
  if (!psh) co_return R(std::unexpected(psh.error()));
  // The stream shares the sender, so the writer queue stays open while any stream exists.
  co_return R(std::make_unique<AnyTlsStream>(session->sender_, std::move(inbox), session->state_, id));
}

}  // namespace quorb::protocol::anytls
