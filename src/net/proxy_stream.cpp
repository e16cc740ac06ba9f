/*
 * Default vectored write, the pending-unit check and the two loops that drive a ProxyStream until
 * a whole buffer is written or filled. write_all and read_exact advance the view by each count and
 * turn a zero count into an error, so neither loop can spin on a stream that makes no progress.
 */
#include "net/proxy_stream.h"

#include <algorithm>

namespace quorb::net {

boost::asio::awaitable<IoResult<std::size_t>> ProxyStream::write_vectored(std::span<const ByteView> bufs) {
  for (ByteView b : bufs)
    if (!b.empty()) co_return co_await write(b);
  // With no non-empty buffer, the stream's own write decides what an empty write reports.
  co_return co_await write(ByteView{});
}

bool PendingUnit::repeated_by(ByteView data) const {
  // A longer data also repeats the unit: for a 3-byte unit, 10 bytes whose first 3 match count as
  // the repeat.
  return data.size() >= bytes_.size() && std::equal(bytes_.begin(), bytes_.end(), data.begin());
}

IoError pending_unit_mismatch() {
  return IoError(IoErrorKind::InvalidInput, "write repeated with other bytes than its pending unit");
}

boost::asio::awaitable<IoResult<void>> write_all(ProxyStream& s, ByteView data) {
  while (!data.empty()) {
    auto n = co_await s.write(data);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
    data = data.subspan(*n);
  }
  co_return IoResult<void>{};
}

boost::asio::awaitable<IoResult<void>> read_exact(ProxyStream& s, MutableByteView buf) {
  while (!buf.empty()) {
    auto n = co_await s.read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    buf = buf.subspan(*n);
  }
  co_return IoResult<void>{};
}

}  // namespace quorb::net
