/*
 * A small HTTP/1.1 origin on top of LoopServer. Each connection gets an HttpSession whose pump
 * parses request heads out of io.in and writes responses into io.out. Each request whose head
 * parsed goes through a callback into a mutex-guarded list shared with HttpOrigin. /bytes bodies
 * are produced in chunks by fill_body, which stops at the loop's output limit and resumes on a
 * later pump, so a slow reader holds back generation. pattern_bytes serves those bodies from a
 * precomputed table of the repeating pattern.
 */
#include "support/http_origin.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <charconv>

namespace quorb::test {
namespace {

// A head that grows past this without a blank line gets 431 and a close.
constexpr std::size_t kMaxHead = 16 * 1024;
// Largest n that /bytes accepts; larger values get 400.
constexpr std::uint64_t kMaxBody = std::uint64_t{1} << 40;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses a request head (without the blank line); false when malformed.
bool parse_head(std::string_view head, HttpRequestRecord& req) {
  // With no CRLF the whole head is the request line, and the header loop below never runs.
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are required; a third one, as in a target containing a space, makes the
  // line malformed.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  if (req.method.empty() || req.target.empty() || !req.version.starts_with("HTTP/1.")) return false;
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view field = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    // A field line without a colon, or starting with one, rejects the whole head; so does an empty
    // line inside the head.
    auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    req.headers.emplace_back(std::string(field.substr(0, colon)), std::string(trim(field.substr(colon + 1))));
  }
  return true;
}

class HttpSession : public detail::Session {
 public:
  using Record = std::function<void(HttpRequestRecord)>;
  explicit HttpSession(Record record) : record_(std::move(record)) {}

  void pump(detail::ConnectionIo& io) override {
    for (;;) {
      fill_body(io);
      // A body still being streamed is finished before another request is parsed, so pipelined
      // requests wait in io.in.
      if (body_left_ > 0) return;
      // close_ set by the last response ends the connection once its body is queued, and any
      // further input is ignored.
      if (close_) {
        io.finish = true;
        return;
      }
      auto end = io.in.find("\r\n\r\n");
      if (end == std::string::npos) {
        // The 431 response sets close_, so the next pass through the loop finishes the connection.
        if (io.in.size() > kMaxHead) {
          respond(io, "431 Request Header Fields Too Large", "too large", false, true);
        } else if (io.input_done) {
          io.finish = true;
          return;
        } else {
          return;
        }
        continue;
      }
      HttpRequestRecord req;
      bool ok = parse_head(std::string_view(io.in).substr(0, end), req);
      // The head and its blank line are consumed whether or not they parse; a head that fails to
      // parse is never recorded.
      io.in.erase(0, end + 4);
      if (!ok) {
        respond(io, "400 Bad Request", "bad request", false, true);
        continue;
      }
      handle(io, req);
      record_(std::move(req));
    }
  }

 private:
  void handle(detail::ConnectionIo& io, const HttpRequestRecord& req) {
    const bool head = req.method == "HEAD";
    // Any version other than HTTP/1.1, or Connection: close in any letter case, ends the
    // connection after this response.
    bool close = req.version != "HTTP/1.1" || iequals(req.header("Connection"), "close");
    if (!head && req.method != "GET") {
      respond(io, "405 Method Not Allowed", "method not allowed", false, true, "Allow: GET, HEAD\r\n");
      return;
    }
    // Request bodies are never read, so a request that announces one closes the connection instead
    // of leaving its body to be parsed as the next head.
    if (!req.header("Content-Length").empty() || !req.header("Transfer-Encoding").empty()) close = true;
    std::string_view target = req.target;
    if (target == "/") {
      respond(io, "200 OK", "hello", head, close);
    } else if (target == "/generate_204") {
      io.out += "HTTP/1.1 204 No Content\r\n";
      io.out += close ? "Connection: close\r\n\r\n" : "\r\n";
      close_ = close;
    } else if (target.starts_with("/bytes?n=")) {
      // 9 is the length of "/bytes?n="; for example "/bytes?n=300" leaves digits "300".
      auto digits = target.substr(9);
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Empty digits, trailing characters as in "12x", and n above kMaxBody are all rejected.
      if (ec != std::errc{} || p != digits.data() + digits.size() || n > kMaxBody) {
        respond(io, "400 Bad Request", "bad n", head, close);
        return;
      }
      io.out += "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(n) + "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
      // HEAD gets the full Content-Length but no body bytes.
      body_left_ = head ? 0 : n;
      body_offset_ = 0;
      close_ = close;
    } else {
      respond(io, "404 Not Found", "not found", head, close);
    }
  }

  void respond(detail::ConnectionIo& io, std::string_view status, std::string_view body, bool head, bool close,
               std::string_view extra = {}) {
    io.out += "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/plain\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n" + std::string(extra) + (close ? "Connection: close\r\n" : "") +
              "\r\n";
    if (!head) io.out += body;
    close_ = close;
  }

  void fill_body(detail::ConnectionIo& io) {
    while (body_left_ > 0 && io.out.size() < detail::LoopServer::kOutputLimit) {
      // For example n = 150000 goes out as 65536, 65536 and 18928 bytes, fewer per pump if io.out
      // reaches the output limit first.
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, 64 * 1024));
      // body_offset_ keeps the pattern continuous across chunks and across pumps.
      io.out += pattern_bytes(chunk, body_offset_);
      body_offset_ += chunk;
      body_left_ -= chunk;
    }
  }

  Record record_;
  std::uint64_t body_left_ = 0;
  std::uint64_t body_offset_ = 0;
  bool close_ = false;
};

}  // namespace

// For example byte 251 is 0 again, and byte 300 is 49.
std::uint8_t pattern_byte(std::uint64_t i) { return static_cast<std::uint8_t>(i % 251); }

std::string pattern_bytes(std::size_t n, std::uint64_t offset) {
  constexpr std::size_t kPeriod = 251, kBlock = 64 * 1024;
  // One period plus one block means any start position below 251 has a full 64 KiB run after it;
  // the table is built once, on first use.
  static const std::string table = [] {
    std::string t(kPeriod + kBlock, '\0');
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char>(pattern_byte(i));
    return t;
  }();
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    std::size_t take = std::min(n - out.size(), kBlock);
    // For example offset 300 and n = 10 start at table position 49 and give bytes 49 through 58.
    out.append(table, static_cast<std::size_t>((offset + out.size()) % kPeriod), take);
  }
  return out;
}

// A missing header and a header with an empty value both give "".
std::string HttpRequestRecord::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

HttpOrigin::HttpOrigin(bool ipv6)
    : shared_(std::make_shared<Shared>()),
      loop_(
          [shared = shared_] {
            // Every session appends under the shared mutex, so requests() can copy the list from
            // another thread while sessions are recording.
            return std::make_unique<HttpSession>([shared](HttpRequestRecord r) {
              std::lock_guard lock(shared->mutex);
              shared->requests.push_back(std::move(r));
            });
          },
          ipv6) {}

std::string HttpOrigin::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<HttpRequestRecord> HttpOrigin::requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

}  // namespace quorb::test
