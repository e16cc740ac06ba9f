#pragma once
// URL tests: the test URL's grammar, the HEAD request, the measured exchange
// (two requests on one connection, the second timed alone), the direct probe
// of loopback targets, the probe through an outbound, and the process-wide
// runtime "quorb-mobile-urltest" they run on.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/named_runtime.h"
#include "base/result.h"
#include "config/quorb_error.h"
#include "json/reader.h"
#include "net/proxy_stream.h"

namespace quorb::connector {
class ProxyConnector;
}

namespace quorb::service {

using config::QuorbError;

// A public endpoint that answers every HEAD /generate_204 with 204.
inline constexpr std::string_view kDefaultUrlTestUrl = "https://www.gstatic.com/generate_204";
inline constexpr std::uint64_t kDefaultUrlTestTimeoutMs = 5000;
inline constexpr std::uint64_t kDefaultUrlTestConcurrency = 16;
inline constexpr std::uint64_t kMaxUrlTestConcurrency = 64;
inline constexpr std::size_t kUrlTestReadChunk = 512;
inline constexpr std::size_t kUrlTestHeaderLimit = 16384;

struct UrlTestTarget {
  std::string scheme;  // "http" or "https"
  std::string host;    // an IPv6 literal without brackets
  std::uint16_t port = 80;
  std::string path = "/";
  bool operator==(const UrlTestTarget&) const = default;
};

struct UrlTestOutcome {
  bool success = false;
  std::optional<std::uint64_t> latency_ms;  // exactly when success
  std::optional<std::uint16_t> http_status;
  std::optional<QuorbError> error;  // exactly when not success
};

struct UrlTestResult {
  std::string tag;
  std::string url;
  bool success = false;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::uint16_t> http_status;
  std::uint64_t tested_at_ms = 0;
  std::optional<QuorbError> error;

  static UrlTestResult from(std::string tag, std::string url, UrlTestOutcome outcome, std::uint64_t tested_at_ms);
  static UrlTestResult failed(std::string tag, std::string url, QuorbError error, std::uint64_t tested_at_ms);
};

// Errors: "control.url_test_invalid_url" (source "mobile.command").
Result<UrlTestTarget, QuorbError> parse_url_test_target(std::string_view url);
Result<std::uint16_t, QuorbError> parse_url_test_port(std::string_view text);
// "localhost", "127.0.0.1" or "::1", byte for byte.
bool is_loopback_url_test_host(std::string_view host);
std::string build_url_test_request(const UrlTestTarget& target);
std::optional<std::uint16_t> parse_url_test_status(ByteView block);
std::uint64_t url_test_elapsed_ms(const Clock& clock, std::chrono::steady_clock::time_point start);
std::uint64_t now_unix_ms(const Clock& clock);

// One response header block, read in 512-byte pieces: ends at CR LF CR LF
// (the bytes after it kept), at the peer's close, or fails past 16 KiB.
class UrlTestHeaderReader {
 public:
  enum class Step : std::uint8_t { More, Done, TooLarge };
  MutableByteView space();
  // n bytes were read into space(); 0 is the peer's close.
  Step received(std::size_t n);
  const Bytes& block() const { return buf_; }

 private:
  Bytes buf_;
};

// The measured status (none when no status line was read) and latency.
struct UrlTestMeasure {
  std::optional<std::uint16_t> status;
  std::uint64_t latency_ms = 0;
};

// Over a proxied or TLS stream; label "outbound", "outbound HTTPS", "HTTPS".
boost::asio::awaitable<Result<UrlTestMeasure, QuorbError>> run_url_test_exchange(
    net::ProxyStream& stream, UrlTestTarget target, std::chrono::steady_clock::time_point start, std::string label,
    const Clock& clock);
// Over a connected blocking socket (the direct plain-HTTP probe).
Result<UrlTestMeasure, QuorbError> run_url_test_exchange_blocking(int fd, const UrlTestTarget& target,
                                                                  std::chrono::steady_clock::time_point start,
                                                                  std::string_view label, const Clock& clock);

// Success for a status of 200 to 399; otherwise "control.url_test_http_failed"
// with "{prefix}urlTest returned non-success status {status|unknown}".
UrlTestOutcome url_test_outcome(Result<UrlTestMeasure, QuorbError> measured, std::string_view prefix);

// The runtime "quorb-mobile-urltest" (4 workers), built on first use and
// never shut down; a build failure is an error, tried again next time.
Result<NamedRuntime*, QuorbError> url_test_runtime();

// Straight to the target: plain HTTP with blocking calls on the calling
// thread, HTTPS on the URL-test runtime under one deadline. Never called on a
// runtime thread.
UrlTestOutcome probe_url_direct(std::string_view url, std::chrono::milliseconds timeout,
                                const Clock& clock = SystemClock::instance());

// What the outbound probe needs of its node.
struct UrlTestNode {
  std::string tag;
  std::string server_addr;
  std::uint16_t server_port = 0;
};

// Through the node's connector, under one deadline. extra_ca: a PEM file
// trusted besides the built-in anchors (tests only).
boost::asio::awaitable<UrlTestOutcome> probe_outbound_url(const connector::ProxyConnector& connector, UrlTestNode node,
                                                          UrlTestTarget target, std::chrono::milliseconds timeout,
                                                          const Clock& clock,
                                                          std::optional<std::string> extra_ca = std::nullopt);

// The seven members, sorted; absent values null.
json::Value url_test_result_value(const UrlTestResult& result);

}  // namespace quorb::service
