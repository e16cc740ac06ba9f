#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/detail/loop_server.h"

namespace quorb::test {

// Byte i of the /bytes body: i mod 251, so a shifted or repeated block shows.
std::uint8_t pattern_byte(std::uint64_t i);
// n bytes of the pattern starting at byte offset.
std::string pattern_bytes(std::size_t n, std::uint64_t offset = 0);

struct HttpRequestRecord {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  // The first header named name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

// A small HTTP/1.1 origin on 127.0.0.1 (and [::1] with ipv6), with
// keep-alive. GET and HEAD of:
//   /               200, "hello"
//   /bytes?n=N      200, N bytes of pattern_bytes()
//   /generate_204   204, no body
//   anything else   404
// Other methods get 405 and a close. Every request is recorded.
class HttpOrigin {
 public:
  explicit HttpOrigin(bool ipv6 = false);

  std::uint16_t port() const { return loop_.port(); }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::size_t accepted() const { return loop_.accepted(); }
  std::vector<HttpRequestRecord> requests() const;
  void stop() { loop_.stop(); }

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<HttpRequestRecord> requests;
  };
  std::shared_ptr<Shared> shared_;
  detail::LoopServer loop_;
};

}  // namespace quorb::test
