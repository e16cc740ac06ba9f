// quorb_transfer: a TCP and UDP load tool whose ends check every byte.
//   quorb_transfer server PORT [--stall-ms S]
//   quorb_transfer client HOST PORT [--conns N] [--bytes M] [--stall-ms S] [--close-late]
//   quorb_transfer udp HOST PORT [--count N] [--bytes M] [--pad P] [--expect-refused]
//   quorb_transfer burst HOST PORT [--count N] [--bytes M]   (sent at once, no answer awaited; a full queue may drop some)
//   quorb_transfer hold HOST PORT [--conns N] [--hold-ms T]   (idle connections)
// A stream starts with a 16-byte header (magic, seed, byte count M); then
// both ends send M pattern bytes at once, the server (after checking what it
// got) one verdict byte, and each half-closes (with --close-late the client
// only once the verdict arrived, for relays that cannot pass on a half-close). A datagram carries the header
// and the answer is M pattern bytes of the seed. Every check compares SHA-256
// digests of what arrived and what the pattern says. Exit status 0 when all
// passed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transfer_pattern.h"

using quorb::test::kTransferMagic;
using quorb::test::TransferPattern;
using Clock = std::chrono::steady_clock;

namespace {

// Wraps an OpenSSL SHA-256 context. add() feeds bytes, and done() finalizes and returns the raw
// 32-byte digest as a string. Callers only compare these strings for equality, and each calls
// done() once per hash.
struct Sha {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha() { EVP_MD_CTX_free(ctx); }
  void add(const std::uint8_t* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string done() {
    unsigned char d[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    return std::string(reinterpret_cast<char*>(d), n);
  }
};

// Defaults when a flag is absent: one connection or datagram, 1 << 20 = 1048576 bytes, no stall,
// no hold and no padding. conns doubles as the datagram count because --count sets the same field.
struct Options {
  int conns = 1;
  std::uint64_t bytes = 1 << 20;
  int stall_ms = 0;
  int hold_ms = 0;
  bool close_late = false;
  bool expect_refused = false;
  std::size_t pad = 0;  // datagram padding after the header
};

// Scans argv from index from. A flag that takes a value consumes the next argument, and a flag at
// the very end reads "0". Unknown arguments are skipped. A non-numeric value makes std::stoi or
// std::stoull throw.
Options parse(int argc, char** argv, int from) {
  Options o;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string("0"); };
    if (a == "--conns" || a == "--count") o.conns = std::stoi(next());
    else if (a == "--bytes") o.bytes = std::stoull(next());
    else if (a == "--stall-ms") o.stall_ms = std::stoi(next());
    else if (a == "--close-late") o.close_late = true;
    else if (a == "--hold-ms") o.hold_ms = std::stoi(next());
    else if (a == "--expect-refused") o.expect_refused = true;
    else if (a == "--pad") o.pad = std::stoul(next());
  }
  return o;
}

// Keeps only the first getaddrinfo result, copying its address and length before the list is
// freed. No family hint is given, so the result may be IPv4 or IPv6, and callers create their
// sockets with whichever family it has.
bool resolve(const char* host, const char* port, int type, sockaddr_storage& out, socklen_t& len) {
  addrinfo hints{};
  hints.ai_socktype = type;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, port, &hints, &res) != 0 || !res) return false;
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  freeaddrinfo(res);
  return true;
}

// Writes and reads big-endian 32-bit fields. memcpy means the header offsets 4, 8 and 12 need no
// alignment.
void put32(std::uint8_t* p, std::uint32_t v) {
  v = htonl(v);
  std::memcpy(p, &v, 4);
}
std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

// One end of one stream.
struct Conn {
  int fd = -1;
  bool server = false;
  std::uint8_t header[16] = {};
  std::size_t header_done = 0;  // bytes of the header sent (client) or read (server)
  // M, the pattern byte count carried in each direction. The server learns it from the header.
  std::uint64_t bytes = 0;
  // sent counts pattern bytes generated into pending, which is not the same as bytes on the wire.
  // received counts every byte read after the header, including the client's verdict byte.
  std::uint64_t sent = 0, received = 0;
  // shut means this end has half-closed, and eof means the peer's half-close arrived. failed ends
  // the stream at the next finished() check.
  bool verdict_sent = false, verdict_ok = false, shut = false, eof = false, failed = false;
  std::unique_ptr<TransferPattern> out_pattern, in_pattern;
  std::vector<std::uint8_t> pending;  // pattern bytes generated, not yet sent
  std::size_t pending_off = 0;
  // Digests of the bytes received and of what in_pattern says they should be. They are compared
  // once all M bytes have arrived.
  Sha in_hash, expect_hash;
  int stall_ms = 0;
  bool close_late = false;  // client: half-close only after the verdict
  // Reads are skipped until this time. It is set at most once per stream, after 64 KiB arrived, so
  // data backs up toward the sender.
  Clock::time_point stall_until{};
  bool stalled_once = false;

  // The client sends with seed and checks with seed ^ 0x5555, and the server does the reverse.
  // Each side's in_pattern therefore matches the other's out_pattern, and the two directions carry
  // different bytes from one header seed.
  void start(std::uint32_t seed) {
    out_pattern = std::make_unique<TransferPattern>(server ? seed ^ 0x5555u : seed);
    in_pattern = std::make_unique<TransferPattern>(server ? seed : seed ^ 0x5555u);
  }
  // The client also receives the server's one verdict byte, so it expects M + 1 bytes. For
  // example, M = 1048576 gives 1048577.
  std::uint64_t in_total() const { return server ? bytes : bytes + 1; }
  bool header_ready() const { return header_done == 16; }
  // A stream ends when it failed, or when its header is through, this end has half-closed and the
  // peer's half-close has been seen.
  bool finished() const { return failed || (header_ready() && shut && eof); }
  // True once all M pattern bytes arrived. For the client the verdict byte may still be
  // outstanding.
  bool data_in_done() const { return header_ready() && received >= bytes; }
};

// Runs streams until each is finished; returns the count that failed.
int pump(std::vector<std::unique_ptr<Conn>>& conns, int ep, bool accept_more, int listen_fd, int stall_ms,
         int want) {
  // With accept_more (the server) the loop never returns. The client returns once done reaches
  // want. Every open stream is serviced each round whatever fired, and the 10 ms wait bounds how
  // long a stalled stream waits to be revisited.
  int failures = 0, done = 0;
  std::vector<std::uint8_t> buf(64 * 1024);
  std::vector<epoll_event> events(256);
  auto check_in = [&](Conn& c) {
    if (!c.data_in_done()) return;
    if (!c.server && c.received < c.in_total()) return;
  };
  (void)check_in;
  for (;;) {
    if (!accept_more && done >= want) return failures;
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
    const auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      // The listener was registered with a null data pointer, which tells it apart from streams.
      // Accepting until accept4 fails drains the whole backlog on one wakeup.
      if (events[i].data.ptr == nullptr) {
        for (;;) {
          int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK);
          if (fd < 0) break;
          auto c = std::make_unique<Conn>();
          c->fd = fd;
          c->server = true;
          c->stall_ms = stall_ms;
          // Server streams start knowing nothing. bytes and the patterns come from the header once
          // it has been read.
          epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLRDHUP, {.ptr = c.get()}};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
          conns.push_back(std::move(c));
        }
      }
    }
    for (auto& cp : conns) {
      Conn& c = *cp;
      if (c.fd < 0) continue;
      // Read.
      const bool stalled = c.stall_until > now;
      while (!stalled && !c.eof && !c.failed) {
        std::size_t want_n = buf.size();
        std::uint8_t* dst = buf.data();
        // Until its header is complete, the server reads only the missing header bytes, straight
        // into header, so no pattern byte lands in the header buffer.
        if (c.server && !c.header_ready()) {
          want_n = 16 - c.header_done;
          dst = c.header + c.header_done;
        }
        ssize_t r = recv(c.fd, dst, want_n, 0);
        if (r < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) {
            std::fprintf(stderr, "recv: %s\n", std::strerror(errno));
            c.failed = true;
          }
          break;
        }
        // EOF is clean only when a complete header came first and exactly in_total bytes followed.
        // For example, a client with M = 100 must have seen 101 bytes.
        if (r == 0) {
          c.eof = true;
          if (c.received != c.in_total() || !c.header_ready()) {
            std::fprintf(stderr, "short stream: %llu of %llu\n", static_cast<unsigned long long>(c.received),
                         static_cast<unsigned long long>(c.in_total()));
            c.failed = true;
          }
          break;
        }
        if (c.server && !c.header_ready()) {
          c.header_done += static_cast<std::size_t>(r);
          if (c.header_ready()) {
            if (get32(c.header) != kTransferMagic) {
              c.failed = true;
              break;
            }
            // The seed is at offset 4. M is split into two big-endian words at offsets 8 and 12.
            c.bytes = (std::uint64_t{get32(c.header + 8)} << 32) | get32(c.header + 12);
            c.start(get32(c.header + 4));
          }
          continue;
        }
        std::size_t take = static_cast<std::size_t>(r);
        // Of this read, at most the bytes still owed (bytes − received) count as pattern data.
        // Anything beyond that is either the client's verdict byte or an error.
        std::size_t data = static_cast<std::size_t>(
            std::min<std::uint64_t>(take, c.bytes > c.received ? c.bytes - c.received : 0));
        if (data) {
          std::vector<std::uint8_t> expect(data);
          c.in_pattern->fill(expect.data(), data);
          c.in_hash.add(buf.data(), data);
          c.expect_hash.add(expect.data(), data);
        }
        if (take > data) {
          // Extra bytes are valid only for the client, and only as the single final byte. For
          // example, with M = 100 and received = 90, a read of 11 gives data = 10 and take − data
          // = 1, and 90 + 11 = 101. buf[10] is then the verdict, where 1 means the server's
          // digests matched.
          if (!c.server && take - data == 1 && c.received + take == c.bytes + 1) {
            c.verdict_ok = buf[data] == 1;
          } else {
            c.failed = true;
            break;
          }
        }
        const std::uint64_t before = c.received;
        c.received += take;
        // Stall once, on the read that crosses 64 KiB, and stop reading this stream until
        // stall_until.
        if (c.stall_ms && !c.stalled_once && before < 65536 && c.received >= 65536) {
          c.stalled_once = true;
          c.stall_until = now + std::chrono::milliseconds(c.stall_ms);
          break;
        }
      }
      // Write.
      while (!c.failed && !c.shut) {
        // The client sends its prebuilt header first. A partial or failed send leaves the rest for
        // a later round.
        if (!c.server && !c.header_ready()) {
          ssize_t w = send(c.fd, c.header + c.header_done, 16 - c.header_done, MSG_NOSIGNAL);
          if (w < 0) break;
          c.header_done += static_cast<std::size_t>(w);
          continue;
        }
        // The server cannot send before the header has given it the seed and M.
        if (!c.header_ready()) break;
        // The current chunk is drained before the next is generated, so bytes leave in the order
        // the pattern produced them.
        if (c.pending_off < c.pending.size()) {
          ssize_t w = send(c.fd, c.pending.data() + c.pending_off, c.pending.size() - c.pending_off, MSG_NOSIGNAL);
          if (w < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
              std::fprintf(stderr, "send: %s\n", std::strerror(errno));
              c.failed = true;
            }
            break;
          }
          c.pending_off += static_cast<std::size_t>(w);
          continue;
        }
        // sent advances when a chunk is generated, while pending_off tracks what has actually been
        // sent.
        if (c.sent < c.bytes) {
          const std::size_t n2 = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), c.bytes - c.sent));
          c.pending.resize(n2);
          c.pending_off = 0;
          c.out_pattern->fill(c.pending.data(), n2);
          c.sent += n2;
          continue;
        }
        // The server answers only after all M bytes arrived, by comparing its two digests. A
        // one-byte send that fails is tried again in a later round.
        if (c.server && !c.verdict_sent) {
          if (!c.data_in_done()) break;
          c.verdict_ok = c.in_hash.done() == c.expect_hash.done();
          const std::uint8_t v = c.verdict_ok ? 1 : 0;
          if (send(c.fd, &v, 1, MSG_NOSIGNAL) != 1) break;
          c.verdict_sent = true;
          continue;
        }
        // With --close-late, the client keeps its write side open until the verdict has arrived
        // (received = M + 1).
        if (c.close_late && !c.server && c.received < c.in_total()) break;
        // Half-close once all data, and for the server also the verdict, is written. The peer's
        // reads then see EOF.
        shutdown(c.fd, SHUT_WR);
        c.shut = true;
      }
      if (c.finished()) {
        bool ok = !c.failed;
        // The client passes only if the server's verdict was 1 and its own digests match. The
        // server passes on its own verdict.
        if (ok && !c.server) ok = c.verdict_ok && c.in_hash.done() == c.expect_hash.done();
        if (ok && c.server) ok = c.verdict_ok;
        if (!ok) {
          ++failures;
          std::fprintf(stderr, "stream failed (%s)\n", c.server ? "server" : "client");
        }
        ++done;
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        // The server prints one line per finished stream with the running count, flushed so a test
        // waiting on the log sees it at once.
        if (c.server) std::printf("%s %d\n", ok ? "ok" : "MISMATCH", done), std::fflush(stdout);
      }
    }
    // Only the server drops closed streams. The client keeps its fixed set, whose finished count
    // is compared against want.
    if (accept_more) std::erase_if(conns, [](const auto& c) { return c->fd < 0; });
  }
}

// With IPV6_V6ONLY off, the listener on the IPv6 wildcard also accepts IPv4. "listening PORT" is
// printed only after bind and listen succeeded, and a failure of either returns 2.
int run_server(int port, const Options& o) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int on = 1, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  a.sin6_addr = in6addr_any;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    std::perror("listen");
    return 2;
  }
  int ep = epoll_create1(0);
  epoll_event ev{EPOLLIN, {.ptr = nullptr}};
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  std::printf("listening %d\n", port);
  std::fflush(stdout);
  std::vector<std::unique_ptr<Conn>> conns;
  pump(conns, ep, true, fd, o.stall_ms, 0);
  return 0;
}

// Connections are opened blocking, one after another, before any data flows, and only then made
// non-blocking. A failed connect ends the run with status 1.
int run_client(const char* host, const char* port, const Options& o) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!resolve(host, port, SOCK_STREAM, addr, len)) {
    std::fprintf(stderr, "cannot resolve %s\n", host);
    return 2;
  }
  int ep = epoll_create1(0);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < o.conns; ++i) {
    int fd = socket(addr.ss_family, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      std::fprintf(stderr, "connect %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->bytes = o.bytes;
    c->stall_ms = o.stall_ms;
    c->close_late = o.close_late;
    // Seeds are 1000 + i, so the third stream uses 1002. The server derives both of its patterns
    // from this value alone.
    const std::uint32_t seed = 1000u + static_cast<std::uint32_t>(i);
    put32(c->header, kTransferMagic);
    put32(c->header + 4, seed);
    // M goes out as big-endian high and low words, matching the server's reassembly.
    put32(c->header + 8, static_cast<std::uint32_t>(o.bytes >> 32));
    put32(c->header + 12, static_cast<std::uint32_t>(o.bytes));
    c->start(seed);
    epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLRDHUP, {.ptr = c.get()}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    conns.push_back(std::move(c));
  }
  const int failures = pump(conns, ep, false, -1, o.stall_ms, o.conns);
  std::printf("client: %d of %d streams passed\n", o.conns - failures, o.conns);
  return failures == 0 ? 0 : 1;
}

// A UDP socket connected to host:port, or -1.
int connected_udp(const char* host, const char* port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!resolve(host, port, SOCK_DGRAM, addr, len)) return -1;
  // Connecting the UDP socket lets send and recv omit the address. It also lets an ICMP
  // port-unreachable show up as ECONNREFUSED on a later recv.
  int fd = socket(addr.ss_family, SOCK_DGRAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return -1;
  return fd;
}

// Datagram i asks for M pattern bytes of seed 2000 + i, with a high word of 0 so only the low 32
// bits of M are sent. A 2 s receive timeout and up to three sends per datagram absorb loss.
int run_udp(const char* host, const char* port, const Options& o) {
  int fd = connected_udp(host, port);
  if (fd < 0) return 2;
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int passed = 0;
  std::vector<std::uint8_t> in(65536);
  for (int i = 0; i < o.conns; ++i) {
    std::vector<std::uint8_t> reqv(16 + o.pad);
    std::uint8_t* req = reqv.data();
    put32(req, kTransferMagic);
    put32(req + 4, 2000u + static_cast<std::uint32_t>(i));
    put32(req + 8, 0);
    put32(req + 12, static_cast<std::uint32_t>(o.bytes));
    for (int attempt = 0; attempt < 3; ++attempt) {
      send(fd, req, reqv.size(), 0);
      ssize_t r = recv(fd, in.data(), in.size(), 0);
      // With --expect-refused, the first ECONNREFUSED ends the run with 0. Reaching the end
      // without one returns 1.
      if (r < 0 && errno == ECONNREFUSED && o.expect_refused) {
        std::printf("refused\n");
        return 0;
      }
      if (r < 0) continue;
      // The answer passes only if its digest equals that of exactly M pattern bytes, so a short or
      // long answer fails. A mismatching answer is not retried.
      std::vector<std::uint8_t> expect(o.bytes);
      TransferPattern(2000u + static_cast<std::uint32_t>(i)).fill(expect.data(), expect.size());
      Sha a, b;
      a.add(in.data(), static_cast<std::size_t>(r));
      b.add(expect.data(), expect.size());
      if (a.done() == b.done()) ++passed;
      break;
    }
  }
  std::printf("udp: %d of %d answers passed\n", passed, o.conns);
  if (o.expect_refused) return 1;
  return passed == o.conns ? 0 : 1;
}

// Sends N identical datagrams of M bytes (at least 1) filled with one constant byte, without
// reading anything back. The run succeeds if at least one send returned.
int run_burst(const char* host, const char* port, const Options& o) {
  int fd = connected_udp(host, port);
  if (fd < 0) return 2;
  std::vector<std::uint8_t> datagram(std::max<std::size_t>(o.bytes, 1), 0x5a);
  int sent = 0;
  for (int i = 0; i < o.conns; ++i)
    if (send(fd, datagram.data(), datagram.size(), 0) >= 0) ++sent;
  std::printf("burst: %d of %d sent\n", sent, o.conns);
  close(fd);
  return sent > 0 ? 0 : 1;
}

// Opens N connections and holds them idle.
int run_hold(const char* host, const char* port, const Options& o) {
  // Blocking connects. The sockets stay open for hold_ms and are released only when the process
  // exits. Any failed connect returns 1.
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!resolve(host, port, SOCK_STREAM, addr, len)) return 2;
  std::vector<int> fds;
  for (int i = 0; i < o.conns; ++i) {
    int fd = socket(addr.ss_family, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      std::fprintf(stderr, "connect %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("held %d\n", o.conns);
  std::fflush(stdout);
  usleep(static_cast<useconds_t>(o.hold_ms) * 1000);
  return 0;
}

}  // namespace

// Every mode except server needs HOST and PORT, so at least four arguments. An unknown mode or too
// few arguments exits 2, the same status used for resolve and listen failures.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: quorb_transfer server PORT | client HOST PORT | udp HOST PORT [options]\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "server") return run_server(std::atoi(argv[2]), parse(argc, argv, 3));
  if (argc < 4) return 2;
  if (mode == "client") return run_client(argv[2], argv[3], parse(argc, argv, 4));
  if (mode == "udp") return run_udp(argv[2], argv[3], parse(argc, argv, 4));
  if (mode == "burst") return run_burst(argv[2], argv[3], parse(argc, argv, 4));
  if (mode == "hold") return run_hold(argv[2], argv[3], parse(argc, argv, 4));
  return 2;
}
