/*
 * Opens a client Zephel session over one HTTP/2 POST. zephel_connect_http2_session sets TCP
 * no-delay, adds TLS when configured, runs the HTTP/2 handshake and spawns the connection task. It
 * then derives the request head and the ClientOpen frame, opens the request, and queues ClientOpen
 * into the body channel that a pump task sends. The response must have status 200 and the expected
 * content type. A duplex pipe then joins the session to the streams, with one task copying the
 * response body in and one copying session bytes out. Finally the first frame must be a
 * ServerAccept whose tag verifies under the epoch key, and its two windows activate the session.
 */
#include "protocol/zephel/carrier.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/channel.h"
#include "base/text.h"
#include "net/tcp_stream.h"
#include "tls/client_config.h"
#include "tls/options.h"
#include "tls/tls_stream.h"
#include "transport/h2_client.h"
#include "transport/http_status.h"

namespace quorb::protocol::zephel {

namespace asio = boost::asio;
using transport::H2Connection;
using transport::H2RecvStream;
using transport::H2SendStream;

namespace {

// Becomes the BrokenPipe I/O error when ClientOpen cannot be queued into the body channel.
constexpr std::string_view kBodyClosed = "HTTP/2 body stream closed before bytes were written";
// The size of each pipe read in the body writer, so a request-body chunk is at most 16384 bytes.
constexpr std::size_t kBodyChunk = 16384;

using BodyChannel = Channel<Bytes>;

// The key of the handshake and path tokens: the server pair when configured,
// else the client's key; never a ticket.
ZephelResult<ZephelKey> token_key(const ZephelHttp2CarrierConfig& config, const ZephelSessionSettings& settings) {
  // The ticket id is passed empty, so derive_base_key salts with the no-ticket label. The server
  // key's text is used byte for byte as the key material.
  if (config.server_key) return derive_base_key(as_bytes(config.server_key->key), {}, config.server_key->key_id);
  return derive_base_key(settings.key, {}, settings.key_id);
}

// A header value as text: empty unless every byte is visible ASCII (or a tab).
std::string visible_text(std::string_view v) {
  // Only tab and 0x20..0x7e count as visible. Any other byte makes the whole value empty, and it
  // is then reported and compared as empty.
  const bool visible = std::ranges::all_of(v, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
  return visible ? std::string(v) : std::string();
}

std::string authority_of(const asio::ip::tcp::endpoint& ep) {
  // IPv6 addresses are bracketed so the port's colon stays apart, e.g. "[::1]:8443".
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

asio::awaitable<void> run_carrier_connection(H2Connection connection) {
  // Runs until the HTTP/2 connection ends. The sender and the streams make no progress unless this
  // task is running.
  auto ended = co_await connection.run();
  (void)ended;  // neither awaited nor logged
}

asio::awaitable<void> pump_request_body(H2SendStream send, std::shared_ptr<BodyChannel> chunks) {
  // Sends chunks from the channel as the request body until the channel is closed.
  auto sent = co_await send.send_body(*chunks);
  (void)sent;
  chunks->close();  // a reset request: the body writer's next send fails
}

// Session frames from the pipe into the request body, in chunks of what
// each read gave.
asio::awaitable<void> carrier_body_writer(std::shared_ptr<PipeEnd> far, std::shared_ptr<BodyChannel> chunks) {
  Bytes buf(kBodyChunk);
  for (;;) {
    // A read error or a zero read ends the loop. A zero read means the session shut its write side
    // of the pipe.
    auto n = co_await far->read(buf);
    if (!n || *n == 0) break;
    // Copies only the n bytes read, so every chunk has exactly the size of one read.
    Bytes chunk(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    const bool sent = co_await chunks->send(std::move(chunk));
    if (!sent) break;  // broken pipe: kBodyClosed
  }
  chunks->close();  // the request body ends with END_STREAM
}

// Response body chunks into the pipe; their capacity goes back to the
// HTTP/2 windows once they are in it.
asio::awaitable<void> carrier_body_reader(H2RecvStream body, std::shared_ptr<PipeEnd> far) {
  for (;;) {
    // An empty or absent chunk marks the end of the response body.
    auto chunk = co_await body.data();
    if (!chunk || !*chunk) break;  // a body error ends the session's reads as the end does
    const std::size_t n = (*chunk)->size();
    auto written = co_await far->write_all(**chunk);
    // A failed pipe write ends the task at once, and that chunk's capacity is not given back.
    if (!written) co_return;
    // Capacity is released only after the bytes are in the pipe. While the pipe is full, the
    // HTTP/2 window therefore closes and the server has to wait.
    body.release_capacity(n);
  }
  // The session's reader then reads 0: read_frame reports Closed, or truncated if a partial frame
  // is buffered.
  far->shutdown_write();
}

// Closes the request-body channel on a failed establishment, so that the
// body pump ends and the HTTP/2 connection with it.
struct BodyGuard {
  std::shared_ptr<BodyChannel> chunks;
  ~BodyGuard() {
    if (chunks) chunks->close();
  }
};

// Wraps a protocol error as the Carrier kind, keeping the error itself for carrier_error().
ZephelHttp2Error carrier_fail(ZephelError e) { return ZephelHttp2Error::carrier(ZephelCarrierError(std::move(e))); }

}  // namespace

ZephelCarrierTls ZephelCarrierTls::from_authority(std::string_view authority) {
  ZephelCarrierTls t;
  // For "[::1]:443", close is 4 and the name is "::1". Without a ']' the rest after '[' is taken.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    t.server_name = std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  } else {
    // rfind takes the last colon, so "host:8443" gives "host".
    const auto colon = authority.rfind(':');
    t.server_name = std::string(colon == std::string_view::npos ? authority : authority.substr(0, colon));
  }
  t.authority = std::string(authority);
  // Only h2 is offered, since the carrier runs HTTP/2.
  t.alpn = {"h2"};
  return t;
}

ZephelHttp2CarrierConfig ZephelHttp2CarrierConfig::make(asio::ip::tcp::endpoint server_addr,
                                                        std::optional<ZephelCarrierTls> tls) {
  ZephelHttp2CarrierConfig c;
  c.tls = std::move(tls);
  c.server_addr = server_addr;
  return c;
}

ZephelHttp2Error ZephelHttp2Error::tls(const tls::TlsTransportError& e) {
  return {Kind::Tls, tls::tls_error_text(e), {}};
}

ZephelHttp2Error ZephelHttp2Error::carrier(ZephelCarrierError e) {
  std::string text = e.to_string();
  return {Kind::Carrier, std::move(text), std::move(e)};
}

ZephelHttp2Error ZephelHttp2Error::unexpected_status(std::uint16_t status) {
  return {Kind::UnexpectedStatus, transport::http_status_text(status), {}};
}

// Each kind prefixes its stored text with its own description.
std::string ZephelHttp2Error::to_string() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("HTTP/2 I/O error: {}", text_);
    case Kind::Tls: return fmt::format("TLS transport error: {}", text_);
    case Kind::RequestBuild: return fmt::format("HTTP request build error: {}", text_);
    case Kind::Http2: return fmt::format("HTTP/2 transport error: {}", text_);
    case Kind::Carrier: return fmt::format("Zephel carrier error: {}", text_);
    case Kind::UnexpectedStatus: return fmt::format("unexpected HTTP/2 response status {}", text_);
    case Kind::UnexpectedContentType: return fmt::format("unexpected HTTP/2 content-type '{}'", text_);
  }
  // Reached only for a value outside the enumerators; it returns the bare text.
  return text_;
}

ZephelResult<ZephelCarrierRequestHead> zephel_carrier_request_head(const ZephelHttp2CarrierConfig& config,
                                                                   const ZephelSessionSettings& settings,
                                                                   std::uint64_t unix_seconds) {
  // Without a profile no key is derived and unix_seconds is not used.
  if (!config.anti_fingerprint) return ZephelCarrierRequestHead{config.path, config.content_type};
  auto key = token_key(config, settings);
  if (!key) return zephel_fail(key.error());
  // The path token changes once per rotation. With rotation 300, unix 1000000000 gives path epoch
  // 3333333.
  const ZephelToken p = path_token(*key, config.anti_fingerprint->path_epoch(unix_seconds));
  return ZephelCarrierRequestHead{carrier_request_path(*config.anti_fingerprint, p),
                                  std::string(carrier_content_type(p))};
}

ZephelResult<ZephelOpening> zephel_opening_frame(const ZephelHttp2CarrierConfig& config,
                                                 const ZephelSessionSettings& settings) {
  // The epoch comes from settings.created, not from the clock. For example, created 95 gives epoch
  // 3.
  const std::uint64_t epoch = zephel_epoch(settings.created);
  // This epoch key tags ClientOpen and is returned so connect can verify ServerAccept and activate
  // the session with it.
  auto e = derive_epoch_key(settings.key, settings.ticket_id, settings.key_id, epoch);
  if (!e) return zephel_fail(e.error());
  auto k = token_key(config, settings);
  if (!k) return zephel_fail(k.error());
  // The handshake token comes from the token key, not from the ticket-bound epoch key. It drives
  // the extensions, the jitter and the magic.
  const ZephelToken t = handshake_token(*k, epoch);
  const bool polymorphism = config.anti_fingerprint && config.anti_fingerprint->handshake_polymorphism;

  ZephelFrame frame;
  frame.message_type = ZephelMessageType::ClientOpen;
  frame.key_id = settings.key_id;
  frame.session_id = settings.session_id;
  // The counter 1 goes in as a u64 big-endian at offset 4 of the nonce.
  store_be64(frame.nonce.data() + 4, 1);
  if (polymorphism) {
    frame.extensions = fake_header_extensions(t);
    // Padding comes after the fake extensions. For example, T[1]=0x10 and T[2]=0x03 give 784, and
    // 784 mod 128 is 16, so 80 zero bytes.
    frame.extensions.push_back(padding_extension(padding_value(t)));
  }
  // Only the first carrier window goes into the ClientOpen settings.
  const std::uint32_t w = settings.carrier_windows[0];
  // Jitter follows handshake_polymorphism here. For example, w=4194304 and T[9]=5 give s1=4190213.
  const ZephelOpenSettings s = polymorphism ? jittered_client_open_settings(w, t) : client_open_settings(w);
  auto body = encode_client_open_body(settings.ticket_id, epoch, s);
  if (!body) return zephel_fail(body.error());
  const ZephelMagic magic =
      select_magic(t, config.anti_fingerprint ? config.anti_fingerprint->magic_mode : ZephelMagicMode::Fixed);
  auto encoded = zephel_encode_frame_with_magic(frame, *body, *e, magic);
  if (!encoded) return zephel_fail(encoded.error());
  return ZephelOpening{std::move(*encoded), std::move(*e)};
}

asio::awaitable<Result<ZephelFrame, ZephelCarrierError>> ZephelCarrierReader::read_frame() {
  using R = Result<ZephelFrame, ZephelCarrierError>;
  for (;;) {
    // An error fails the read. An empty result means a frame is not yet complete, so more bytes
    // are read.
    auto decoded = zephel_decode_frame(buffer_);
    if (!decoded) co_return R(std::unexpected(ZephelCarrierError(std::move(decoded.error()))));
    if (*decoded) co_return R(std::move(**decoded));
    // spare(1) returns all the free room, so a single read may bring several frames.
    MutableByteView room = buffer_.spare(1);
    auto n = co_await end_->read(room);
    if (!n) co_return R(std::unexpected(ZephelCarrierError(std::move(n.error()))));
    if (*n == 0) {
      const std::size_t held = buffer_.size();
      // End of stream with a partial frame is reported as truncated, e.g. 10 held gives
      // truncated(11, 10).
      if (held > 0) co_return R(std::unexpected(ZephelCarrierError(ZephelError::truncated(held + 1, held))));
      co_return R(std::unexpected(ZephelCarrierError(ZephelCarrierError::Closed{})));
    }
    buffer_.commit(*n);
  }
}

asio::awaitable<Result<void, ZephelCarrierError>> ZephelCarrierWriter::send_frame(ZephelSession& session) {
  using R = Result<void, ZephelCarrierError>;
  for (;;) {
    const ByteView slice = session.next_slice();
    // An empty slice means the session has nothing left queued.
    if (slice.empty()) co_return R();
    auto n = co_await end_->write(slice);
    if (!n) co_return R(std::unexpected(ZephelCarrierError(std::move(n.error()))));
    // advance takes the count actually written, so a short write resends the rest on the next
    // pass.
    if (auto moved = session.advance(*n); !moved) co_return R(std::unexpected(ZephelCarrierError(moved.error())));
  }
}

asio::awaitable<Result<std::unique_ptr<ZephelCarrierSession>, ZephelHttp2Error>> zephel_connect_http2_session(
    asio::ip::tcp::socket tcp, ZephelHttp2CarrierConfig config, ZephelSessionSettings settings) {
  using R = Result<std::unique_ptr<ZephelCarrierSession>, ZephelHttp2Error>;
  auto ex = co_await asio::this_coro::executor;

  boost::system::error_code ec;
  // Small frames go out without delay; failing to set the option fails the connect.
  tcp.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return R(std::unexpected(ZephelHttp2Error::io(IoError::from_error_code(ec))));
  net::ProxyStreamPtr stream = std::make_unique<net::TcpStream>(std::move(tcp));

  if (config.tls) {
    tls::TlsClientOptions options;
    options.alpn = config.tls->alpn;
    options.fingerprint = config.tls->fingerprint;
    options.server_name = config.tls->server_name;
    options.allow_insecure = config.tls->allow_insecure;
    // The CA path is used only when insecure mode is off.
    auto client = config.tls->ca_path && !config.tls->allow_insecure
                      ? tls::build_tls_client_config_with_ca_path(std::move(options), *config.tls->ca_path)
                      : tls::build_tls_client_config(std::move(options));
    if (!client) co_return R(std::unexpected(ZephelHttp2Error::tls(client.error())));
    auto secured = co_await tls::tls_connect(std::move(stream), *client);
    if (!secured) co_return R(std::unexpected(ZephelHttp2Error::tls(secured.error())));
    stream = std::move(*secured);
  }

  auto handshake = co_await transport::h2_client_handshake(std::move(stream));
  if (!handshake) co_return R(std::unexpected(ZephelHttp2Error::http2(handshake.error().to_string())));
  asio::co_spawn(ex, run_carrier_connection(std::move(handshake->connection)), asio::detached);
  transport::H2SendRequest sender = std::move(handshake->sender);

  // The channel holds at most limit chunks, and a limit of 0 becomes 1.
  auto chunks = std::make_shared<BodyChannel>(std::max<std::size_t>(1, config.limit));
  BodyGuard guard{chunks};

  const std::uint64_t now = config.clock->unix_seconds();
  // A clock reading 0 falls back to settings.created for the path epoch.
  auto head = zephel_carrier_request_head(config, settings, now == 0 ? settings.created : now);
  if (!head) co_return R(std::unexpected(carrier_fail(std::move(head.error()))));
  auto opening = zephel_opening_frame(config, settings);
  if (!opening) co_return R(std::unexpected(carrier_fail(std::move(opening.error()))));

  transport::H2Request request;
  request.method = "POST";
  request.scheme = config.tls ? "https" : "http";
  request.authority = config.tls ? config.tls->authority : authority_of(config.server_addr);
  request.path = head->path;
  request.headers.emplace_back("content-type", head->content_type);
  // The request is checked before anything is sent.
  if (auto problem = transport::h2_request_problem(request))
    co_return R(std::unexpected(ZephelHttp2Error::request_build(*problem)));
  // The request goes out with its body left open, and frames follow through the pump.
  auto opened = co_await sender.send_request(std::move(request), false);
  if (!opened) co_return R(std::unexpected(ZephelHttp2Error::http2(opened.error().to_string())));
  // The pump starts before ClientOpen is queued, so the channel is drained as chunks arrive.
  asio::co_spawn(ex, pump_request_body(std::move(opened->send), chunks), asio::detached);

  // ClientOpen goes out behind the request head, before any answer.
  const bool queued = co_await chunks->send(std::move(opening->frame.bytes));
  if (!queued) co_return R(std::unexpected(ZephelHttp2Error::io(IoError(IoErrorKind::BrokenPipe, std::string(kBodyClosed)))));

  // Waits for the response head only; the body is read later through the pipe.
  auto response = co_await opened->response.get();
  if (!response) co_return R(std::unexpected(ZephelHttp2Error::http2(response.error().to_string())));
  if (response->status != 200) co_return R(std::unexpected(ZephelHttp2Error::unexpected_status(response->status)));
  std::string content_type;
  for (const auto& [name, value] : response->headers) {
    if (name == "content-type") {
      content_type = visible_text(value);
      break;
    }
  }
  // An exact comparison: a missing or invisible header gives the empty string.
  if (content_type != head->content_type)
    co_return R(std::unexpected(ZephelHttp2Error::unexpected_content_type(std::move(content_type))));

  // Each direction of the pipe buffers at least 4096 bytes.
  auto [near, far_end] = make_duplex_pipe(std::max<std::size_t>(4096, config.window));
  auto far = std::make_shared<PipeEnd>(std::move(far_end));
  asio::co_spawn(ex, carrier_body_reader(std::move(response->body), far), asio::detached);
  asio::co_spawn(ex, carrier_body_writer(far, chunks), asio::detached);
  guard.chunks.reset();  // the body writer closes it from now on
  // The local references are dropped, so only the two tasks keep the channel and the far end
  // alive.
  chunks.reset();
  far.reset();

  auto end = std::make_shared<PipeEnd>(std::move(near));
  auto carrier = std::make_unique<ZephelCarrierSession>(ZephelCarrierSession{
      ZephelSession(settings.key_id, settings.session_id, ZephelSessionLimits::from_values(settings.limits)),
      ZephelCarrierReader(end), ZephelCarrierWriter(end)});

  // Going through the session's own reader keeps any bytes after ServerAccept in its buffer for
  // later reads.
  auto first = co_await carrier->reader.read_frame();
  if (!first) co_return R(std::unexpected(ZephelHttp2Error::carrier(std::move(first.error()))));
  const ZephelFrame& accept = *first;
  // The message type and the tag must both match, or the error is AuthenticationFailed.
  if (accept.message_type != ZephelMessageType::ServerAccept || !verify_frame_tag(accept, opening->epoch_key))
    co_return R(std::unexpected(carrier_fail(ZephelError(ZephelError::Kind::AuthenticationFailed))));
  // The body starts with the send window and then the receive window, both u32 big-endian. Bytes
  // after the first 8 are ignored.
  if (accept.body.size() < 8) co_return R(std::unexpected(carrier_fail(ZephelError::truncated(8, accept.body.size()))));
  const std::uint32_t send_window = load_be32(accept.body.data());
  const std::uint32_t receive_window = load_be32(accept.body.data() + 4);
  // Activation uses the same epoch key that tagged ClientOpen.
  if (auto active = carrier->session.activate(opening->epoch_key, send_window, receive_window); !active)
    co_return R(std::unexpected(carrier_fail(std::move(active.error()))));
  co_return R(std::move(carrier));
}

}  // namespace quorb::protocol::zephel
