// Every stream layer over the scripted fault stream: reads of every split
// (through read and through wait_readable / try_read), writes accepted in
// parts, end of stream at a unit boundary and inside a unit, a cancelled
// write repeated, and a read and a write at once.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "base/wait_list.h"
#include "protocol/shadowsocks/stream.h"
#include "protocol/vless/vless_stream.h"
#include "protocol/vmess/auth_stream.h"
#include "support/async_test.h"
#include "support/fault_stream.h"
#include "tls/reality_stream.h"
#include "tls/tls_test_util.h"
#include "transport/h2_transport_stream.h"
#include "transport/websocket.h"

#include "../protocol/shadowsocks/node_side.h"
#include "../protocol/vmess/test_node.h"

namespace quorb::test {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Bytes seq(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return b;
}

// The far side of one layer: builds the layer over a lower stream, encodes
// what the layer should read, decodes what it wrote.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual net::ProxyStreamPtr wrap(net::ProxyStreamPtr lower) = 0;
  // The wire of `payload`, ending at a unit boundary.
  virtual Bytes inbound(ByteView payload) = 0;
  // Where in that wire a cut falls inside a unit.
  virtual std::size_t inside_unit(const Bytes& wire) const { return wire.size() - 1; }
  virtual std::optional<Bytes> outbound(const Bytes& wire) = 0;
  // Called once the stream below is scripted: a layer's own tasks may read it from now on.
  virtual void start() {}
  // The carrier stays open after the unit stream ends (an HTTP/2 connection).
  virtual bool keeps_lower_open() const { return false; }
};

class ShadowsocksPeer final : public Peer {
 public:
  explicit ShadowsocksPeer(protocol::shadowsocks::ShadowsocksCipher::Value cipher) : cipher_(cipher) {}
  net::ProxyStreamPtr wrap(net::ProxyStreamPtr lower) override {
    using namespace protocol::shadowsocks;
    ShadowsocksCipher c(cipher_);
    std::string password = "conformance";
    if (c.family() == ShadowsocksFamily::Aead2022) password = "AQIDBAUGBwgJCgsMDQ4PEA==";
    ShadowsocksClientConfig config{"test", ShadowsocksSettings{"node", password, c}, std::nullopt};
    auto state = ShadowsocksTcpState::new_client(config).value();
    request_ = state.build_request(net::TargetAddress::domain("origin.test"), 80, {}).value();
    auto s = std::make_unique<ShadowsocksStream>(std::move(lower), std::move(state));
    stream_ = s.get();
    return s;
  }
  Bytes inbound(ByteView payload) override { return protocol::shadowsocks::test::response_for(stream_->state(), payload); }
  std::optional<Bytes> outbound(const Bytes& wire) override {
    Bytes all = request_;
    put_bytes(all, wire);
    return protocol::shadowsocks::test::node_read_client_stream(stream_->state(), all);
  }

 private:
  protocol::shadowsocks::ShadowsocksCipher::Value cipher_;
  Bytes request_;
  protocol::shadowsocks::ShadowsocksStream* stream_ = nullptr;
};

class VmessPeer final : public Peer {
 public:
  // unit: plaintext bytes per chunk the node sends.
  explicit VmessPeer(std::size_t unit = 4000) : unit_(unit) {}
  net::ProxyStreamPtr wrap(net::ProxyStreamPtr lower) override {
    using namespace protocol::vmess;
    const VmessSecurity sec = *VmessSecurity::parse("aes-128-gcm");
    VmessSettings settings{"n", *parse_vmess_uuid("b831381d-6324-4d53-ad4f-8cda48b30811"), sec};
    auto hs = *vmess_build_tcp_request(settings, {{}, net::TargetAddress::ipv4({127, 0, 0, 1}), 80});
    node_.emplace(hs, sec);
    return std::move(*VmessAuthStream::create(std::move(lower), hs, sec));
  }
  Bytes inbound(ByteView payload) override {
    Bytes wire = node_->response_header();
    for (std::size_t at = 0; at < payload.size(); at += unit_)
      put_bytes(wire, node_->seal_chunk(payload.subspan(at, std::min(unit_, payload.size() - at))));
    put_bytes(wire, node_->seal_chunk({}));  // the end marker
    return wire;
  }
  std::optional<Bytes> outbound(const Bytes& wire) override {
    Bytes rest = wire;
    Bytes out;
    for (const Bytes& chunk : node_->open_chunks(rest)) put_bytes(out, chunk);
    if (!rest.empty()) return std::nullopt;
    return out;
  }

 private:
  std::size_t unit_;
  std::optional<protocol::vmess::test::TestNode> node_;
};

// The VLESS response header (version 0, two addon bytes), then raw bytes.
class VlessPeer final : public Peer {
 public:
  explicit VlessPeer(bool lazy) : lazy_(lazy) {}
  net::ProxyStreamPtr wrap(net::ProxyStreamPtr lower) override {
    auto response = std::make_unique<protocol::vless::VlessResponseStream>(std::move(lower));
    if (!lazy_) return response;
    return std::make_unique<protocol::vless::VlessLazyRequestStream>(request_, std::move(response));
  }
  Bytes inbound(ByteView payload) override {
    Bytes wire{0, 2, 0xaa, 0xbb};
    put_bytes(wire, payload);
    return wire;
  }
  std::size_t inside_unit(const Bytes&) const override { return 3; }  // inside the header
  std::optional<Bytes> outbound(const Bytes& wire) override {
    if (!lazy_) return wire;
    if (wire.size() < request_.size() || !std::equal(request_.begin(), request_.end(), wire.begin()))
      return std::nullopt;
    return Bytes(wire.begin() + static_cast<std::ptrdiff_t>(request_.size()), wire.end());
  }

 private:
  bool lazy_;
  Bytes request_{0, 1, 2, 3, 4, 5, 6, 7};
};

// OpenSSL's TLS server in memory, one BIO each way: the far side of the TLS
// layers, answering each client flight at once.
class SslServer {
 public:
  SslServer(const tls::test::CertFiles& cert, bool tls12) : ctx_(SSL_CTX_new(TLS_server_method())) {
    if (tls12) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("openssl server key");
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~SslServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  SslServer(const SslServer&) = delete;
  SslServer& operator=(const SslServer&) = delete;

  void receive(ByteView bytes) {
    BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
    if (!SSL_is_init_finished(ssl_)) SSL_do_handshake(ssl_);
  }
  Bytes take_output() {
    Bytes out(BIO_ctrl_pending(out_));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  // payload in records of at most `unit` bytes, then close_notify.
  Bytes seal(ByteView payload, std::size_t unit) {
    for (std::size_t at = 0; at < payload.size(); at += unit)
      SSL_write(ssl_, payload.data() + at, static_cast<int>(std::min(unit, payload.size() - at)));
    SSL_shutdown(ssl_);
    return take_output();
  }
  // What the client sent in `wire`; none unless it was whole records.
  std::optional<Bytes> open(ByteView wire) {
    BIO_write(in_, wire.data(), static_cast<int>(wire.size()));
    Bytes out;
    std::uint8_t buf[4096];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.insert(out.end(), buf, buf + n);
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_ZERO_RETURN) return std::nullopt;
      break;
    }
    if (BIO_ctrl_pending(in_) != 0) return std::nullopt;
    return out;
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// Carries the handshake to the in-memory server, then hands every call to
// the scripted stream below.
class HandshakeBridge final : public net::ProxyStream {
 public:
  HandshakeBridge(net::ProxyStreamPtr lower, SslServer& server) : lower_(std::move(lower)), server_(&server) {}
  void end_handshake() { server_ = nullptr; }

  asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override {
    if (!server_) co_return co_await lower_->read(buf);
    co_return try_read(buf);
  }
  asio::awaitable<IoResult<std::size_t>> write(ByteView data) override {
    if (!server_) co_return co_await lower_->write(data);
    server_->receive(data);
    co_return data.size();
  }
  asio::awaitable<IoResult<void>> flush() override { co_return co_await lower_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await lower_->shutdown(); }
  asio::awaitable<IoResult<void>> wait_readable() override {
    if (!server_) co_return co_await lower_->wait_readable();
    co_return IoResult<void>{};
  }
  IoResult<std::size_t> try_read(MutableByteView buf) override {
    if (!server_) return lower_->try_read(buf);
    put_bytes(from_server_, server_->take_output());
    if (from_server_.empty()) return io_fail(IoErrorKind::Other, "the server has nothing to send");
    const std::size_t n = std::min(buf.size(), from_server_.size());
    std::copy_n(from_server_.begin(), n, buf.begin());
    from_server_.erase(from_server_.begin(), from_server_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

 private:
  net::ProxyStreamPtr lower_;
  SslServer* server_;
  Bytes from_server_;
};

// The TLS client (1.3 or 1.2), or the REALITY record stream taking over a
// TLS 1.3 connection, against the in-memory OpenSSL server; the server
// sends its records `unit` plaintext bytes at a time.
class TlsPeer final : public Peer {
 public:
  enum class Kind { Tls13, Tls12, RealityRecords };
  explicit TlsPeer(Kind kind, std::size_t unit = 4000) : kind_(kind), unit_(unit) {}
  net::ProxyStreamPtr wrap(net::ProxyStreamPtr lower) override {
    static const tls::test::TestPki pki;
    static const tls::test::CertFiles cert = pki.leaf(tls::test::KeyKind::EcdsaP256);
    server_ = std::make_unique<SslServer>(cert, kind_ == Kind::Tls12);
    auto bridge = std::make_unique<HandshakeBridge>(std::move(lower), *server_);
    HandshakeBridge* view = bridge.get();
    auto client = tls::build_tls_client_config_with_ca({}, pki.ca_cert().string()).value();
    auto stream = run_async(tls::tls_connect(std::move(bridge), client, "localhost"));
    if (!stream) throw std::runtime_error("handshake: " + stream.error().to_string());
    view->end_handshake();
    if (kind_ != Kind::RealityRecords) return std::move(*stream);
    auto parts = (*stream)->release();
    return std::make_unique<tls::RealityRecordStream>(std::move(parts.lower), std::move(parts.conn), "localhost",
                                                      std::vector<std::string>{}, std::move(parts.read_ahead));
  }
  Bytes inbound(ByteView payload) override { return server_->seal(payload, unit_); }
  std::optional<Bytes> outbound(const Bytes& wire) override { return server_->open(wire); }

 private:
  Kind kind_;
  std::size_t unit_;
  std::unique_ptr<SslServer> server_;
};


// Between a pumped layer and the scripted stream below. Its reads wait until
// open(): the layer's own tasks would otherwise read the stream before the
// test scripted it. Before that, the stand-in may answer an opening exchange
// (writes go to it, reads take its reply), or the stream opens by itself once
// an HTTP/2 HEADERS frame went below. open() may come from any thread.
struct HeldState {
  using Answer = std::function<std::optional<Bytes>(const Bytes& request)>;
  net::ProxyStreamPtr lower;
  Answer answer;
  Bytes request;
  Bytes reply;
  bool watch_h2 = false;
  Bytes seen;
  std::size_t at = 24;  // after the client preface
  std::mutex mutex;
  bool open = false;
  WaitList opened{mutex};

  void set_open() {
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all_locked();
  }
  bool is_open() {
    std::lock_guard lock(mutex);
    return open;
  }
  IoResult<std::size_t> take_reply(MutableByteView buf) {
    const std::size_t n = std::min(buf.size(), reply.size());
    std::copy_n(reply.begin(), n, buf.begin());
    reply.erase(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  void take_request(ByteView data) {
    put_bytes(request, data);
    std::optional<Bytes> r = answer(request);
    if (!r) return;
    reply = std::move(*r);
    answer = nullptr;
  }
  // Opens once a HEADERS frame is whole below.
  void watch(ByteView written) {
    put_bytes(seen, written);
    for (;;) {
      if (seen.size() < at + 9) return;
      const std::size_t len = (std::size_t{seen[at]} << 16) | (std::size_t{seen[at + 1]} << 8) | seen[at + 2];
      if (seen.size() < at + 9 + len) return;
      const bool headers = seen[at + 3] == NGHTTP2_HEADERS;
      at += 9 + len;
      if (headers) {
        watch_h2 = false;
        Bytes().swap(seen);
        set_open();
        return;
      }
    }
  }
};

// The wait's condition holds a plain pointer: g++ 12 destroys a coroutine's
// by-value lambda argument twice, and a shared_ptr in it with it.
asio::awaitable<bool> held_open(std::shared_ptr<HeldState> st) {
  HeldState* state = st.get();
  while (!state->is_open())
    if (!co_await state->opened.wait([state] { return state->open; })) co_return false;
  co_return true;
}

asio::awaitable<IoResult<std::size_t>> held_read(std::shared_ptr<HeldState> st, MutableByteView buf) {
  if (!st->reply.empty()) co_return st->take_reply(buf);
  const bool opened = co_await held_open(st);
  if (!opened) co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
  auto n = co_await st->lower->read(buf);
  co_return n;
}

asio::awaitable<IoResult<void>> held_wait(std::shared_ptr<HeldState> st) {
  if (!st->reply.empty()) co_return IoResult<void>{};
  const bool opened = co_await held_open(st);
  if (!opened) co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
  auto ready = co_await st->lower->wait_readable();
  co_return ready;
}

asio::awaitable<IoResult<std::size_t>> held_write(std::shared_ptr<HeldState> st, ByteView data) {
  if (st->answer) {
    st->take_request(data);
    co_return data.size();
  }
  auto n = co_await st->lower->write(data);
  if (n && st->watch_h2) st->watch(data.first(*n));
  co_return n;
}

class HeldStream final : public net::ProxyStream {
 public:
  explicit HeldStream(net::ProxyStreamPtr lower) : st_(std::make_shared<HeldState>()) { st_->lower = std::move(lower); }
  void answer_opening(HeldState::Answer answer) { st_->answer = std::move(answer); }
  void open_after_h2_headers() { st_->watch_h2 = true; }
  void open() { st_->set_open(); }

  asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override { return held_read(st_, buf); }
  asio::awaitable<IoResult<void>> wait_readable() override { return held_wait(st_); }
  IoResult<std::size_t> try_read(MutableByteView buf) override {
    if (!st_->reply.empty()) return st_->take_reply(buf);
    if (!st_->is_open()) return io_fail(IoErrorKind::WouldBlock);
    return st_->lower->try_read(buf);
  }
  asio::awaitable<IoResult<std::size_t>> write(ByteView data) override { return held_write(st_, data); }
  asio::awaitable<IoResult<void>> flush() override { return st_->lower->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return st_->lower->shutdown(); }

 private:
  std::shared_ptr<HeldState> st_;
};

std::string lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// RFC 6455, server side: frames go unmasked; the client's frames must be
// masked. A stand-in written from the RFC, not from the client's codec.
Bytes ws_server_frame(std::uint8_t opcode, ByteView payload) {
  Bytes f{static_cast<std::uint8_t>(0x80 | opcode)};
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 65536) {
    f.insert(f.end(), {126, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    f.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  put_bytes(f, payload);
  return f;
}

// The payloads of the client's frames, which must all be final, masked and
// binary; none unless the wire is whole frames.
std::optional<Bytes> ws_client_payloads(ByteView wire) {
  Bytes out;
  std::size_t at = 0;
  while (at < wire.size()) {
    if (wire.size() - at < 2) return std::nullopt;
    const std::uint8_t b0 = wire[at], b1 = wire[at + 1];
    if (b0 != 0x82 || !(b1 & 0x80)) return std::nullopt;
    at += 2;
    std::uint64_t len = b1 & 0x7f;
    const std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (wire.size() - at < ext + 4) return std::nullopt;
    if (ext) len = 0;
    for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | wire[at + i];
    at += ext;
    const std::uint8_t* mask = wire.data() + at;
    at += 4;
    if (wire.size() - at < len) return std::nullopt;
    for (std::size_t i = 0; i < len; ++i) out.push_back(wire[at + i] ^ mask[i % 4]);
    at += len;
  }
  return out;
}

// The 101 reply once the opening request is whole.
std::optional<Bytes> ws_answer(const Bytes& request) {
  const std::string text(request.begin(), request.end());
  if (text.find("\r\n\r\n") == std::string::npos) return std::nullopt;
  const std::string lower = lower_case(text);
  const std::string name = "\r\nsec-websocket-key:";
  const std::size_t at = lower.find(name);
  if (at == std::string::npos) throw std::runtime_error("opening without a key");
  std::string key = text.substr(at + name.size(), text.find("\r\n", at + 2) - at - name.size());
  key.erase(0, key.find_first_not_of(' '));
  key.erase(key.find_last_not_of(' ') + 1);
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char accept[64];
  const int n = EVP_EncodeBlock(accept, digest, sizeof digest);
  const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " +
                            std::string(reinterpret_cast<char*>(accept), static_cast<std::size_t>(n)) + "\r\n\r\n";
  return Bytes(reply.begin(), reply.end());
}

// The WebSocket transport against the RFC 6455 stand-in; the server sends
// binary frames of `unit` payload bytes.
class WebSocketPeer final : public Peer {
 public:
  explicit WebSocketPeer(std::size_t unit = 4000) : unit_(unit) {}
  net::ProxyStreamPtr wrap(net::ProxyStreamPtr lower) override {
    auto held = std::make_unique<HeldStream>(std::move(lower));
    held_ = held.get();
    held->answer_opening(ws_answer);
    // Named arguments: g++ 12 mishandles temporaries passed by value to a coroutine.
    std::string host = "origin.test";
    transport::WsClientConfig config;
    auto ws = run_async(transport::websocket_connect(std::move(held), std::move(host), 80, false, std::move(config)));
    if (!ws) throw std::runtime_error("websocket opening: " + ws.error());
    return std::move(*ws);
  }
  Bytes inbound(ByteView payload) override {
    Bytes wire;
    for (std::size_t at = 0; at < payload.size(); at += unit_)
      put_bytes(wire, ws_server_frame(0x2, payload.subspan(at, std::min(unit_, payload.size() - at))));
    return wire;
  }
  std::optional<Bytes> outbound(const Bytes& wire) override { return ws_client_payloads(wire); }
  void start() override { held_->open(); }

 private:
  std::size_t unit_;
  HeldStream* held_ = nullptr;
};

// nghttp2 sessions with their output taken in memory.
struct NgSession {
  nghttp2_session* ng = nullptr;
  NgSession() = default;
  NgSession(const NgSession&) = delete;
  NgSession& operator=(const NgSession&) = delete;
  ~NgSession() { nghttp2_session_del(ng); }
  Bytes take_output() {
    Bytes out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(ng, &data);
      if (n < 0) throw std::runtime_error(nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) return out;
      out.insert(out.end(), data, data + n);
    }
  }
  bool receive(ByteView wire) {
    return nghttp2_session_mem_recv(ng, wire.data(), wire.size()) == static_cast<ssize_t>(wire.size());
  }
};

nghttp2_nv nv(const char* name, const char* value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name), std::strlen(value),
          NGHTTP2_NV_FLAG_NONE};
}

// A gRPC message holding one Hunk (protobuf field 1, bytes), and the payloads
// of a run of them (none unless the run is whole messages).
Bytes grpc_hunk(ByteView data) {
  Bytes hunk{0x0a};
  for (std::uint64_t v = data.size();; v >>= 7) {
    hunk.push_back(static_cast<std::uint8_t>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
    if (v <= 0x7f) break;
  }
  put_bytes(hunk, data);
  const std::size_t n = hunk.size();
  Bytes msg{0, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
  put_bytes(msg, hunk);
  return msg;
}

std::optional<Bytes> grpc_hunks(ByteView wire) {
  Bytes out;
  std::size_t at = 0;
  while (at < wire.size()) {
    if (wire.size() - at < 5 || wire[at] != 0) return std::nullopt;
    const std::size_t n = (std::size_t{wire[at + 1]} << 24) | (std::size_t{wire[at + 2]} << 16) |
                          (std::size_t{wire[at + 3]} << 8) | wire[at + 4];
    at += 5;
    if (wire.size() - at < n || n < 2 || wire[at] != 0x0a) return std::nullopt;
    const std::size_t end = at + n;
    std::size_t len = 0;
    std::size_t p = at + 1;
    for (int shift = 0;; shift += 7) {
      if (p >= end) return std::nullopt;
      len |= std::size_t{wire[p] & 0x7fu} << shift;
      if (!(wire[p++] & 0x80)) break;
    }
    if (end - p != len) return std::nullopt;
    out.insert(out.end(), wire.begin() + static_cast<std::ptrdiff_t>(p), wire.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  return out;
}

// nghttp2's server session in memory, the far side of the HTTP/2 and gRPC
// layers. Its replies are made against a client session of its own that sends
// the same first request (stream 1) with our client's windows; what our client
// wrote is read by a second server session.
class H2Server {
 public:
  explicit H2Server(bool grpc) : grpc_(grpc) {}

  // The reply to stream 1: SETTINGS, the head, the body in DATA (gRPC: one
  // message per `unit` bytes), then END_STREAM (gRPC: trailers).
  Bytes reply(ByteView payload, std::size_t unit) {
    NgSession client;
    NgSession server;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_client_new(&client.ng, cbs, nullptr);
    nghttp2_session_server_new(&server.ng, cbs, nullptr);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry ours[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 2 * 1024 * 1024}};
    nghttp2_submit_settings(client.ng, NGHTTP2_FLAG_NONE, ours, 1);
    nghttp2_session_set_local_window_size(client.ng, NGHTTP2_FLAG_NONE, 0, 5 * 1024 * 1024);
    nghttp2_submit_settings(server.ng, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::vector<nghttp2_nv> request{nv(":method", "POST"), nv(":scheme", "https"), nv(":authority", "origin.test"),
                                    nv(":path", "/")};
    nghttp2_data_provider open_body{};
    open_body.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                                 nghttp2_data_source*, void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    if (nghttp2_submit_request(client.ng, nullptr, request.data(), request.size(), &open_body, nullptr) != 1 ||
        !server.receive(client.take_output()))
      throw std::runtime_error("h2 stand-in request");

    Body body;
    for (std::size_t at = 0; at < payload.size(); at += unit) {
      ByteView part = payload.subspan(at, std::min(unit, payload.size() - at));
      if (grpc_)
        put_bytes(body.bytes, grpc_hunk(part));
      else
        put_bytes(body.bytes, part);
    }
    body.grpc = grpc_;
    std::vector<nghttp2_nv> head{nv(":status", "200")};
    if (grpc_) head.push_back(nv("content-type", "application/grpc"));
    nghttp2_data_provider provider{};
    provider.source.ptr = &body;
    provider.read_callback = &Body::read;
    if (nghttp2_submit_response(server.ng, 1, head.data(), head.size(), &provider) != 0)
      throw std::runtime_error("h2 stand-in response");
    Bytes wire = server.take_output();
    if (body.at != body.bytes.size()) throw std::runtime_error("h2 stand-in: body held back by a window");
    return wire;
  }

  // The DATA payload of stream 1 in what our client wrote, gRPC messages
  // unpacked; none when the session refuses it.
  std::optional<Bytes> request_body(const Bytes& wire) {
    NgSession server;
    Bytes data;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* p, std::size_t n, void* user) {
          if (id == 1) static_cast<Bytes*>(user)->insert(static_cast<Bytes*>(user)->end(), p, p + n);
          return 0;
        });
    nghttp2_session_server_new(&server.ng, cbs, &data);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(server.ng, NGHTTP2_FLAG_NONE, nullptr, 0);
    server.take_output();  // so that the client's SETTINGS ACK finds them in flight
    if (!server.receive(wire)) return std::nullopt;
    if (!grpc_) return data;
    return grpc_hunks(data);
  }

 private:
  struct Body {
    Bytes bytes;
    std::size_t at = 0;
    bool grpc = false;
    static ssize_t read(nghttp2_session* ng, std::int32_t id, std::uint8_t* buf, std::size_t length,
                        std::uint32_t* flags, nghttp2_data_source* source, void*) {
      auto& b = *static_cast<Body*>(source->ptr);
      const std::size_t n = std::min(length, b.bytes.size() - b.at);
      std::copy_n(b.bytes.begin() + static_cast<std::ptrdiff_t>(b.at), n, buf);
      b.at += n;
      if (b.at == b.bytes.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (b.grpc) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          nghttp2_nv trailer = nv("grpc-status", "0");
          nghttp2_submit_trailer(ng, id, &trailer, 1);
        }
      }
      return static_cast<ssize_t>(n);
    }
  };
  bool grpc_;
};

asio::awaitable<void> run_connection(transport::H2Connection connection) {
  auto ended = co_await connection.run();
  (void)ended;
}

// The HTTP/2 transport stream (gRPC: the Hunk tunnel) on its own client
// connection, against nghttp2's server; the connection is driven once the
// stream below is scripted.
class H2Peer final : public Peer {
 public:
  explicit H2Peer(bool grpc, std::size_t unit = 4000) : server_(grpc), grpc_(grpc), unit_(unit) {}
  net::ProxyStreamPtr wrap(net::ProxyStreamPtr lower) override {
    auto held = std::make_unique<HeldStream>(std::move(lower));
    held->open_after_h2_headers();
    auto hs = run_async(transport::h2_client_handshake(std::move(held)));
    if (!hs) throw std::runtime_error("h2 handshake: " + hs.error().to_string());
    sender_ = std::move(hs->sender);
    connection_ = std::move(hs->connection);
    const std::string authority = "origin.test";
    const std::string path = "/";
    auto stream = run_async(transport::open_h2_transport_stream(sender_, authority, path, grpc_));
    if (!stream) throw std::runtime_error("h2 stream: " + stream.error().to_string());
    return std::move(*stream);
  }
  Bytes inbound(ByteView payload) override { return server_.reply(payload, unit_); }
  std::optional<Bytes> outbound(const Bytes& wire) override { return server_.request_body(wire); }
  // The connection ends once the stream and the sender are dropped; run
  // without the library's carrier task, whose log line could outlive the
  // logger when the last row ends at exit.
  void start() override {
    asio::co_spawn(test_runtime().executor(), run_connection(std::move(connection_)), asio::detached);
  }
  bool keeps_lower_open() const override { return true; }

 private:
  H2Server server_;
  bool grpc_;
  std::size_t unit_;
  transport::H2SendRequest sender_;
  transport::H2Connection connection_;
};

struct Layer {
  const char* name;
  std::function<std::unique_ptr<Peer>()> make;
  // A pumped layer (its own tasks move bytes between a queue and the stream
  // below) takes a write into its queue at once: there may be no write to
  // cancel, so its cancel row cancels a flush instead.
  bool pumped = false;
};

const Layer kLayers[] = {
    {"shadowsocks_aes128gcm",
     [] { return std::make_unique<ShadowsocksPeer>(protocol::shadowsocks::ShadowsocksCipher::Aes128Gcm); }},
    {"shadowsocks_2022",
     [] { return std::make_unique<ShadowsocksPeer>(protocol::shadowsocks::ShadowsocksCipher::Blake3Aes128Gcm); }},
    {"vmess", [] { return std::make_unique<VmessPeer>(); }},
    {"vmess_2k_chunks", [] { return std::make_unique<VmessPeer>(2048); }},
    {"vless_response", [] { return std::make_unique<VlessPeer>(false); }},
    {"vless_lazy_request", [] { return std::make_unique<VlessPeer>(true); }},
    {"tls13", [] { return std::make_unique<TlsPeer>(TlsPeer::Kind::Tls13); }},
    {"tls13_2k_records", [] { return std::make_unique<TlsPeer>(TlsPeer::Kind::Tls13, 2048); }},
    {"tls12", [] { return std::make_unique<TlsPeer>(TlsPeer::Kind::Tls12); }},
    {"reality_record_stream", [] { return std::make_unique<TlsPeer>(TlsPeer::Kind::RealityRecords); }},
    {"websocket", [] { return std::make_unique<WebSocketPeer>(); }, true},
    {"http2", [] { return std::make_unique<H2Peer>(false); }, true},
    {"grpc", [] { return std::make_unique<H2Peer>(true); }, true},
};

// A layer over a fresh fault stream, which the test keeps a view of.
struct Rig {
  std::unique_ptr<Peer> peer;
  FaultStream* lower = nullptr;
  net::ProxyStreamPtr stream;
};

Rig rig(const Layer& layer, FaultStream::Script script, ByteView payload, std::optional<std::size_t> cut = {}) {
  Rig r;
  r.peer = layer.make();
  auto lower = std::make_unique<FaultStream>(FaultStream::Script{});
  r.lower = lower.get();
  r.stream = r.peer->wrap(std::move(lower));
  script.inbound = r.peer->inbound(payload);
  if (cut) script.inbound.resize(*cut == FaultStream::kAll ? r.peer->inside_unit(script.inbound) : *cut);
  if (!cut && r.peer->keeps_lower_open()) script.end = false;
  r.lower->set_script(std::move(script));
  r.peer->start();
  return r;
}

// Everything up to the end of stream, or the first error, read `chunk` bytes
// at a time.
asio::awaitable<IoResult<Bytes>> read_all(net::ProxyStream& s, bool by_readiness, std::size_t chunk = 3000) {
  Bytes all;
  Bytes buf(chunk);
  for (;;) {
    IoResult<std::size_t> n;
    if (by_readiness) {
      n = s.try_read(buf);
      if (net::would_block(n)) {
        auto w = co_await s.wait_readable();
        if (!w) co_return std::unexpected(w.error());
        continue;
      }
    } else {
      n = co_await s.read(buf);
    }
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

class StreamConformance : public ::testing::TestWithParam<Layer> {};

TEST_P(StreamConformance, ReadsOfEverySplit) {
  const Bytes payload = seq(20000, 1);
  for (bool by_readiness : {false, true}) {
    for (std::size_t split : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{17}, std::size_t{4096},
                              FaultStream::kAll}) {
      FaultStream::Script script;
      script.read_sizes = {split};
      if (split == 3) script.read_sizes = {3, 1, 700, 2};
      Rig r = rig(GetParam(), script, payload);
      auto got = run_async(read_all(*r.stream, by_readiness));
      ASSERT_TRUE(got) << split << ": " << got.error().to_string();
      EXPECT_EQ(*got, payload) << "split " << split << (by_readiness ? " by readiness" : "");
    }
  }
}

TEST_P(StreamConformance, WritesAcceptedInParts) {
  const Bytes payload = seq(30000, 2);
  for (std::size_t max : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    FaultStream::Script script;
    script.write_max = max;
    Rig r = rig(GetParam(), script, {});
    EXPECT_TRUE(run_async(net::write_all(*r.stream, payload)));
    EXPECT_TRUE(run_async(r.stream->flush()));
    auto got = r.peer->outbound(r.lower->written());
    ASSERT_TRUE(got) << max;
    EXPECT_EQ(*got, payload) << "write_max " << max;
  }
}

TEST_P(StreamConformance, EndOfStreamAtBoundaryAndInsideUnit) {
  const Bytes payload = seq(9000, 3);
  for (bool by_readiness : {false, true}) {
    Rig whole = rig(GetParam(), {}, payload);
    auto got = run_async(read_all(*whole.stream, by_readiness));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, payload);

    Rig cut = rig(GetParam(), {}, payload, FaultStream::kAll);
    auto bad = run_async(read_all(*cut.stream, by_readiness));
    ASSERT_FALSE(bad) << "an end inside a unit reads as a clean end";
    EXPECT_EQ(bad.error().kind(), IoErrorKind::UnexpectedEof) << bad.error().to_string();

    FaultStream::Script reset;
    reset.error_after = 5;
    Rig broken = rig(GetParam(), reset, payload);
    auto failed = run_async(read_all(*broken.stream, by_readiness));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), IoErrorKind::ConnectionReset) << failed.error().to_string();
  }
}

// The write hangs below (before any byte, or after a few), is cancelled, and
// is repeated once the lower stream takes bytes again: the peer sees the
// data exactly once.
asio::awaitable<IoResult<std::size_t>> write_with_cancels(net::ProxyStream& s, FaultStream& lower, ByteView data) {
  std::size_t sent = 0;
  std::size_t cancels = 0;
  while (sent < data.size()) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer now(ex, std::chrono::seconds(0));
    auto r = co_await (s.write(data.subspan(sent)) || now.async_wait(asio::use_awaitable));
    if (r.index() == 1) {
      ++cancels;
      lower.release_writes();
      continue;  // the same write again
    }
    auto n = std::get<0>(r);
    if (!n) co_return std::unexpected(n.error());
    sent += *n;
  }
  co_return cancels;
}

// A pumped layer: the write goes into its queue, a flush hangs with the lower
// stream, is cancelled, and is repeated once the lower stream takes bytes again.
asio::awaitable<IoResult<void>> flush_with_a_cancel(net::ProxyStream& s, FaultStream& lower, ByteView data) {
  auto written = co_await net::write_all(s, data);
  if (!written) co_return written;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer now(ex, std::chrono::seconds(0));
  auto first = co_await (s.flush() || now.async_wait(asio::use_awaitable));
  EXPECT_EQ(first.index(), 1u) << "flush completed while the lower stream hangs";
  EXPECT_TRUE(co_await lower.until_a_write_hangs());
  lower.release_writes();
  co_return co_await s.flush();
}

TEST_P(StreamConformance, CancelledWriteRepeated) {
  const Bytes payload = seq(5000, 4);
  for (std::size_t hang_after : {std::size_t{0}, std::size_t{3}}) {
    FaultStream::Script script;
    script.hang_writes_after = hang_after;
    Rig r = rig(GetParam(), script, {});
    if (GetParam().pumped) {
      auto flushed = run_async(flush_with_a_cancel(*r.stream, *r.lower, payload));
      ASSERT_TRUE(flushed) << flushed.error().to_string();
      EXPECT_EQ(r.lower->hung_writes(), 1u);
      auto got = r.peer->outbound(r.lower->written());
      ASSERT_TRUE(got) << "hang after " << hang_after;
      EXPECT_EQ(*got, payload) << "hang after " << hang_after;
      continue;
    }
    auto cancels = run_async(write_with_cancels(*r.stream, *r.lower, payload));
    ASSERT_TRUE(cancels) << cancels.error().to_string();
    EXPECT_EQ(*cancels, 1u) << "hang after " << hang_after;
    EXPECT_EQ(r.lower->hung_writes(), 1u);
    auto got = r.peer->outbound(r.lower->written());
    ASSERT_TRUE(got) << "hang after " << hang_after;
    EXPECT_EQ(*got, payload) << "hang after " << hang_after;
  }
}

asio::awaitable<IoResult<void>> write_and_flush(net::ProxyStream& s, ByteView data) {
  auto written = co_await net::write_all(s, data);
  if (!written) co_return written;
  co_return co_await s.flush();
}

TEST_P(StreamConformance, ReadAndWriteAtOnce) {
  const Bytes down = seq(40000, 5);
  const Bytes up = seq(40000, 6);
  FaultStream::Script script;
  script.read_sizes = {100, 5000};
  script.write_max = 333;
  Rig r = rig(GetParam(), script, down);
  auto both = run_async([](net::ProxyStream& s, const Bytes& data) -> asio::awaitable<std::pair<IoResult<Bytes>, bool>> {
    auto [got, sent] = co_await (read_all(s, true) && write_and_flush(s, data));
    co_return std::make_pair(std::move(got), static_cast<bool>(sent));
  }(*r.stream, up));
  ASSERT_TRUE(both.first);
  EXPECT_EQ(*both.first, down);
  EXPECT_TRUE(both.second);
  auto got = r.peer->outbound(r.lower->written());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, up);
}

// 1 MiB arriving at once in small units (as a node that writes 2 KiB at a
// time sends them) costs at most one lower read per 16 KiB of wire bytes,
// plus a few.
TEST_P(StreamConformance, LargeLowerReads) {
  const Bytes payload = seq(1 << 20, 7);
  for (bool by_readiness : {false, true}) {
    Rig r = rig(GetParam(), {}, payload);
    const std::size_t wire = r.lower->inbound_size();
    auto got = run_async(read_all(*r.stream, by_readiness, 32 * 1024));  // as the relay reads
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, payload);
    EXPECT_LE(r.lower->read_calls(), wire / 16384 + 4) << (by_readiness ? "by readiness" : "by read");
  }
}

// A record read in part when the TLS stream hands its connection on (as for
// the REALITY record stream): the rest of its plaintext comes first, then
// the records read ahead.
TEST(TlsHandOver, UnreadPlaintextGoesWithTheConnection) {
  const Bytes payload = seq(40000, 8);
  TlsPeer peer(TlsPeer::Kind::Tls13, 16000);
  auto lower = std::make_unique<FaultStream>(FaultStream::Script{});
  FaultStream* fault = lower.get();
  auto stream = peer.wrap(std::move(lower));
  FaultStream::Script script;
  script.inbound = peer.inbound(payload);
  fault->set_script(std::move(script));
  auto* tls = dynamic_cast<tls::TlsStream*>(stream.get());
  ASSERT_NE(tls, nullptr);
  Bytes got(100);
  auto n = run_async(tls->read(got));
  ASSERT_TRUE(n) << n.error().to_string();
  ASSERT_EQ(*n, got.size());
  auto parts = tls->release();
  tls::RealityRecordStream rest(std::move(parts.lower), std::move(parts.conn), "localhost", {},
                                std::move(parts.read_ahead));
  auto tail = run_async(read_all(rest, false));
  ASSERT_TRUE(tail) << tail.error().to_string();
  got.insert(got.end(), tail->begin(), tail->end());
  EXPECT_EQ(got, payload);
}

INSTANTIATE_TEST_SUITE_P(Layers, StreamConformance, ::testing::ValuesIn(kLayers),
                         [](const ::testing::TestParamInfo<Layer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorb::test
