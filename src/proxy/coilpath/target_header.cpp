/*
 * Decides whether a new connection opens with the target header by peeking at its first bytes
 * without consuming them. Without the header, the configured target meta is used and the peeked
 * bytes stay queued for the relay. A header is the magic, then a big-endian 16-bit prefix length
 * and the prefix, a big-endian 16-bit host length and the host, and a big-endian 16-bit port,
 * which read_target_meta turns into target meta. Only the peek is bounded by header_wait; the
 * reads after it wait as long as the peer takes.
 */
#include "proxy/coilpath/detail/target_header.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <string_view>

#include "base/io_error.h"
#include "base/timeout.h"
#include "base/utf8.h"
#include "proxy/coilpath/ingress.h"

namespace quorb::proxy::coilpath::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kMagic = "VAROZUDA1";

enum class Peeked { Header, NoHeader };

// The result is ignored: the caller peeks again after each wake.
asio::awaitable<void> wait_read(tcp::socket& socket) {
  co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
}

// Whether the stream opens with the magic. Waits at most `wait` in all, and
// keeps waiting only while the bytes so far could still begin the magic.
asio::awaitable<Peeked> peek_magic(tcp::socket& socket, Clock::duration wait) {
  const auto deadline = Clock::now() + wait;
  // Exactly as long as the magic, so a peek never looks past it.
  char buf[kMagic.size()];
  for (;;) {
    // MSG_PEEK leaves the bytes queued for a connection without the header, and MSG_DONTWAIT makes
    // the call return at once instead of blocking the thread.
    const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    const bool pending = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    if (!pending) {
      // A peer that closes before sending anything also falls back to the configured target.
      if (n <= 0) co_return Peeked::NoHeader;  // end of stream or an error
      const std::string_view seen(buf, static_cast<std::size_t>(n));
      // Bytes that cannot begin the magic end the wait at once. When the first 3 bytes match the
      // magic's first 3, the loop keeps looking.
      if (!kMagic.starts_with(seen)) co_return Peeked::NoHeader;
      if (seen.size() == kMagic.size()) co_return Peeked::Header;
    }
    const auto left = deadline - Clock::now();
    // With the default header_wait of 100ms, a client that sends no complete magic within 100ms
    // gets the configured target.
    if (left <= Clock::duration::zero()) co_return Peeked::NoHeader;
    if (pending) {
      co_await with_timeout(wait_read(socket), left);
    } else {
      // Part of the magic is waiting (the socket stays readable): look again shortly.
      co_await sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(2)));
    }
  }
}

asio::awaitable<Result<Bytes, std::string>> read_exact(tcp::socket& socket, std::size_t n) {
  // async_read completes only when all n bytes are in or the read fails, so out is either full or
  // discarded. With n of 0 it returns an empty buffer.
  Bytes out(n);
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(IoError::from_error_code(ec).to_string());
  co_return out;
}

asio::awaitable<Result<std::uint16_t, std::string>> read_target_header_u16(tcp::socket& socket, std::string label) {
  auto bytes = co_await read_exact(socket, 2);
  // The label names the field in the error, as in "read CoilPath target header port: ...".
  if (!bytes) co_return fail(fmt::format("read CoilPath target header {}: {}", label, bytes.error()));
  co_return load_be16(bytes->data());
}

}  // namespace

asio::awaitable<Result<Bytes, std::string>> read_target_meta(tcp::socket& socket, Clock::duration header_wait,
                                                             const Bytes& configured) {
  const auto peeked = co_await peek_magic(socket, header_wait);
  if (peeked == Peeked::NoHeader) {
    Result<Bytes, std::string> out = configured;
    co_return out;
  }
  // The peek saw the whole magic, and this read takes it off the socket so that the lengths come
  // next.
  auto magic = co_await read_exact(socket, kMagic.size());
  if (!magic) co_return fail(fmt::format("read CoilPath target header magic: {}", magic.error()));
  auto prefix_len = co_await read_target_header_u16(socket, "prefix length");
  if (!prefix_len) co_return fail(prefix_len.error());
  // Up to 65535 bytes. A length of 0 gives an empty prefix.
  auto prefix = co_await read_exact(socket, *prefix_len);
  if (!prefix) co_return fail(fmt::format("read CoilPath target header prefix: {}", prefix.error()));
  auto host_len = co_await read_target_header_u16(socket, "host length");
  if (!host_len) co_return fail(host_len.error());
  auto host = co_await read_exact(socket, *host_len);
  if (!host) co_return fail(fmt::format("read CoilPath target header host: {}", host.error()));
  auto port = co_await read_target_header_u16(socket, "port");
  if (!port) co_return fail(port.error());
  const std::string_view host_text = as_chars(*host);
  // Checked only once the port has been read, so the whole header is consumed before a bad host is
  // reported.
  if (auto bad = check_utf8(host_text)) {
    co_return fail(fmt::format("CoilPath target header host is not UTF-8: {}", bad->to_string()));
  }
  co_return coilpath_target_meta_from_header(*prefix, host_text, *port);
}

}  // namespace quorb::proxy::coilpath::detail
