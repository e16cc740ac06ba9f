#include "transport/h2_client.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <list>
#include <unordered_map>

#include "base/log.h"

namespace quorb::transport {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadBufferSize = 32 * 1024;
// DATA payload handed to a body reader at once, at most.
constexpr std::size_t kJoinedData = 64 * 1024;
constexpr std::size_t kWriteBatch = 65536;

H2Error cancelled() { return H2Error(H2Error::Kind::User, "operation cancelled"); }

std::string code_name(std::uint32_t code) { return nghttp2_http2_strerror(code); }

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}
// HTTP/2 field names are lower case.
bool is_name_char(char c) { return is_token_char(c) && !(c >= 'A' && c <= 'Z'); }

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

std::optional<std::string> h2_request_problem(const H2Request& r) {
  if (r.method.empty() || !std::ranges::all_of(r.method, is_token_char))
    return fmt::format("invalid method '{}'", r.method);
  if (r.scheme.empty() || !std::ranges::all_of(r.scheme, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return fmt::format("invalid scheme '{}'", r.scheme);
  if (r.authority.empty()) return "empty authority";
  for (char c : r.authority) {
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

// nghttp2's allocations for one session. Blocks of kMapFrom bytes and more
// get pages of their own. The one such block made while the session is
// created is its outbound frame buffer, kept for the session's whole life:
// DATA payload never passes through it, so only the page the frame headers
// go to becomes resident, where a block of the heap would sit on pages other
// buffers already made resident; and once the session has nothing left to
// send, that page is given back. Large blocks made later (a big SETTINGS
// frame or header value being received) hold live bytes and are left alone.
class SessionMemory {
 public:
  // Brackets the session's creation.
  void creating(bool on) { creating_ = on; }
  // Only while nghttp2 has no frame in progress: the frame buffer then holds
  // no live bytes (it is written afresh for every frame).
  void drop_resident() {
    for (const auto& m : mapped_)
      if (m.frame_buffer) ::madvise(m.at, m.size, MADV_DONTNEED);
  }
  nghttp2_mem mem() {
    return nghttp2_mem{this, &SessionMemory::malloc_cb, &SessionMemory::free_cb, &SessionMemory::calloc_cb,
                       &SessionMemory::realloc_cb};
  }
  H2MappedMemory mapped_memory() const {
    H2MappedMemory out;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (const auto& m : mapped_) {
      std::vector<unsigned char> in_core((m.size + page - 1) / page);
      out.mapped += m.size;
      if (::mincore(m.at, m.size, in_core.data()) != 0) continue;
      const auto pages = std::ranges::count_if(in_core, [](unsigned char c) { return (c & 1) != 0; });
      out.resident += page * static_cast<std::size_t>(pages);
    }
    return out;
  }

 private:
  static constexpr std::size_t kMapFrom = 16 * 1024;
  struct Mapping {
    void* at;
    std::size_t size;
    bool frame_buffer;
  };

  void* allocate(std::size_t n) {
    if (n < kMapFrom) return std::malloc(n);
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    mapped_.push_back({p, n, creating_});
    return p;
  }
  std::vector<Mapping>::iterator mapping(void* p) {
    return std::ranges::find_if(mapped_, [p](const Mapping& m) { return m.at == p; });
  }
  void release(void* p) {
    if (auto it = mapping(p); it != mapped_.end()) {
      ::munmap(it->at, it->size);
      mapped_.erase(it);
    } else {
      std::free(p);
    }
  }
  void* reallocate(void* p, std::size_t n) {
    auto it = mapping(p);
    if (it == mapped_.end() && n < kMapFrom) return std::realloc(p, n);
    const std::size_t old_size = it != mapped_.end() ? it->size : p ? ::malloc_usable_size(p) : 0;
    void* q = allocate(n);
    if (!q) return nullptr;
    if (p) {
      std::memcpy(q, p, std::min(old_size, n));
      release(p);
    }
    return q;
  }

  static SessionMemory& self(void* user) { return *static_cast<SessionMemory*>(user); }
  static void* malloc_cb(std::size_t n, void* user) { return self(user).allocate(n); }
  static void free_cb(void* p, void* user) {
    if (p) self(user).release(p);
  }
  static void* calloc_cb(std::size_t count, std::size_t size, void* user) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    if (count * size < kMapFrom) return std::calloc(count, size);
    return self(user).allocate(count * size);  // fresh pages are zero
  }
  static void* realloc_cb(void* p, std::size_t n, void* user) { return self(user).reallocate(p, n); }

  std::vector<Mapping> mapped_;
  bool creating_ = false;
};

// Wakes every coroutine waiting on it. Used on the connection's strand only.
// A wait is a timer wait: a runtime that goes away destroys the waiting
// coroutines with it, so nothing is kept alive by a waiter left behind.
class StrandEvent {
 public:
  explicit StrandEvent(const asio::any_io_executor& strand) : timer_(strand, asio::steady_timer::time_point::max()) {}
  // True when notified; false when the wait itself was cancelled.
  asio::awaitable<bool> wait() {
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }
  void notify_all() { timer_.cancel(); }
  // Parks a handler until the next notify_all (or the timer's cancellation).
  template <class Handler>
  void park(Handler&& handler) {
    timer_.async_wait(std::forward<Handler>(handler));
  }

 private:
  asio::steady_timer timer_;
};

// Touched on the connection's strand only.
struct H2StreamState {
  explicit H2StreamState(const asio::any_io_executor& strand) : events(strand) {}
  std::int32_t id = 0;
  // One event for both sides (a timer less per stream): every wait checks
  // its own condition again when woken.
  StrandEvent events;
  int recv_refs = 0;
  int send_refs = 0;

  // Response side.
  H2Headers block;  // header block being received
  std::size_t block_size = 0;
  int block_status = 0;
  bool head_ready = false;
  bool head_taken = false;
  std::uint16_t status = 0;
  H2Headers head;
  H2Headers trailers;
  // Lists, not deques: an empty deque still holds a 512-byte block, and
  // most streams sit idle with both queues empty.
  std::list<Bytes> chunks;
  std::size_t unreleased = 0;  // received bytes not yet given back to the windows
  bool recv_ended = false;
  bool recv_dropped = false;
  std::optional<H2Error> recv_error;

  // Request side.
  std::list<Bytes> out;
  std::size_t out_offset = 0;  // bytes of out.front() already framed
  std::size_t out_bytes = 0;
  std::uint64_t queued = 0;     // bytes ever queued
  std::uint64_t framed = 0;     // of those, taken into DATA frames
  std::uint64_t delivered = 0;  // of those, written and flushed below
  bool send_end = false;  // the body ends once out is drained
  std::optional<H2Headers> out_trailers;
  bool deferred = false;
  bool send_closed = false;  // END_STREAM went out, or the stream is gone
  std::optional<H2Error> send_error;

  bool closed = false;  // nghttp2 closed the stream
  bool reset_by_peer = false;
  std::optional<H2Error> local_error;  // why we reset it

  void wake_recv() { events.notify_all(); }
  void wake_send() { events.notify_all(); }
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(net::ProxyStreamPtr io, H2ClientSettings settings, const asio::any_io_executor& ex)
      : strand_(asio::make_strand(ex)), io_(std::move(io)), settings_(settings) {}
  ~H2Conn() {
    deleting_ = true;
    if (ng_) nghttp2_session_del(ng_);
  }

  asio::strand<asio::any_io_executor> strand_;
  std::atomic<std::size_t> senders_{0};
  // False once no new stream can open: ended, or GOAWAY received or sent.
  std::atomic<bool> accepts_streams_{true};

  // Everything below runs on the strand.

  // Creates the session and queues the preface's SETTINGS and window update.
  H2Result<void> init_session() {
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
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_mem mem = memory_.mem();
    memory_.creating(true);
    int rv = nghttp2_session_client_new3(&ng_, cbs, this, opt, &mem);
    memory_.creating(false);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return std::unexpected(H2Error(H2Error::Kind::Protocol, nghttp2_strerror(rv)));

    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.initial_stream_window},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings_.max_frame_size},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.max_header_list_size},
    };
    rv = nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
    if (rv == 0)
      rv = nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0,
                                                 static_cast<std::int32_t>(settings_.connection_window));
    if (rv != 0) return std::unexpected(H2Error(H2Error::Kind::Protocol, nghttp2_strerror(rv)));
    return {};
  }

  asio::awaitable<H2Result<void>> start() {
    auto init = init_session();
    if (!init) co_return init;
    co_return co_await send_pending();
  }

  // The read loop is a task of its own on the strand, the write loop runs
  // here: no group of the two is kept while the connection idles. Either
  // loop ends only once the connection has ended; then the read loop's wait
  // is cancelled and its end awaited before the transport is shut down.
  asio::awaitable<H2Result<void>> drive() {
    if (running_ || ended_) co_return std::unexpected(H2Error(H2Error::Kind::User, "connection already driven"));
    running_ = true;
    reading_ = true;
    asio::co_spawn(strand_, read_loop(),
                   asio::bind_cancellation_slot(read_cancel_.slot(), [self = shared_from_this()](std::exception_ptr) {
                     self->reading_ = false;
                     self->driver_wait_.notify_all();
                   }));
    co_await write_loop();
    if (!ended_) end_with(std::nullopt);
    read_cancel_.emit(asio::cancellation_type::terminal);
    while (reading_) {
      bool woken = co_await driver_wait_.wait();
      if (!woken) break;
    }
    if (!end_error_) co_await io_->shutdown();
    io_.reset();
    if (end_error_) co_return std::unexpected(*end_error_);
    co_return H2Result<void>{};
  }

  H2Result<std::shared_ptr<H2StreamState>> open(const H2Request& req, bool end_of_stream) {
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
    nghttp2_data_provider provider{};
    provider.source.ptr = st.get();
    provider.read_callback = &H2Conn::read_body;
    std::int32_t id =
        nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), end_of_stream ? nullptr : &provider, nullptr);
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

  // Queues a payload once the stream's send buffer has room.
  asio::awaitable<H2Result<void>> queue_data(H2StreamState& s, Bytes& data, bool end_stream) {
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
    resume(s);
    co_return H2Result<void>{};
  }

  H2Result<void> queue_trailers(H2StreamState& s, H2Headers trailers) {
    if (s.send_error) return std::unexpected(*s.send_error);
    if (s.send_end || s.send_closed) return std::unexpected(H2Error(H2Error::Kind::User, "stream body already ended"));
    for (const auto& [name, value] : trailers)
      if (auto p = field_problem(name, value)) return std::unexpected(H2Error(H2Error::Kind::User, *p));
    s.out_trailers = std::move(trailers);
    s.send_end = true;
    resume(s);
    return {};
  }

  // Waits until the bytes queued so far are delivered below.
  asio::awaitable<H2Result<void>> wait_delivered(H2StreamState& s) {
    const std::uint64_t target = s.queued;
    for (;;) {
      if (s.delivered >= target) co_return H2Result<void>{};
      if (s.send_error) co_return std::unexpected(*s.send_error);
      bool woken = co_await s.events.wait();
      if (!woken) co_return std::unexpected(cancelled());
    }
  }

  void consume(H2StreamState& s, std::size_t n) {
    n = std::min(n, s.unreleased);
    s.unreleased -= n;
    if (n > 0 && !ended_) {
      nghttp2_session_consume(ng_, s.id, n);
      kick();
    }
  }

  void drop_ref(H2StreamState& s, H2StreamRef::Side side) {
    if (side == H2StreamRef::Side::Recv) {
      if (--s.recv_refs == 0) {
        s.recv_dropped = true;
        s.chunks.clear();
        consume(s, s.unreleased);
      }
    } else {
      --s.send_refs;
    }
    if (s.recv_refs == 0 && s.send_refs == 0) {
      if (!ended_ && !s.closed) {
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
        kick();
      }
      --live_streams_;
      close_if_idle();
    }
  }

  void close_if_idle() {
    if (senders_.load() == 0 && live_streams_ == 0 && !ended_ && ng_) {
      accepts_streams_ = false;
      nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
      kick();
    }
  }

  H2MappedMemory mapped_memory() const { return memory_.mapped_memory(); }

  // Ends the connection at once; the driver closes the transport.
  void stop() { end_with(H2Error(H2Error::Kind::Closed, "connection stopped")); }

 private:
  H2Error connection_gone() const {
    return end_error_ ? *end_error_ : H2Error(H2Error::Kind::Closed, "connection closed");
  }

  void kick() {
    want_write_ = true;
    driver_wait_.notify_all();
  }

  void resume(H2StreamState& s) {
    if (s.deferred && !s.closed && !ended_) {
      s.deferred = false;
      nghttp2_session_resume_data(ng_, s.id);
    }
    kick();
  }

  H2StreamState* find(std::int32_t id) {
    if (deleting_) return nullptr;
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Ends the connection: every open stream fails with err (or "connection closed").
  void end_with(std::optional<H2Error> err) {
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

  bool has_open_streams() const {
    return std::ranges::any_of(streams_, [](const auto& kv) { return !kv.second->closed; });
  }

  asio::awaitable<H2Result<void>> send_pending() {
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
      framed_since_drop_ = true;
      auto written = co_await net::write_all(*io_, out_buf_);
      Bytes().swap(out_buf_);  // an idle connection holds no batch
      if (written) written = co_await io_->flush();
      if (!written) {
        batch_streams_.clear();
        co_return std::unexpected(H2Error::io(written.error()));
      }
      for (auto& s : batch_streams_) {
        s->delivered = s->framed;
        s->wake_send();
      }
      batch_streams_.clear();
    }
  }

  // The connection is waited on without a buffer; once bytes are there it is
  // read until it would block.
  asio::awaitable<void> read_loop() {
    while (!ended_) {
      auto ready = co_await io_->wait_readable();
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
        if (*n == 0) {
          if (has_open_streams())
            end_with(H2Error::io(IoErrorKind::UnexpectedEof, "connection closed with open streams"));
          else
            end_with(std::nullopt);
          co_return;
        }
        auto rv = nghttp2_session_mem_recv(ng_, buf.get(), *n);
        flush_consumed();
        if (rv < 0) {
          end_with(H2Error(H2Error::Kind::Protocol, nghttp2_strerror(static_cast<int>(rv))));
          co_return;
        }
        kick();
        if (ended_) co_return;
      }
    }
  }

  asio::awaitable<void> write_loop() {
    while (!ended_) {
      want_write_ = false;  // cleared before sending: a kick during the send is kept for the wait below
      auto sent = co_await send_pending();
      if (ended_) break;
      if (!sent) {
        end_with(sent.error());
        break;
      }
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
      bool woken = true;
      while (woken && !want_write_ && !ended_) woken = co_await driver_wait_.wait();
      if (!woken) break;
    }
  }

  // Window updates for data nobody will read, collected during mem_recv.
  void flush_consumed() {
    for (auto [id, n] : to_consume_) nghttp2_session_consume(ng_, id, n);
    to_consume_.clear();
  }

  static H2Conn& self(void* user) { return *static_cast<H2Conn*>(user); }

  // Sizes the next DATA frame; its payload is appended by send_data, past
  // nghttp2's own frame buffer.
  static ssize_t read_body(nghttp2_session* ng, std::int32_t id, std::uint8_t*, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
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
  static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                       nghttp2_data_source* source, void* user) {
    auto& c = self(user);
    auto& s = *static_cast<H2StreamState*>(source->ptr);
    c.out_buf_.insert(c.out_buf_.end(), framehd, framehd + 9);
    std::size_t left = length;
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
    if (length > 0) {
      s.wake_send();
      auto it = c.streams_.find(frame->hd.stream_id);
      if (it != c.streams_.end() && !std::ranges::count(c.batch_streams_, it->second))
        c.batch_streams_.push_back(it->second);
    }
    return c.out_buf_.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (auto* s = self(user).find(frame->hd.stream_id)) {
      s->block.clear();
      s->block_size = 0;
      s->block_status = 0;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& c = self(user);
    auto* s = c.find(frame->hd.stream_id);
    if (!s) return 0;
    s->block_size += namelen + valuelen + 32;
    if (s->block_size > c.settings_.max_header_list_size) {
      s->local_error = H2Error(H2Error::Kind::Protocol,
                               fmt::format("header list larger than {} bytes", c.settings_.max_header_list_size));
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      for (char ch : v) status = status * 10 + (ch - '0');  // nghttp2 checked the three digits
      s->block_status = status;
    } else if (!n.starts_with(':')) {
      s->block.emplace_back(std::string(n), std::string(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = self(user);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        auto* s = c.find(frame->hd.stream_id);
        if (!s) break;
        if (!s->head_ready) {
          if (s->block_status >= 100 && s->block_status < 200) break;  // informational
          s->status = static_cast<std::uint16_t>(s->block_status);
          s->head = std::move(s->block);
          s->head_ready = true;
        } else {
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
        if (auto* s = c.find(frame->hd.stream_id)) s->reset_by_peer = true;
        break;
      case NGHTTP2_GOAWAY:
        c.goaway_received_ = frame->goaway.error_code;
        c.accepts_streams_ = false;
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                std::size_t len, void* user) {
    auto& c = self(user);
    auto* s = c.find(id);
    if (!s || s->recv_dropped) {
      c.to_consume_.emplace_back(id, len);
      return 0;
    }
    // Frames that arrive together join one chunk (up to kJoinedData).
    if (!s->chunks.empty() && s->chunks.back().size() + len <= kJoinedData)
      s->chunks.back().insert(s->chunks.back().end(), data, data + len);
    else
      s->chunks.emplace_back(data, data + len);
    s->unreleased += len;
    s->wake_recv();
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      c.goaway_sent_ = frame->goaway.error_code;
      c.accepts_streams_ = false;
    } else if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
               (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (auto* s = c.find(frame->hd.stream_id)) {
        s->send_closed = true;
        s->wake_send();
      }
    }
    return 0;
  }

  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (auto* s = self(user).find(frame->hd.stream_id); s && !s->local_error)
      s->local_error = H2Error(H2Error::Kind::Closed, nghttp2_strerror(lib_error));
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto& c = self(user);
    if (c.deleting_) return 0;
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    auto s = std::move(it->second);
    c.streams_.erase(it);
    s->closed = true;
    H2Error err = s->local_error ? *s->local_error
                  : s->reset_by_peer
                      ? H2Error(H2Error::Kind::Reset, fmt::format("stream error received: {}", code_name(code)), code)
                  : code != NGHTTP2_NO_ERROR ? H2Error(H2Error::Kind::Protocol,
                                                       fmt::format("stream error detected: {}", code_name(code)), code)
                                             : H2Error(H2Error::Kind::Closed, "stream closed");
    if (!s->recv_ended && !s->recv_error) s->recv_error = err;
    if (!s->send_closed && !s->send_error) s->send_error = err;
    s->send_closed = true;
    s->out.clear();
    s->out_bytes = 0;
    s->wake_recv();
    s->wake_send();
    return 0;
  }

  net::ProxyStreamPtr io_;
  H2ClientSettings settings_;
  SessionMemory memory_;  // outlives the session
  nghttp2_session* ng_ = nullptr;
  bool deleting_ = false;
  std::unordered_map<std::int32_t, std::shared_ptr<H2StreamState>> streams_;  // open in nghttp2
  std::size_t live_streams_ = 0;                                              // streams with a handle left
  bool running_ = false;
  bool ended_ = false;
  std::optional<H2Error> end_error_;
  std::optional<std::uint32_t> goaway_received_;
  std::optional<std::uint32_t> goaway_sent_;
  std::vector<std::pair<std::int32_t, std::size_t>> to_consume_;
  Bytes out_buf_;
  // Streams whose bytes are in out_buf_: delivered once it is written and flushed.
  std::vector<std::shared_ptr<H2StreamState>> batch_streams_;
  bool want_write_ = false;
  bool framed_since_drop_ = false;  // frames went through nghttp2's buffer since its pages were dropped
  bool reading_ = false;              // the read loop's task has not ended
  asio::cancellation_signal read_cancel_;
  StrandEvent driver_wait_{strand_};
};

H2StreamRef::H2StreamRef(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2StreamState> state, Side side)
    : conn_(std::move(conn)), state_(std::move(state)), side_(side) {}

H2StreamRef::H2StreamRef(H2StreamRef&& o) noexcept
    : conn_(std::move(o.conn_)), state_(std::move(o.state_)), side_(o.side_) {}

H2StreamRef& H2StreamRef::operator=(H2StreamRef&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    state_ = std::move(o.state_);
    side_ = o.side_;
  }
  return *this;
}

H2StreamRef::~H2StreamRef() { release(); }

void H2StreamRef::release() {
  if (!state_) return;
  auto strand = conn_->strand_;
  asio::post(strand,
             [conn = std::move(conn_), state = std::move(state_), side = side_] { conn->drop_ref(*state, side); });
}

}  // namespace detail

// The operations handles run on the connection's strand. They are plain
// coroutines with by-value parameters: g++ 12 mishandles the captures of
// lambda coroutines (moved-from or destroyed twice).
namespace detail {

using Head = std::pair<std::uint16_t, H2Headers>;

// What a receive wait gives once it can: none while it must wait on.
std::optional<H2Result<std::optional<Bytes>>> take_chunk(H2StreamState& s) {
  if (!s.chunks.empty()) {
    Bytes chunk = std::move(s.chunks.front());
    s.chunks.pop_front();
    return H2Result<std::optional<Bytes>>(std::optional<Bytes>(std::move(chunk)));
  }
  if (s.recv_ended) return H2Result<std::optional<Bytes>>(std::optional<Bytes>());
  if (s.recv_error) return H2Result<std::optional<Bytes>>(std::unexpected(*s.recv_error));
  return std::nullopt;
}

std::optional<H2Result<H2Headers>> take_trailers(H2StreamState& s) {
  if (s.recv_ended) return H2Result<H2Headers>(std::move(s.trailers));
  if (s.recv_error) return H2Result<H2Headers>(std::unexpected(*s.recv_error));
  return std::nullopt;
}

std::optional<H2Result<Head>> take_head(H2StreamState& s) {
  if (s.head_ready) {
    s.head_taken = true;
    return H2Result<Head>(Head{s.status, std::move(s.head)});
  }
  if (s.recv_error) return H2Result<Head>(std::unexpected(*s.recv_error));
  return std::nullopt;
}

// A wait on a stream's receive side that parks as a handler on the stream's
// timer, with no coroutine on the strand: the check runs on the strand at
// the start and after every wake, and its result goes to the caller's
// executor. A runtime that goes away destroys the parked handler (and the
// waiting coroutine) with the timer. The caller's cancellation ends the
// wait with "operation cancelled".
struct RecvWaitCancel {
  bool cancelled = false;  // strand only
};

template <class R, class Handler>
class RecvWait {
 public:
  using Check = std::optional<R> (*)(H2StreamState&);
  using Executor = asio::any_io_executor;
  using executor_type = asio::strand<asio::any_io_executor>;

  RecvWait(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2StreamState> s, Check check, Handler handler)
      : conn_(std::move(conn)),
        s_(std::move(s)),
        check_(check),
        handler_(std::move(handler)),
        caller_(asio::prefer(asio::get_associated_executor(handler_, conn_->strand_),
                             asio::execution::outstanding_work.tracked)),
        cancel_(std::make_shared<RecvWaitCancel>()) {}

  executor_type get_executor() const noexcept { return conn_->strand_; }

  void start() {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.assign([conn = conn_, s = s_, cancel = cancel_](asio::cancellation_type) {
        asio::dispatch(conn->strand_, [s, cancel] {
          cancel->cancelled = true;
          s->wake_recv();
        });
      });
    }
    auto strand = conn_->strand_;
    asio::dispatch(strand, std::move(*this));
  }

  // On the strand: at the start, and when the timer wakes it.
  void operator()(boost::system::error_code = {}) {
    if (cancel_->cancelled) return finish(R(std::unexpected(cancelled())));
    if (auto r = check_(*s_)) return finish(std::move(*r));
    auto* s = s_.get();
    s->events.park(std::move(*this));
  }

 private:
  void finish(R result) {
    auto caller = caller_;
    asio::post(caller, [h = std::move(handler_), r = std::move(result)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(r));
    });
  }

  std::shared_ptr<H2Conn> conn_;
  std::shared_ptr<H2StreamState> s_;
  Check check_;
  Handler handler_;
  Executor caller_;
  std::shared_ptr<RecvWaitCancel> cancel_;
};

template <class R, class Token>
auto async_recv_wait(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2StreamState> s,
                     std::optional<R> (*check)(H2StreamState&), Token&& token) {
  return asio::async_initiate<Token, void(R)>(
      [](auto handler, std::shared_ptr<H2Conn> conn, std::shared_ptr<H2StreamState> s,
         std::optional<R> (*check)(H2StreamState&)) {
        RecvWait<R, std::decay_t<decltype(handler)>>(std::move(conn), std::move(s), check, std::move(handler)).start();
      },
      token, std::move(conn), std::move(s), check);
}

asio::awaitable<H2Result<void>> send_chunk(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2StreamState> s, Bytes data,
                                           bool end_stream) {
  co_return co_await conn->queue_data(*s, data, end_stream);
}

asio::awaitable<H2Result<void>> flush_stream(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2StreamState> s) {
  co_return co_await conn->wait_delivered(*s);
}

asio::awaitable<H2Result<void>> send_trailer_block(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2StreamState> s,
                                                   H2Headers trailers) {
  co_return conn->queue_trailers(*s, std::move(trailers));
}

asio::awaitable<H2Result<std::shared_ptr<H2StreamState>>> open_stream(std::shared_ptr<H2Conn> conn, H2Request request,
                                                                      bool end_of_stream) {
  co_return conn->open(request, end_of_stream);
}

asio::awaitable<H2MappedMemory> read_mapped_memory(std::shared_ptr<H2Conn> conn) {
  co_return conn->mapped_memory();
}

asio::awaitable<H2Result<void>> drive_connection(std::shared_ptr<H2Conn> conn) { co_return co_await conn->drive(); }

asio::awaitable<H2Result<void>> start_connection(std::shared_ptr<H2Conn> conn) { co_return co_await conn->start(); }

// The caller's cancellation of an operation on the strand. Asio's own
// forwarding through co_spawn dispatches to the strand with a pointer into
// the caller's handler, which a completion may free first; here the signal
// is shared and fires on the strand only while the operation runs.
struct StrandCancel {
  asio::cancellation_signal signal;  // strand only
  bool done = false;                 // strand only
};

template <class T>
asio::awaitable<T> run_then_mark(asio::awaitable<T> op, std::shared_ptr<StrandCancel> cancel) {
  std::exception_ptr error;
  std::optional<T> out;
  try {
    out.emplace(co_await std::move(op));
  } catch (...) {
    error = std::current_exception();
  }
  cancel->done = true;
  if (error) std::rethrow_exception(error);
  co_return std::move(*out);
}

// Runs op on the connection's strand; the result comes back on the caller's executor.
template <class T>
asio::awaitable<T> on_strand(std::shared_ptr<H2Conn> conn, asio::awaitable<T> op) {
  auto cancel = std::make_shared<StrandCancel>();
  auto strand = conn->strand_;
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  if (caller.slot().is_connected()) {
    caller.slot().assign([cancel, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [cancel, type] {
        if (!cancel->done) cancel->signal.emit(type);
      });
    });
  }
  auto out = co_await asio::co_spawn(strand, run_then_mark(std::move(op), cancel),
                                     asio::bind_cancellation_slot(cancel->signal.slot(), asio::use_awaitable));
  if (caller.slot().is_connected()) caller.slot().clear();
  co_return out;
}

template <class T>
asio::awaitable<H2Result<T>> no_stream() {
  co_return std::unexpected(H2Error(H2Error::Kind::User, "no stream"));
}
}  // namespace detail

// Not a coroutine of its own: a body reader waits here for as long as the
// stream idles, and the wait holds no frame but its own.
asio::awaitable<H2Result<std::optional<Bytes>>> H2RecvStream::data() {
  if (!ref_) return detail::no_stream<std::optional<Bytes>>();
  return detail::async_recv_wait(ref_.conn_ptr(), ref_.state(), &detail::take_chunk, asio::use_awaitable);
}

void H2RecvStream::release_capacity(std::size_t n) {
  if (!ref_ || n == 0) return;
  asio::post(ref_.conn().strand_, [conn = ref_.conn_ptr(), s = ref_.state(), n] { conn->consume(*s, n); });
}

asio::awaitable<H2Result<H2Headers>> H2RecvStream::trailers() {
  if (!ref_) co_return std::unexpected(H2Error(H2Error::Kind::User, "no stream"));
  auto trailers = co_await detail::async_recv_wait(ref_.conn_ptr(), ref_.state(), &detail::take_trailers,
                                                   asio::use_awaitable);
  co_return trailers;
}

asio::awaitable<H2Result<H2Response>> H2ResponseFuture::get() {
  if (!ref_) co_return std::unexpected(H2Error(H2Error::Kind::User, "response already taken"));
  auto head = co_await detail::async_recv_wait(ref_.conn_ptr(), ref_.state(), &detail::take_head, asio::use_awaitable);
  if (!head) {
    if (head.error().kind() != H2Error::Kind::User) ref_ = {};
    co_return std::unexpected(head.error());
  }
  co_return H2Response{head->first, std::move(head->second), H2RecvStream(std::move(ref_))};
}

asio::awaitable<H2Result<void>> H2SendStream::send_data(Bytes data, bool end_stream) {
  if (!ref_) co_return std::unexpected(H2Error(H2Error::Kind::User, "no stream"));
  auto op = detail::send_chunk(ref_.conn_ptr(), ref_.state(), std::move(data), end_stream);
  co_return co_await detail::on_strand(ref_.conn_ptr(), std::move(op));
}

asio::awaitable<H2Result<void>> H2SendStream::send_trailers(H2Headers trailers) {
  if (!ref_) co_return std::unexpected(H2Error(H2Error::Kind::User, "no stream"));
  auto op = detail::send_trailer_block(ref_.conn_ptr(), ref_.state(), std::move(trailers));
  co_return co_await detail::on_strand(ref_.conn_ptr(), std::move(op));
}

asio::awaitable<H2Result<void>> H2SendStream::flush() {
  if (!ref_) co_return std::unexpected(H2Error(H2Error::Kind::User, "no stream"));
  auto op = detail::flush_stream(ref_.conn_ptr(), ref_.state());
  co_return co_await detail::on_strand(ref_.conn_ptr(), std::move(op));
}

asio::awaitable<H2Result<void>> H2SendStream::send_body(Channel<Bytes>& chunks) {
  while (auto chunk = co_await chunks.receive()) {
    if (chunk->empty()) continue;
    auto sent = co_await send_data(std::move(*chunk), false);
    if (!sent) {
      chunks.close();
      co_return sent;
    }
  }
  co_return co_await send_data({}, true);
}

H2SendRequest::H2SendRequest(std::shared_ptr<detail::H2Conn> conn) : conn_(std::move(conn)) {
  if (conn_) ++conn_->senders_;
}
H2SendRequest::H2SendRequest(const H2SendRequest& o) : conn_(o.conn_) {
  if (conn_) ++conn_->senders_;
}
H2SendRequest& H2SendRequest::operator=(const H2SendRequest& o) {
  if (this != &o) {
    release();
    conn_ = o.conn_;
    if (conn_) ++conn_->senders_;
  }
  return *this;
}
H2SendRequest::H2SendRequest(H2SendRequest&& o) noexcept : conn_(std::move(o.conn_)) {}
H2SendRequest& H2SendRequest::operator=(H2SendRequest&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
  }
  return *this;
}
H2SendRequest::~H2SendRequest() { release(); }

void H2SendRequest::release() {
  if (!conn_) return;
  if (--conn_->senders_ == 0) asio::post(conn_->strand_, [conn = conn_] { conn->close_if_idle(); });
  conn_.reset();
}

asio::awaitable<H2Result<H2Stream>> H2SendRequest::send_request(H2Request request, bool end_of_stream) {
  if (!conn_) co_return std::unexpected(H2Error(H2Error::Kind::User, "no connection"));
  auto conn = conn_;
  auto op = detail::open_stream(conn, std::move(request), end_of_stream);
  auto opened = co_await detail::on_strand(conn, std::move(op));
  if (!opened) co_return std::unexpected(opened.error());
  using Side = detail::H2StreamRef::Side;
  co_return H2Stream{H2ResponseFuture(detail::H2StreamRef(conn, *opened, Side::Recv)),
                     H2SendStream(detail::H2StreamRef(conn, *opened, Side::Send))};
}

asio::awaitable<H2MappedMemory> h2_mapped_memory(const H2SendRequest& sender) {
  if (!sender.conn_) co_return H2MappedMemory{};
  auto conn = sender.conn_;
  auto op = detail::read_mapped_memory(conn);
  co_return co_await detail::on_strand(conn, std::move(op));
}

bool H2SendRequest::can_open_streams() const { return conn_ && conn_->accepts_streams_.load(); }

asio::awaitable<H2Result<void>> H2Connection::run() {
  auto conn = std::move(conn_);
  if (!conn) co_return std::unexpected(H2Error(H2Error::Kind::User, "no connection"));
  auto op = detail::drive_connection(conn);
  co_return co_await detail::on_strand(conn, std::move(op));
}

asio::awaitable<H2Result<H2Handshake>> h2_client_handshake(net::ProxyStreamPtr io, H2ClientSettings settings) {
  auto conn = std::make_shared<detail::H2Conn>(std::move(io), settings, co_await asio::this_coro::executor);
  auto op = detail::start_connection(conn);
  auto started = co_await detail::on_strand(conn, std::move(op));
  if (!started) co_return std::unexpected(started.error());
  co_return H2Handshake{H2SendRequest(conn), H2Connection(conn)};
}

namespace {
// Runs on the connection's strand itself: no task of its own waits for it
// there. The logger is taken when the task starts: a connection can end
// after the process has torn its logger registry down.
asio::awaitable<void> h2_carrier_task(std::shared_ptr<detail::H2Conn> conn, std::shared_ptr<spdlog::logger> log) {
  auto r = co_await conn->drive();
  if (!r) log->debug("h2 client carrier connection ended: {}", r.error().to_string());
}
}  // namespace

// The connection's strand runs on the executor its handshake ran on, the
// dial's runtime (ex).
void spawn_h2_carrier_task(H2Connection connection, const asio::any_io_executor& /*ex*/) {
  auto conn = std::move(connection.conn_);
  if (!conn) return;
  auto strand = conn->strand_;
  asio::co_spawn(strand, h2_carrier_task(std::move(conn), proxy_stream_logger()), asio::detached);
}

H2ConnectionTask spawn_h2_connection_task(H2Connection connection, const asio::any_io_executor& ex) {
  H2ConnectionTask task(connection.conn_);
  spawn_h2_carrier_task(std::move(connection), ex);
  return task;
}

void H2ConnectionTask::stop() {
  if (!conn_) return;
  auto strand = conn_->strand_;
  asio::post(strand, [conn = std::move(conn_)] { conn->stop(); });
}

}  // namespace quorb::transport
