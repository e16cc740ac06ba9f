/*
 * Measures how fast a URL answers, either directly or through an outbound connector. The URL is
 * parsed into scheme, host, port and path, a HEAD request is built, response headers are read up
 * to a size limit and the status line is parsed. Direct HTTP uses blocking sockets with receive
 * and send time-outs. Direct HTTPS and outbound probes run as coroutines bounded by with_timeout,
 * on one lazily created shared runtime or on the caller's. Each exchange sends the request twice
 * on one connection, and url_test_outcome counts only statuses 200 through 399 as success.
 */
#include "service/url_test.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "base/timeout.h"
#include "base/utf8.h"
#include "connector/proxy_connector.h"
#include "json/record.h"
#include "net/protected_dial.h"
#include "tls/client_config.h"
#include "tls/tls_stream.h"

namespace quorb::service {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr std::string_view kSource = "mobile.command";

QuorbError url_error(std::string_view code, std::string message) {
  return QuorbError::new_owned(code, std::move(message), kSource);
}

QuorbError invalid_url(std::string message) { return url_error("control.url_test_invalid_url", std::move(message)); }

// " " after a non-empty label.
std::string label_prefix(std::string_view label) { return label.empty() ? std::string() : fmt::format("{} ", label); }

QuorbError write_failed(std::string_view label, std::string_view what) {
  return url_error("control.url_test_write_failed",
                   fmt::format("failed to write {}urlTest request: {}", label_prefix(label), what));
}

QuorbError read_failed(std::string_view label, std::string_view what) {
  return url_error("control.url_test_read_failed",
                   fmt::format("failed to read {}urlTest response: {}", label_prefix(label), what));
}

QuorbError headers_too_large(std::string_view label) {
  return url_error("control.url_test_read_failed",
                   fmt::format("{}urlTest response headers exceeded 16 KiB", label_prefix(label)));
}

// Treats space and the range from tab through carriage return as blank. An empty view is blank as
// well, since all_of is true on an empty range.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Unlike is_blank, an empty view does not pass.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The blocking socket side of the exchange.
IoResult<void> send_all(int fd, ByteView data) {
  // Loops over short writes and EINTR. MSG_NOSIGNAL makes a closed peer give EPIPE rather than
  // SIGPIPE, and an SO_SNDTIMEO expiry surfaces here as an error.
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// A recv of 0 means the peer closed, and received then reports Done with whatever arrived. A
// closed connection can therefore yield an empty or partial block rather than an error.
Result<Bytes, QuorbError> read_headers_blocking(int fd, std::string_view label) {
  UrlTestHeaderReader reader;
  for (;;) {
    auto space = reader.space();
    const ssize_t n = ::recv(fd, space.data(), space.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_failed(label, IoError::from_errno(errno).to_string()));
    }
    switch (reader.received(static_cast<std::size_t>(n))) {
      case UrlTestHeaderReader::Step::Done: return reader.block();
      case UrlTestHeaderReader::Step::TooLarge: return std::unexpected(headers_too_large(label));
      case UrlTestHeaderReader::Step::More: break;
    }
  }
}

// Coroutine form of read_headers_blocking over a proxy stream; the label is held by value so it
// stays valid across suspensions.
asio::awaitable<Result<Bytes, QuorbError>> read_headers(net::ProxyStream& stream, std::string label) {
  UrlTestHeaderReader reader;
  for (;;) {
    auto n = co_await stream.read(reader.space());
    if (!n) co_return std::unexpected(read_failed(label, n.error().to_string()));
    switch (reader.received(*n)) {
      case UrlTestHeaderReader::Step::Done: co_return reader.block();
      case UrlTestHeaderReader::Step::TooLarge: co_return std::unexpected(headers_too_large(label));
      case UrlTestHeaderReader::Step::More: break;
    }
  }
}

// Writes and then flushes; a write error skips the flush and is returned.
asio::awaitable<IoResult<void>> send_request(net::ProxyStream& stream, const std::string& request) {
  auto w = co_await net::write_all(stream, as_bytes(request));
  if (!w) co_return w;
  co_return co_await stream.flush();
}

// Yields none when the limit passes first, otherwise the resolver's own result, which may itself
// be an error.
asio::awaitable<std::optional<IoResult<net::TcpEndpoints>>> lookup_limited(std::string host, std::string port,
                                                                            std::chrono::milliseconds limit) {
  auto r = co_await with_timeout(net::system_resolve(std::move(host), std::move(port)), limit);
  co_return r;
}

// RuntimeThread means block_on was called from one of the runtime's own threads; every other
// failure is reported as an abnormal end.
QuorbError task_failed(BlockOnError e) {
  return url_error("control.url_test_task_failed", e == BlockOnError::RuntimeThread
                                                       ? "urlTest worker task failed: called on a library runtime thread"
                                                       : "urlTest worker task failed: task ended abnormally");
}

QuorbError resolve_failed(const UrlTestTarget& t, std::string_view why) {
  return url_error("control.url_test_resolve_failed", fmt::format("failed to resolve urlTest host '{}': {}", t.host, why));
}

// The addresses of host:port: a literal as it is, a name through the
// library's resolver on the URL-test runtime, within the time-out.
Result<net::TcpEndpoints, QuorbError> resolve_direct(const UrlTestTarget& t, std::chrono::milliseconds timeout) {
  // An IP literal skips the resolver and the runtime. A name unwraps three layers: a block_on
  // failure, a time-out (empty optional) and a resolver error.
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(t.host, ec);
  if (!ec) return net::TcpEndpoints{asio::ip::tcp::endpoint(literal, t.port)};
  auto rt = url_test_runtime();
  if (!rt) return std::unexpected(std::move(rt.error()));
  auto done = (*rt)->block_on(lookup_limited(t.host, std::to_string(t.port), timeout));
  if (!done) return std::unexpected(task_failed(done.error()));
  if (!*done) return std::unexpected(resolve_failed(t, fmt::format("lookup timed out after {} ms", timeout.count())));
  if (!**done) return std::unexpected(resolve_failed(t, (**done).error().to_string()));
  return std::move(***done);
}

// A connected socket to the first address that accepts, each address given
// the whole time-out.
Result<int, QuorbError> connect_direct(const UrlTestTarget& t, const net::TcpEndpoints& addrs,
                                       std::chrono::milliseconds timeout) {
  // last holds the error of the most recent failed address; with no addresses the message says so.
  std::string last = "no resolved address";
  int connected = -1;
  // Tries addresses in order and stops at the first connection, so with N addresses the total wait
  // can reach N time-outs.
  for (auto a = addrs.begin(); a != addrs.end() && connected < 0; ++a) {
    const int fd = ::socket(a->protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = IoError::from_errno(errno).to_string();
      continue;
    }
    int err = 0;
    if (::connect(fd, a->data(), static_cast<socklen_t>(a->size())) < 0) {
      err = errno;
      // A non-blocking connect lets poll bound the wait. A ready socket still needs SO_ERROR to
      // tell whether the connect succeeded.
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // poll takes an int, so the time-out is clamped to INT32_MAX milliseconds.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(timeout.count(), INT32_MAX)));
        if (ready == 0) {
          err = ETIMEDOUT;
        } else if (ready < 0) {
          err = errno;
        } else {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (err != 0) {
      last = err == ETIMEDOUT ? std::string("connection timed out") : IoError::from_errno(err).to_string();
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    connected = fd;
  }
  if (connected < 0) {
    return std::unexpected(url_error("control.url_test_connect_failed",
                                     fmt::format("failed to connect to urlTest target {}:{}: {}", t.host, t.port, last)));
  }
  return connected;
}

// Splits milliseconds into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

UrlTestOutcome failed_outcome(QuorbError e) { return UrlTestOutcome{false, std::nullopt, std::nullopt, std::move(e)}; }

asio::awaitable<Result<UrlTestMeasure, QuorbError>> direct_https(UrlTestTarget target, tls::TlsClient client,
                                                                  const Clock* clock) {
  // Timing starts before the TLS dial, so the first measurement includes the connect and the
  // handshake.
  const SteadyTime start = clock->now();
  auto tls = co_await tls::tls_dial(target.host, target.port, client);
  if (!tls) {
    co_return std::unexpected(url_error("control.url_test_tls_handshake_failed",
                                        fmt::format("failed to complete urlTest TLS handshake: {}",
                                                    tls.error().to_string())));
  }
  auto measured = co_await run_url_test_exchange(**tls, std::move(target), start, "HTTPS", *clock);
  co_return measured;
}

asio::awaitable<std::optional<Result<UrlTestMeasure, QuorbError>>> direct_https_limited(UrlTestTarget target,
                                                                                       tls::TlsClient client,
                                                                                       const Clock* clock,
                                                                                       std::chrono::milliseconds limit) {
  auto r = co_await with_timeout(direct_https(std::move(target), std::move(client), clock), limit);
  co_return r;
}

asio::awaitable<Result<UrlTestMeasure, QuorbError>> outbound_exchange(const connector::ProxyConnector* connector,
                                                                       UrlTestNode node, UrlTestTarget target,
                                                                       const Clock* clock,
                                                                       std::optional<std::string> extra_ca) {
  // Timing starts before the proxied connect, so the first measurement includes the path through
  // the outbound and any TLS handshake.
  const SteadyTime start = clock->now();
  auto stream = co_await connector->connect_probe_stream(target.host, target.port);
  if (!stream) {
    co_return std::unexpected(url_error(
        "control.url_test_outbound_connect_failed",
        fmt::format("outbound '{}' failed to connect to {}:{} via {}:{}: {}", node.tag, target.host, target.port,
                    node.server_addr, node.server_port, stream.error().to_string())));
  }
  // Plain http runs straight over the proxied stream. For https a TLS layer is added, named after
  // the target host, with a client config built together with extra_ca.
  if (target.scheme != "https") {
    auto measured = co_await run_url_test_exchange(**stream, std::move(target), start, "outbound", *clock);
    co_return measured;
  }
  tls::TlsClientOptions options{{"http/1.1"}, "", target.host, false, false};
  auto client = tls::build_tls_client_config_with_ca(std::move(options), std::move(extra_ca));
  if (!client) {
    co_return std::unexpected(url_error("control.url_test_tls_config_failed",
                                        fmt::format("failed to build urlTest TLS config: {}", client.error().to_string())));
  }
  auto tls = co_await tls::tls_connect(std::move(*stream), *client, target.host);
  if (!tls) {
    co_return std::unexpected(url_error("control.url_test_tls_handshake_failed",
                                        fmt::format("failed to complete outbound urlTest TLS handshake: {}",
                                                    tls.error().to_string())));
  }
  auto measured = co_await run_url_test_exchange(**tls, std::move(target), start, "outbound HTTPS", *clock);
  co_return measured;
}

}  // namespace

UrlTestResult UrlTestResult::from(std::string tag, std::string url, UrlTestOutcome o, std::uint64_t tested_at_ms) {
  return UrlTestResult{std::move(tag), std::move(url), o.success, o.latency_ms, o.http_status, tested_at_ms,
                       std::move(o.error)};
}

UrlTestResult UrlTestResult::failed(std::string tag, std::string url, QuorbError error, std::uint64_t tested_at_ms) {
  return from(std::move(tag), std::move(url), failed_outcome(std::move(error)), tested_at_ms);
}

Result<std::uint16_t, QuorbError> parse_url_test_port(std::string_view text) {
  const auto port = parse_decimal<std::uint16_t>(text);
  if (port) return *port;
  return std::unexpected(
      invalid_url(fmt::format("invalid urlTest port '{}': {}", text, decimal_fault_text(port.error()))));
}

Result<UrlTestTarget, QuorbError> parse_url_test_target(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(invalid_url("urlTest URL must include http:// or https:// scheme"));
  UrlTestTarget t;
  t.scheme = std::string(url.substr(0, sep));
  if (t.scheme != "http" && t.scheme != "https") {
    return std::unexpected(invalid_url(fmt::format("urlTest URL scheme '{}' is not supported", t.scheme)));
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    // Everything after the first slash is kept in the path, including any query.
    t.path = "/" + std::string(rest.substr(slash + 1));
  }
  // Text up to the last '@' is dropped, so credentials never reach the host or the request.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (is_blank(authority)) return std::unexpected(invalid_url("urlTest URL host must not be empty"));
  t.port = t.scheme == "https" ? 443 : 80;
  // For a bracketed host, text after ']' that does not start with ':' is ignored.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(invalid_url("IPv6 urlTest host is missing closing bracket"));
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) {
      auto port = parse_url_test_port(after.substr(1));
      if (!port) return std::unexpected(port.error());
      t.port = *port;
    }
    return t;
  }
  std::string_view host = authority;
  // A colon splits off a port only when everything after it is digits. Example: "a.test:8080"
  // gives host a.test and port 8080, while "a.test:x" keeps the whole text as the host with the
  // default port.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos && all_digits(authority.substr(colon + 1))) {
    auto port = parse_url_test_port(authority.substr(colon + 1));
    if (!port) return std::unexpected(port.error());
    t.port = *port;
    host = authority.substr(0, colon);
  }
  if (is_blank(host)) return std::unexpected(invalid_url("urlTest URL host must not be empty"));
  t.host = std::string(host);
  return t;
}

bool is_loopback_url_test_host(std::string_view host) {
  // Exact text match only; other loopback addresses and bracketed forms do not count.
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string build_url_test_request(const UrlTestTarget& t) {
  // A host containing ':' has had its brackets removed by parse_url_test_target, so it is
  // bracketed again for the Host header. The port is appended only when it differs from the scheme
  // default. Example: https, ::1 and 8443 give "Host: [::1]:8443".
  std::string host = t.host.find(':') != std::string::npos && !t.host.starts_with('[') ? fmt::format("[{}]", t.host)
                                                                                          : t.host;
  const std::uint16_t default_port = t.scheme == "https" ? 443 : 80;
  if (t.port != default_port) host += fmt::format(":{}", t.port);
  return fmt::format("HEAD {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Go-http-client/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
                     t.path, host);
}

std::optional<std::uint16_t> parse_url_test_status(ByteView block) {
  const std::string_view text(reinterpret_cast<const char*>(block.data()), block.size());
  if (check_utf8(text)) return std::nullopt;
  if (text.empty()) return std::nullopt;
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto next_word = [&](std::string_view& s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && !is_space(s[n])) ++n;
    std::string_view w = s.substr(0, n);
    s.remove_prefix(n);
    return w;
  };
  if (!next_word(line).starts_with("HTTP/")) return std::nullopt;
  const std::string_view code = next_word(line);
  std::uint16_t status = 0;
  if (!all_digits(code)) return std::nullopt;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (ec != std::errc() || end != code.data() + code.size()) return std::nullopt;
  return status;
}

// A clock that stood still or went backwards gives 0 rather than a wrapped value; durations under
// a millisecond also truncate to 0.
std::uint64_t url_test_elapsed_ms(const Clock& clock, SteadyTime start) {
  const auto d = clock.now() - start;
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t now_unix_ms(const Clock& clock) { return clock.unix_millis(); }

// Grows the buffer by one chunk and returns the new tail. Each call must be followed by received,
// which shrinks the buffer back to the bytes actually read.
MutableByteView UrlTestHeaderReader::space() {
  const std::size_t at = buf_.size();
  buf_.resize(at + kUrlTestReadChunk);
  return MutableByteView(buf_).subspan(at);
}

UrlTestHeaderReader::Step UrlTestHeaderReader::received(std::size_t n) {
  // Example: with 100 bytes held, space() grows the buffer to 100 plus one chunk, and a read of 30
  // trims it to 130.
  buf_.resize(buf_.size() - kUrlTestReadChunk + n);
  // A zero-length read ends the header read with what has been gathered so far.
  if (n == 0) return Step::Done;
  static constexpr std::uint8_t kEnd[] = {13, 10, 13, 10};
  // The whole buffer is searched each time, so a marker split across two reads is still found.
  if (std::search(buf_.begin(), buf_.end(), std::begin(kEnd), std::end(kEnd)) != buf_.end()) return Step::Done;
  // The limit applies only when the marker is absent, so a block that holds the marker counts as
  // Done at any size.
  return buf_.size() >= kUrlTestHeaderLimit ? Step::TooLarge : Step::More;
}

asio::awaitable<Result<UrlTestMeasure, QuorbError>> run_url_test_exchange(net::ProxyStream& stream,
                                                                          UrlTestTarget target, SteadyTime start,
                                                                          std::string label, const Clock& clock) {
  const std::string request = build_url_test_request(target);
  if (auto w = co_await send_request(stream, request); !w) co_return std::unexpected(write_failed(label, w.error().to_string()));
  auto first = co_await read_headers(stream, label);
  if (!first) co_return std::unexpected(std::move(first.error()));
  // The first timing runs from the caller's start, which covers connect and any handshake. The
  // second, timed from start2, covers only a request and its headers on the already open
  // connection.
  UrlTestMeasure measure{parse_url_test_status(*first), url_test_elapsed_ms(clock, start)};
  const SteadyTime start2 = clock.now();
  // Failures in the second round fall back to the first measurement rather than failing the probe;
  // an empty second block means the peer closed.
  if (auto w = co_await send_request(stream, request); !w) co_return measure;
  auto second = co_await read_headers(stream, label);
  if (!second || second->empty()) co_return measure;
  co_return UrlTestMeasure{parse_url_test_status(*second), url_test_elapsed_ms(clock, start2)};
}

Result<UrlTestMeasure, QuorbError> run_url_test_exchange_blocking(int fd, const UrlTestTarget& target, SteadyTime start,
                                                                  std::string_view label, const Clock& clock) {
  const std::string request = build_url_test_request(target);
  if (auto w = send_all(fd, as_bytes(request)); !w) return std::unexpected(write_failed(label, w.error().to_string()));
  auto first = read_headers_blocking(fd, label);
  if (!first) return std::unexpected(std::move(first.error()));
  UrlTestMeasure measure{parse_url_test_status(*first), url_test_elapsed_ms(clock, start)};
  const SteadyTime start2 = clock.now();
  if (!send_all(fd, as_bytes(request))) return measure;
  auto second = read_headers_blocking(fd, label);
  if (!second || second->empty()) return measure;
  return UrlTestMeasure{parse_url_test_status(*second), url_test_elapsed_ms(clock, start2)};
}

UrlTestOutcome url_test_outcome(Result<UrlTestMeasure, QuorbError> measured, std::string_view prefix) {
  if (!measured) return failed_outcome(std::move(measured.error()));
  const auto status = measured->status;
  // Success needs a parsed status from 200 to 399. A failure keeps the status but drops the
  // latency. Example: 404 fails with "non-success status 404", and a missing status is shown as
  // "unknown".
  if (status && *status >= 200 && *status <= 399) return UrlTestOutcome{true, measured->latency_ms, status, std::nullopt};
  const std::string shown = status ? std::to_string(*status) : std::string("unknown");
  return UrlTestOutcome{false, std::nullopt, status,
                        url_error("control.url_test_http_failed",
                                  fmt::format("{}urlTest returned non-success status {}", prefix, shown))};
}

// Created once, under a static mutex, on first use and kept for the life of the process. If
// construction throws, the error is returned and runtime stays null, so the next call tries again.
Result<NamedRuntime*, QuorbError> url_test_runtime() {
  static std::mutex mutex;
  static NamedRuntime* runtime = nullptr;  // never shut down
  std::lock_guard lock(mutex);
  if (!runtime) {
    try {
      runtime = new NamedRuntime("quorb-mobile-urltest", 4);
    } catch (const std::exception& e) {
      return std::unexpected(QuorbError::new_owned(
          "runtime.create_failed", fmt::format("mobile urlTest runtime must initialize: {}", e.what()), kSource));
    }
  }
  return runtime;
}

// HTTPS runs as one coroutine on the shared runtime, bounded as a whole by timeout. HTTP runs on
// the calling thread, where resolve, each connect and each socket read or write get their own
// time-out.
UrlTestOutcome probe_url_direct(std::string_view url, std::chrono::milliseconds timeout, const Clock& clock) {
  auto target = parse_url_test_target(url);
  if (!target) return failed_outcome(std::move(target.error()));
  if (target->scheme == "https") {
    tls::TlsClientOptions options{{"http/1.1"}, "", target->host, is_loopback_url_test_host(target->host), false};
    auto client = tls::build_tls_client_config(std::move(options));
    if (!client) {
      return failed_outcome(url_error("control.url_test_tls_config_failed",
                                      fmt::format("failed to build urlTest TLS config: {}", client.error().to_string())));
    }
    auto rt = url_test_runtime();
    if (!rt) return failed_outcome(std::move(rt.error()));
    auto done = (*rt)->block_on(direct_https_limited(*target, std::move(*client), &clock, timeout));
    if (!done) return failed_outcome(task_failed(done.error()));
    if (!*done) {
      return failed_outcome(
          url_error("control.url_test_timeout", fmt::format("HTTPS urlTest timed out after {} ms", timeout.count())));
    }
    return url_test_outcome(std::move(**done), "HTTPS ");
  }
  // start is taken before resolving, so the first HTTP measurement includes DNS and connect.
  const SteadyTime start = clock.now();
  auto addrs = resolve_direct(*target, timeout);
  if (!addrs) return failed_outcome(std::move(addrs.error()));
  auto fd = connect_direct(*target, *addrs, timeout);
  if (!fd) return failed_outcome(std::move(fd.error()));
  const timeval tv = to_timeval(timeout);
  (void)::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The socket is closed after the exchange, whether it succeeded or not.
  auto measured = run_url_test_exchange_blocking(*fd, *target, start, "", clock);
  ::close(*fd);
  return url_test_outcome(std::move(measured), "");
}

asio::awaitable<UrlTestOutcome> probe_outbound_url(const connector::ProxyConnector& connector, UrlTestNode node,
                                                   UrlTestTarget target, std::chrono::milliseconds timeout,
                                                   const Clock& clock, std::optional<std::string> extra_ca) {
  // The tag is copied before node is moved into the exchange, so the time-out message can still
  // name it.
  const std::string tag = node.tag;
  auto done = co_await with_timeout(outbound_exchange(&connector, std::move(node), std::move(target), &clock,
                                                      std::move(extra_ca)),
                                    timeout);
  // An empty result means the time-out ended the exchange first.
  if (!done) {
    co_return failed_outcome(url_error("control.url_test_timeout",
                                       fmt::format("outbound urlTest for '{}' timed out after {} ms", tag, timeout.count())));
  }
  co_return url_test_outcome(std::move(*done), "outbound ");
}

// Absent optional fields are written as JSON null rather than left out, so every key is present in
// each value.
json::Value url_test_result_value(const UrlTestResult& r) {
  json::Value v = json::Value::object();
  v["tag"] = r.tag;
  v["url"] = r.url;
  v["success"] = r.success;
  v["latency_ms"] = r.latency_ms ? json::Value(*r.latency_ms) : json::Value(nullptr);
  v["http_status"] = r.http_status ? json::Value(*r.http_status) : json::Value(nullptr);
  v["tested_at_ms"] = r.tested_at_ms;
  v["error"] = r.error ? json::to_value(*r.error) : json::Value(nullptr);
  return v;
}

}  // namespace quorb::service
