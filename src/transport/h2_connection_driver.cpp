/*
 * Drives one client HTTP/2 connection through an nghttp2 session that exchanges bytes through
 * memory buffers rather than a socket of its own. start builds the session and sends its settings;
 * drive then runs a write loop and a spawned read loop on the strand until the connection ends.
 * Callers open streams, queue body bytes and trailers, and return receive window; each such call
 * kicks the write loop through driver_wait_. nghttp2 callbacks fill per-stream state (header
 * blocks, DATA chunks, close errors) found through streams_ and wake that stream's waiters.
 * end_with fails every remaining stream at once when the connection ends.
 */
#include "transport/detail/h2_connection_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cctype>
#include <cstring>

namespace quorb::transport {
namespace asio = boost::asio;

namespace {

// One read buffer of this size is allocated only after the socket reports data, and it is freed
// when that burst of reads ends.
constexpr std::size_t kReadBufferSize = 32 * 1024;
// DATA payload handed to a body reader at once, at most.
constexpr std::size_t kJoinedData = 64 * 1024;
// send_pending stops gathering once its batch reaches this size and send_data pauses nghttp2 at
// it, so a batch is about 64 KiB; a single frame can push it past that.
constexpr std::size_t kWriteBatch = 65536;

std::string code_name(std::uint32_t code) { return nghttp2_http2_strerror(code); }

bool is_token_char(char c) {
  // Token characters are ASCII letters and digits plus the listed symbols; the NUL test is needed
  // because strchr also matches the string's terminating NUL.
  return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}
// HTTP/2 field names are lower case.
bool is_name_char(char c) { return is_token_char(c) && !(c >= 'A' && c <= 'Z'); }

// Returns a reason for the first fault in one header field, or nullopt when the field may be sent:
// a non-empty lower-case token name, not connection-specific, and a value free of NUL, CR and LF.
std::optional<std::string> field_problem(const std::string& name, const std::string& value) {
  if (name.empty()) return "empty header name";
  for (char c : name)
    if (!is_name_char(c)) return fmt::format("invalid header name '{}'", name);
  static constexpr const char* kConnectionSpecific[] = {"connection", "keep-alive", "proxy-connection",
                                                        "transfer-encoding", "upgrade"};
  for (const char* banned : kConnectionSpecific)
    if (name == banned) return fmt::format("connection-specific header '{}'", name);
  for (char c : value)
    if (c == '\0' || c == '\r' || c == '\n') return fmt::format("invalid value for header '{}'", name);
  return std::nullopt;
}

// The entries point into the strings of headers without copying them, so headers must outlive
// every use of the result and stay unchanged; the const_cast only fits nghttp2_nv's non-const
// fields.
std::vector<nghttp2_nv> to_nv(const H2Headers& headers) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                             value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

}  // namespace

// Checks a request before it reaches nghttp2 and returns the first problem found. Example: path
// "/a b" fails because space (0x20) is outside the accepted printable range, and any path holding
// '#' fails too.
std::optional<std::string> h2_request_problem(const H2Request& r) {
  if (r.method.empty() || !std::ranges::all_of(r.method, is_token_char))
    return fmt::format("invalid method '{}'", r.method);
  if (r.scheme.empty() || !std::ranges::all_of(r.scheme, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return fmt::format("invalid scheme '{}'", r.scheme);
  if (r.authority.empty()) return "empty authority";
  for (char c : r.authority) {
    // Authority allows letters, digits and the listed URI characters, so host:port, bracketed IPv6
    // literals and percent escapes pass; a space or '/' fails.
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("-._~!$&'()*+,;=:@[]%", c));
    if (!ok) return fmt::format("invalid authority '{}'", r.authority);
  }
  if (r.path.empty()) return "empty path";
  for (char c : r.path)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '#')
      return fmt::format("invalid path '{}'", r.path);
  for (const auto& [name, value] : r.headers)
    if (auto p = field_problem(name, value)) return p;
  return std::nullopt;
}

namespace detail {

// deleting_ is set before the session is freed so that find and on_stream_close ignore any
// callback arriving while nghttp2_session_del runs.
H2Conn::~H2Conn() {
  deleting_ = true;
  if (ng_) nghttp2_session_del(ng_);
}

H2Result<void> H2Conn::init_session() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Conn::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Conn::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Conn::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Conn::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Conn::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Conn::on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &H2Conn::on_frame_not_send);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &H2Conn::send_data);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Receive window goes back to the peer only through consume and flush_consumed, so the peer can
  // send no more than the window this code has released.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Mappings made while creating is on are marked as frame buffers; drop_resident later discards
  // only those pages.
  nghttp2_mem mem = memory_.mem();
  memory_.creating(true);
  int rv = nghttp2_session_client_new3(&ng_, cbs, this, opt, &mem);
  memory_.creating(false);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return std::unexpected(H2Error(H2Error::Kind::Protocol, nghttp2_strerror(rv)));

  // Server push is turned off; window and size limits come from settings_.
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.initial_stream_window},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings_.max_frame_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.max_header_list_size},
  };
  rv = nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  // The connection-level window is set on its own, apart from the per-stream initial window, and
  // only when the settings were submitted.
  if (rv == 0)
    rv = nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<std::int32_t>(settings_.connection_window));
  if (rv != 0) return std::unexpected(H2Error(H2Error::Kind::Protocol, nghttp2_strerror(rv)));
  return {};
}

// Builds the session and sends what it queued (client preface and settings) before any stream is
// opened.
asio::awaitable<H2Result<void>> H2Conn::start() {
  auto init = init_session();
  if (!init) co_return init;
  co_return co_await send_pending();
}

// The read loop is a task of its own on the strand, the write loop runs
// here: no group of the two is kept while the connection idles. Either
// loop ends only once the connection has ended; then the read loop's wait
// is cancelled and its end awaited before the transport is shut down.
asio::awaitable<H2Result<void>> H2Conn::drive() {
  // A connection can be driven only once; a second call, or a call after the end, fails with a
  // User error.
  if (running_ || ended_) co_return std::unexpected(H2Error(H2Error::Kind::User, "connection already driven"));
  running_ = true;
  reading_ = true;
  // The completion handler runs whether the read loop returns or is cancelled, clearing reading_
  // so the wait below can finish; it holds a shared_ptr so the connection outlives the task.
  asio::co_spawn(strand_, read_loop(),
                 asio::bind_cancellation_slot(read_cancel_.slot(), [self = shared_from_this()](std::exception_ptr) {
                   self->reading_ = false;
                   self->driver_wait_.notify_all();
                 }));
  co_await write_loop();
  // write_loop can stop on a cancelled wait without ending the connection; ending here fails the
  // open streams before the read loop is cancelled.
  if (!ended_) end_with(std::nullopt);
  read_cancel_.emit(asio::cancellation_type::terminal);
  while (reading_) {
    bool woken = co_await driver_wait_.wait();
    if (!woken) break;
  }
  // The transport is shut down gracefully only on a clean end; after an error it is just released.
  if (!end_error_) co_await io_->shutdown();
  io_.reset();
  if (end_error_) co_return std::unexpected(*end_error_);
  co_return H2Result<void>{};
}

// Returns the stream state with one receive and one send reference taken; with end_of_stream no
// data provider is given, so the HEADERS frame itself ends the stream.
H2Result<std::shared_ptr<H2StreamState>> H2Conn::open(const H2Request& req, bool end_of_stream) {
  if (ended_) return std::unexpected(connection_gone());
  if (auto problem = h2_request_problem(req)) return std::unexpected(H2Error(H2Error::Kind::User, *problem));
  H2Headers all;
  all.reserve(req.headers.size() + 4);
  all.emplace_back(":method", req.method);
  all.emplace_back(":scheme", req.scheme);
  all.emplace_back(":authority", req.authority);
  all.emplace_back(":path", req.path);
  all.insert(all.end(), req.headers.begin(), req.headers.end());
  auto nva = to_nv(all);
  auto st = std::make_shared<H2StreamState>(strand_);
  // The provider carries a raw pointer to the state; streams_ holds the owning pointer while the
  // stream is open.
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = &H2Conn::read_body;
  std::int32_t id =
      nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), end_of_stream ? nullptr : &provider, nullptr);
  // A negative return is an nghttp2 error code rather than a stream id.
  if (id < 0) return std::unexpected(H2Error(H2Error::Kind::User, nghttp2_strerror(id)));
  st->id = id;
  st->recv_refs = 1;
  st->send_refs = 1;
  st->send_end = end_of_stream;
  streams_[id] = st;
  ++live_streams_;
  kick();
  return st;
}

// Waits while the stream already holds max_send_buffer or more unsent bytes; empty data skips the
// wait, which lets a caller only set end_stream. Example: with a 1 MiB limit and 1 MiB queued, a
// new slice waits until send_data drains some bytes and wakes the stream.
asio::awaitable<H2Result<void>> H2Conn::queue_data(H2StreamState& s, Bytes& data, bool end_stream) {
  for (;;) {
    if (s.send_error) co_return std::unexpected(*s.send_error);
    if (s.send_end || s.send_closed)
      co_return std::unexpected(H2Error(H2Error::Kind::User, "stream body already ended"));
    if (s.out_bytes < settings_.max_send_buffer || data.empty()) break;
    bool woken = co_await s.events.wait();
    if (!woken) co_return std::unexpected(cancelled());
  }
  if (!data.empty()) {
    s.out_bytes += data.size();
    s.queued += data.size();
    s.out.push_back(std::move(data));
  }
  s.send_end = end_stream;
  // resume lets a deferred DATA provider run again and kicks the write loop.
  resume(s);
  co_return H2Result<void>{};
}

// Trailers end the body: read_body submits them once the queued bytes are framed, and the last
// DATA frame then goes out without END_STREAM.
H2Result<void> H2Conn::queue_trailers(H2StreamState& s, H2Headers trailers) {
  if (s.send_error) return std::unexpected(*s.send_error);
  if (s.send_end || s.send_closed) return std::unexpected(H2Error(H2Error::Kind::User, "stream body already ended"));
  for (const auto& [name, value] : trailers)
    if (auto p = field_problem(name, value)) return std::unexpected(H2Error(H2Error::Kind::User, *p));
  s.out_trailers = std::move(trailers);
  s.send_end = true;
  resume(s);
  return {};
}

// Completes once every byte queued before this call has been written and flushed, not merely
// framed. Example: queued is 300 at the call; delivered reaches 300 only after send_pending writes
// the batch holding those bytes.
asio::awaitable<H2Result<void>> H2Conn::wait_delivered(H2StreamState& s) {
  const std::uint64_t target = s.queued;
  for (;;) {
    if (s.delivered >= target) co_return H2Result<void>{};
    if (s.send_error) co_return std::unexpected(*s.send_error);
    bool woken = co_await s.events.wait();
    if (!woken) co_return std::unexpected(cancelled());
  }
}

// Returns up to n received bytes of window to the peer; n is clamped to what the stream still
// holds, so a repeated or oversized release gives back nothing extra. kick lets the WINDOW_UPDATE
// go out.
void H2Conn::consume(H2StreamState& s, std::size_t n) {
  n = std::min(n, s.unreleased);
  s.unreleased -= n;
  if (n > 0 && !ended_) {
    nghttp2_session_consume(ng_, s.id, n);
    kick();
  }
}

void H2Conn::drop_ref(H2StreamState& s, H2StreamRef::Side side) {
  if (side == H2StreamRef::Side::Recv) {
    // When the last receiving handle goes, queued chunks are discarded and their window given
    // back, so the peer is not stalled on a body nobody reads.
    if (--s.recv_refs == 0) {
      s.recv_dropped = true;
      s.chunks.clear();
      consume(s, s.unreleased);
    }
  } else {
    --s.send_refs;
  }
  // With both sides released, a still-open stream is cancelled with RST_STREAM and the connection
  // may close if nothing else is left.
  if (s.recv_refs == 0 && s.send_refs == 0) {
    if (!ended_ && !s.closed) {
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
      kick();
    }
    --live_streams_;
    close_if_idle();
  }
}

// Closes with a NO_ERROR GOAWAY once no sender handle and no live stream remain; no new stream is
// accepted afterward.
void H2Conn::close_if_idle() {
  if (senders_.load() == 0 && live_streams_ == 0 && !ended_ && ng_) {
    accepts_streams_ = false;
    nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
    kick();
  }
}

H2Error H2Conn::connection_gone() const {
  return end_error_ ? *end_error_ : H2Error(H2Error::Kind::Closed, "connection closed");
}

// want_write_ stays set until write_loop clears it at the start of a send, so a kick made while
// nobody waits is not lost.
void H2Conn::kick() {
  want_write_ = true;
  driver_wait_.notify_all();
}

// Only a stream that read_body deferred needs resume_data; any other is picked up on the next
// send.
void H2Conn::resume(H2StreamState& s) {
  if (s.deferred && !s.closed && !ended_) {
    s.deferred = false;
    nghttp2_session_resume_data(ng_, s.id);
  }
  kick();
}

H2StreamState* H2Conn::find(std::int32_t id) {
  if (deleting_) return nullptr;
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Ends the connection once: every tracked stream gets the connection's error on each side not yet
// finished, is woken, and is dropped from streams_. A nullopt err is a clean end, and streams then
// see a Closed error.
void H2Conn::end_with(std::optional<H2Error> err) {
  if (ended_) return;
  ended_ = true;
  accepts_streams_ = false;
  end_error_ = std::move(err);
  H2Error stream_error = connection_gone();
  for (auto& [id, s] : streams_) {
    if (!s->recv_ended && !s->recv_error) s->recv_error = stream_error;
    if (!s->send_closed && !s->send_error) s->send_error = stream_error;
    s->send_closed = true;
    s->closed = true;
    s->wake_recv();
    s->wake_send();
  }
  streams_.clear();
  kick();
}

// Used at EOF to tell a clean close from one that cuts streams.
bool H2Conn::has_open_streams() const {
  return std::ranges::any_of(streams_, [](const auto& kv) { return !kv.second->closed; });
}

// Each round gathers up to kWriteBatch bytes from mem_send and send_data into out_buf_, writes and
// flushes them, then marks the streams whose DATA was in the batch as delivered. The outer loop
// repeats until a round gathers nothing, so a batch cut short by the limit or by a pause in
// send_data is followed by another.
asio::awaitable<H2Result<void>> H2Conn::send_pending() {
  for (;;) {
    out_buf_.clear();
    while (out_buf_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) co_return std::unexpected(H2Error(H2Error::Kind::Protocol, nghttp2_strerror(static_cast<int>(n))));
      if (n == 0) break;
      out_buf_.insert(out_buf_.end(), data, data + n);
    }
    if (out_buf_.empty()) co_return H2Result<void>{};
    // Frames were built, so write_loop drops the resident frame-buffer pages when it next idles.
    framed_since_drop_ = true;
    auto written = co_await net::write_all(*io_, out_buf_);
    Bytes().swap(out_buf_);  // an idle connection holds no batch
    if (written) written = co_await io_->flush();
    if (!written) {
      // After a failed write no stream is marked delivered; write_loop ends the connection with
      // this error.
      batch_streams_.clear();
      co_return std::unexpected(H2Error::io(written.error()));
    }
    for (auto& s : batch_streams_) {
      // Setting delivered to framed is exact here because every byte framed so far went into the
      // batch just written.
      s->delivered = s->framed;
      s->wake_send();
    }
    batch_streams_.clear();
  }
}

// The connection is waited on without a buffer; once bytes are there it is
// read until it would block.
asio::awaitable<void> H2Conn::read_loop() {
  while (!ended_) {
    auto ready = co_await io_->wait_readable();
    // The write side may have ended the connection during the wait.
    if (ended_) break;
    if (!ready) {
      end_with(H2Error::io(ready.error()));
      break;
    }
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
    for (;;) {
      auto n = io_->try_read(MutableByteView(buf.get(), kReadBufferSize));
      if (net::would_block(n)) break;
      if (!n) {
        end_with(H2Error::io(n.error()));
        co_return;
      }
      // A zero-byte read is EOF, a clean end only when no stream is still open.
      if (*n == 0) {
        if (has_open_streams())
          end_with(H2Error::io(IoErrorKind::UnexpectedEof, "connection closed with open streams"));
        else
          end_with(std::nullopt);
        co_return;
      }
      auto rv = nghttp2_session_mem_recv(ng_, buf.get(), *n);
      // Window for DATA on unknown or dropped streams, noted by on_data_chunk_recv, is returned
      // here after mem_recv has returned.
      flush_consumed();
      if (rv < 0) {
        end_with(H2Error(H2Error::Kind::Protocol, nghttp2_strerror(static_cast<int>(rv))));
        co_return;
      }
      // Received frames can leave replies and window updates queued in the session, so the write
      // loop is woken after every read.
      kick();
      if (ended_) co_return;
    }
  }
}

asio::awaitable<void> H2Conn::write_loop() {
  while (!ended_) {
    want_write_ = false;  // cleared before sending: a kick during the send is kept for the wait below
    auto sent = co_await send_pending();
    if (ended_) break;
    if (!sent) {
      end_with(sent.error());
      break;
    }
    // With nothing left to read or write, the session is over: a GOAWAY with an error code,
    // received first or else sent, decides the error; otherwise it ends cleanly.
    if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) {
      if (goaway_received_ && *goaway_received_ != NGHTTP2_NO_ERROR)
        end_with(H2Error(H2Error::Kind::GoAway,
                         fmt::format("connection error received: {}", code_name(*goaway_received_)),
                         *goaway_received_));
      else if (goaway_sent_ && *goaway_sent_ != NGHTTP2_NO_ERROR)
        end_with(H2Error(H2Error::Kind::Protocol,
                         fmt::format("connection error detected: {}", code_name(*goaway_sent_)), *goaway_sent_));
      else
        end_with(std::nullopt);
      break;
    }
    if (framed_since_drop_ && !want_write_) {
      memory_.drop_resident();  // mem_send ran dry: no frame is in progress
      framed_since_drop_ = false;
    }
    // A false wake means the wait was cancelled, which ends the loop and lets drive finish.
    bool woken = true;
    while (woken && !want_write_ && !ended_) woken = co_await driver_wait_.wait();
    if (!woken) break;
  }
}

void H2Conn::flush_consumed() {
  for (auto [id, n] : to_consume_) nghttp2_session_consume(ng_, id, n);
  to_consume_.clear();
}

// Sizes the next DATA frame; its payload is appended by send_data, past
// nghttp2's own frame buffer.
ssize_t H2Conn::read_body(nghttp2_session* ng, std::int32_t id, std::uint8_t*, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
  // Example: with 100 bytes queued, length 16384 and send_end set, n is 100 and the frame carries
  // EOF; with nothing queued and send_end unset the stream is deferred until resume.
  auto& s = *static_cast<H2StreamState*>(source->ptr);
  const std::size_t n = std::min(length, s.out_bytes);
  if (n == s.out_bytes && s.send_end) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (s.out_trailers) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      auto nva = to_nv(*s.out_trailers);
      if (nghttp2_submit_trailer(ng, id, nva.data(), nva.size()) != 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  } else if (n == 0) {
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(n);
}

// A DATA frame sized by read_body, within the same mem_send: its header,
// then its payload from the stream's queue (no padding is ever asked for).
// A full batch pauses mem_send so that the batch goes out first.
int H2Conn::send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                      nghttp2_data_source* source, void* user) {
  auto& c = self(user);
  auto& s = *static_cast<H2StreamState*>(source->ptr);
  // 9 is the fixed HTTP/2 frame header length.
  c.out_buf_.insert(c.out_buf_.end(), framehd, framehd + 9);
  std::size_t left = length;
  // Example: out holding slices of 10 and 20 bytes, out_offset 0 and length 15 takes 10, pops the
  // first slice, then takes 5 and leaves out_offset at 5.
  while (left > 0) {
    Bytes& front = s.out.front();
    const std::size_t take = std::min(left, front.size() - s.out_offset);
    const auto from = front.begin() + static_cast<std::ptrdiff_t>(s.out_offset);
    c.out_buf_.insert(c.out_buf_.end(), from, from + static_cast<std::ptrdiff_t>(take));
    left -= take;
    s.out_offset += take;
    if (s.out_offset == front.size()) {
      s.out.pop_front();
      s.out_offset = 0;
    }
  }
  s.out_bytes -= length;
  s.framed += length;
  // A zero-length frame (a bare end of stream) frees no room, so nobody is woken; otherwise the
  // stream is listed once per batch for send_pending to update delivered.
  if (length > 0) {
    s.wake_send();
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it != c.streams_.end() && !std::ranges::count(c.batch_streams_, it->second))
      c.batch_streams_.push_back(it->second);
  }
  return c.out_buf_.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

// A fresh header block starts; a response can carry several (1xx, final head, trailers).
int H2Conn::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (auto* s = self(user).find(frame->hd.stream_id)) {
    s->block.clear();
    s->block_size = 0;
    s->block_status = 0;
  }
  return 0;
}

int H2Conn::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto& c = self(user);
  auto* s = c.find(frame->hd.stream_id);
  if (!s) return 0;
  // Each field counts name plus value plus 32 bytes, the HTTP/2 header list size rule. Example:
  // content-type with application/grpc counts 12 + 16 + 32 = 60.
  s->block_size += namelen + valuelen + 32;
  if (s->block_size > c.settings_.max_header_list_size) {
    s->local_error = H2Error(H2Error::Kind::Protocol,
                             fmt::format("header list larger than {} bytes", c.settings_.max_header_list_size));
    // This return makes nghttp2 reset the stream; on_stream_close then reports local_error ahead
    // of the reset code.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // Of the pseudo-headers only :status is kept, as a number; the others are dropped.
  if (n == ":status") {
    int status = 0;
    for (char ch : v) status = status * 10 + (ch - '0');  // nghttp2 checked the three digits
    s->block_status = status;
  } else if (!n.starts_with(':')) {
    s->block.emplace_back(std::string(n), std::string(v));
  }
  return 0;
}

int H2Conn::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& c = self(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      auto* s = c.find(frame->hd.stream_id);
      if (!s) break;
      if (!s->head_ready) {
        // A 1xx block is skipped so the next HEADERS block can still become the head.
        if (s->block_status >= 100 && s->block_status < 200) break;  // informational
        s->status = static_cast<std::uint16_t>(s->block_status);
        s->head = std::move(s->block);
        s->head_ready = true;
      } else {
        // Any HEADERS block after the head is taken as trailers.
        s->trailers = std::move(s->block);
      }
      s->block.clear();
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->recv_ended = true;
      s->wake_recv();
      break;
    }
    case NGHTTP2_DATA:
      if (auto* s = c.find(frame->hd.stream_id); s && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        s->recv_ended = true;
        s->wake_recv();
      }
      break;
    case NGHTTP2_RST_STREAM:
      // Only marks the stream; on_stream_close builds the Reset error from it.
      if (auto* s = c.find(frame->hd.stream_id)) s->reset_by_peer = true;
      break;
    case NGHTTP2_GOAWAY:
      // No new stream is accepted after a GOAWAY; write_loop reads the code once the session is
      // done.
      c.goaway_received_ = frame->goaway.error_code;
      c.accepts_streams_ = false;
      break;
    default:
      break;
  }
  return 0;
}

int H2Conn::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                               std::size_t len, void* user) {
  auto& c = self(user);
  auto* s = c.find(id);
  // Data for an unknown or dropped stream is not kept, but its window must still be returned or
  // the connection window would stay reduced; flush_consumed does that after mem_recv.
  if (!s || s->recv_dropped) {
    c.to_consume_.emplace_back(id, len);
    return 0;
  }
  // Frames that arrive together join one chunk (up to kJoinedData).
  if (!s->chunks.empty() && s->chunks.back().size() + len <= kJoinedData)
    s->chunks.back().insert(s->chunks.back().end(), data, data + len);
  else
    s->chunks.emplace_back(data, data + len);
  // unreleased holds this window until the reader calls consume. Joining example: a last chunk of
  // 60000 bytes plus 8000 new ones exceeds kJoinedData, so a new chunk starts.
  s->unreleased += len;
  s->wake_recv();
  return 0;
}

int H2Conn::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& c = self(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    c.goaway_sent_ = frame->goaway.error_code;
    c.accepts_streams_ = false;
  } else if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
             (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    if (auto* s = c.find(frame->hd.stream_id)) {
      // END_STREAM going out closes the send side; queue_data and queue_trailers then refuse more.
      s->send_closed = true;
      s->wake_send();
    }
  }
  return 0;
}

int H2Conn::on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error, void* user) {
  // Only a HEADERS frame that failed to go out records an error, and an earlier local error is
  // kept; on_stream_close reports it first.
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (auto* s = self(user).find(frame->hd.stream_id); s && !s->local_error)
    s->local_error = H2Error(H2Error::Kind::Closed, nghttp2_strerror(lib_error));
  return 0;
}

int H2Conn::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  auto& c = self(user);
  if (c.deleting_) return 0;
  auto it = c.streams_.find(id);
  if (it == c.streams_.end()) return 0;
  // The state is moved out before the erase so it stays alive through this handler.
  auto s = std::move(it->second);
  c.streams_.erase(it);
  s->closed = true;
  // Precedence: a local error, then a peer reset, then any other nonzero code, else a plain
  // Closed.
  H2Error err = s->local_error ? *s->local_error
                : s->reset_by_peer
                    ? H2Error(H2Error::Kind::Reset, fmt::format("stream error received: {}", code_name(code)), code)
                : code != NGHTTP2_NO_ERROR ? H2Error(H2Error::Kind::Protocol,
                                                     fmt::format("stream error detected: {}", code_name(code)), code)
                                           : H2Error(H2Error::Kind::Closed, "stream closed");
  // Only sides that had not finished get the error; a fully received body still reads cleanly.
  if (!s->recv_ended && !s->recv_error) s->recv_error = err;
  if (!s->send_closed && !s->send_error) s->send_error = err;
  s->send_closed = true;
  // Queued body bytes can no longer be sent, so they are dropped and blocked writers see the send
  // error.
  s->out.clear();
  s->out_bytes = 0;
  s->wake_recv();
  s->wake_send();
  return 0;
}

}  // namespace detail
}  // namespace quorb::transport
