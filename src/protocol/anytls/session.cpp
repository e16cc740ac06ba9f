#include "protocol/anytls/session.h"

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
constexpr std::size_t kReadBufferSize = 8192;
// Payloads from this size on skip the receive buffer.
constexpr std::size_t kBigPayload = detail::kReusedBufferMin;

std::shared_ptr<spdlog::logger> log() { return named_logger(kLogTarget); }

bool blank(const std::optional<std::string>& s) { return !s || trim_white_space(*s).empty(); }

// Ends the session when the reader goes without saying why (its runtime
// dropped it), so that streams waiting for data are told.
struct ReaderGuard {
  std::shared_ptr<detail::SessionState> state;
  ~ReaderGuard() {
    if (!state->closed()) state->close("anytls session runtime stopped");
  }
};

// Handles one frame; an error ends the reader.
asio::awaitable<IoResult<void>> handle_frame(AnyTlsClientSession* session, std::uint8_t command,
                                             std::uint32_t stream_id, Bytes payload) {
  auto& state = *session->state();
  IoResult<void> out;
  switch (static_cast<AnyTlsCommand>(command)) {
    case AnyTlsCommand::Psh: {
      auto queue = state.find(stream_id);
      if (queue) {
        const bool sent = co_await queue->send(detail::DataItem(std::move(payload)));
        (void)sent;  // a stream that has gone drops its data
      }
      break;
    }
    case AnyTlsCommand::Fin: {
      auto queue = state.remove(stream_id);
      if (queue) {
        const bool sent = co_await queue->send(detail::DataItem(Bytes{}));
        (void)sent;
        queue->close();
      }
      break;
    }
    case AnyTlsCommand::SynAck: {
      // A SynAck with a text is the server refusing the stream.
      if (payload.empty()) break;
      auto queue = state.remove(stream_id);
      if (queue) {
        const std::string text = utf8_lossy(as_chars(payload));
        const bool sent = co_await queue->send(detail::DataItem(IoError(IoErrorKind::ConnectionAborted, text)));
        (void)sent;
        queue->close();
      }
      break;
    }
    case AnyTlsCommand::Alert:
      out = io_fail(IoErrorKind::ConnectionAborted,
                    fmt::format("anytls peer sent alert: {}", utf8_lossy(as_chars(payload))));
      break;
    case AnyTlsCommand::HeartRequest: {
      auto sent = co_await session->send_wire(encode_frame(AnyTlsCommand::HeartResponse, stream_id));
      out = std::move(sent);
      break;
    }
    default:
      break;  // ServerSettings and the rest: nothing depends on them
  }
  co_return out;
}

asio::awaitable<IoResult<void>> read_loop(std::shared_ptr<AnyTlsClientSession> session,
                                          std::shared_ptr<tls::TlsStream> tls) {
  auto& state = *session->state();
  FrameReader reader;
  Bytes buf(kReadBufferSize);
  IoResult<void> end;
  while (end && !state.closed()) {
    auto next = reader.next();
    if (!next) {
      end = std::unexpected(next.error());
    } else if (*next) {
      auto handled =
          co_await handle_frame(session.get(), (*next)->command, (*next)->stream_id, std::move((*next)->payload));
      end = std::move(handled);
    } else if (auto header = reader.waiting_header(); header && header->length >= kBigPayload) {
      // A large payload is read straight into its chunk.
      std::size_t have = 0;
      AnyTlsFrame frame = reader.take_partial_into(state.take_buffer(), have);
      auto rest = co_await net::read_exact(*tls, MutableByteView(frame.payload).subspan(have));
      if (!rest) {
        end = rest.error().kind() == IoErrorKind::UnexpectedEof
                  ? IoResult<void>(io_fail(IoErrorKind::UnexpectedEof, "incomplete anytls frame"))
                  : IoResult<void>(std::unexpected(rest.error()));
      } else {
        auto handled = co_await handle_frame(session.get(), frame.command, frame.stream_id, std::move(frame.payload));
        end = std::move(handled);
      }
    } else {
      auto n = co_await tls->read(buf);
      if (!n) {
        end = std::unexpected(n.error());
      } else if (*n == 0) {
        end = io_fail(IoErrorKind::UnexpectedEof, "incomplete anytls frame");
      } else {
        reader.feed(ByteView(buf).first(*n));
      }
    }
  }
  co_return end;
}

asio::awaitable<void> reader_task(std::shared_ptr<AnyTlsClientSession> session, std::shared_ptr<tls::TlsStream> tls) {
  ReaderGuard guard{session->state()};
  auto ended = co_await read_loop(session, std::move(tls));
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
  std::unordered_map<std::uint32_t, std::shared_ptr<DataChannel>> streams;
  {
    std::lock_guard lock(mutex_);
    if (closed_.load(std::memory_order_relaxed)) return;
    reason_ = std::move(reason);
    closed_.store(true, std::memory_order_release);
    // The entries stay; their queues close.
    streams = streams_;
  }
  for (auto& [_, queue] : streams) queue->close();
  if (writer_queue) writer_queue->close();
  std::lock_guard lock(spare_mutex_);
  spare_.clear();
}

Bytes SessionState::take_buffer() {
  std::lock_guard lock(spare_mutex_);
  if (spare_.empty()) return {};
  Bytes out = std::move(spare_.back());
  spare_.pop_back();
  return out;
}

void SessionState::give_back(Bytes buffer) {
  if (buffer.capacity() < kReusedBufferMin) return;
  std::lock_guard lock(spare_mutex_);
  if (spare_.size() < kSpareBuffers && !closed()) spare_.push_back(std::move(buffer));
}

std::string SessionState::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

void SessionState::insert(std::uint32_t id, std::shared_ptr<DataChannel> queue) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_.load(std::memory_order_relaxed)) {
      streams_.insert_or_assign(id, std::move(queue));
      return;
    }
  }
  queue->close();
}

std::shared_ptr<DataChannel> SessionState::find(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<DataChannel> SessionState::remove(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  auto queue = std::move(it->second);
  streams_.erase(it);
  return queue;
}

}  // namespace detail

AnyTlsClientSession::AnyTlsClientSession(AnyTlsPaddingScheme padding, std::shared_ptr<detail::FrameChannel> queue)
    : sender_(std::make_shared<detail::FrameSender>(queue)),
      state_(std::make_shared<detail::SessionState>()),
      padding_(std::move(padding)) {
  state_->writer_queue = std::move(queue);
}

asio::awaitable<ConnectorResult<std::shared_ptr<AnyTlsClientSession>>> AnyTlsClientSession::create(
    AnyTlsSessionSettings settings) {
  using R = ConnectorResult<std::shared_ptr<AnyTlsClientSession>>;
  auto scheme = blank(settings.padding_scheme) ? AnyTlsPaddingScheme::parse(kDefaultPaddingScheme)
                                               : AnyTlsPaddingScheme::parse(*settings.padding_scheme);
  if (!scheme) co_return R(std::unexpected(ConnectorError::config(scheme.error())));

  tls::TlsClientOptions options;
  options.alpn = {"h2"};
  options.server_name = blank(settings.sni) ? settings.server : *settings.sni;
  options.allow_insecure = settings.allow_insecure;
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
  asio::co_spawn(ex, writer_task(session->state_, queue, tls), asio::detached);
  asio::co_spawn(ex, reader_task(session, tls), asio::detached);

  const std::string payload = settings_payload(session->padding_);
  auto queued = co_await session->send_wire(encode_frame(AnyTlsCommand::Settings, 0, as_bytes(payload)));
  if (!queued) {
    session->state_->close("anytls session init failed");
    co_return R(std::unexpected(
        ConnectorError::handshake(fmt::format("anytls session init failed: {}", queued.error().to_string()))));
  }
  co_return R(std::move(session));
}

asio::awaitable<IoResult<void>> AnyTlsClientSession::send_wire(Bytes wire) {
  const bool queued = co_await sender_->channel->send(std::move(wire));
  IoResult<void> out;
  if (!queued) out = io_fail(IoErrorKind::BrokenPipe, "anytls writer closed");
  co_return out;
}

asio::awaitable<IoResult<std::unique_ptr<AnyTlsStream>>> AnyTlsClientSession::open_stream(
    std::shared_ptr<AnyTlsClientSession> session, AnyTlsDestination destination, bool udp_over_tcp) {
  using R = IoResult<std::unique_ptr<AnyTlsStream>>;
  if (session->closed()) co_return R(io_fail(IoErrorKind::BrokenPipe, "anytls client session is closed"));
  const std::uint32_t id = session->next_stream_id_.fetch_add(1, std::memory_order_relaxed);
  auto queue = std::make_shared<detail::DataChannel>(detail::kStreamQueueChunks);
  session->state_->insert(id, queue);
  auto syn = co_await session->send_wire(encode_frame(AnyTlsCommand::Syn, id));
  if (!syn) co_return R(std::unexpected(syn.error()));
  auto payload = destination_payload(destination, udp_over_tcp);
  if (!payload) co_return R(std::unexpected(payload.error()));
  auto psh = co_await session->send_wire(encode_frame(AnyTlsCommand::Psh, id, *payload));
  if (!psh) co_return R(std::unexpected(psh.error()));
  co_return R(std::make_unique<AnyTlsStream>(session->sender_, std::move(queue), session->state_, id));
}

}  // namespace quorb::protocol::anytls
